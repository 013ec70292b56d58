// The agent settings dialog over a whole agent in a temporary installation folder: every
// setting goes through the real text box and OK into the hive and back, and what the dialog
// refuses it refuses as `torvalen settings set` does, named the same way.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "core/AgentSettings.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/frmAgentSettings.h"
#include "ui/frmSetup.h"
#include "ui_frmAgentSettings.h"
#include "ui_frmSetup.h"

using namespace torvalen;
using namespace torvalen::test;

namespace {

// What `torvalen settings set NAME VALUE` of the installation says on standard error.
QString commandRefusal(const Installation& inst, const QString& name, const QString& value) {
    QTemporaryDir cwd;
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANG", "LANGUAGE"})
        environment.remove(QString::fromLatin1(n));
    environment.insert("LC_ALL", "C.UTF-8");
    environment.insert("TORVALEN_NO_SYSLOG", "1");
    environment.insert("TORVALEN_NO_SYSTEMD", "1");
    p.setProcessEnvironment(environment);
    p.setWorkingDirectory(cwd.path());
    p.start(inst.executable(), {"settings", "set", name, value});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(2000);
        return "did not finish";
    }
    return QString::fromUtf8(p.readAllStandardError());
}

// Types `text` into the box as a user does: all of it replaced.
void type(QLineEdit* box, const QString& text) {
    box->setFocus();
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, text);
}

TEST(AgentSettingsDialog, EverySettingRoundTripsThroughTheHiveAndRefusalsAreTheCommands) {
    Installation inst;
    QTemporaryDir files;
    const QString cert = files.path() + "/metrics.crt";
    const QString key = files.path() + "/metrics.key";
    writeFile(cert, "-----BEGIN CERTIFICATE-----\n");
    writeFile(key, "-----BEGIN PRIVATE KEY-----\n");
    const QString yescrypt = "ops:$y$j9T$F5Jx5fExrKuPp53xLKQ..1$" + QString(43, 'A');
    core::AgentContext& ctx = inst.parts->ctx;
    ctx.config.ConfigLoad();
    ui::frmSetup setup(*inst.parts);
    setup.show();

    // Every setting, typed and saved; the hive holds it and the agent reads it back.
    const QList<std::pair<QString, QString>> values = {
        {"MetricsPort", "9100"},
        {"MeasureTimeout", "25"},
        {"EventLogMaxKB", "2048"},
        {"ForecastHours", "48"},
        {"ForecastAlertDays", "14"},
        {"InodeAlertPercent", "5"},
        {"ListenAddress", "127.0.0.1 ::1"},
        {"AllowedClients", "10.0.0.0/8, 2001:db8::/32"},
        {"MetricsTLSCert", cert},
        {"MetricsTLSKey", key},
        {"MetricsUsers", yescrypt},
        {"WatchMountsExclude", "/mnt/backup*, nfs"},
        {"WatchMountsInclude", "tmpfs"},
    };
    // Every setting but WatchMounts, a check box, and History, set with `settings set` only,
    // has a text box.
    ASSERT_EQ(values.size() + 2, core::agentSettings().size());
    bool opened = false;
    whenModalOpen<ui::frmAgentSettings>([&](ui::frmAgentSettings& d) {
        opened = true;
        for (const auto& [name, value] : values) {
            ASSERT_NE(d.box(name), nullptr) << name.toStdString();
            type(d.box(name), value);
        }
        auto* watch = d.findChild<QCheckBox*>("chkWatchMounts");
        EXPECT_FALSE(watch->isChecked());
        QTest::mouseClick(watch, Qt::LeftButton);
        QTest::mouseClick(d.form().cmdOK, Qt::LeftButton);
        EXPECT_FALSE(d.isVisible());
    });
    QTest::mouseClick(setup.form().cmdAgentSettings, Qt::LeftButton);
    ASSERT_TRUE(opened);
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(inst.setting(name), value);
        EXPECT_EQ(core::findAgentSetting(name)->value(ctx.config), value);
    }
    EXPECT_EQ(inst.setting("WatchMounts"), "True");
    EXPECT_TRUE(ctx.config.WatchMounts);
    EXPECT_EQ(ctx.config.MetricsPort, 9100);
    EXPECT_EQ(ctx.config.InodeAlertPercent, 5);

    // A refused value: the dialog names it as the command does, stays open, saves nothing.
    const struct {
        QString name, typed;
    } refused[] = {
        {"MetricsPort", "70000"},
        {"MeasureTimeout", "0"},
        {"EventLogMaxKB", "lots"},
        {"ForecastHours", "8761"},
        {"ForecastAlertDays", "2147483648"},
        {"InodeAlertPercent", "101"},
        {"ListenAddress", "192.0.2.300"},
        {"AllowedClients", "10.0.0.0/33"},
        {"MetricsTLSCert", files.path() + "/missing.crt"},
        {"MetricsTLSKey", files.path()},
        {"MetricsUsers", "ops:secret"},
        {"MetricsUsers", "ops:$2b$14$" + QString(53, 'a')},
        {"ListenAddress", "224.0.0.1"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name.toStdString());
        const QByteArray hive = readFile(inst.path("hklm.reg"));
        QString shown;
        bool stayedOpen = false;
        whenModalOpen<ui::frmAgentSettings>([&](ui::frmAgentSettings& d) {
            EXPECT_EQ(d.box(r.name)->text(), inst.setting(r.name));  // as saved before
            type(d.box(r.name), r.typed);
            whenModalOpen<QMessageBox>([&](QMessageBox& box) {
                shown = box.text();
                box.accept();
            });
            QTest::mouseClick(d.form().cmdOK, Qt::LeftButton);
            stayedOpen = d.isVisible();
            QTest::mouseClick(d.form().cmdCancel, Qt::LeftButton);
        });
        QTest::mouseClick(setup.form().cmdAgentSettings, Qt::LeftButton);
        EXPECT_TRUE(stayedOpen);
        EXPECT_EQ(readFile(inst.path("hklm.reg")), hive);
        const QString command = commandRefusal(inst, r.name, r.typed);
        const QString line = command.section('\n', 0, 0).mid(QString("torvalen: ").size());
        EXPECT_TRUE(command.startsWith("torvalen: " + r.name + ": ")) << command.toStdString();
        EXPECT_EQ(shown, line + "\n\nNothing was saved.") << command.toStdString();
        EXPECT_EQ(readFile(inst.path("hklm.reg")), hive);
    }
}

}  // namespace
