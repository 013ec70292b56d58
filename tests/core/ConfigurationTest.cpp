#include "core/Configuration.h"

#include <gtest/gtest.h>

#include "core/AgentContext.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;

namespace {

class ConfigurationTest : public ::testing::Test {
protected:
    ConfigurationTest() : ctx(t.env()) { ctx.statusLog = &log; }
    void store(const QString& key, const QString& value) {
        ctx.settings.SettingWrite("TORVALEN", key, value);
    }
    QString stored(const QString& key) { return ctx.settings.SettingRead("TORVALEN", key); }

    test::TestEnv t;
    test::CaptureLog log;
    AgentContext ctx;
};

TEST_F(ConfigurationTest, EmptyStoreGivesDefaultsAndCreatesSetupState) {
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.config.WebPort, 80);
    EXPECT_EQ(ctx.config.NetPort, 111);
    EXPECT_EQ(ctx.config.PollInterval, 30);
    EXPECT_FALSE(ctx.config.DefAlertMB);
    EXPECT_EQ(ctx.config.DefAlertValue, 0);
    EXPECT_TRUE(ctx.IsInteractive);
    EXPECT_EQ(ctx.config.UncListPath, t.path("Torvalen.unc"));
    EXPECT_EQ(ctx.setup.txtInterval(), "30");
    EXPECT_EQ(ctx.setup.txtWebPort(), "80");
    EXPECT_EQ(ctx.setup.txtNetPort(), "111");
    EXPECT_EQ(ctx.setup.txtDefaultAlertLevel(), "0");
    EXPECT_EQ(ctx.setup.optDefAlerttype(), 1);
    EXPECT_EQ(ctx.setup.lblProduct(), "Torvalen v3.5.5");
}

TEST_F(ConfigurationTest, StoredTextsConvertWithLimits) {
    struct {
        const char* key;
        const char* text;
        int expected;
    } cases[] = {
        {"PollInterval", "10", 30},    {"PollInterval", "30", 30},   {"PollInterval", "45.5", 46},
        {"PollInterval", "44.5", 44},  {"WebPort", "8080abc", 8080}, {"WebPort", "abc", 80},
        {"NetPort", "0", 111},         {"NetPort", "-3", 111},       {"DefAlertValue", "-5", 0},
        {"DefAlertValue", "250", 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        store(c.key, c.text);
        ctx.config.ConfigLoad();
        const QString key = c.key;
        const int got = key == "PollInterval" ? ctx.config.PollInterval
                        : key == "WebPort"    ? ctx.config.WebPort
                        : key == "NetPort"    ? ctx.config.NetPort
                                              : ctx.config.DefAlertValue;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ConfigurationTest, OutOfRangeKeepsThePreviousValue) {
    store("WebPort", "8080");
    store("PollInterval", "120");
    ctx.config.ConfigLoad();
    store("WebPort", "70000");
    store("PollInterval", "99999");
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.config.WebPort, 8080);
    EXPECT_EQ(ctx.config.PollInterval, 120);
}

TEST_F(ConfigurationTest, FirstLoadInASetupStateKeepsNineHundredForAnUnconvertibleInterval) {
    store("PollInterval", "99999");
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.config.PollInterval, 900);
}

TEST_F(ConfigurationTest, DefAlertMBConversion) {
    store("DefAlertMB", "True");
    ctx.config.ConfigLoad();
    EXPECT_TRUE(ctx.config.DefAlertMB);
    EXPECT_EQ(ctx.setup.optDefAlerttype(), 0);
    store("DefAlertMB", "maybe");
    ctx.config.ConfigLoad();
    EXPECT_TRUE(ctx.config.DefAlertMB);
    store("DefAlertMB", "0");
    ctx.config.ConfigLoad();
    EXPECT_FALSE(ctx.config.DefAlertMB);
    store("DefAlertMB", "1");
    ctx.config.ConfigLoad();
    EXPECT_TRUE(ctx.config.DefAlertMB);
}

TEST_F(ConfigurationTest, SaveWritesSettingsAndSortedListFile) {
    ctx.config.ConfigLoad();
    ctx.Resources.ResourceAdd("/var", "Var", 100);
    ctx.Resources.ResourceAdd("/", "Root", 500);
    ctx.setup.setTxtWebPort("8080");
    ctx.setup.setTxtNetPort("0");
    ctx.config.ConfigSave();
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join("|").toStdString();
    EXPECT_EQ(stored("WebPort"), "8080");
    EXPECT_EQ(stored("NetPort"), "0");
    EXPECT_EQ(stored("PollInterval"), "30");
    EXPECT_EQ(stored("DefAlertMB"), "False");
    EXPECT_EQ(stored("DefAlertValue"), "0");
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")),
              "\"/{CR}Root{CR}500\"\r\n\"/var{CR}Var{CR}100\"\r\n");
    // Loading it back: the table comes from the file, NetPort 0 becomes 111.
    AgentContext other(t.env());
    other.config.ConfigLoad();
    EXPECT_EQ(other.config.NetPort, 111);
    ASSERT_EQ(other.Resources.count(), 2);
    EXPECT_EQ(other.Resources.at(2).UNC, "/var");
    EXPECT_EQ(other.Resources.at(2).CurrentMB, -1);
    EXPECT_EQ(other.setup.caption(), "Torvalen (2 monitored resources)");
}

