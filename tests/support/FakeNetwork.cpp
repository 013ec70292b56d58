/*
 * A scripted network provider for tests: child lists, error codes and folder names are keyed by
 * case-folded name, and every entry point takes one mutex. open() and folderExists() record each
 * request, then may wait while a blocked prefix matches the name, and only afterwards consult the
 * script. A test can therefore hold calls in flight and change the script before releasing them. A
 * Call guard counts the calls in progress so that the destructor can release waiters and wait for
 * them to leave.
 */
#include "support/FakeNetwork.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

namespace torvalen::test {

namespace {

using platform::NetError;
using Record = platform::NetResourceRecord;

// Names that differ only in case find the same entry.
QString keyOf(const QString& name) {
    return name.toCaseFolded();
}

// Hands out the records in order, at most min(max, batch) per next(). For example, 5 records with
// batch 2 come as 2, 2, 1 and then empty batches, each still returning None.
class ScriptedEnumeration : public platform::NetworkEnumeration {
public:
    ScriptedEnumeration(QList<Record> records, int batch)
        : records_(std::move(records)), batch_(batch) {}
    NetError next(int max, QList<Record>* out) override {
        for (int i = 0; i < qMin(max, batch_) && at_ < records_.size(); ++i)
            out->append(records_[at_++]);
        return NetError::None;
    }

private:
    QList<Record> records_;
    int batch_;
    qsizetype at_ = 0;
};

// Every record has global-net scope and the same provider name; only type, display type, usage and
// remote name vary.
Record make(quint32 type, quint32 display, quint32 usage, const QString& name) {
    Record r;
    r.scope = Record::kScopeGlobalNet;
    r.type = type;
    r.displayType = display;
    r.usage = usage;
    r.remoteName = name;
    r.provider = QStringLiteral("Windows Network");
    return r;
}

}  // namespace

Record FakeNetwork::provider(const QString& name) {
    return make(Record::kTypeAny, Record::kDisplayNetwork, Record::kUsageContainer, name);
}

Record FakeNetwork::workgroup(const QString& name) {
    return make(Record::kTypeAny, Record::kDisplayDomain, Record::kUsageContainer, name);
}

Record FakeNetwork::server(const QString& name) {
    return make(Record::kTypeAny, Record::kDisplayServer, Record::kUsageContainer,
                QStringLiteral("\\\\") + name);
}

Record FakeNetwork::share(const QString& server, const QString& name) {
    return make(Record::kTypeDisk, Record::kDisplayShare, Record::kUsageConnectable,
                QStringLiteral("\\\\") + server + QLatin1Char('\\') + name);
}

// Counts a call for as long as it runs.
struct FakeNetwork::Call {
    explicit Call(FakeNetwork& n) : net(n) {
        QMutexLocker l(&net.mutex_);
        ++net.running_;
    }
    ~Call() {
        QMutexLocker l(&net.mutex_);
        // The last call to leave wakes the destructor waiting on idle_.
        if (--net.running_ == 0) net.idle_.wakeAll();
    }
    FakeNetwork& net;
};

// Clears the blocks and wakes the waiters first so they can finish, then waits on idle_ for at
// most one minute until no call is inside; the wait releases the mutex so that leaving calls can
// take it.
FakeNetwork::~FakeNetwork() {
    QMutexLocker l(&mutex_);
    blocked_.clear();
    released_.wakeAll();
    QDeadlineTimer safety(60000);
    while (running_ > 0 && !safety.hasExpired())
        idle_.wait(&mutex_, safety);
}

// Replaces any earlier children of the same container.
void FakeNetwork::setChildren(const QString& container, const QList<Record>& children) {
    QMutexLocker l(&mutex_);
    children_.insert(keyOf(container), children);
}

void FakeNetwork::fail(const QString& container, NetError error) {
    QMutexLocker l(&mutex_);
    if (error == NetError::None)
        errors_.remove(keyOf(container));
    else
        errors_.insert(keyOf(container), error);
}

void FakeNetwork::addFolder(const QString& path) {
    QMutexLocker l(&mutex_);
    folders_.insert(keyOf(path));
}

// Prefixes are stored folded and compared with the folded name, so blocking is by prefix
// regardless of case.
void FakeNetwork::block(const QString& prefix) {
    QMutexLocker l(&mutex_);
    blocked_ << keyOf(prefix);
}

void FakeNetwork::release() {
    QMutexLocker l(&mutex_);
    blocked_.clear();
    released_.wakeAll();
}

void FakeNetwork::setBatchLimit(int n) {
    QMutexLocker l(&mutex_);
    // Limits below 1 become 1, so every next() on a nonempty script makes progress.
    batchLimit_ = qMax(1, n);
}

// Waits on released_ while any stored prefix begins the name, checking again after each wake; the
// one-minute deadline ends the wait even without release().
void FakeNetwork::waitIfBlocked(const QString& name) {
    QMutexLocker l(&mutex_);
    QDeadlineTimer safety(60000);
    auto isBlocked = [&] {
        for (const QString& p : blocked_)
            if (keyOf(name).startsWith(p)) return true;
        return false;
    };
    while (isBlocked() && !safety.hasExpired())
        released_.wait(&mutex_, safety);
}

// The container is recorded before any block, so a test can see an open that is still waiting.
// After the wait, an error script wins over children, and a container with neither gives
// NotContainer with out left empty. The enumeration copies the children and batch limit current at
// that moment.
NetError FakeNetwork::open(const Record& container,
                           std::unique_ptr<platform::NetworkEnumeration>* out) {
    // Lives to the end of the function, so the destructor waits through both the block and the
    // lookup.
    const Call call(*this);
    out->reset();
    {
        QMutexLocker l(&mutex_);
        opened_ << container.remoteName;
    }
    // Called without the mutex held, because waitIfBlocked takes it itself.
    waitIfBlocked(container.remoteName);
    QMutexLocker l(&mutex_);
    const QString key = keyOf(container.remoteName);
    if (errors_.contains(key)) return errors_.value(key);
    if (!children_.contains(key)) return NetError::NotContainer;
    *out = std::make_unique<ScriptedEnumeration>(children_.value(key), batchLimit_);
    return NetError::None;
}

// Same order as open: record the path, wait on any block, then answer from the added folders
// regardless of case.
bool FakeNetwork::folderExists(const QString& path) {
    const Call call(*this);
    {
        QMutexLocker l(&mutex_);
        folderTests_ << path;
    }
    waitIfBlocked(path);
    QMutexLocker l(&mutex_);
    return folders_.contains(keyOf(path));
}

// Returns a copy taken under the mutex, so a test reads a consistent list while workers go on.
QStringList FakeNetwork::opened() const {
    QMutexLocker l(&mutex_);
    return opened_;
}

QStringList FakeNetwork::folderTests() const {
    QMutexLocker l(&mutex_);
    return folderTests_;
}

}  // namespace torvalen::test
