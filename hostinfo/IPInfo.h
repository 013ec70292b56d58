#pragma once

#include <QString>

#include "core/Registry.h"

namespace torvalen::hostinfo {

// The machine's DNS domain for the SMTP greeting, looked up once per process from the TCP/IP
// parameters in the registry, with a fixed default when none is configured.
class IPInfo {
public:
    explicit IPInfo(core::Registry& registry) : registry_(registry) {}

    // The first call looks the domain up; later calls do nothing. The lookup takes, in this
    // order, the first non-empty value of "Domain" and "DhcpDomain" under the TCP/IP parameters
    // key, then of the same two values under the legacy MSTCP key, and keeps it cleaned and
    // without trailing dots. When that leaves nothing (no value, or one of only unusable
    // characters or dots such as "."), the domain is kDefaultDomain.
    void LoadHostInfo();
    // "" until LoadHostInfo has run.
    const QString& LocalDomain() const { return localDomain_; }
    bool lookedUp() const { return lookedUp_; }

    // The text with every character other than an ASCII letter, digit or "." removed.
    static QString CleanHostName(const QString& text);

    static const char* const kDefaultDomain;

private:
    core::Registry& registry_;
    QString localDomain_;
    bool lookedUp_ = false;
};

}  // namespace torvalen::hostinfo
