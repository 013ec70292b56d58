#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <memory>

#include "core/Links.h"
#include "platform/Clock.h"
#include "platform/EventSink.h"
#include "platform/FileStore.h"
#include "platform/LinuxEnv.h"
#include "platform/MountTable.h"
#include "platform/Volumes.h"

#include <ostream>

// Readable values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& b, std::ostream* os) {
    *os << '"' << b.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '{';
    for (const QString& s : l)
        *os << '"' << s.toStdString() << "\" ";
    *os << '}';
}

namespace torvalen::test {

// A blocking loopback client for use from another thread while the event loop of the test's
// thread serves: connects to 127.0.0.1:`port` and returns what arrived before the server
// closed (at most five seconds of silence).
QByteArray blockingFetch(quint16 port);

// Reads a whole file ("" when missing).
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);

// Volumes with scripted answers per path; unknown paths are not found.
class FakeVolumes : public platform::Volumes {
public:
    void set(const QString& path, quint64 freeBytes, quint64 totalBytes);
    void fail(const QString& path, platform::VolumeError error);
    // Queries of `path` block until release() (or five minutes, as a safety net).
    void block(const QString& path);
    void release();
    platform::VolumeError query(const QString& path, platform::VolumeSpace* out) override;
    QStringList queried() const;

private:
    mutable QMutex mutex_;
    QWaitCondition released_;
    QSet<QString> blocked_;
    QHash<QString, platform::VolumeSpace> spaces_;
    QHash<QString, platform::VolumeError> errors_;
    QStringList queried_;
};

// A mount table set by the test, in the lines of /proc/self/mountinfo; no change descriptor.
class FakeMountTable : public platform::MountTable {
public:
    // Replaces the table with these lines.
    void set(const QByteArrayList& lines) { text = lines.join('\n'); }
    platform::PlatformError read(QList<platform::MountInfo>* out) override {
        ++reads;
        if (!failure.ok()) return failure;
        *out = platform::parseMountInfo(text);
        return {};
    }
    QByteArray text;
    platform::PlatformError failure;
    int reads = 0;
};

// Collects event-log entries in memory.
class MemoryEventLog : public platform::EventSink {
public:
    struct Entry {
        QString source;
        platform::EventType type;
        int id;
        QString text;
    };
    void write(const QString& source, platform::EventType type, int eventId,
               const QString& text) override;
    void setSizeLimit(qint64 bytes) override { sizeLimit = bytes; }
    QList<Entry> entries;
    qint64 sizeLimit = -1;  // -1 until set
};

// Collects LogStatus lines.
class CaptureLog : public core::StatusLog {
public:
    void LogStatus(const QString& text) override { lines << text; }
    QStringList lines;
};

// A clock whose sleeps return at once and whose time zone is set by the test.
class FakeClock : public platform::Clock {
public:
    QDateTime now() override { return nowValue; }
    void sleepMs(int ms) override { slept += ms; }
    int utcOffsetMinutes() override { return offsetMinutes; }
    bool daylightInEffect() override { return daylight; }

    QDateTime nowValue = QDateTime(QDate(2026, 12, 12), QTime(20, 30, 54));
    int offsetMinutes = 0;
    bool daylight = false;
    qint64 slept = 0;
};

// A file store that fails writes on demand, as a full disk would, and otherwise uses the disk.
class FailingFileStore : public platform::FileStore {
public:
    explicit FailingFileStore(platform::FileStore& real) : real_(real) {}
    bool failWrites = false;
    platform::PlatformError failure{61, QStringLiteral("Disk full")};

    bool isFile(const QString& path) override { return real_.isFile(path); }
    platform::PlatformError readAll(const QString& path, QByteArray* out, qint64 maxSize) override {
        return real_.readAll(path, out, maxSize);
    }
    platform::PlatformError readNamedFile(const QString& path, QByteArray* out) override {
        return real_.readNamedFile(path, out);
    }
    platform::PlatformError setAside(const QString& path, const QString& aside,
                                     bool replace) override {
        return failWrites ? failure : real_.setAside(path, aside, replace);
    }
    platform::PlatformError writeAtomically(const QString& path, const QByteArray& data,
                                            int mode) override;
    platform::PlatformError append(const QString& path, const QByteArray& data, int mode) override;
    bool canReplace(const QString& path) override { return !failWrites && real_.canReplace(path); }

private:
    platform::FileStore& real_;
};

// A LinuxEnv rooted in a fresh temporary application folder, with an in-memory event log and
// a clock that does not sleep. The machine has no host name with a domain and reads its resolver
// configuration from `resolv.conf` in that folder (missing unless a test writes it).
class TestEnv {
public:
    TestEnv();
    QString folder() const { return dir_.path(); }
    QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    platform::LinuxEnv& env() { return *env_; }

    MemoryEventLog events;
    FakeClock clock;

private:
    QTemporaryDir dir_;
    std::unique_ptr<platform::LinuxEnv> env_;
};

// A tmpfs of an exact size mounted on a temporary folder (needs root; `ok()` false otherwise).
class TmpfsVolume {
public:
    explicit TmpfsVolume(quint64 sizeBytes);
    ~TmpfsVolume();
    bool ok() const { return mounted_; }
    QString path() const { return dir_.path(); }
    // Fills the volume with a file of `bytes` bytes (written, not sparse).
    bool fill(const QString& name, quint64 bytes);

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

// A UDP socket on a free address of 127.83.0.0/16, port 53, that takes resolver queries and
// never answers them. Named in a resolv.conf that a test bind-mounts in a mount namespace of
// its own, it makes every lookup there wait for the resolver's time-out.
class DeadResolver {
public:
    DeadResolver();
    ~DeadResolver();
    DeadResolver(const DeadResolver&) = delete;
    DeadResolver& operator=(const DeadResolver&) = delete;
    // Empty when no address could be bound.
    QString address() const { return address_; }

private:
    int fd_ = -1;
    QString address_;
};

}  // namespace torvalen::test
