/*
 * Keeps one fixed-size binary history file per resource, named by the 16-hex-digit hash of its
 * path, and reads it back as a series of points. A file holds two checksummed header copies
 * (capacity and inode-count epochs, so stored shares turn back into bytes), a cursor record, rings
 * of five-minute and hourly free-space codes plus hourly and daily inode codes, and a ring of
 * per-cycle records. HistoryStore writes on its own thread: submit() hands over the latest batch,
 * run() passes it to writeBatch(), and writeOne() updates each resource's file, writing the cursor
 * last. HistoryFile::parse() then series() pick the finest tier that still covers the asked range,
 * and HistoryStore::read() ties them together for one path.
 */
#include "core/History.h"

#include <QMetaObject>
#include <QSet>
#include <algorithm>
#include <array>
#include <cstring>

#include "core/Forecast.h"

namespace torvalen::core {

using platform::PlatformError;
using platform::VolumeError;

namespace {

constexpr char kMagic[8] = {'T', 'V', 'H', 'I', 'S', 'T', '0', '1'};
constexpr quint32 kVersion = 1;
constexpr quint32 kCursorMagic = 0x52435654u;  // "TVCR"
// Header layout, as encode() writes it: magic at 0, version at 8, seq at 12, key at 16, createdS
// at 24, path length at 28, epoch count at 30, 24-byte epochs from kEpochsAt (eight fit before
// kPathAt), the path bytes at kPathAt and a CRC of bytes 0 to kCrcAt-1 at kCrcAt.
constexpr qint64 kEpochsAt = 32, kEpochSize = 24, kPathAt = 224, kCrcAt = 508;

// Table-driven CRC-32 with the reflected polynomial 0xEDB88320; passing the result of one call as
// `crc` continues the checksum over further bytes.
quint32 crc32(const char* data, qint64 n, quint32 crc = 0) {
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (qint64 i = 0; i < n; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// memcpy reads and writes values at any offset without alignment or aliasing trouble.
template <typename T>
T get(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;  // the layout is little-endian, as every machine the agent runs on
}
template <typename T>
void put(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Clamps to 1..0xFFFFFFFF, so a stored time is never 0, the value recordTime treats as an empty
// slot; a time before the epoch becomes 1.
quint32 secondsOf(qint64 s) {
    return quint32(qBound<qint64>(1, s, 0xFFFFFFFFll));
}

// A capacity that differs from the epoch's by more than 1/4096 starts a new epoch.
bool differs(quint64 a, quint64 b) {
    // Example: for a 1 TiB volume the limit is 256 MiB, so a capacity that moves by 100 MiB keeps
    // the epoch while a 300 MiB change starts a new one.
    const quint64 d = a > b ? a - b : b - a;
    return d > std::max(a, b) / 4096;
}

struct Header {
    quint32 seq = 0;
    quint64 key = 0;
    quint32 createdS = 0;
    QByteArray path;
    struct Epoch {
        quint32 fromS;
        quint64 total, inodes;
    };
    QList<Epoch> epochs;

    QByteArray encode() const {
        // Unused bytes (unused epochs, the rest of the path area) stay zero, so the CRC covers a
        // fixed image.
        QByteArray b(history::kHeaderSize, '\0');
        char* p = b.data();
        std::memcpy(p, kMagic, 8);
        put<quint32>(p + 8, kVersion);
        put<quint32>(p + 12, seq);
        put<quint64>(p + 16, key);
        put<quint32>(p + 24, createdS);
        // The path is cut to kMaxPathBytes bytes; readers compare against the same cut so a long
        // path still matches its file.
        const QByteArray name = path.left(history::kMaxPathBytes);
        put<quint16>(p + 28, quint16(name.size()));
        put<quint16>(p + 30, quint16(epochs.size()));
        for (int i = 0; i < epochs.size(); ++i) {
            char* e = p + kEpochsAt + i * kEpochSize;
            put<quint32>(e, epochs[i].fromS);
            put<quint64>(e + 8, epochs[i].total);
            put<quint64>(e + 16, epochs[i].inodes);
        }
        std::memcpy(p + kPathAt, name.constData(), size_t(name.size()));
        put<quint32>(p + kCrcAt, crc32(p, kCrcAt));
        return b;
    }
    // Rejects a copy whose magic, version or checksum differs, and one whose lengths would read
    // past their areas; on false the fields may be partly overwritten, so callers keep only a
    // successful decode.
    bool decode(const char* p) {
        if (std::memcmp(p, kMagic, 8) != 0 || get<quint32>(p + 8) != kVersion ||
            get<quint32>(p + kCrcAt) != crc32(p, kCrcAt))
            return false;
        seq = get<quint32>(p + 12);
        key = get<quint64>(p + 16);
        createdS = get<quint32>(p + 24);
        const int len = get<quint16>(p + 28), count = get<quint16>(p + 30);
        if (len > history::kMaxPathBytes || count > history::kMaxEpochs) return false;
        path = QByteArray(p + kPathAt, len);
        epochs.clear();
        for (int i = 0; i < count; ++i) {
            const char* e = p + kEpochsAt + i * kEpochSize;
            epochs.append({get<quint32>(e), get<quint64>(e + 8), get<quint64>(e + 16)});
        }
        return true;
    }
};

// The newer of the two copies with a good checksum; false when neither has one.
bool pickHeader(const char* both, Header* out, int* copy) {
    Header a, b;
    const bool okA = a.decode(both), okB = b.decode(both + history::kHeaderSize);
    if (!okA && !okB) return false;
    // The sequence difference is taken as signed so the order survives wrap-around: a.seq
    // 0xFFFFFFFF and b.seq 0 give +1 and b wins; on equal sequences copy A is used.
    const bool useB = okB && (!okA || qint32(b.seq - a.seq) > 0);
    *out = useB ? b : a;
    if (copy) *copy = useB ? 1 : 0;
    return true;
}

struct CursorRecord {
    quint32 next = 0, lastS = 0;
    QByteArray encode() const {
        QByteArray b(16, '\0');
        put<quint32>(b.data(), next);
        put<quint32>(b.data() + 4, lastS);
        put<quint32>(b.data() + 8, kCursorMagic);
        put<quint32>(b.data() + 12, crc32(b.constData(), 12));
        return b;
    }
    bool decode(const char* p) {
        // A record needs its magic and its CRC, and next must name a real slot, or the caller
        // falls back to scanning the cycle records.
        if (get<quint32>(p + 8) != kCursorMagic || get<quint32>(p + 12) != crc32(p, 12))
            return false;
        next = get<quint32>(p);
        lastS = get<quint32>(p + 4);
        return next < quint32(history::kCycleSlots);
    }
};

// The check byte covers the slot number as well as the record, so an 8-byte record that lands in
// another slot does not pass as that slot's.
quint8 recordCheck(quint32 slot, const char* record) {
    char buf[11];
    put<quint32>(buf, slot);
    std::memcpy(buf + 4, record, 7);
    return quint8(crc32(buf, 11) & 0xFF);
}

// Record layout: time in seconds at 0, free code at 4, inode code at 6, check byte at 7.
QByteArray cycleRecord(quint32 slot, quint32 timeS, quint16 code, quint8 inodes) {
    QByteArray r(8, '\0');
    put<quint32>(r.data(), timeS);
    put<quint16>(r.data() + 4, code);
    r[6] = char(inodes);
    r[7] = char(recordCheck(slot, r.constData()));
    return r;
}

// The time of cycle record `slot` in `all` (the file's bytes), 0 when it holds none.
quint32 recordTime(const char* all, int slot) {
    const char* r = all + history::kCycleOffset + 8 * slot;
    const quint32 t = get<quint32>(r);
    if (t == 0 || quint8(r[7]) != recordCheck(quint32(slot), r)) return 0;
    return t;
}

// A new file: both header copies, a zeroed cursor and every ring slot set to 0xFF, the empty
// marker; the cycle records stay zero, which recordTime reads as empty.
QByteArray emptyFile(const Header& h) {
    QByteArray b(history::kFileSize, '\0');
    const QByteArray head = h.encode();
    std::memcpy(b.data(), head.constData(), size_t(head.size()));
    Header second = h;
    // One sequence lower, so pickHeader picks the first copy and the first epoch write goes into
    // the second.
    second.seq = h.seq - 1;  // the first copy counts
    const QByteArray other = second.encode();
    std::memcpy(b.data() + history::kHeaderSize, other.constData(), size_t(other.size()));
    const QByteArray cursor = CursorRecord{}.encode();
    std::memcpy(b.data() + history::kCursorOffset, cursor.constData(), 16);
    std::memset(b.data() + history::kHourlyOffset, 0xFF,
                size_t(history::kCycleOffset - history::kHourlyOffset));
    return b;
}

}  // namespace

namespace history {

quint16 freeCode(VolumeError error, quint64 freeBytes, quint64 totalBytes) {
    // A failure keeps only the low four bits of the error in a code above kFullShare; a success is
    // the free share of kFullShare rounded half up, with free clamped to the capacity so it never
    // exceeds kFullShare.
    if (error != VolumeError::None) return quint16(kFailed | quint16(int(error) & 0xF));
    // An unknown capacity gives code 0 rather than dividing by zero.
    if (totalBytes == 0) return 0;
    const long double share =
        (long double)std::min(freeBytes, totalBytes) * kFullShare / (long double)totalBytes;
    return quint16(std::min<long double>(kFullShare, share + 0.5L));
}

quint8 inodeCode(VolumeError error, quint64 inodesFree, quint64 inodes) {
    // No inode count (or a failure) gives kNoInodes; otherwise the free share of kInodeShare,
    // rounded like freeCode.
    if (error != VolumeError::None || inodes == 0) return kNoInodes;
    const long double share =
        (long double)std::min(inodesFree, inodes) * kInodeShare / (long double)inodes;
    return quint8(std::min<long double>(kInodeShare, share + 0.5L));
}

// Merges two codes for one span: an empty slot yields the other code, a measurement beats a
// failure, two measurements keep the lower free share and two failures keep the newer, so a span
// shows its worst measured moment.
quint16 combineFree(quint16 old, quint16 code) {
    const bool oldOk = old <= kFullShare, newOk = code <= kFullShare;
    if (old == kNoPoint || (!oldOk && newOk)) return code;
    if (code == kNoPoint || (oldOk && !newOk)) return old;
    return oldOk ? std::min(old, code) : code;
}

// The lower inode share wins; kNoInodes yields to any known value.
quint8 combineInodes(quint8 old, quint8 code) {
    if (old == kNoInodes) return code;
    if (code == kNoInodes) return old;
    return std::min(old, code);
}

QString fileName(const QString& path) {
    // The same 64-bit hash keys the forecast table, so two paths with the same hash share a file
    // name; writeOne and read detect that through the stored path.
    return QStringLiteral("%1.history").arg(ForecastTable::keyOf(path), 16, 16, QLatin1Char('0'));
}

}  // namespace history

const char* HistorySeries::tierName(Tier t) {
    switch (t) {
        case Tier::Cycle:
            return "cycle";
        case Tier::FiveMinutes:
            return "5min";
        case Tier::Hourly:
            break;
    }
    // Hourly, and any value outside the enum, end here.
    return "hourly";
}

// ---- Reading ----

bool HistoryFile::parse(const QByteArray& bytes) {
    // Only files of the exact size are read, so every offset below lies inside `bytes`.
    if (bytes.size() != history::kFileSize) return false;
    Header h;
    if (!pickHeader(bytes.constData(), &h, nullptr)) return false;
    bytes_ = bytes;
    path_ = QString::fromUtf8(h.path);
    createdS_ = h.createdS;
    epochs_.clear();
    for (const Header::Epoch& e : std::as_const(h.epochs))
        epochs_.append({qint64(e.fromS), e.total, e.inodes});
    // Epochs are sorted by start time because decode() takes the last epoch that began at or
    // before a point.
    std::sort(epochs_.begin(), epochs_.end(),
              [](const Epoch& a, const Epoch& b) { return a.fromS < b.fromS; });
    CursorRecord c;
    if (c.decode(bytes.constData() + history::kCursorOffset)) {
        lastS_ = c.lastS;
    } else {
        lastS_ = 0;
        for (int i = 0; i < history::kCycleSlots; ++i)
            lastS_ = std::max<qint64>(lastS_, recordTime(bytes.constData(), i));
    }
    return true;
}

HistoryPoint HistoryFile::decode(qint64 timeS, quint16 code, quint8 inodes) const {
    HistoryPoint p;
    p.timeS = timeS;
    // Codes above kFullShare are failures; a reason outside NotFound..Other becomes Other.
    if (code > history::kFullShare) {
        const int reason = code & 0xF;
        p.error = reason >= int(VolumeError::NotFound) && reason <= int(VolumeError::Other)
                      ? VolumeError(reason)
                      : VolumeError::Other;
        return p;
    }
    // A point older than every epoch uses the first one; with no epoch at all the sizes come out
    // as 0.
    Epoch e{0, 0, 0};
    if (!epochs_.isEmpty()) {
        e = epochs_.first();
        for (const Epoch& x : epochs_)
            if (x.fromS <= timeS) e = x;
    }
    p.totalBytes = e.total;
    // Reverses freeCode: code / kFullShare of the epoch's capacity, rounded to the nearest byte.
    p.freeBytes = quint64((long double)code * e.total / history::kFullShare + 0.5L);
    // Inode counts are reported only when both the code and the epoch's inode count are known.
    if (inodes <= history::kInodeShare && e.inodes > 0) {
        p.inodesKnown = true;
        p.inodes = e.inodes;
        p.inodesFree = quint64((long double)inodes * e.inodes / history::kInodeShare + 0.5L);
    }
    return p;
}

HistorySeries HistoryFile::series(qint64 fromS, qint64 toS, qint64 stepS) const {
    using Tier = HistorySeries::Tier;
    HistorySeries s;
    s.path = path_;
    const char* all = bytes_.constData();
    // The cycle records, oldest first.
    struct Rec {
        quint32 t;
        int slot;
    };
    std::vector<Rec> recs;
    recs.reserve(history::kCycleSlots);
    for (int i = 0; i < history::kCycleSlots; ++i)
        if (const quint32 t = recordTime(all, i)) recs.push_back({t, i});
    // The ring is written in slot order, but sorting by time gives the oldest-first order whatever
    // slot the cursor has reached.
    std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.t < b.t; });
    const qint64 from = std::max(fromS, createdS_);
    // Fewer valid records than slots means the ring has not wrapped yet, so the cycle records
    // reach back to the file's creation.
    const bool cyclesComplete = qsizetype(recs.size()) < history::kCycleSlots;
    const qint64 cyclesFrom = recs.empty()     ? lastS_ + 1
                              : cyclesComplete ? createdS_
                                               : recs.front().t;
    // The start of the oldest five-minute span still in the ring, counted back kFiveMinSlots spans
    // from the span of the last write.
    const qint64 fiveFrom =
        (lastS_ / history::kFiveMinS - history::kFiveMinSlots + 1) * history::kFiveMinS;
    QList<HistoryPoint> points;
    // The finest tier whose data reaches back to `from` is used: cycle records, else the
    // five-minute ring, else the hourly ring.
    if (from >= cyclesFrom) {
        s.tier = Tier::Cycle;
        for (const Rec& r : recs) {
            if (r.t < fromS || r.t > toS) continue;
            const char* rec = all + history::kCycleOffset + 8 * r.slot;
            points.append(decode(r.t, get<quint16>(rec + 4), quint8(rec[6])));
        }
    } else {
        const bool five = from >= fiveFrom;
        s.tier = five ? Tier::FiveMinutes : Tier::Hourly;
        s.stepS = five ? history::kFiveMinS : history::kHourS;
        const int slotCount = five ? history::kFiveMinSlots : history::kHourlySlots;
        const qint64 offset = five ? history::kFiveMinOffset : history::kHourlyOffset;
        const qint64 inodeStep = five ? history::kHourS : history::kDayS;
        const int inodeSlots = five ? history::kHourlyInodeSlots : history::kDailyInodeSlots;
        const qint64 inodeOffset = five ? history::kHourlyInodeOffset : history::kDailyInodeOffset;
        // Inode codes come from the next coarser ring: hourly for five-minute spans, daily for
        // hourly ones.
        const qint64 last = lastS_ / s.stepS, lastInode = lastS_ / inodeStep;
        // The first span starting at or after fromS, no older than the ring holds and not before
        // the creation: fromS 1000 with a step of 300 gives span 4, starting at 1200.
        const qint64 first = std::max({fromS / s.stepS + (fromS % s.stepS ? 1 : 0),
                                       last - slotCount + 1, createdS_ / s.stepS});
        const qint64 end = std::min(toS / s.stepS, last);
        // An empty file (lastS_ 0) yields no points.
        for (qint64 b = first; b <= end && lastS_ > 0; ++b) {
            const quint16 code = get<quint16>(all + offset + 2 * (b % slotCount));
            if (code == history::kNoPoint) continue;
            const qint64 t = b * s.stepS;
            const qint64 ib = t / inodeStep;
            // An inode slot is read only while it still belongs to the span of `ib`, that is
            // within the last inodeSlots spans before the last write; older ones have been reused.
            const quint8 inode = ib <= lastInode && ib > lastInode - inodeSlots
                                     ? quint8(all[inodeOffset + ib % inodeSlots])
                                     : history::kNoInodes;
            points.append(decode(t, code, inode));
        }
    }
    // A step no wider than the tier's own returns the tier's points unchanged.
    if (stepS <= s.stepS) {
        s.points = std::move(points);
        return s;
    }
    // Spans of `stepS`: the lowest measured point of each, else its last failure.
    s.stepS = stepS;
    for (const HistoryPoint& p : std::as_const(points)) {
        // Floors toward minus infinity even for negative times: timeS -5 with stepS 60 gives -5 %
        // 60 = -5, then (55) % 60 = 55 and t = -60.
        const qint64 t = p.timeS - ((p.timeS % stepS) + stepS) % stepS;
        if (s.points.isEmpty() || s.points.last().timeS != t) {
            s.points.append(p);
            s.points.last().timeS = t;
            continue;
        }
        HistoryPoint& q = s.points.last();
        HistoryPoint chosen = q;
        if (p.measured() ? !q.measured() || p.freeBytes < q.freeBytes : !q.measured())
            chosen = p;  // the lowest measured point, else the last failure
        // The inode figures are merged apart from the free space: the lowest known inode count of
        // the span is kept whichever point supplied the free space.
        for (const HistoryPoint* x : {static_cast<const HistoryPoint*>(&q), &p}) {
            if (x->inodesKnown && (!chosen.inodesKnown || x->inodesFree < chosen.inodesFree)) {
                chosen.inodesKnown = true;
                chosen.inodes = x->inodes;
                chosen.inodesFree = x->inodesFree;
            }
        }
        chosen.timeS = t;
        q = chosen;
    }
    return s;
}

// ---- Writing ----

struct HistoryStore::Cursor {
    quint64 key = 0;
    // Set when the file's stored path differs from this one; such a resource is skipped without
    // error from then on.
    bool usable = true;  // false: the file belongs to another path of the same hash
    quint32 next = 0, lastS = 0;
    quint64 total = 0, inodes = 0;  // the newest epoch
    bool hasEpoch = false;
    // The codes now stored in the spans of lastS, kept so that further samples in the same span
    // can be combined without reading the file.
    quint16 five = history::kNoPoint, hourly = history::kNoPoint;
    quint8 inodeHour = history::kNoInodes, inodeDay = history::kNoInodes;
};

HistoryStore::HistoryStore(QString folder, int fileMode, int folderMode, QObject* parent)
    : QObject(parent),
      folderPath_(std::move(folder)),
      fileMode_(fileMode),
      folderMode_(folderMode),
      thread_([this] { run(); }) {}

// run() exits only once no batch is pending, so the last submitted batch is written before the
// thread is joined.
HistoryStore::~HistoryStore() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Only the newest batch waits: one still untaken is replaced and counted in dropped_, so a slow
// disk never builds up a backlog.
void HistoryStore::submit(std::vector<HistorySample> samples) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hasPending_) ++dropped_;
        pending_ = std::move(samples);
        hasPending_ = true;
    }
    wake_.notify_one();
}

