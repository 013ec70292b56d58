// `torvalen history`, run as a command of a copy of the built program in a temporary
// installation whose history folder holds what an agent wrote; no agent runs.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>

#include "Installation.h"
#include "cli/Commands.h"
#include "core/History.h"
#include "support/TestSupport.h"

using namespace torvalen;
using test::Answer;

namespace {

// Total size of every sample, 65000 KiB; the free values below are in the same KiB.
constexpr quint64 kTotal = 65000ull * 1024;

TEST(HistoryCommand, PrintsThePointsOfTheRangeAsTextAndJson) {
    test::Installation inst;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Rounded down to a 600 s boundary and three hours back. The six samples, 300 s apart, then
    // pair up as i=0,1 / 2,3 / 4,5 under --step 600, and all lie inside -4h.
    const qint64 start = now - now % 600 - 3 * 3600;
    {
        // The store lives in its own block, so it is gone before the command reads the folder.
        core::HistoryStore store(inst.file("history"), 0644, 0755);
        for (int i = 0; i < 6; ++i) {
            // Free space falls by 1000 KiB a sample: i=0 gives 60000 KiB and i=5 gives 55000 KiB.
            // The 900 is what comes back as inodesFree.
            core::HistorySample s{"/srv/data",
                                  start + 300 * i,
                                  platform::VolumeError::None,
                                  quint64(60000 - 1000 * i) * 1024,
                                  kTotal,
                                  1000,
                                  900};
            // Sample 4 keeps a free value but is marked as failed.
            if (i == 4) s.error = platform::VolumeError::AccessDenied;
            store.submit({s});
            // Flushing after each submit writes every sample out before the next one is added.
            store.flush();
        }
    }
    // --to is start+1500, the sixth sample's time, so both ends are inclusive and all six points
    // must be listed.
    const Answer json = inst.run({"history", "/srv/data", "--from", QString::number(start), "--to",
                                  QString::number(start + 1500), "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.dump();
    const QJsonObject o = json.json();
    EXPECT_EQ(o["tier"].toString(), "cycle");
    const QJsonArray points = o["points"].toArray();
    ASSERT_EQ(points.size(), 6);
    EXPECT_EQ(points[0].toObject()["t"].toInteger(), start);
    EXPECT_EQ(points[1].toObject()["free"].toDouble(), 59000.0 * 1024);
    EXPECT_EQ(points[1].toObject()["inodesFree"].toDouble(), 900.0);
    EXPECT_EQ(points[4].toObject()["failed"].toString(), "AccessDenied");

    // Text, in 10-minute spans: the lowest of each, a failure only where nothing was measured.
    const Answer text = inst.run({"history", "/srv/data", "--from", "-4h", "--step", "600"});
    ASSERT_EQ(text.exitCode, 0) << text.dump();
    EXPECT_TRUE(text.text().startsWith("History of /srv/data from ")) << text.dump();
    EXPECT_TRUE(text.text().contains("3 points, each the lowest of 600 s")) << text.dump();
    // Span two holds 58000 and 57000 KiB, so its lowest, 57000 KiB, must appear. Span three's
    // failed sample 4 is hidden by sample 5, which was measured.
    EXPECT_TRUE(text.text().contains(QString::number(57000ull * 1024))) << text.dump();
    EXPECT_FALSE(text.text().contains("failed")) << text.dump();

    const Answer none = inst.run({"history", "/elsewhere"});
    // A path without history and an unreadable time are errors with exit 1; a missing path
    // argument is a usage error with exit 2.
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.error().contains("/elsewhere has no history")) << none.dump();
    const Answer bad = inst.run({"history", "/srv/data", "--from", "yesterday"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(bad.error().contains("--from 'yesterday' is not a time")) << bad.dump();
    EXPECT_EQ(inst.run({"history"}).exitCode, 2);
}

TEST(HistoryCommand, TimesItUnderstands) {
    // A fixed now makes every relative form a known number.
    const qint64 now = 1800000000;
    struct Case {
        QString text;
        std::optional<qint64> seconds;
    };
    // Minutes, hours and days count back from now, and plain digits are epoch seconds. A date
    // alone means its local start of day; words and a week unit give no time.
    const QList<Case> cases = {
        {"now", now},
        {"-90m", now - 5400},
        {"-36h", now - 36 * 3600},
        {"-7d", now - 7 * 86400},
        {"1700000000", 1700000000},
        {"2026-03-01T08:30:00Z",
         QDateTime(QDate(2026, 3, 1), QTime(8, 30), Qt::UTC).toSecsSinceEpoch()},
        {"2026-03-01", QDate(2026, 3, 1).startOfDay().toSecsSinceEpoch()},
        {"yesterday", std::nullopt},
        {"-3w", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // historyTime takes now as a parameter, so no clock is read here.
        EXPECT_EQ(cli::historyTime(c.text, now), c.seconds);
    }
}

}  // namespace
