/*
 * Checks the HTML status page built from the agent context, comparing whole pages wherever the
 * exact text is known. The fixture puts fake volumes into the test environment before the context
 * loads its config, so each test adds resources, sets their space, runs a poll cycle and then
 * reads the page. Separate cases cover highlighted and error rows, UTF-8 output for texts outside
 * ASCII, the highlight rule of a single row, and the page that is served while a cycle is still
 * running. Every page ends with the last status XML inside an HTML comment.
 */
#include "servers/StatusPage.h"

#include <gtest/gtest.h>

#include <QStringEncoder>
#include <QThread>
#include <QTimer>

#include "core/AgentContext.h"
#include "platform/RawText.h"
#include "support/TestSupport.h"

using namespace torvalen;

namespace {

// Bytes in a megabyte; volumes are given in bytes and the page shows whole megabytes, so 500 * kMB
// appears as "500".
constexpr quint64 kMB = 1048576;

// Decodes the page bytes as UTF-8 so that expectations can be written as QString.
QString pageText(core::AgentContext& ctx) {
    return QString::fromUtf8(servers::BuildStatusPage(ctx));
}

// Fixed name and address for the administrator line of the page.
class Contact : public core::MailContactLink {
public:
    QString ToName() const override { return "Ops Team"; }
    QString ToAddress() const override { return "ops@example.com"; }
};

// Answers after a short delay, so that a cycle is in progress while events are handled.
class SlowVolumes : public platform::Volumes {
public:
    // Sleeps 30 ms before answering so that a zero-delay timer fires while PollAll is still
    // measuring; it reports 7 MB free, which tells its cycle apart from the 5 MB of the cycle
    // before.
    platform::VolumeError query(const QString&, platform::VolumeSpace* out) override {
        QThread::msleep(30);
        *out = {7 * kMB, 100 * kMB, 7 * kMB};
        return platform::VolumeError::None;
    }
};

// Status line and opening HTML that every page shown here starts with.
const QString kHeader =
    "HTTP/1.0 200 OK\r\n"
    "Server: Torvalen/3.5.5\r\n"
    "Content-type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>Torvalen</TITLE></HEAD><BODY>\r\n";
const QString kTableHead =
    "<TABLE BORDER=3>\r\n"
    "<TR><TD><B>Resource</B></TD><TD><B>Free Space</B></TD><TD><B>Alert Level</B></TD>"
    "<TD><B>Description</B></TD></TR>\r\n";
const QString kEmptyXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvalen></torvalen>\r\n";

class StatusPageTest : public ::testing::Test {
protected:
    // The fake volumes are set on the environment before ConfigLoad, and the contact fills the
    // administrator line unless a test clears it.
    StatusPageTest() : ctx(t.env()) {
        t.env().setVolumes(&volumes);
        ctx.config.ConfigLoad();
        ctx.IsInteractive = false;
        ctx.mailContact = &contact;
    }

