#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "platform/RegistryBackend.h"

namespace torvalen::platform {

// Presents the machine's own TCP/IP parameters in front of another registry store, read-only:
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters always exists and
// holds one value, "Domain" (REG_SZ), when the machine has a DNS domain: the domain part of its
// fully qualified host name, else the `domain` entry of the resolver configuration, else the
// first `search` entry. Writes to that key are refused (kRegAccessDenied); every other key is
// passed to the store behind it unchanged. The machine is asked anew on every read.
class MachineRegistryOverlay : public RegistryBackend {
public:
    struct Sources {
        // The fully qualified host name; empty function: the system's (see systemFullHostName).
        std::function<QString()> fullHostName;
        QString resolvConfPath = QStringLiteral("/etc/resolv.conf");
    };
    static constexpr int kLookupTimeoutMs = 3000;

    // Reads the system's host name and /etc/resolv.conf.
    explicit MachineRegistryOverlay(RegistryBackend& inner);
    MachineRegistryOverlay(RegistryBackend& inner, Sources sources);

    void setSources(Sources sources) { sources_ = std::move(sources); }
    // How long a read waits for the resolver's canonical name of the host name, and what runs
    // every few milliseconds meanwhile (the event loop's pending events); `whileWaiting`
    // returning false ends the wait at once.
    void setLookupWait(int timeoutMs, std::function<bool()> whileWaiting) {
        lookupTimeoutMs_ = timeoutMs;
        whileWaiting_ = std::move(whileWaiting);
    }

    long createKey(quint32 root, const QString& path) override;
    long openKey(quint32 root, const QString& path) override;
    long setValue(quint32 root, const QString& path, const QString& name,
                  const RegistryValue& value) override;
    long queryValue(quint32 root, const QString& path, const QString& name,
                    RegistryValue* out) override;
    long deleteKey(quint32 root, const QString& path) override;
    QStringList subKeys(quint32 root, const QString& path) override;
    bool canWrite() override { return inner_.canWrite(); }

    // The machine's DNS domain as presented in "Domain" ("" when there is none).
    QString machineDomain() const;

    // "host.example.org" gives "example.org"; a name without a dot gives "".
    static QString domainOfHostName(const QString& fullHostName);
    // The `domain` entry of resolv.conf text, else the first word of its first `search` entry.
    static QString domainFromResolvConf(const QByteArray& text);
    // The host name when it holds a dot, else the canonical name the resolver gives for it
    // ("" when it has none). The resolver is asked on a thread of its own: when it has not
    // answered within `timeoutMs`, or `whileWaiting` returns false, the plain host name is the
    // answer. A lookup still running is joined by later calls rather than started again.
    static QString systemFullHostName(int timeoutMs = kLookupTimeoutMs,
                                      const std::function<bool()>& whileWaiting = {});

    static const char* const kParametersKey;

private:
    enum class Place { Elsewhere, ParametersKey, BelowParametersKey };
    static Place placeOf(quint32 root, const QString& path);

    RegistryBackend& inner_;
    Sources sources_;
    int lookupTimeoutMs_ = kLookupTimeoutMs;
    std::function<bool()> whileWaiting_;
};

}  // namespace torvalen::platform