TEST_F(ConfigurationTest, WithoutListFileTheTableIsKept) {
    ctx.config.ConfigLoad();
    ctx.Resources.ResourceAdd("/x", "", 1);
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.Resources.count(), 1);
}

TEST_F(ConfigurationTest, FailedSaveKeepsThePreviousListFileAndReports) {
    platform::PosixFileStore real;
    test::FailingFileStore failing(real);
    // A context whose list-file writes go through a store that fails like a full disk.
    class Env : public platform::LinuxEnv {
    public:
        Env(const QString& folder, platform::FileStore& f) : LinuxEnv(folder), f_(f) {}
        platform::FileStore& files() override { return f_; }

    private:
        platform::FileStore& f_;
    } env(t.folder(), failing);
    AgentContext c(env);
    c.statusLog = &log;
    c.config.ConfigLoad();
    c.Resources.ResourceAdd("/a", "A", 1);
    c.config.ConfigSave();
    const QByteArray before = test::readFile(t.path("Torvalen.unc"));
    ASSERT_FALSE(before.isEmpty());
    c.Resources.ResourceAdd("/b", "B", 2);
    failing.failWrites = true;
    c.config.ConfigSave();
    EXPECT_EQ(log.lines, QStringList({"ERROR save[61] Disk full"}));
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")), before);
}

TEST_F(ConfigurationTest, PortOverflowEndsTheSave) {
    ctx.config.ConfigLoad();
    ctx.setup.setTxtWebPort("70000");
    ctx.config.ConfigSave();
    EXPECT_EQ(log.lines, QStringList({"ERROR save[6] Overflow"}));
    EXPECT_EQ(stored("WebPort"), "");
    EXPECT_FALSE(QFile::exists(t.path("Torvalen.unc")));
}

TEST_F(ConfigurationTest, UnstorableCharactersAreReplacedAndReported) {
    ctx.config.ConfigLoad();
    // A "%2" in the path stays as typed in the report.
    ctx.Resources.ResourceAdd("/data%2", "the \"big\" one{CR}", 5);
    ctx.config.ConfigSave();
    EXPECT_EQ(log.lines, QStringList({"WARNING save: resource /data%2 held a double quote, "
                                      "\"{CR}\" or a line break, which the list file cannot "
                                      "keep; saved as \"the 'big' one(CR)\""}));
    AgentContext other(t.env());
    other.config.ConfigLoad();
    ASSERT_EQ(other.Resources.count(), 1);
    EXPECT_EQ(other.Resources.at(1).Description, "the 'big' one(CR)");
    EXPECT_EQ(ctx.Resources.at(1).Description, "the 'big' one(CR)");
}

TEST_F(ConfigurationTest, ServiceControlAndMailLinksAreCalledInOrder) {
    struct Recorder : ServiceControlLink, MailSettingsLink {
        QStringList calls;
        QHash<int, QVariant> props;
        void setProperty(int id, const QVariant& v) override {
            calls << QString("prop%1").arg(id);
            props[id] = v;
        }
        QVariant property(int id) const override { return props.value(id); }
        bool ServiceInstalled(const QString&) override { return true; }
        void SMTPSettingsLoad() override { calls << "mailLoad"; }
        void SMTPSettingsSave() override { calls << "mailSave"; }
    } rec;
    ctx.serviceControl = &rec;
    ctx.mailSettings = &rec;
    ctx.config.ConfigLoad();
    // The outer load configures the control and the mail, then the setup state's nested load
    // does the same once more.
    const QStringList once = {"prop5", "prop9", "prop6", "prop10", "prop2", "mailLoad"};
    EXPECT_EQ(rec.calls, once + once);
    EXPECT_EQ(ctx.setup.svcName(), "zelkovar");
    EXPECT_EQ(ctx.setup.dspName(), "Halvor Torvalen");
    EXPECT_EQ(ctx.setup.cmdInstallCaption(), "Installed");
    rec.calls.clear();
    ctx.config.ConfigSave();
    EXPECT_EQ(rec.calls, QStringList({"mailSave"}));
}

}  // namespace
