#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <vector>

namespace torvalen::core {

// A running estimate of how fast one resource's free space falls: exponentially weighted least
// squares of the free bytes over time, kept as weighted moments rather than samples.
//
// Every sample's weight decays as exp(-age / tau) with tau a third of the window, so the
// measurements of the last window carry about 95% of the weight. A new sample first decays the
// moments by the time passed since the last one, then joins them with weight 1 (West's update
// of the weighted mean and co-moments, so nothing cancels catastrophically). The slope of the
// fitted line is cov(t, free) / var(t); the time to full is the fitted free space at the last
// sample divided by the fall per second.
//
// A sample that lies further from the fitted line than max(8 residual standard deviations,
// 10% of the capacity), a capacity that changes, a gap longer than the window or a clock that
// went back start the estimate over from that sample: a deletion or a volume swapped under the
// path is never averaged across.
//
// There is no forecast while the run since the last start is shorter than a quarter of the
// window, while it holds fewer than about three samples' weight, while the fitted line is not
// falling, or while it falls by less than three of its standard errors (a flat, noisy series).
struct ForecastState {
    qint64 lastMs = 0;      // time of the last sample (ms since the epoch); 0: no sample
    double meanFree = 0;    // weighted mean of the free bytes
    double coTimeFree = 0;  // weighted co-moment of time (s) and free bytes
    float spanS = 0;        // seconds from the first sample of this run to the last
    float meanAgeS = 0;     // seconds from the weighted mean time to the last sample
    float weight = 0;       // sum of the weights
    float coTime = 0;       // weighted second moment of time (s²)
    float coFree = 0;       // weighted second moment of free bytes
    float totalBytes = 0;   // capacity at the last sample

    // Adds a successful measurement taken at `ms`; `windowMs` is the window's length.
    void add(qint64 ms, double freeBytes, double capacity, qint64 windowMs);
    // Seconds from the last sample until free space reaches zero, or -1 when there is no
    // forecast.
    double secondsToFull(qint64 windowMs) const;
    // Fall in bytes per second (positive when falling), or 0 without enough samples.
    double slope() const;

    // The share of the capacity a sample may lie off the fitted line before the estimate
    // starts over, and the standard deviations of the residuals that counts at least.
    static constexpr double kJumpShare = 0.10;
    static constexpr double kJumpDeviations = 8.0;
    // Standard errors by which the line must fall to give a forecast.
    static constexpr double kSignificance = 3.0;

private:
    void restart(qint64 ms, double freeBytes, double capacity);
};
static_assert(sizeof(ForecastState) <= 64, "the estimate of a resource is at most 64 bytes");

// The estimates of every resource, keyed by a 64-bit hash of the path, in one sorted array (no
// per-entry allocation: 56 bytes a resource). A poll cycle notes every measured resource; at
// its end the resources not noted are forgotten. The whole table is saved as one binary file.
class ForecastTable {
public:
    // The window in hours; 0 turns forecasts off and empties the table.
    void setWindowHours(int hours);
    int windowHours() const { return windowHours_; }
    bool enabled() const { return windowHours_ > 0; }
    qint64 windowMs() const { return qint64(windowHours_) * 3600 * 1000; }

    // Notes the measurement of `path` at `ms` (a failed one is no sample, but keeps the path's
    // estimate) and returns its seconds to full, or -1.
    double note(const QString& path, qint64 ms, bool measured, quint64 freeBytes,
                quint64 totalBytes);
    // The end of a cycle: resources not noted since the last end are forgotten.
    void endCycle();

    // The file's bytes, and loading them; false (the table left empty) when they are not a
    // table of this layout.
    QByteArray save() const;
    bool load(const QByteArray& bytes);
    void clear();
    qsizetype size() const { return qsizetype(entries_.size()); }

    static quint64 keyOf(const QString& path);
    static const char* const kFileName;  // "forecast.state", in the state folder

private:
    struct Entry {
        quint64 key = 0;
        ForecastState state;
    };
    static_assert(sizeof(Entry) == 56);
    std::vector<Entry> entries_;  // sorted by key
    std::vector<char> noted_;     // per entry: noted in this cycle
    std::vector<Entry> added_;    // first noted in this cycle
    int windowHours_ = 0;
};

}  // namespace torvalen::core
