#include "core/PollCycle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <atomic>
#include <functional>

#include "core/AgentContext.h"
#include "core/StatusDocument.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;

namespace {

constexpr quint64 kMB = 1048576;
const QString kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvalen>";

QString resourceXml(const QString& unc, const QString& desc, const QString& cur, int level,
                    const QString& status) {
    return "<resource>\r\n<UNC><![CDATA[" + unc + "]]></UNC>\r\n<Description><![CDATA[" + desc +
           "]]></Description>\r\n<CurrentMB><![CDATA[" + cur +
           "]]></CurrentMB>\r\n<AlertLevel><![CDATA[" + QString::number(level) +
           "]]></AlertLevel>\r\n" + status + "\r\n</resource>";
}
const QString kOk = "<status><![CDATA[1]]></status>";
const QString kAlert = "<status><![CDATA[0]]> </status>";
const QString kFailed = "<status><![CDATA[-1]]> </status>";

class RecordingXmlPort : public XmlStatusLink {
public:
    void setStatus(const QByteArray& utf8) override { texts << QString::fromUtf8(utf8); }
    QStringList texts;
};

// Sends nothing; keeps what it would have sent and empties AlertText as the real mail does.
class RecordingMail : public AlertMailLink {
public:
    explicit RecordingMail(AgentContext& ctx) : ctx_(ctx) {}
    Outcome SendAlertMail() override {
        sent << ctx_.poll.AlertText;
        xmlClosedFirst =
            xmlClosedFirst && port && !port->texts.isEmpty() && port->texts.last().isEmpty();
        ctx_.poll.AlertText.clear();
        return outcome;
    }
    Outcome outcome = Outcome::Sent;
    QStringList sent;
    RecordingXmlPort* port = nullptr;
    bool xmlClosedFirst = true;

private:
    AgentContext& ctx_;
};

// Volumes whose answers take a while; counts how many queries run at once. A path ending in a
// number n has 100 + n MB free ("/r07": 107), any other 100 MB, so that every resource of a test
// gets a value of its own.
class SlowVolumes : public platform::Volumes {
public:
    platform::VolumeError query(const QString& path, platform::VolumeSpace* out) override {
        const int now = ++inFlight;
        int seen = maxInFlight.load();
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
        }
        QThread::msleep(20);
        --inFlight;
        ++queries;
        qsizetype digits = path.size();
        while (digits > 0 && path[digits - 1].isDigit())
            --digits;
        const quint64 free = (100 + path.mid(digits).toULongLong()) * kMB;
        *out = {free, 1000 * kMB, free};
        if (onQuery) onQuery(path);
        return platform::VolumeError::None;
    }
    std::function<void(const QString&)> onQuery;  // called on the measuring thread
    std::atomic<int> inFlight{0}, maxInFlight{0}, queries{0};
};

class PollCycleTest : public ::testing::Test {
protected:
    PollCycleTest() : ctx(t.env()), mail(ctx) {
        t.env().setVolumes(&volumes);
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        ctx.xmlStatus = &port;
        ctx.alertMail = &mail;
        mail.port = &port;
    }
    void writeList(const QByteArray& lines) { test::writeFile(t.path("Torvalen.unc"), lines); }

    test::TestEnv t;
    test::FakeVolumes volumes;
    AgentContext ctx;
    RecordingXmlPort port;
    RecordingMail mail;
};

TEST(StatusDocument, CdataSplitsTheEndMarker) {
    EXPECT_EQ(statusdoc::cdata("a]]>b]]>"), "<![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]>");
    EXPECT_EQ(statusdoc::cdata(""), "<![CDATA[]]>");
    const QString doc =
        statusdoc::prolog() + statusdoc::resourceHead("\\\\srv\\x]]>y", "<b>]]></b>", 5, 1) +
        statusdoc::statusLine(false, 5) + statusdoc::resourceEnd() + statusdoc::epilog();
    QXmlStreamReader r(doc);
    QStringList texts;
    while (!r.atEnd()) {
        if (r.readNext() == QXmlStreamReader::StartElement &&
            (r.name() == QLatin1String("UNC") || r.name() == QLatin1String("Description")))
            texts << r.readElementText();
    }
    EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
    EXPECT_EQ(texts, QStringList({"\\\\srv\\x]]>y", "<b>]]></b>"}));
}