    // Members are built in declaration order, so t exists before ctx reads t.env(); ctx is
    // destroyed first, while volumes and contact still live.
    test::TestEnv t;
    test::FakeVolumes volumes;
    Contact contact;
    core::AgentContext ctx;
};

TEST_F(StatusPageTest, NoResources) {
    ctx.pollCycle.PollAll();
    EXPECT_EQ(pageText(ctx), kHeader +
                                 "<META HTTP-EQUIV=\"Refresh\" Content=\"30\" > \r\n"
                                 "<B><FONT SIZE=5>Torvalen</FONT></B><BR>\r\n"
                                 "Monitored Resources: 0<BR>\r\n"
                                 "Torvalen Administrator: Ops Team (ops@example.com)<BR>\r\n"
                                 "Next Poll in 30 seconds.<BR><BR>\r\n" +
                                 kTableHead +
                                 "</TABLE>\r\n"
                                 "</BODY></HTML>\r\n"
                                 "<!--\r\n" +
                                 kEmptyXml + "\r\n-->");
    EXPECT_FALSE(ctx.poll.IsServingPage);
}

TEST_F(StatusPageTest, AlertErrorAndMarkupRowsAfterOneHundredTicks) {
    // A 900 second interval less 100 ticks gives the Refresh of 800 and "Next Poll in 800
    // seconds".
    ctx.settings.SettingWrite("TORVALEN", "PollInterval", "900");
    ctx.Resources.ResourceAdd("/data", "Data", 500);
    // Markup in a description reaches the page unescaped, as the /web row shows.
    ctx.Resources.ResourceAdd("/web", "<i>site</i> files", 999);
    // No volume is set for this share, so its row shows "Error" and its XML status is -1; with
    // current -1 and level 0 the row is highlighted.
    ctx.Resources.ResourceAdd("\\\\srv\\gone", "", 0);
    volumes.set("/data", 500 * kMB, 1000 * kMB);
    volumes.set("/web", 2000 * kMB, 4000 * kMB);
    // With no contact, name and address are empty: "Torvalen Administrator:  ()".
    ctx.mailContact = nullptr;  // no mail component: empty contact
    ctx.pollCycle.PollAll();
    for (int i = 0; i < 100; ++i)
        ctx.pollCycle.Tick();
    const QString hi = "<BOLD><FONT SIZE=5 COLOR=FF0000>";
    const QString lo = "</FONT></BOLD>";
    EXPECT_EQ(pageText(ctx),
              kHeader +
                  "<META HTTP-EQUIV=\"Refresh\" Content=\"800\" > \r\n"
                  "<B><FONT SIZE=5>Torvalen</FONT></B><BR>\r\n"
                  "Monitored Resources: 3<BR>\r\n"
                  "Torvalen Administrator:  ()<BR>\r\n"
                  "Next Poll in 800 seconds.<BR><BR>\r\n" +
                  kTableHead + "<TR><TD>" + hi + "/data" + lo + "</TD><TD ALIGN=RIGHT>" + hi +
                  "500" + lo + "</TD><TD ALIGN=RIGHT>" + hi + "500" + lo + "</TD><TD>" + hi +
                  "Data" + lo + "</TD></TR>\r\n" +
                  "<TR><TD>/web</TD><TD ALIGN=RIGHT>2000</TD><TD ALIGN=RIGHT>999</TD>"
                  "<TD><i>site</i> files</TD></TR>\r\n" +
                  "<TR><TD>" + hi + "\\\\srv\\gone" + lo + "</TD><TD ALIGN=RIGHT>" + hi + "Error" +
                  lo + "</TD><TD ALIGN=RIGHT>" + hi + "0" + lo + "</TD><TD>" + hi + lo +
                  "</TD></TR>\r\n" +
                  "</TABLE>\r\n"
                  "</BODY></HTML>\r\n"
                  "<!--\r\n" +
                  QString::fromUtf8(ctx.poll.StatusXml) + "\r\n-->");
    // The unmeasurable share in the document that rides along.
    EXPECT_TRUE(ctx.poll.StatusXml.contains(
        "<UNC><![CDATA[\\\\srv\\gone]]></UNC>\r\n<Description><![CDATA[]]></Description>\r\n"
        "<CurrentMB><![CDATA[0]]></CurrentMB>\r\n<AlertLevel><![CDATA[0]]></AlertLevel>\r\n"
        "<status><![CDATA[-1]]> </status>\r\n</resource>"));
}

// Texts outside ASCII reach the page as UTF-8, also a path that holds bytes that are not UTF-8
// (an unpaired surrogate, replaced as the document's encoding replaces it) and characters
// outside the basic plane.
TEST_F(StatusPageTest, TextOutsideAsciiIsUtf8) {
    // Bytes that are not UTF-8; the expected row goes through the same encoder as the page, so the
    // test never spells out the replacement.
    const QString rawPath = platform::textFromBytes("/srv/caf\xe9");
    const QString wide = QString::fromUtf8(
        "/donn\xc3\xa9"
        "es/\xe6\x97\xa5\xe6\x9c\xac");
    const QString description = QString::fromUtf8(
        "\xc3\x9c"
        "bersicht \xf0\x9f\x98\x80");
    ctx.Resources.ResourceAdd(wide, description, 5);
    ctx.Resources.ResourceAdd(rawPath, "", 5);
    volumes.set(wide, 500 * kMB, 1000 * kMB);
    ctx.pollCycle.PollAll();
    const QByteArray page = servers::BuildStatusPage(ctx);
    QStringEncoder utf8(QStringEncoder::Utf8);
    // The raw path has no volume set, so its row is built with -1 as its current space.
    for (const QByteArray& row :
         {QByteArray(utf8.encode(servers::statusPageRow(wide, 500, 5, description))),
          QByteArray(utf8.encode(servers::statusPageRow(rawPath, -1, 5, "")))}) {
        EXPECT_TRUE(page.contains(row)) << row.constData();
    }
    EXPECT_TRUE(
        page.contains("\xc3\x9c"
                      "bersicht \xf0\x9f\x98\x80"))
        << page.constData();
    // Even with non-ASCII rows, the page still ends with the raw status XML inside the comment.
    EXPECT_TRUE(page.endsWith(ctx.poll.StatusXml + "\r\n-->"));
}

TEST(StatusPageRow, HighlightRule) {
    const QString hi = "<BOLD><FONT SIZE=5 COLOR=FF0000>";
    // A row is highlighted exactly when current <= level, e.g. 1000 against 1000 yes, against 999
    // no, -1 against 0 yes. Each of the four cells then carries the marker.
    struct {
        qint32 current, level;
        bool highlighted;
    } cases[] = {{1000, 1000, true}, {1000, 999, false}, {-1, 0, true},
                 {-1, -1, false},    {0, 0, true},       {1, 0, false}};
    for (const auto& c : cases) {
        const QString row = servers::statusPageRow("/x", c.current, c.level, "d");
        EXPECT_EQ(row.startsWith("<TR><TD>" + hi + "/x"), c.highlighted) << row.toStdString();
        EXPECT_EQ(row.count(hi), c.highlighted ? 4 : 0);
    }
}

TEST_F(StatusPageTest, PollingDuringACycleKeepsTheLastDocument) {
    ctx.Resources.ResourceAdd("/x", "", 1);
    volumes.set("/x", 5 * kMB, 100 * kMB);
    ctx.pollCycle.PollAll();
    const QString last = QString::fromUtf8(ctx.poll.StatusXml);
    SlowVolumes slow;
    // Volumes are swapped after the first cycle, so only the second cycle sees the slow 7 MB
    // answers.
    t.env().setVolumes(&slow);
    QString during;
    // Runs inside the second PollAll, while SlowVolumes sleeps; the page then says "Polling..."
    // and carries the XML of the first cycle.
    QTimer::singleShot(0, [&] { during = pageText(ctx); });
    ctx.pollCycle.PollAll();
    EXPECT_EQ(during, kHeader +
                          "<META HTTP-EQUIV=\"Refresh\" Content=\"30\" > \r\n"
                          "<B><FONT SIZE=5>Torvalen</FONT></B><BR>\r\n"
                          "Monitored Resources: 1<BR>\r\n"
                          "Torvalen Administrator: Ops Team (ops@example.com)<BR>\r\n"
                          "<BR><BR>Polling...<BR>Call back later.<BR><BR>\r\n"
                          "</BODY></HTML>\r\n"
                          "<!--\r\n" +
                          last + "\r\n-->");
    EXPECT_TRUE(last.contains("<CurrentMB><![CDATA[5]]></CurrentMB>"));
    // After the slow cycle ends, the row shows its 7 MB, not the 5 MB of the first cycle.
    EXPECT_TRUE(pageText(ctx).contains(
        "<TR><TD>/x</TD><TD ALIGN=RIGHT>7</TD><TD ALIGN=RIGHT>1</TD><TD></TD></TR>\r\n"));
}

}  // namespace
