/*
 * Keeps, per path, a linear fit of free bytes against time in which older samples lose weight
 * exponentially, and derives from it the seconds until free space reaches zero. ForecastTable
 * holds these states in a vector sorted by a hash of the path. During a cycle, note is called for
 * each resource, then endCycle drops paths that were not noted and merges the new ones in. save
 * and load move the table as one byte image.
 */
#include "core/Forecast.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace torvalen::core {

const char* const ForecastTable::kFileName = "forecast.state";

namespace {

// The file: this header, the entry count, then the entries as they lie in memory.
constexpr char kMagic[8] = {'T', 'V', 'F', 'C', 'S', 'T', '1', '\n'};

}  // namespace

void ForecastState::restart(qint64 ms, double freeBytes, double capacity) {
    *this = {};
    lastMs = ms;
    meanFree = freeBytes;
    weight = 1;
    totalBytes = float(capacity);
}

// Gives bytes lost per second: the negated weighted co-moment of age and free space, divided by
// the weighted spread of age.
double ForecastState::slope() const {
    if (weight < 1.5f || coTime <= 0) return 0;
    return -coTimeFree / double(coTime);
}

void ForecastState::add(qint64 ms, double freeBytes, double capacity, qint64 windowMs) {
    // The fit starts over on a first sample, when the clock ran backwards, or after a gap longer
    // than the window.
    if (lastMs == 0 || ms < lastMs || ms - lastMs > windowMs) {
        restart(ms, freeBytes, capacity);
        return;
    }
    if (ms == lastMs) return;  // the same instant again (the path listed twice)
    if (std::fabs(capacity - double(totalBytes)) > 1e-3 * std::max(capacity, 1.0)) {
        restart(ms, freeBytes, capacity);  // another volume under the path
        return;
    }
    const double dt = double(ms - lastMs) / 1000.0;
    const double age = double(meanAgeS) + dt;  // from the weighted mean time to this sample
    const double predicted = meanFree - slope() * age;
    double sigma = 0;
    if (weight > 2.5f && coTime > 0) {
        const double residual =
            std::max(0.0, double(coFree) - coTimeFree * coTimeFree / double(coTime));
        sigma = std::sqrt(residual / (double(weight) - 2.0));
    }
    // Until there are more than two effective samples, sigma stays 0, so only the kJumpShare part
    // of the limit applies.
    const double limit =
        std::max(kJumpDeviations * sigma, kJumpShare * std::max(capacity, freeBytes));
    if (std::fabs(freeBytes - predicted) > limit) {
        restart(ms, freeBytes, capacity);
        return;
    }
    // Weights decay with a time constant of a third of the window. For 24 hours, tau is 28800 s,
    // and a sample 60 s later keeps about 0.998 of the old weight.
    const double tau = double(windowMs) / 3000.0;
    const double decay = std::exp(-dt / tau);
    const double kept = decay * double(weight);
    const double total = kept + 1.0;
    const double share = kept / total;
    const double dFree = freeBytes - meanFree;
    meanFree += dFree / total;
    coTime = float(decay * double(coTime) + share * age * age);
    coTimeFree = decay * coTimeFree + share * age * dFree;
    coFree = float(decay * double(coFree) + share * dFree * dFree);
    // meanAgeS is how far back from this sample the weighted mean time lies.
    meanAgeS = float(share * age);
    weight = float(total);
    spanS = float(double(spanS) + dt);
    lastMs = ms;
    totalBytes = float(capacity);
}

double ForecastState::secondsToFull(qint64 windowMs) const {
    // There is no forecast until the samples span a quarter of the window (6 hours for 24) with
    // more than two effective samples.
    if (lastMs == 0 || double(spanS) * 4000.0 < double(windowMs) || weight < 2.5f || coTime <= 0)
        return -1;
    const double fall = slope();
    if (!(fall > 0)) return -1;
    const double residual =
        std::max(0.0, double(coFree) - coTimeFree * coTimeFree / double(coTime));
    const double stdError = std::sqrt(residual / (double(weight) - 2.0) / double(coTime));
    // A fall within kSignificance standard errors of the slope counts as noise.
    if (fall <= kSignificance * stdError) return -1;
    const double level = meanFree - fall * double(meanAgeS);  // the fitted line now
    // For example, 10,000,000,000 bytes falling by 1,000,000 a second gives 10000 s.
    if (level <= 0) return 0;
    return level / fall;
}

// Negative hours count as 0. Changing the window keeps the states; 0 drops them all.
void ForecastTable::setWindowHours(int hours) {
    hours = std::max(0, hours);
    if (hours == windowHours_) return;
    windowHours_ = hours;
    if (hours == 0) clear();
}