// Every C0 control character in a path or description keeps the document well-formed: TAB and
// LF stay, CR comes back as CR, the others are shown as their control pictures. Ordinary text
// keeps its byte form.
TEST(StatusDocument, ControlCharactersKeepTheDocumentWellFormed) {
    for (char16_t c = 0; c < 0x20; ++c) {
        SCOPED_TRACE(int(c));
        const QString path = QStringLiteral("/srv/ctl") + QChar(c) + QStringLiteral("dir]]>");
        const QString description = QChar(c) + QStringLiteral("desc") + QChar(c);
        const QString doc = statusdoc::prolog() + statusdoc::resourceHead(path, description, 5, 1) +
                            statusdoc::statusLine(false, 5) + statusdoc::resourceEnd() +
                            statusdoc::epilog();
        QXmlStreamReader r(doc.toUtf8());
        QStringList texts;
        while (!r.atEnd()) {
            if (r.readNext() == QXmlStreamReader::StartElement &&
                (r.name() == QLatin1String("UNC") || r.name() == QLatin1String("Description")))
                texts << r.readElementText();
        }
        EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
        const bool kept = c == u'\t' || c == u'\n' || c == u'\r';
        const QChar shown = kept ? QChar(c) : QChar(char16_t(0x2400 + c));
        EXPECT_EQ(texts, QStringList({QStringLiteral("/srv/ctl") + shown + QStringLiteral("dir]]>"),
                                      shown + QStringLiteral("desc") + shown}));
    }
    for (char16_t c : {char16_t(0xFFFE), char16_t(0xFFFF)}) {
        QXmlStreamReader r(
            (statusdoc::prolog() + "<x>" + statusdoc::cdata(QChar(c)) + "</x>" + "</torvalen>")
                .toUtf8());
        while (!r.atEnd())
            r.readNext();
        EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
    }
    const QString ordinary = QStringLiteral("\\\\fs1\\Ünïcode \t data <&> \n end");
    EXPECT_EQ(statusdoc::cdata(ordinary), "<![CDATA[" + ordinary + "]]>");
}

// The first cycle over a list that fails writes a reason line for every resource; pending
// events (the status servers' requests) are handled between those lines, not only after them.
TEST_F(PollCycleTest, EventsAreHandledWhileTheReasonLinesAreWritten) {
    QByteArray list;
    for (int i = 0; i < 50; ++i)
        list += "\"/missing/r" + QByteArray::number(i) + "{CR}{CR}0\"\r\n";
    writeList(list);
    // Each line takes a while, as on a busy disk; the first one posts an event.
    struct SlowLog : StatusLog {
        bool handled = false;
        QList<bool> seen;  // for each reason line: whether the event had been handled
        void LogStatus(const QString& text) override {
            if (!text.contains("cannot be measured")) return;
            if (seen.isEmpty()) QTimer::singleShot(0, [this] { handled = true; });
            seen << handled;
            QThread::msleep(2);
        }
    } log;
    ctx.statusLog = &log;
    ctx.pollCycle.PollAll();
    ASSERT_EQ(log.seen.size(), 50);
    EXPECT_TRUE(log.seen.last());
}

