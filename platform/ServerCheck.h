#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>

namespace torvalen::platform {

// Finds the SMB servers that do not answer, all at once: a connection to each server given as
// an address ("192.0.2.7", "2001:db8::7"), an SMB negotiation request on it, and whatever comes
// back first. A server that sends anything, or refuses or resets the connection, answers; one
// whose connection does not complete, or that sends nothing, within `timeoutMs` is silent. A
// server given by name is not looked at (its name is looked up by the SMB client). Costs one
// socket per server while it runs; when the process has fewer descriptors left, the servers are
// checked in turns. Returns early, with what is known, once `cancel` is set.
struct SilentServers {
    QSet<QString> looked;  // the servers looked at (given as addresses)
    QSet<QString> silent;  // of those, the ones that did not answer
};
SilentServers silentSmbServers(const QStringList& servers, quint16 port, int timeoutMs,
                               const std::atomic<bool>* cancel = nullptr);

}  // namespace torvalen::platform