quint64 ForecastTable::keyOf(const QString& path) {
    // FNV-1a over the UTF-16 code units: the same on every run and every version.
    quint64 h = 14695981039346656037ull;
    for (const QChar c : path) {
        h ^= c.unicode();
        h *= 1099511628211ull;
    }
    return h;
}

double ForecastTable::note(const QString& path, qint64 ms, bool measured, quint64 freeBytes,
                           quint64 totalBytes) {
    if (!enabled()) return -1;
    const quint64 key = keyOf(path);
    if (noted_.size() != entries_.size()) noted_.assign(entries_.size(), 0);
    // This lookup relies on entries_ being sorted by key. A new path's state waits in added_ and
    // joins the table at endCycle. An unmeasured path still keeps its entry and reports its old
    // forecast.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Entry& e, quint64 k) { return e.key < k; });
    ForecastState* state;
    if (it != entries_.end() && it->key == key) {
        noted_[size_t(it - entries_.begin())] = 1;
        state = &it->state;
    } else {
        added_.push_back({key, {}});
        state = &added_.back().state;
    }
    if (measured) state->add(ms, double(freeBytes), double(totalBytes), windowMs());
    return state->secondsToFull(windowMs());
}

void ForecastTable::endCycle() {
    if (noted_.size() != entries_.size()) noted_.assign(entries_.size(), 0);
    size_t out = 0;
    // Entries not noted this cycle are dropped in place, keeping key order. The merge below keeps
    // entries_ sorted for note.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (noted_[i]) entries_[out++] = entries_[i];
    entries_.resize(out);
    if (!added_.empty()) {
        // A path listed twice adds twice in its first cycle: the first stays.
        std::stable_sort(added_.begin(), added_.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
        added_.erase(std::unique(added_.begin(), added_.end(),
                                 [](const Entry& a, const Entry& b) { return a.key == b.key; }),
                     added_.end());
        const size_t before = entries_.size();
        entries_.reserve(before + added_.size());
        entries_.insert(entries_.end(), added_.begin(), added_.end());
        std::inplace_merge(entries_.begin(), entries_.begin() + qsizetype(before), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.key < b.key; });
        added_.clear();
        added_.shrink_to_fit();
    }
    if (entries_.capacity() > entries_.size() + entries_.size() / 4) entries_.shrink_to_fit();
    noted_.assign(entries_.size(), 0);
}

// Entries are written as raw memory, so the file matches the layout and byte order of the program
// that wrote it.
QByteArray ForecastTable::save() const {
    const quint64 count = entries_.size();
    QByteArray out;
    out.reserve(qsizetype(sizeof kMagic + sizeof count + count * sizeof(Entry)));
    out.append(kMagic, sizeof kMagic);
    out.append(reinterpret_cast<const char*>(&count), sizeof count);
    if (count)
        out.append(reinterpret_cast<const char*>(entries_.data()),
                   qsizetype(count * sizeof(Entry)));
    return out;
}

bool ForecastTable::load(const QByteArray& bytes) {
    // Clearing first means a rejected file leaves the table empty. Dividing before multiplying
    // keeps a huge count from overflowing.
    clear();
    quint64 count = 0;
    if (size_t(bytes.size()) < sizeof kMagic + sizeof count ||
        std::memcmp(bytes.constData(), kMagic, sizeof kMagic) != 0)
        return false;
    std::memcpy(&count, bytes.constData() + sizeof kMagic, sizeof count);
    const size_t body = size_t(bytes.size()) - sizeof kMagic - sizeof count;
    if (count > body / sizeof(Entry) || count * sizeof(Entry) != body) return false;
    std::vector<Entry> entries(count);
    if (count) std::memcpy(entries.data(), bytes.constData() + sizeof kMagic + sizeof count, body);
    // Keys must rise strictly, lastMs must not be negative and every number must be finite,
    // otherwise the whole file is refused.
    for (size_t i = 0; i < entries.size(); ++i) {
        const ForecastState& s = entries[i].state;
        if ((i > 0 && entries[i - 1].key >= entries[i].key) || s.lastMs < 0 ||
            !std::isfinite(s.meanFree) || !std::isfinite(s.coTimeFree) || !std::isfinite(s.spanS) ||
            !std::isfinite(s.meanAgeS) || !std::isfinite(s.weight) || !std::isfinite(s.coTime) ||
            !std::isfinite(s.coFree) || !std::isfinite(s.totalBytes))
            return false;
    }
    entries_ = std::move(entries);
    noted_.assign(entries_.size(), 0);
    return true;
}

void ForecastTable::clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    noted_.clear();
    noted_.shrink_to_fit();
    added_.clear();
    added_.shrink_to_fit();
}

}  // namespace torvalen::core