// Lines of one kind in one cycle: the first hundred, then one that counts the rest. Kinds are
// counted apart (a missing folder, measured again), and the next cycle writes only changes.
TEST_F(PollCycleTest, LinesOfOneKindAreSummarisedAfterAHundred) {
    QByteArray list;
    for (int i = 0; i < 250; ++i)
        list += "\"/missing/r" + QByteArray::number(1000 + i) + "{CR}{CR}0\"\r\n";
    writeList(list);
    test::CaptureLog log;
    ctx.statusLog = &log;
    ctx.pollCycle.PollAll();
    EXPECT_EQ(log.lines.filter("cannot be measured").size(), 100);
    EXPECT_EQ(log.lines.filter(QString::fromUtf8("WARNING: \u2026 and 150 more like it")).size(), 1)
        << log.lines.join('\n').toStdString();
    // The summary follows the hundredth line.
    const qsizetype summary =
        log.lines.indexOf(QString::fromUtf8("WARNING: \u2026 and 150 more like it"));
    ASSERT_GT(summary, 0);
    EXPECT_TRUE(log.lines[summary - 1].contains("/missing/r1099"))
        << log.lines[summary - 1].toStdString();

    // 120 come back: another kind, summarised on its own.
    for (int i = 0; i < 120; ++i)
        volumes.set(QStringLiteral("/missing/r%1").arg(1000 + i), 500 * kMB, 1000 * kMB);
    log.lines.clear();
    ctx.pollCycle.PollAll();
    EXPECT_EQ(log.lines.filter("measured again").size(), 100);
    EXPECT_EQ(log.lines.filter(QString::fromUtf8("\u2026 and 20 more like it")).size(), 1)
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.lines.filter("cannot be measured").isEmpty());
}

TEST_F(PollCycleTest, NoResources) {
    ctx.pollCycle.PollAll();
    EXPECT_EQ(QString::fromUtf8(ctx.poll.StatusXml), kProlog + "</torvalen>\r\n");
    EXPECT_EQ(port.texts, QStringList({QString::fromUtf8(ctx.poll.StatusXml)}));
    EXPECT_TRUE(mail.sent.isEmpty());
    EXPECT_FALSE(ctx.poll.IsPolling);
}

TEST_F(PollCycleTest, AlertRulesDocumentAndAlertLines) {
    // Unsorted on purpose: the cycle works in the order of the sorted grid.
    writeList(
        "\"/eq{CR}Equal{CR}500\"\r\n"
        "\"/a-zero{CR}{CR}0\"\r\n"
        "\"/b-one{CR}One{CR}0\"\r\n"
        "\"\\\\srv\\gone{CR}Home folders{CR}100\"\r\n"
        "\"/c-fine{CR}Fine{CR}10\"\r\n");
    volumes.set("/eq", 500 * kMB, 1000 * kMB);
    volumes.set("/a-zero", kMB / 4, 1000 * kMB);  // rounds to 0
    volumes.set("/b-one", kMB, 1000 * kMB);
    volumes.fail("\\\\srv\\gone", platform::VolumeError::Unreachable);
    volumes.set("/c-fine", 11 * kMB, 1000 * kMB);
    ctx.pollCycle.PollAll();

    EXPECT_EQ(QString::fromUtf8(ctx.poll.StatusXml),
              kProlog + resourceXml("/a-zero", "", "0", 0, kAlert) +
                  resourceXml("/b-one", "One", "1", 0, kOk) +
                  resourceXml("/c-fine", "Fine", "11", 10, kOk) +
                  resourceXml("/eq", "Equal", "500", 500, kAlert) +
                  resourceXml("\\\\srv\\gone", "Home folders", "0", 100, kFailed) +
                  "</torvalen>\r\n");
    ASSERT_EQ(mail.sent.size(), 1);
    EXPECT_EQ(mail.sent[0],
              "     /a-zero .............<<<Alert Level>>>\r\n"
              "     /eq (Equal) .............<<<Alert Level>>>\r\n"
              "     \\\\srv\\gone (Home folders) .............<<<Alert Level>>>\r\n");
    EXPECT_TRUE(mail.xmlClosedFirst);
    EXPECT_EQ(port.texts, QStringList({""}));
    EXPECT_TRUE(ctx.poll.AlertText.isEmpty());
    QList<qint32> current;
    for (int i = 1; i <= ctx.Resources.count(); ++i)
        current << ctx.Resources.at(i).CurrentMB;
    EXPECT_EQ(current, QList<qint32>({0, 1, 11, 500, -1}));
    EXPECT_EQ(ctx.setup.gridRows().mid(0, 5),
              QStringList({"/a-zero\t0\t0", "/b-one\t1\t0", "/c-fine\t11\t10", "/eq\t500\t500",
                           "\\\\srv\\gone\t\t100"}));
}

TEST_F(PollCycleTest, WithoutAMailComponentTheAlertLinesAreDropped) {
    ctx.alertMail = nullptr;
    ctx.Resources.ResourceAdd("/missing", "", 0);
    ctx.pollCycle.PollAll();
    EXPECT_TRUE(ctx.poll.AlertText.isEmpty());
    EXPECT_EQ(port.texts, QStringList({""}));
}

