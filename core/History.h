#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/RecordFiles.h"
#include "platform/Volumes.h"

namespace torvalen::core {

// The history of every resource: one file of exactly 64 KB per resource in the state folder's
// "history" folder, named after a 64-bit hash of the resource's path (ForecastTable::keyOf) as
// 16 hexadecimal digits with ".history". The file is made whole when the resource is first
// measured and from then on written in place, record by record, never grown or rewritten, so
// a full disk cannot cost it anything and a process killed at any moment leaves at most the
// last cycle unrecorded.
//
// Layout (all numbers little-endian):
//   0      header, copy A (512 bytes)   magic "TVHIST01", version, sequence, key, creation time,
//   512    header, copy B (512 bytes)   up to 8 capacity epochs, the path (up to 284 bytes of
//                                       UTF-8), CRC-32. The copy with the higher sequence and a
//                                       good CRC counts; a change writes the other copy.
//   1024   cursor (16 bytes)            next cycle record, time of the last cycle, CRC-32
//   1040   hourly free space            17520 slots of 2 bytes: 2 years
//   36080  5-minute free space          8640 slots of 2 bytes: 30 days
//   53360  daily free inodes            730 slots of 1 byte: 2 years
//   54090  hourly free inodes           720 slots of 1 byte: 30 days
//   54816  cycle records                1340 records of 8 bytes: time (s), free, inodes, check
//   65536  end
//
// Free space is kept as its share of the capacity in 1/65000 steps (under 0.002% of the volume),
// with the capacity and the inode count in the header's epochs (a new epoch when either changes
// by more than 1/4096), so that 2 years of hourly points fit beside 30 days of 5-minute ones.
// Free space codes above 65000 are no point (0xFFFF) or a failed measurement (0xFFF0 + its
// reason class). Free inodes are kept as their share in 1/250 steps (0xFF: not known). A slot
// holds its time span's lowest free space (the figure an alert looks at), or, when every
// measurement in it failed, the failure; slots of spans without a measurement are emptied as
// the rings move on. The cycle records keep every cycle: 48 hours at a poll interval of 129 s
// or more, the last 1340 cycles at shorter ones.
namespace history {
constexpr qint64 kFileSize = 65536;
constexpr qint64 kHeaderSize = 512;
constexpr qint64 kCursorOffset = 1024;
constexpr qint64 kHourlyOffset = 1040;
constexpr int kHourlySlots = 17520;
constexpr qint64 kFiveMinOffset = kHourlyOffset + 2 * kHourlySlots;
constexpr int kFiveMinSlots = 8640;
constexpr qint64 kDailyInodeOffset = kFiveMinOffset + 2 * kFiveMinSlots;
constexpr int kDailyInodeSlots = 730;
constexpr qint64 kHourlyInodeOffset = kDailyInodeOffset + kDailyInodeSlots;
constexpr int kHourlyInodeSlots = 720;
constexpr qint64 kCycleOffset = 54816;
constexpr int kCycleSlots = 1340;
constexpr int kMaxEpochs = 8;
constexpr int kMaxPathBytes = 284;
static_assert(kHourlyInodeOffset + kHourlyInodeSlots <= kCycleOffset);
static_assert(kCycleOffset + 8 * kCycleSlots <= kFileSize);

constexpr quint16 kFullShare = 65000;
constexpr quint16 kNoPoint = 0xFFFF;
constexpr quint16 kFailed = 0xFFF0;
constexpr quint8 kInodeShare = 250;
constexpr quint8 kNoInodes = 0xFF;

// The coarse tiers' spans and the time a removed resource's file is kept.
constexpr qint64 kFiveMinS = 300;
constexpr qint64 kHourS = 3600;
constexpr qint64 kDayS = 86400;
constexpr qint64 kKeepRemovedS = 30 * kDayS;

quint16 freeCode(platform::VolumeError error, quint64 freeBytes, quint64 totalBytes);
quint8 inodeCode(platform::VolumeError error, quint64 inodesFree, quint64 inodes);
// The code of a span that held `old` and now also `code`: the lowest free space measured,
// a failure only when nothing in it was measured.
quint16 combineFree(quint16 old, quint16 code);
quint8 combineInodes(quint8 old, quint8 code);
QString fileName(const QString& path);
}  // namespace history

// One measurement of one resource.
struct HistorySample {
    QString path;
    qint64 timeS = 0;
    platform::VolumeError error = platform::VolumeError::None;
    quint64 freeBytes = 0, totalBytes = 0, inodes = 0, inodesFree = 0;
};

// One point of a series: a measurement, or the lowest of a span's.
struct HistoryPoint {
    qint64 timeS = 0;
    platform::VolumeError error = platform::VolumeError::None;  // None: measured
    quint64 freeBytes = 0, totalBytes = 0;
    bool inodesKnown = false;
    quint64 inodes = 0, inodesFree = 0;
    bool measured() const { return error == platform::VolumeError::None; }
};

struct HistorySeries {
    enum class Tier { Cycle, FiveMinutes, Hourly };
    QString path;
    Tier tier = Tier::Cycle;
    qint64 stepS = 0;  // the points' span; 0: every cycle
    QList<HistoryPoint> points;
    static const char* tierName(Tier t);
};

// Parses the bytes of one history file. Pure, so tests can drive it with any bytes.
class HistoryFile {
public:
    // False when the bytes are not a history file of this layout.
    bool parse(const QByteArray& bytes);
    QString path() const { return path_; }
    qint64 lastS() const { return lastS_; }
    // The points between `fromS` and `toS` (inclusive), from the finest tier that reaches back
    // to `fromS`, each span of `stepS` seconds (when longer than the tier's) reduced to its
    // lowest point.
    HistorySeries series(qint64 fromS, qint64 toS, qint64 stepS) const;

private:
    HistoryPoint decode(qint64 timeS, quint16 code, quint8 inodes) const;
    QByteArray bytes_;
    QString path_;
    qint64 createdS_ = 0, lastS_ = 0;
    struct Epoch {
        qint64 fromS;
        quint64 total, inodes;
    };
    QList<Epoch> epochs_;
};

// The history folder of an installation: where the agent writes, and what `torvalen history`
// and the web API read. All files are opened as untrusted (see platform::RecordFolder).
class HistoryStore : public QObject {
    Q_OBJECT
public:
    // `folder`: the state folder's "history" folder; `fileMode`: the mode of new files.
    HistoryStore(QString folder, int fileMode, int folderMode, QObject* parent = nullptr);
    ~HistoryStore() override;  // writes what was handed over, then ends the writer

