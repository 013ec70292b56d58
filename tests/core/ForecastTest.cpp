// The days-to-full estimator on series made by an injected clock: steady, noisy, flat and
// rising fills, a deletion in the middle and a restart, and the table that keeps the estimates
// of a cycle's resources and their file.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/Forecast.h"

using namespace torvalen;
using core::ForecastTable;

namespace {

constexpr double kGiB = 1073741824.0;
constexpr qint64 kHourMs = 3600 * 1000;
constexpr qint64 kStartMs = 1'780'000'000'000;  // the injected clock's first reading
constexpr qint64 kStepMs = 5 * 60 * 1000;       // a poll every five minutes
constexpr int kWindowHours = 24;

// A run of the series: its length, how fast free space falls (GiB a day; negative rises),
// a change of the free space at its start (GiB, a deletion is positive) and the noise as a
// share of the free space (uniform within ±noise).
struct Phase {
    double hours;
    double fallPerDay;
    double jumpAtStart = 0;
    double noise = 0;
};

struct Case {
    const char* name;
    std::vector<Phase> phases;
    // Whether the last phase ends with a forecast, how close to the truth it must be (a share
    // of the true time to full), and for how many hours of the last phase there must be none.
    bool forecast;
    double tolerance;
    double noneForHours = 0;
    // The table is saved and loaded into a new one (a restart) after this many hours of the
    // last phase; negative: never.
    double restartAfterHours = -1;
};

// A deterministic uniform value in [-1, 1].
struct Noise {
    quint64 state = 0x9e3779b97f4a7c15ull;
    double next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) / double(1ull << 52) * 2.0 - 1.0;
    }
};