// Returns once the writer has taken and finished every submitted batch.
void HistoryStore::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !hasPending_ && !busy_; });
}

quint64 HistoryStore::droppedBatches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void HistoryStore::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return hasPending_ || stop_; });
        if (!hasPending_) break;  // stopping, everything written
        // The batch is moved out under the lock and written without it, so submit() never waits
        // for file I/O.
        std::vector<HistorySample> batch = std::move(pending_);
        pending_.clear();
        hasPending_ = false;
        busy_ = true;
        lock.unlock();
        writeBatch(batch);
        batch.clear();
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
    // Cursors and the folder are released on the writer thread that used them.
    cursors_.clear();
    folder_.reset();
}

// The report is emitted through a queued call, so it reaches receivers from this object's thread
// rather than the writer thread.
void HistoryStore::post(const QString& line) {
    QMetaObject::invokeMethod(
        this, [this, line] { emit report(line); }, Qt::QueuedConnection);
}

void HistoryStore::writeBatch(std::vector<HistorySample>& samples) {
    PlatformError error;
    // A folder that failed to open is tried again with every batch.
    if (!folder_) folder_ = platform::openRecordFolder(folderPath_, true, folderMode_, &error);
    int failed = 0;
    if (folder_) {
        for (const HistorySample& s : samples) {
            PlatformError e;
            if (!writeOne(s, &e)) {
                // Only the first failure's error is reported, together with the count of failed
                // resources.
                if (failed++ == 0) error = e;
            }
        }
    } else {
        failed = int(samples.size());
    }
    // Failure and recovery are reported only on a change of state, not at every cycle.
    if (failed > 0 && !failing_) {
        failing_ = true;
        post(QStringLiteral("ERROR history[%1] %2: the history of %3 resources cannot be "
                            "written to %4. The agent goes on without it and tries again at "
                            "every poll cycle.")
                 .arg(error.code)
                 .arg(error.message)
                 .arg(failed)
                 .arg(folderPath_));
    } else if (failed == 0 && failing_) {
        failing_ = false;
        post(QStringLiteral("The history is written to %1 again.").arg(folderPath_));
    }
    if (folder_ && !samples.empty()) {
        const qint64 now = samples.front().timeS;
        // At most one sweep per kDayS of sample time; a clock that went back also sweeps and
        // restarts the count.
        if (lastSweepS_ == 0 || now - lastSweepS_ >= history::kDayS || now < lastSweepS_) {
            lastSweepS_ = now;
            sweep(samples, now);
        }
    }
}

