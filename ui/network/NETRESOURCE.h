#pragma once

#include <QList>
#include <QString>
#include <memory>

#include "platform/NetworkProvider.h"
#include "ui/network/NetResources.h"

namespace torvalen::ui {

// One node of the lazily enumerated network tree: the whole network (the root, with the empty
// record), a provider, a workgroup or domain, a server, a share. The children are asked of the
// provider layer the first time they are read and kept for the node's life; a node whose
// enumeration could not be opened has none and asks again on the next read.
//
// Children() enumerates on the calling thread and may wait on the network. A user interface
// runs `enumerate` on another thread instead and hands its result to `adoptChildren` on its own.
class NETRESOURCE {
public:
    using Record = platform::NetResourceRecord;

    // A root node with the empty record; the provider must outlive the node.
    explicit NETRESOURCE(platform::NetworkProvider& provider);
    ~NETRESOURCE();
    NETRESOURCE(const NETRESOURCE&) = delete;
    NETRESOURCE& operator=(const NETRESOURCE&) = delete;

    const Record& record() const { return record_; }
    void SetRecord(const Record& record) { record_ = record; }

    QString RemoteName() const { return record_.remoteName; }
    // The part of the remote name after its last backslash; the whole name without one.
    QString ShortName() const;
    // The name of the display type ("Generic", "Domain", "Server", ...), "" for unknown types.
    QString ResourceTypeName() const { return typeName(record_.displayType); }
    static QString typeName(quint32 displayType);

    // Enumerates the children when they are not loaded yet, then returns them.
    NetResources& Children();
    bool childrenLoaded() const { return loaded_; }
    // The children as they stand, without enumerating.
    NetResources& loadedChildren() { return *children_; }

    // The outcome of one enumeration: `complete` when it was opened and read to its end;
    // otherwise `error` says why not (None when it was cut off after too many entries).
    struct Listing {
        bool opened = false;
        bool complete = false;
        platform::NetError error = platform::NetError::None;
        QList<Record> records;
    };
    // Asks the provider for the children of `container`. Thread-safe; may wait on the network.
    static Listing enumerate(platform::NetworkProvider& provider, const Record& container);
    // Replaces the children by the listing's records; they count as loaded when it is complete.
    void adoptChildren(const Listing& listing);
    // Drops the children, so that the next read asks the provider again.
    void forgetChildren();

    platform::NetworkProvider& provider() const { return provider_; }

    // Entries asked of the provider per batch.
    static constexpr int kBatch = 64;

private:
    platform::NetworkProvider& provider_;
    Record record_;
    bool loaded_ = false;
    std::unique_ptr<NetResources> children_;
};

}  // namespace torvalen::ui
