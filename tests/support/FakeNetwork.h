#pragma once

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStringList>
#include <QWaitCondition>

#include "platform/NetworkProvider.h"

namespace torvalen::test {

// A network provider with a scripted tree. Containers are found by remote name (any case; ""
// is the whole network); a container without a script cannot be opened (NotContainer).
// Folders exist when added. Records every open and folder test. Thread-safe.
class FakeNetwork : public platform::NetworkProvider {
public:
    using Record = platform::NetResourceRecord;

    FakeNetwork() = default;
    // Releases every blocked call and waits until no call is inside any more, so that worker
    // threads still asking (a window closed meanwhile) never outlive the script.
    ~FakeNetwork() override;

    // Record helpers of the kinds the SMB provider gives.
    static Record provider(const QString& name);
    static Record workgroup(const QString& name);
    static Record server(const QString& name);                        // "\\NAME"
    static Record share(const QString& server, const QString& name);  // "\\SERVER\name"

    // The children of `container` (by its remote name).
    void setChildren(const QString& container, const QList<Record>& children);
    // Opening `container` fails with `error` (None: no longer fails).
    void fail(const QString& container, platform::NetError error);
    void addFolder(const QString& path);
    // Opens of `container` and folder tests of paths that begin with `prefix` wait until
    // release() (or one minute, as a safety net).
    void block(const QString& prefix);
    void release();
    // Every batch hands out at most this many entries.
    void setBatchLimit(int n);

    platform::NetError open(const Record& container,
                            std::unique_ptr<platform::NetworkEnumeration>* out) override;
    bool folderExists(const QString& path) override;

    QStringList opened() const;       // remote names of the containers opened, in order
    QStringList folderTests() const;  // paths tested, in order

private:
    void waitIfBlocked(const QString& name);
    struct Call;

    int running_ = 0;  // calls inside open or folderExists
    QWaitCondition idle_;

    mutable QMutex mutex_;
    QWaitCondition released_;
    QHash<QString, QList<Record>> children_;
    QHash<QString, platform::NetError> errors_;
    QSet<QString> folders_;
    QStringList blocked_;
    int batchLimit_ = 1000;
    QStringList opened_;
    QStringList folderTests_;
};

}  // namespace torvalen::test