void HistoryStore::sweep(const std::vector<HistorySample>& samples, qint64 nowS) {
    QSet<QString> listed;
    listed.reserve(qsizetype(samples.size()));
    for (const HistorySample& s : samples)
        listed.insert(history::fileName(s.path));
    for (const platform::RecordFolder::Entry& e : folder_->list(QStringLiteral(".history"))) {
        // A file is removed only when no resource of this batch maps to its name and it has not
        // been modified for kKeepRemovedS.
        if (listed.contains(e.name) || nowS - e.modifiedS < history::kKeepRemovedS) continue;
        if (folder_->remove(e.name)) {
            // The key is the name's 16 hex digits; dropping its cursor makes a later sample of
            // that path create the file afresh.
            const quint64 key = e.name.left(16).toULongLong(nullptr, 16);
            const auto it = std::lower_bound(cursors_.begin(), cursors_.end(), key,
                                             [](const Cursor& c, quint64 k) { return c.key < k; });
            if (it != cursors_.end() && it->key == key) cursors_.erase(it);
        }
    }
}

bool HistoryStore::writeOne(const HistorySample& s, PlatformError* error) {
    using platform::RecordFolder;
    const quint64 key = ForecastTable::keyOf(s.path);
    const QString name = history::fileName(s.path);
    auto it = std::lower_bound(cursors_.begin(), cursors_.end(), key,
                               [](const Cursor& c, quint64 k) { return c.key < k; });
    const bool known = it != cursors_.end() && it->key == key;
    // A path that collides with another path's file writes nothing and reports no failure.
    if (known && !it->usable) return true;

    RecordFolder::Refusal why;
    std::unique_ptr<platform::RecordFile> f = folder_->open(name, true, &why, error);
    Cursor fresh;
    Cursor& c = known ? *it : fresh;
    c.key = key;
    const QByteArray pathBytes = s.path.toUtf8().left(history::kMaxPathBytes);
    // Creates a fresh file and starts a clean cursor for it; the caller's error receives the
    // reason when creation or reopening fails.
    auto makeNew = [&]() -> bool {
        Header h;
        h.seq = 1;
        h.key = key;
        h.createdS = secondsOf(s.timeS);
        h.path = pathBytes;
        *error = folder_->create(name, emptyFile(h), fileMode_);
        if (!error->ok()) return false;
        f = folder_->open(name, true, &why, error);
        c = Cursor{};
        c.key = key;
        return f != nullptr;
    };
    // Moves a file that cannot be used aside (when possible) and reports it; resetting `f` makes
    // the code below create a new file.
    auto keepAside = [&](const QString& reason) {
        f.reset();
        const bool kept = folder_->setAside(name).ok();
        post(QStringLiteral("WARNING The history file %1/%2 of %3 %4")
                 .arg(folderPath_, name, s.path, reason) +
             (kept ? QStringLiteral("; it is kept as %1.corrupt").arg(name) : QString()) +
             QStringLiteral(". Its history starts afresh."));
    };
    // A file that is not trusted is set aside; any other failure to open is a write failure for
    // this cycle, and it is retried next cycle.
    if (!f && why == RecordFolder::Refusal::NotTrusted) {
        keepAside(QStringLiteral("is not a regular file of the agent's own"));
    } else if (!f && why == RecordFolder::Refusal::Failed) {
        return false;
    }
    if (f && f->size() != history::kFileSize) keepAside(QStringLiteral("has the wrong size"));
    // Reading the header happens only on the first write after start; later samples rely on the
    // cursor kept in memory.
    if (!f) {
        if (!makeNew()) return false;
    } else if (!known) {
        // First write since the start: the header, the cursor and the current spans' slotCount.
        QByteArray head(history::kCursorOffset + 16, '\0');
        Header h;
        int copy = 0;
        if (!f->read(0, head.data(), head.size()) || !pickHeader(head.constData(), &h, &copy) ||
            h.key != key) {
            keepAside(QStringLiteral("cannot be read"));
            if (!makeNew()) return false;
        } else if (h.path != pathBytes) {
            c.usable = false;  // another path with the same hash holds the name
        } else {
            if (!h.epochs.isEmpty()) {
                c.hasEpoch = true;
                c.total = h.epochs.last().total;
                c.inodes = h.epochs.last().inodes;
            }
            CursorRecord cur;
            if (cur.decode(head.constData() + history::kCursorOffset)) {
                c.next = cur.next;
                c.lastS = cur.lastS;
            } else {
                QByteArray all(history::kFileSize, '\0');
                if (!f->read(0, all.data(), all.size())) return false;
                int newest = -1;
                for (int i = 0; i < history::kCycleSlots; ++i) {
                    const quint32 t = recordTime(all.constData(), i);
                    if (t > c.lastS) {
                        c.lastS = t;
                        newest = i;
                    }
                }
                // Without a valid cursor the next slot is the one after the newest valid record;
                // with none, newest stays -1 and writing starts at slot 0.
                c.next = quint32((newest + 1) % history::kCycleSlots);
            }
            // The codes of the spans holding lastS are read back so that the first sample after a
            // restart combines with them instead of overwriting them.
            if (c.lastS > 0) {
                char b[2];
                if (f->read(history::kFiveMinOffset +
                                2 * ((c.lastS / history::kFiveMinS) % history::kFiveMinSlots),
                            b, 2))
                    c.five = get<quint16>(b);
                if (f->read(history::kHourlyOffset +
                                2 * ((c.lastS / history::kHourS) % history::kHourlySlots),
                            b, 2))
                    c.hourly = get<quint16>(b);
                if (f->read(history::kHourlyInodeOffset +
                                (c.lastS / history::kHourS) % history::kHourlyInodeSlots,
                            b, 1))
                    c.inodeHour = quint8(b[0]);
                if (f->read(history::kDailyInodeOffset +
                                (c.lastS / history::kDayS) % history::kDailyInodeSlots,
                            b, 1))
                    c.inodeDay = quint8(b[0]);
            }
        }
    }
    if (!known) {
        // cursors_ stays sorted by key, as the lower_bound lookups here and in sweep() require.
        it = cursors_.insert(std::lower_bound(cursors_.begin(), cursors_.end(), key,
                                              [](const Cursor& x, quint64 k) { return x.key < k; }),
                             c);
    }
    Cursor& cur = *it;
    if (!cur.usable) return true;

    const quint32 t = secondsOf(s.timeS);
    const bool measured = s.error == VolumeError::None;
    // A new capacity or inode count: a new epoch in the other header copy.
    if (measured &&
        (!cur.hasEpoch || differs(cur.total, s.totalBytes) || differs(cur.inodes, s.inodes))) {
        QByteArray head(history::kCursorOffset, '\0');
        Header h;
        int copy = 0;
        if (!f->read(0, head.data(), head.size()) || !pickHeader(head.constData(), &h, &copy)) {
            *error = platform::fileErrorFromErrno(EIO);
            return false;
        }
        // When the epoch list is full the oldest epoch is dropped.
        if (h.epochs.size() >= history::kMaxEpochs) h.epochs.removeFirst();
        h.epochs.append({t, s.totalBytes, s.inodes});
        ++h.seq;
        const QByteArray bytes = h.encode();
        *error = f->write((1 - copy) * history::kHeaderSize, bytes.constData(), bytes.size());
        if (!error->ok()) return false;
        cur.hasEpoch = true;
        cur.total = s.totalBytes;
        cur.inodes = s.inodes;
    }
    const quint16 free = history::freeCode(s.error, s.freeBytes, s.totalBytes);
    const quint8 inode = history::inodeCode(s.error, s.inodesFree, s.inodes);
    static const QByteArray empty(2 * history::kHourlySlots, char(0xFF));
    // One ring of spans: the span of `t` gets the code (combined with what its span holds when
    // it is the last cycle's span); the spans skipped since are emptied.
    auto ring = [&](qint64 offset, int slotCount, qint64 step, int width, auto& current, auto code,
                    auto combine) -> bool {
        // Example with a 300 s step: lastS in span 10 and t in span 13 empty spans 11 and 12, then
        // write span 13; a gap longer than the ring empties it once, in at most two writes when it
        // wraps.
        const qint64 b = t / step, p = qint64(cur.lastS) / step;
        auto value = code;
        if (cur.lastS > 0 && b == p) {
            value = combine(current, code);
            // A combined code equal to the stored one needs no write.
            if (value == current) return true;
        } else if (cur.lastS > 0 && b > p + 1) {
            const qint64 gap = std::min<qint64>(b - p - 1, slotCount);
            qint64 start = (p + 1) % slotCount;
            qint64 left = gap;
            while (left > 0) {
                const qint64 n = std::min<qint64>(left, slotCount - start);
                *error = f->write(offset + width * start, empty.constData(), width * n);
                if (!error->ok()) return false;
                left -= n;
                start = 0;
            }
        }
        char b2[2];
        if (width == 2)
            put<quint16>(b2, quint16(value));
        else
            b2[0] = char(quint8(value));
        *error = f->write(offset + width * (b % slotCount), b2, width);
        if (!error->ok()) return false;
        current = value;
        return true;
    };
    // The rings are written before the cycle record and the cursor; a failure stops the remaining
    // writes for this sample.
    if (!ring(history::kFiveMinOffset, history::kFiveMinSlots, history::kFiveMinS, 2, cur.five,
              free, history::combineFree) ||
        !ring(history::kHourlyOffset, history::kHourlySlots, history::kHourS, 2, cur.hourly, free,
              history::combineFree) ||
        !ring(history::kHourlyInodeOffset, history::kHourlyInodeSlots, history::kHourS, 1,
              cur.inodeHour, inode, history::combineInodes) ||
        !ring(history::kDailyInodeOffset, history::kDailyInodeSlots, history::kDayS, 1,
              cur.inodeDay, inode, history::combineInodes))
        return false;
    const QByteArray record = cycleRecord(cur.next, t, free, inode);
    *error = f->write(history::kCycleOffset + 8 * qint64(cur.next), record.constData(), 8);
    if (!error->ok()) return false;
    // The cursor last: a process killed before it loses this cycle's record, nothing else.
    const CursorRecord next{quint32((cur.next + 1) % history::kCycleSlots), t};
    const QByteArray bytes = next.encode();
    *error = f->write(history::kCursorOffset, bytes.constData(), 16);
    if (!error->ok()) return false;
    cur.next = next.next;
    cur.lastS = t;
    return true;
}

