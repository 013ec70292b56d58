#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <utility>

namespace torvalen::platform {

// One resource of the network as the provider layer describes it, field for field the record
// the network browser keeps. Texts are empty when the provider gives none.
struct NetResourceRecord {
    quint32 scope = 0;
    quint32 type = 0;
    quint32 displayType = 0;
    quint32 usage = 0;
    QString localName;
    QString remoteName;
    QString comment;
    QString provider;

    bool isContainer() const { return usage & kUsageContainer; }
    bool operator==(const NetResourceRecord&) const = default;

    static constexpr quint32 kScopeGlobalNet = 2;
    static constexpr quint32 kTypeAny = 0;
    static constexpr quint32 kTypeDisk = 1;
    static constexpr quint32 kUsageConnectable = 1;
    static constexpr quint32 kUsageContainer = 2;
    // Display types: what kind of thing a resource is.
    static constexpr quint32 kDisplayGeneric = 0;
    static constexpr quint32 kDisplayDomain = 1;
    static constexpr quint32 kDisplayServer = 2;
    static constexpr quint32 kDisplayShare = 3;
    static constexpr quint32 kDisplayNetwork = 6;
};

// Why an enumeration could not be opened or read.
enum class NetError {
    None,
    NotContainer,  // the record names no container (a share, a file)
    NotFound,      // no such workgroup, server or share
    AccessDenied,
    TimedOut,     // no answer within the provider's time-out
    Unreachable,  // no browse master, the server does not answer on its port
    NoService,    // the local service that lists this network (the DNS-SD daemon) is not running
    NoSuchName,   // the server's name does not resolve
    Other,
};

// An open enumeration of one container. Destroying it closes it.
class NetworkEnumeration {
public:
    virtual ~NetworkEnumeration() = default;
    // Appends up to `max` further entries to `out`, in the provider's order. Appending none with
    // None means the enumeration is complete.
    virtual NetError next(int max, QList<NetResourceRecord>* out) = 0;
};

// An enumeration of records known whole when it was opened.
class ListedEnumeration : public NetworkEnumeration {
public:
    explicit ListedEnumeration(QList<NetResourceRecord> records) : records_(std::move(records)) {}
    NetError next(int max, QList<NetResourceRecord>* out) override {
        for (int i = 0; i < max && at_ < records_.size(); ++i)
            out->append(records_[at_++]);
        return NetError::None;
    }

private:
    QList<NetResourceRecord> records_;
    qsizetype at_ = 0;
};

// The network provider layer: lists the containers of the network (the whole network, a
// provider, a workgroup, a server) and tests folders. Every call may wait on the network up to
// the provider's time-out, so callers on a user-interface thread run them elsewhere.
// Thread-safe.
class NetworkProvider {
public:
    virtual ~NetworkProvider() = default;

    // Opens an enumeration of the children of `container`; the empty record stands for the whole
    // network. Only disk resources are listed.
    virtual NetError open(const NetResourceRecord& container,
                          std::unique_ptr<NetworkEnumeration>* out) = 0;

    // Whether `path` opens as a folder: a local path is a directory, a share path
    // "\\server\share[\dir...]" opens as a folder over the network.
    virtual bool folderExists(const QString& path) = 0;

    // How long one request may wait on the network before it fails with TimedOut, in
    // milliseconds; 0 when the provider does not say.
    virtual int timeoutMs() const { return 0; }
};

}  // namespace torvalen::platform