TEST_F(PollCycleTest, TimerCountsFromTheEndOfTheLastTimedCycle) {
    int cycles = 0;
    QObject::connect(&ctx.pollCycle, &PollCycle::cycleFinished, [&] { ++cycles; });
    ctx.settings.SettingWrite("TORVALEN", "PollInterval", "30");
    ctx.config.PollInterval = 30;
    for (int i = 0; i < 29; ++i)
        ctx.pollCycle.Tick();
    EXPECT_EQ(cycles, 0);
    EXPECT_EQ(ctx.poll.PollCountdown, 29);
    ctx.pollCycle.Tick();
    EXPECT_EQ(cycles, 1);
    EXPECT_EQ(ctx.poll.PollCountdown, 0);
    for (int i = 0; i < 10; ++i)
        ctx.pollCycle.Tick();
    ctx.pollCycle.PollAll();  // the button: does not reset the countdown
    EXPECT_EQ(cycles, 2);
    EXPECT_EQ(ctx.poll.PollCountdown, 10);
    for (int i = 0; i < 20; ++i)
        ctx.pollCycle.Tick();
    EXPECT_EQ(cycles, 3);
    EXPECT_EQ(ctx.poll.PollCountdown, 0);
    // A tick called by hand does not switch on a disabled timer.
    EXPECT_FALSE(ctx.pollCycle.pollTimerEnabled());
}