// Reads the history of `path` from `folder` without a writer; "no history" is given when the file
// is missing or belongs to another path with the same hash.
bool HistoryStore::read(const QString& folder, const QString& path, qint64 fromS, qint64 toS,
                        qint64 stepS, HistorySeries* out, QString* error) {
    PlatformError e;
    const std::unique_ptr<platform::RecordFolder> dir =
        platform::openRecordFolder(folder, false, 0, &e);
    if (!dir) {
        *error = e.code == 53 || e.code == 76 ? QStringLiteral("no history")
                                              : QStringLiteral("%1: %2").arg(folder, e.message);
        return false;
    }
    platform::RecordFolder::Refusal why;
    const std::unique_ptr<platform::RecordFile> f =
        dir->open(history::fileName(path), false, &why, &e);
    if (!f) {
        *error = why == platform::RecordFolder::Refusal::Missing
                     ? QStringLiteral("no history")
                     : QStringLiteral("%1/%2: %3").arg(folder, history::fileName(path), e.message);
        return false;
    }
    QByteArray bytes(history::kFileSize, '\0');
    HistoryFile file;
    // A file of the wrong size, a short read or no valid header is reported as not a history file.
    if (f->size() != history::kFileSize || !f->read(0, bytes.data(), bytes.size()) ||
        !file.parse(bytes)) {
        *error = QStringLiteral("%1/%2: not a history file").arg(folder, history::fileName(path));
        return false;
    }
    // The stored path is compared after the same cut to kMaxPathBytes that writeOne applies.
    if (file.path() != QString::fromUtf8(path.toUtf8().left(history::kMaxPathBytes))) {
        *error = QStringLiteral("no history");
        return false;
    }
    *out = file.series(fromS, toS, stepS);
    // The full requested path replaces the possibly cut path taken from the file.
    out->path = path;
    return true;
}

}  // namespace torvalen::core