    // Hands the samples of one cycle to the writer thread and returns at once. A batch still
    // waiting when the next comes is replaced by it (that cycle is lost, and counted). Once a
    // day, and at the first batch, files of resources not in the batch whose last change is
    // older than kKeepRemovedS are removed.
    void submit(std::vector<HistorySample> samples);
    // Waits until every batch handed over is written (tests, benchmarks, the end).
    void flush();
    quint64 droppedBatches() const;

    // Reads one resource's series from the folder. `error` says why there is none: no history
    // for that path, or a file that cannot be read.
    static bool read(const QString& folder, const QString& path, qint64 fromS, qint64 toS,
                     qint64 stepS, HistorySeries* out, QString* error);

signals:
    // A line for the activity log, emitted on the object's own thread: the writing failed (once
    // while it goes on failing), wrote again, or a file was kept aside.
    void report(const QString& line);

private:
    struct Cursor;
    struct Batch;
    void run();
    void writeBatch(std::vector<HistorySample>& samples);
    bool writeOne(const HistorySample& s, platform::PlatformError* error);
    void sweep(const std::vector<HistorySample>& samples, qint64 nowS);
    void post(const QString& line);

    QString folderPath_;
    int fileMode_, folderMode_;
    std::unique_ptr<platform::RecordFolder> folder_;  // writer thread only
    std::vector<Cursor> cursors_;                     // writer thread only, sorted by key
    bool failing_ = false;                            // writer thread only
    qint64 lastSweepS_ = 0;                           // writer thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::vector<HistorySample> pending_;
    bool hasPending_ = false, busy_ = false, stop_ = false;
    quint64 dropped_ = 0;
    std::thread thread_;
};

}  // namespace torvalen::core
