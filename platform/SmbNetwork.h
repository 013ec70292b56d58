#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "platform/NetworkProvider.h"
#include "platform/SmbProtocol.h"

namespace torvalen::platform {

class SmbHelperPool;

// The network provider over SMB, one provider, "Windows Network":
//
//   the whole network (the empty record)  ->  the provider (display type Network)
//   the provider                          ->  the workgroups and domains (Domain), "NAME"
//   a workgroup                           ->  its servers (Server), "\\SERVER"
//   a server                              ->  its disk shares (Share), "\\SERVER\share"
//
// Printer, IPC and device shares are not listed, nor shares whose name ends in "$" (C$ and the
// like are found by testing them as folders). Workgroups and servers come from the NetBIOS
// browse service, shares from the server itself.
//
// libsmbclient runs only in the helper processes (see SmbHelperPool): each request gets a
// helper and a fresh client context, and a helper that has not answered when the time-out plus
// one second is over is killed. An enumeration is read whole when it is opened and handed out
// in batches. The account comes from the credentials file, as for measurements. Thread-safe.
class SmbNetwork : public NetworkProvider {
public:
    struct Options {
        QString helperPath;       // the torvalen-smb program
        QString credentialsFile;  // empty: always guest
        // The group that may read the credentials file besides its owner (the package's
        // group torvalen); empty: its owner only.
        QByteArray credentialsGroup;
        quint16 port = 445;     // TCP port of the servers
        int timeoutMs = 10000;  // per request
        int maxHelpers = 16;    // requests running at once; more wait for a free helper
    };

    static constexpr int kGraceMs = 1000;
    static const QString kProviderName;  // "Windows Network"

    explicit SmbNetwork(Options options);
    ~SmbNetwork() override;

    NetError open(const NetResourceRecord& container,
                  std::unique_ptr<NetworkEnumeration>* out) override;
    bool folderExists(const QString& path) override;
    int timeoutMs() const override { return options_.timeoutMs; }

    // The records of a container's listing, in the order given; `container` tells the level.
    static QList<NetResourceRecord> recordsFrom(const NetResourceRecord& container,
                                                const std::vector<smb::ListReply::Entry>& entries);
    // The request that lists `container`; false when it is not a container of this provider.
    // The root is answered without a request (see open).
    static bool requestFor(const NetResourceRecord& container, smb::Request* out);
    static NetError errorFromErrno(int err);

    // Process ids of the helper processes alive now.
    std::vector<qint64> helperPids() const;

private:
    // Sends one request with the account filled in; false when no reply came (see `error`).
    bool call(smb::Request request, smb::ListReply* reply, NetError* error);

    const Options options_;
    std::shared_ptr<SmbHelperPool> pool_;
};

}  // namespace torvalen::platform
