#include "core/SetupModel.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include "core/AgentContext.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;

namespace {

class SetupModelTest : public ::testing::Test {
protected:
    SetupModelTest() : ctx(t.env()) { ctx.config.ConfigLoad(); }
    test::TestEnv t;
    AgentContext ctx;
};

TEST_F(SetupModelTest, GridAndCaption) {
    ctx.setup.RefreshGrid();
    EXPECT_EQ(ctx.setup.caption(), "Torvalen ");
    EXPECT_EQ(ctx.setup.gridRows(), QStringList(20, QString()));
    ctx.Resources.ResourceAdd("/b", "", 7);
    ctx.setup.RefreshGrid();
    EXPECT_EQ(ctx.setup.caption(), "Torvalen (1 monitored resources)");
    EXPECT_EQ(ctx.setup.gridRows()[0], "/b\t\t7");  // not measured yet: empty free cell
    ctx.Resources.ResourceAdd("/a", "", 3);
    ctx.setup.RefreshGrid();  // sorts the table
    EXPECT_EQ(ctx.Resources.at(1).UNC, "/a");
    ctx.Resources[2].CurrentMB = 0;
    ctx.setup.RefreshGridRow(2);
    EXPECT_EQ(ctx.setup.gridRows()[1], "/b\t0\t7");
    EXPECT_EQ(ctx.setup.gridRows().size(), 20);
}

TEST_F(SetupModelTest, GridGrowsPastTwentyRows) {
    for (int i = 0; i < 25; ++i)
        ctx.Resources.ResourceAdd(QString("/r%1").arg(i, 2, 10, QChar('0')), "", i);
    ctx.setup.RefreshGrid();
    EXPECT_EQ(ctx.setup.gridRows().size(), 25);
}

// The service keeps no grid rows: the table is still sorted and the caption set, the rows stay
// empty through whole refreshes and single-row ones, and turning them on shows the table.
TEST_F(SetupModelTest, WithoutGridRowsTheTableIsStillSorted) {
    ctx.setup.keepGridRows(false);
    ctx.Resources.ResourceAdd("/b", "", 7);
    ctx.Resources.ResourceAdd("/a", "", 3);
    ctx.setup.RefreshGrid();
    EXPECT_EQ(ctx.Resources.at(1).UNC, "/a");
    EXPECT_EQ(ctx.setup.caption(), "Torvalen (2 monitored resources)");
    ctx.Resources[2].CurrentMB = 5;
    ctx.setup.RefreshGridRow(2);
    EXPECT_EQ(ctx.setup.gridRows(), QStringList(20, QString()));
    EXPECT_EQ(ctx.setup.indexOfRow(0), 0);
    ctx.setup.keepGridRows(true);
    EXPECT_EQ(ctx.setup.gridRows().mid(0, 3), QStringList({"/a\t\t3", "/b\t5\t7", ""}));
    EXPECT_EQ(ctx.setup.indexOfRow(1), 2);
}

// The grid marks what the last cycle knows beyond the free megabytes: an inode alert, or a
// forecast under ForecastAlertDays; the mark says why, with the forecast and the inodes.
TEST_F(SetupModelTest, GridMarksInodeAlertsAndForecastsWithinTheAlertDays) {
    const double day = 86400;
    const struct {
        const char* name;
        bool inodeAlert;
        double fullSeconds;
        qint32 alertDays;
        QString mark;
    } cases[] = {
        {"healthy", false, -1, 7, ""},
        {"forecast beyond the days", false, 10 * day, 7, ""},
        {"forecast alert off", false, 1 * day, 0, ""},
        {"forecast within the days", false, 2.5 * day, 7,
         "Forecast to be full within 7 days (ForecastAlertDays)\nForecast: full in 2.5 days\n"
         "Inodes: 250 of 1000 free (25.0%)"},
        {"inode alert", true, -1, 0,
         "In alert for its inodes (InodeAlertPercent 30)\nForecast: none\n"
         "Inodes: 250 of 1000 free (25.0%)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceReading r;
        r.unc = "/srv";
        r.currentMB = 500;
        r.inodeAlert = c.inodeAlert;
        r.fullSeconds = c.fullSeconds;
        r.inodes = 1000;
        r.inodesFree = 250;
        EXPECT_EQ(SetupModel::markText(r, c.alertDays, 30), c.mark);
        // Through the grid: the row of the resource carries the mark after the cycle.
        ctx.Resources.ResourcesClear();
        ctx.Resources.ResourceAdd("/srv", "", 10);
        ctx.setup.RefreshGrid();
        ctx.config.ForecastAlertDays = c.alertDays;
        ctx.config.InodeAlertPercent = 30;
        ctx.lastCycle.resources = {r};
        ctx.setup.takeCycleMarks();
        EXPECT_EQ(ctx.setup.gridRowMark(0), c.mark);
        EXPECT_EQ(ctx.setup.gridRowMark(1), "");
    }
}

TEST_F(SetupModelTest, FieldHandlers) {
    ctx.setup.setTxtInterval("45.5");
    EXPECT_EQ(ctx.config.PollInterval, 46);
    ctx.setup.setTxtInterval("5");  // no minimum here
    EXPECT_EQ(ctx.config.PollInterval, 5);
    ctx.setup.setTxtInterval("99999");  // too large: kept
    EXPECT_EQ(ctx.config.PollInterval, 5);
    ctx.setup.setTxtDefaultAlertLevel("250");
    ctx.setup.txtDefaultAlertLevelLostFocus();
    EXPECT_EQ(ctx.config.DefAlertValue, 250);
    ctx.setup.setTxtDefaultAlertLevel("25%");
    ctx.setup.txtDefaultAlertLevelLostFocus();
    EXPECT_EQ(ctx.config.DefAlertValue, 250);
    ctx.setup.setOptDefAlerttype(0);
    EXPECT_FALSE(ctx.config.DefAlertMB);  // changes only when the focus leaves
    ctx.setup.optDefAlerttypeLostFocus();
    EXPECT_TRUE(ctx.config.DefAlertMB);
    for (QChar c : QString("0123456789%"))
        EXPECT_TRUE(SetupModel::acceptDefaultAlertKey(c));
    for (QChar c : QString("a-. "))
        EXPECT_FALSE(SetupModel::acceptDefaultAlertKey(c));
    EXPECT_TRUE(SetupModel::acceptDefaultAlertKey(QChar(8)));
}

TEST_F(SetupModelTest, StatusBoxGrowsByLines) {
    ctx.setup.appendStatus("A");
    ctx.setup.appendStatus("B");
    ctx.setup.appendStatus("");
    EXPECT_EQ(ctx.setup.lblStatus(), "A\r\nB\r\n\r\n");
}

// The package's folders are its group's: a user outside the group torvalen gets the reason and
// the command that gives access, and the setup program shows nothing in place of the settings
// and saves nothing. The same folders are the setup program's as usual for root.
TEST(SetupModelAccess, AUserOutsideTheGroupSeesNoSettingsAndIsToldHowToGetAccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open the setup program as another user";
    const uid_t nobody = 65534;
    const struct passwd* account = ::getpwuid(nobody);
    if (!account) GTEST_SKIP() << "no account with the user id 65534";
    const QString name = QString::fromLocal8Bit(account->pw_name);
    QTemporaryDir dir;  // mode 0700: closed to every other user, as the package's to outsiders
    const QByteArray hive =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN]\n"
        "\"PollInterval\"=\"45\"\n\"WebPort\"=\"8080\"\n";
    test::writeFile(dir.path() + "/hklm.reg", hive);
    test::writeFile(dir.path() + "/Torvalen.unc", "\"/srv{CR}Data{CR}100\"\r\n");

    auto view = [&](bool asNobody) {
        QProcess p;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TORVALEN_NO_SYSLOG", "1");
        p.setProcessEnvironment(environment);
        if (asNobody) {
            p.setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(70);
            });
        }
        p.start(TORVALEN_TEST_TOOL, {"setup-view", dir.path()});
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
        return QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    };

    const QStringList root = view(false);
    ASSERT_GE(root.size(), 4);
    EXPECT_EQ(root[0], "");
    EXPECT_TRUE(root[1].startsWith("45|8080|")) << root[1].toStdString();
    EXPECT_EQ(root[2], "1");
    EXPECT_EQ(root[3], "1");

    const QByteArray before = test::readFile(dir.path() + "/hklm.reg");
    const QStringList outsider = view(true);
    ASSERT_GE(outsider.size(), 4);
    EXPECT_EQ(outsider[0],
              "WARNING: the user " + name +
                  " is not in the group torvalen, whose members administer Torvalen, so the "
                  "settings in " +
                  dir.path() +
                  " cannot be read or changed and nothing is shown in their place. To get "
                  "access, run: sudo adduser " +
                  name + " torvalen, then log out and log in again.");
    EXPECT_EQ(outsider[1], "|||");
    EXPECT_EQ(outsider[2], "0");
    EXPECT_EQ(outsider[3], "0");
    EXPECT_EQ(test::readFile(dir.path() + "/hklm.reg"), before);
}

}  // namespace