TEST_F(PollCycleTest, TimerRunsCyclesOnItsOwnOnceEnabled) {
    ctx.config.PollInterval = 1;  // ConfigLoad raises it to 30 on the first cycle
    int cycles = 0;
    QObject::connect(&ctx.pollCycle, &PollCycle::cycleFinished, [&] { ++cycles; });
    ctx.pollCycle.setPollTimerEnabled(true);
    QDeadlineTimer deadline(5000);
    while (cycles == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(cycles, 1);
    EXPECT_TRUE(ctx.pollCycle.pollTimerEnabled());  // enabled again after the cycle
    EXPECT_EQ(ctx.config.PollInterval, 30);
    ctx.setup.ensureCreated();  // already created: nothing changes
    ctx.pollCycle.setPollTimerEnabled(false);
}

class SlowPollCycleTest : public PollCycleTest {
protected:
    SlowPollCycleTest() { t.env().setVolumes(&slow); }
    SlowVolumes slow;
};

TEST_F(SlowPollCycleTest, MeasuresSideBySideButInTableOrderAndNeverNests) {
    const int n = 40;
    for (int i = 0; i < n; ++i)
        ctx.Resources.ResourceAdd(QString("/r%1").arg(i, 2, 10, QChar('0')), "", 0);
    int cycles = 0;
    QObject::connect(&ctx.pollCycle, &PollCycle::cycleFinished, [&] { ++cycles; });
    int rowsChanged = 0, gridsRebuilt = 0;
    QObject::connect(&ctx.setup, &SetupModel::rowChanged, [&] { ++rowsChanged; });
    QObject::connect(&ctx.setup, &SetupModel::gridChanged, [&] { ++gridsRebuilt; });
    bool pollingSeen = false;
    // Handlers run while the cycle waits for measurements: a second "Poll Now" is ignored and
    // the state shows a cycle in progress.
    QTimer::singleShot(0, [&] {
        pollingSeen = ctx.poll.IsPolling && ctx.pollCycle.isCycleRunning();
        ctx.pollCycle.PollAll();
        ctx.pollCycle.Tick();
    });
    ctx.pollCycle.PollAll();
    EXPECT_TRUE(pollingSeen);
    EXPECT_EQ(cycles, 1);
    EXPECT_EQ(slow.queries.load(), n);
    EXPECT_EQ(ctx.poll.PollCountdown, 0);  // the tick during the cycle was not counted
    EXPECT_GE(slow.maxInFlight.load(), 2);
    EXPECT_LE(slow.maxInFlight.load(), PollCycle::kMeasureWindow);
    // Entry by entry in order: every row updated once, the whole grid rebuilt only for entry 0.
    EXPECT_EQ(rowsChanged, n);
    EXPECT_EQ(gridsRebuilt, 1);
    QString expected = kProlog;
    for (int i = 0; i < n; ++i) {
        const QString unc = QString("/r%1").arg(i, 2, 10, QChar('0'));
        expected += resourceXml(unc, "", QString::number(100 + i), 0, kOk);
        EXPECT_EQ(ctx.Resources.at(i + 1).CurrentMB, 100 + i);
    }
    EXPECT_EQ(QString::fromUtf8(ctx.poll.StatusXml), expected + "</torvalen>\r\n");
}

class TableChangeTest : public SlowPollCycleTest, public ::testing::WithParamInterface<bool> {};

// The setup window removes two resources and adds one while the cycle measures: as soon as the
// cycle waits, or only once the last entries are being measured (the added one then stands
// unsorted at the end of the table while results come back).
TEST_P(TableChangeTest, ResultsReachTheEntriesThatHoldTheirResources) {
    for (int i = 0; i < 20; ++i)
        ctx.Resources.ResourceAdd(QString("/r%1").arg(i, 2, 10, QChar('0')), "", 0);
    auto change = [this] {
        ctx.Resources.ResourceDelete(20);
        ctx.Resources.ResourceDelete(1);
        ctx.Resources.ResourceAdd("/new", "", 0);
    };
    if (GetParam()) {
        slow.onQuery = [&](const QString& path) {
            if (path != "/r18") return;
            // The change arrives while the cycle still waits for this result.
            QMetaObject::invokeMethod(qApp, change, Qt::QueuedConnection);
            QThread::msleep(200);
        };
    } else {
        QTimer::singleShot(0, change);
    }
    ctx.pollCycle.PollAll();
    EXPECT_EQ(QString::fromUtf8(ctx.poll.StatusXml).count("<resource>"),
              20);  // the entries it started with
    ASSERT_EQ(ctx.Resources.count(), 19);
    // Each result went to the entry that holds the resource measured, wherever the change moved
    // it; "/new" was never measured.
    QStringList got, expected{"/new=-1"};
    for (int i = 1; i <= 18; ++i)
        expected << QString("/r%1=%2").arg(i, 2, 10, QChar('0')).arg(100 + i);
    for (int i = 1; i <= ctx.Resources.count(); ++i)
        got << ctx.Resources.at(i).UNC + "=" + QString::number(ctx.Resources.at(i).CurrentMB);
    if (GetParam()) {
        got.sort();  // changed after the last row was shown: the table is sorted next time
    } else {
        // Changed while rows were still to come: the grid was rebuilt from the changed table,
        // which it sorted, "/new" first.
        EXPECT_EQ(ctx.setup.gridRows()[0], "/new\t\t0");
    }
    EXPECT_EQ(got, expected);
}
INSTANTIATE_TEST_SUITE_P(Early, TableChangeTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Late, TableChangeTest, ::testing::Values(true));

TEST_F(PollCycleTest, StatusDocumentOfTheLastCycleStaysWhileMeasuring) {
    ctx.Resources.ResourceAdd("/x", "", 0);
    volumes.set("/x", 5 * kMB, 100 * kMB);
    ctx.pollCycle.PollAll();
    const QString first = QString::fromUtf8(ctx.poll.StatusXml);
    SlowVolumes slow;
    // The measurement waits (at most 5 s) until the event loop has looked at the document, so
    // the look happens while the cycle measures however the threads are scheduled.
    std::atomic<bool> looked{false};
    slow.onQuery = [&](const QString&) {
        for (int i = 0; i < 500 && !looked; ++i)
            QThread::msleep(10);
    };
    t.env().setVolumes(&slow);
    QString seen;
    QTimer::singleShot(0, [&] {
        seen = QString::fromUtf8(ctx.poll.StatusXml);
        looked = true;
    });
    ctx.pollCycle.PollAll();
    EXPECT_TRUE(looked);
    EXPECT_EQ(seen, first);
    EXPECT_NE(QString::fromUtf8(ctx.poll.StatusXml), first);
}

}  // namespace