TEST(Forecast, SeriesOfAnInjectedClock) {
    const std::vector<Case> cases = {
        {"steady fill, within 5% after one window", {{24, 10}}, true, 0.05},
        {"steady fill with ±2% noise, within 10%", {{24, 10, 0, 0.02}}, true, 0.10},
        {"flat", {{48, 0}}, false, 0},
        {"flat with ±2% noise", {{48, 0, 0, 0.02}}, false, 0},
        {"rising", {{48, -5}}, false, 0},
        {"fill, a deletion of half the used space, fill: the second fill only",
         {{24, 10}, {24, 20, 30}},
         true,
         0.05,
         6},
        {"a restart in the middle keeps the forecast", {{36, 10}}, true, 0.05, 0, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = std::make_unique<ForecastTable>();
        table->setWindowHours(kWindowHours);
        const QString path = QStringLiteral("/srv/data");
        const double capacity = 100 * kGiB;
        double free = 80 * kGiB;  // the true free space, without the noise
        qint64 now = kStartMs;
        Noise noise;
        double seconds = -1;
        for (size_t p = 0; p < c.phases.size(); ++p) {
            const Phase& phase = c.phases[p];
            const bool last = p + 1 == c.phases.size();
            free += phase.jumpAtStart * kGiB;
            const int steps = int(phase.hours * kHourMs / kStepMs);
            bool restarted = false;
            for (int s = 0; s < steps; ++s) {
                now += kStepMs;
                free -= phase.fallPerDay * kGiB * double(kStepMs) / (24.0 * kHourMs);
                const double measured = free * (1.0 + phase.noise * noise.next());
                const double hoursIn = double(s + 1) * double(kStepMs) / double(kHourMs);
                if (last && c.restartAfterHours >= 0 && !restarted &&
                    hoursIn > c.restartAfterHours) {
                    const double before = seconds;
                    const QByteArray saved = table->save();
                    table = std::make_unique<ForecastTable>();
                    table->setWindowHours(kWindowHours);
                    ASSERT_TRUE(table->load(saved));
                    // Noting a failed measurement only reads the estimate: it is as it was.
                    EXPECT_DOUBLE_EQ(table->note(path, now, false, 0, 0), before);
                    ASSERT_GT(before, 0);
                    restarted = true;
                }
                seconds = table->note(path, now, true, quint64(std::max(0.0, measured)),
                                      quint64(capacity));
                table->endCycle();
                if (last && hoursIn <= c.noneForHours) {
                    EXPECT_LT(seconds, 0) << "a forecast " << hoursIn << " h after the change";
                }
                if (!c.forecast && hoursIn >= kWindowHours / 4.0) {
                    EXPECT_LT(seconds, 0) << "a forecast at " << hoursIn << " h: " << seconds;
                }
                // Once there is one, a forecast of a steady series follows the current fill.
                if (c.forecast && phase.noise == 0 && last && seconds >= 0) {
                    const double truth = free / (phase.fallPerDay * kGiB / 86400.0);
                    EXPECT_NEAR(seconds, truth, truth * c.tolerance) << hoursIn << " h in";
                }
            }
        }
        if (c.forecast) {
            const Phase& phase = c.phases.back();
            const double truth = free / (phase.fallPerDay * kGiB / 86400.0);
            ASSERT_GE(seconds, 0) << "no forecast at the end";
            EXPECT_NEAR(seconds, truth, truth * c.tolerance);
        } else {
            EXPECT_LT(seconds, 0);
        }
    }
}

TEST(Forecast, WhatStartsTheEstimateOverOrIsNoSample) {
    // Each case: a steady fill of 10 GiB a day for a window, then one event, then how long
    // (hours) there is no forecast afterwards (0: the forecast stays) and how close to the
    // current fill the forecast is from then on (a small deletion that stays in the estimate
    // bends it for a while).
    struct Event {
        const char* name;
        double jumpGiB;      // change of the free space
        double capacityGiB;  // the capacity from then on
        qint64 gapMs;        // time without a sample before the event
        bool failed;         // measurements fail for the gap instead
        double noneForHours;
        double tolerance;
    };
    const std::vector<Event> events = {
        {"a small file deleted (1% of the capacity) is no sudden change", 1, 100, 0, false, 0, 0.2},
        {"a large file deleted starts over", 40, 100, 0, false, 6, 0.05},
        {"a large file written starts over", -20, 100, 0, false, 6, 0.05},
        {"another volume under the path starts over", 0, 200, 0, false, 6, 0.05},
        {"a gap longer than the window starts over", 0, 100, 25 * kHourMs, false, 6, 0.05},
        {"failed measurements are no samples", 0, 100, 2 * kHourMs, true, 0, 0.05},
    };
    for (const Event& e : events) {
        SCOPED_TRACE(e.name);
        ForecastTable table;
        table.setWindowHours(kWindowHours);
        const QString path = QStringLiteral("/srv/data");
        double free = 80 * kGiB, capacity = 100 * kGiB;
        const double fall = 10 * kGiB / (24.0 * kHourMs);  // bytes per ms
        qint64 now = kStartMs;
        for (int s = 0; s < 288; ++s) {
            now += kStepMs;
            free -= fall * kStepMs;
            table.note(path, now, true, quint64(free), quint64(capacity));
            table.endCycle();
        }
        const qint64 gapEnd = now + e.gapMs;
        for (; now + kStepMs <= gapEnd;) {
            now += kStepMs;
            free -= fall * kStepMs;
            if (e.failed) {
                EXPECT_GT(table.note(path, now, false, 0, 0), 0);
                table.endCycle();
            }
        }
        free += e.jumpGiB * kGiB;
        capacity = e.capacityGiB * kGiB;
        for (int s = 0; s < 12 * 12; ++s) {
            now += kStepMs;
            free -= fall * kStepMs;
            const double seconds = table.note(path, now, true, quint64(free), quint64(capacity));
            table.endCycle();
            const double hoursIn = double(s + 1) * kStepMs / double(kHourMs);
            if (hoursIn <= e.noneForHours)
                EXPECT_LT(seconds, 0) << hoursIn << " h after";
            else
                EXPECT_NEAR(seconds, free / fall / 1000.0, free / fall / 1000.0 * e.tolerance)
                    << hoursIn << " h after";
        }
    }
}

TEST(Forecast, TableForgetsResourcesNoLongerListedAndRefusesABrokenFile) {
    ForecastTable table;
    EXPECT_LT(table.note("/a", kStartMs, true, 100, 1000), 0) << "forecasts are off";
    EXPECT_EQ(table.size(), 0);
    table.setWindowHours(1);
    table.note("/a", kStartMs, true, 1000000, 10000000);
    table.note("/b", kStartMs, true, 1000000, 10000000);
    table.note("/b", kStartMs, true, 1000000, 10000000);  // listed twice
    table.endCycle();
    EXPECT_EQ(table.size(), 2);
    table.note("/b", kStartMs + kStepMs, false, 0, 0);
    table.endCycle();
    EXPECT_EQ(table.size(), 1) << "/a was not in the cycle; a failed /b still counts";

    const QByteArray saved = table.save();
    ForecastTable loaded;
    EXPECT_TRUE(loaded.load(saved));
    EXPECT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded.save(), saved);
    const std::vector<QByteArray> broken = {
        QByteArray(), QByteArray("not a forecast"), saved.left(saved.size() - 1),
        saved + QByteArray(56, '\0'),
        // a NaN where the mean free space is
        saved.left(24 + 8) + QByteArray("\0\0\0\0\0\0\xf8\x7f", 8) + saved.mid(24 + 16)};
    for (const QByteArray& b : broken) {
        ForecastTable t;
        EXPECT_FALSE(t.load(b)) << b.toHex().toStdString();
        EXPECT_EQ(t.size(), 0);
    }
    table.setWindowHours(0);
    EXPECT_EQ(table.size(), 0) << "off empties the table";
}

}  // namespace
