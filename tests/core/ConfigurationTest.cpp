/*
 * Tests how the configuration is loaded and saved. ConfigLoad turns the texts in the settings
 * store's "TORVALEN" section into typed fields, applying defaults and limits, and reads the
 * resource table from the list file. ConfigSave writes back only the settings this context
 * changed, plus the sorted list file, and reports faults through statusLog. The fixture's store
 * and stored helpers work on that same section. Most tests load once before editing the table or
 * the setup state, then save. Some then build a second AgentContext on the same environment to see
 * what reached the disk.
 */
#include "core/Configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "core/AgentContext.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;

namespace {

// Members are constructed in declaration order, so t and log exist before ctx. The constructor can
// therefore pass t.env() and point statusLog at log safely.
class ConfigurationTest : public ::testing::Test {
protected:
    // Every report goes to log.lines, which several tests compare line for line; an extra or
    // missing report fails them.
    ConfigurationTest() : ctx(t.env()) { ctx.statusLog = &log; }
    void store(const QString& key, const QString& value) {
        ctx.settings.SettingWrite("TORVALEN", key, value);
    }
    QString stored(const QString& key) { return ctx.settings.SettingRead("TORVALEN", key); }

    test::TestEnv t;
    test::CaptureLog log;
    AgentContext ctx;
};

// A first load on an empty store fills the config fields and also creates the setup state, whose
// text fields show the same defaults as strings. optDefAlerttype 1 goes with DefAlertMB false;
// DefAlertMBConversion shows 0 for true.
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

// Worked cases: a PollInterval of 10 is below what is accepted and gives 30. 45.5 rounds up to 46,
// but 44.5 rounds down to 44, so halves go to the even number. "8080abc" keeps its leading number.
// Port 0 or -3 gives the default 111, and a negative alert value gives 0.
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
    // All cases share one context and load in sequence. So WebPort "abc" after "8080abc" shows
    // that an unconvertible text gives the default 80, not the earlier 8080.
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

// Unlike an unconvertible text, a number out of range keeps the value of the previous load. Here
// 70000 keeps 8080 and 99999 keeps 120, not the defaults 80 and 30.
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

// The limit reaches the event log in bytes, KB × 1024. The default 10240 KB is 10485760 bytes.
// "1.5" rounds to 2, giving 2048. Zero, negatives and text give the default. The last case keeps
// the previous 2000000000 × 1024 because it follows that case in the same loop.
TEST_F(ConfigurationTest, EventLogLimitFollowsTheSettingInKilobytes) {
    ctx.config.ConfigLoad();
    EXPECT_EQ(t.events.sizeLimit, 10240LL * 1024);
    struct {
        const char* text;
        qint64 bytes;
    } cases[] = {
        {"64", 64LL * 1024},
        {"0", 10240LL * 1024},
        {"-1", 10240LL * 1024},
        {"abc", 10240LL * 1024},
        {"1.5", 2LL * 1024},
        {"2000000000", 2000000000LL * 1024},
        {"99999999999", 2000000000LL * 1024},  // out of range: the previous value stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        store("EventLogMaxKB", c.text);
        ctx.config.ConfigLoad();
        EXPECT_EQ(t.events.sizeLimit, c.bytes);
    }
}

// Worked cases: ForecastHours may be 0, but a negative value gives the default 24, and 99999 is
// capped at 8760. InodeAlertPercent is held between 0 and 100, so 250 gives 100 and -3 gives 0.
TEST_F(ConfigurationTest, ForecastAndInodeSettings) {
    struct Case {
        const char* key;
        const char* text;  // nullptr: missing
        qint32 value;
    };
    const Case cases[] = {
        {"ForecastHours", nullptr, 24},    {"ForecastHours", "48", 48},
        {"ForecastHours", "0", 0},         {"ForecastHours", "-5", 24},
        {"ForecastHours", "99999", 8760},  {"ForecastAlertDays", nullptr, 0},
        {"ForecastAlertDays", "7", 7},     {"ForecastAlertDays", "-1", 0},
        {"InodeAlertPercent", nullptr, 0}, {"InodeAlertPercent", "10", 10},
        {"InodeAlertPercent", "250", 100}, {"InodeAlertPercent", "-3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.text ? c.text : "(missing)"));
        // A missing setting is written as an empty string rather than removed. The expected values
        // show that an empty text loads like an absent one.
        if (c.text)
            store(c.key, c.text);
        else
            ctx.settings.SettingWrite("TORVALEN", c.key, QString());
        ctx.config.ConfigLoad();
        const qint32 got = QLatin1String(c.key) == QLatin1String("ForecastHours")
                               ? ctx.config.ForecastHours
                           : QLatin1String(c.key) == QLatin1String("ForecastAlertDays")
                               ? ctx.config.ForecastAlertDays
                               : ctx.config.InodeAlertPercent;
        EXPECT_EQ(got, c.value);
    }
}

// Here 99999 is stored before any load, so there is no previous value to keep. This first load,
// which also creates the setup state, gives 900, whereas after a load of 120 the same text gave
// 120.
TEST_F(ConfigurationTest, FirstLoadInASetupStateKeepsNineHundredForAnUnconvertibleInterval) {
    store("PollInterval", "99999");
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.config.PollInterval, 900);
}

// Of the texts tried, only "0" gives false; "True", "maybe" and "1" give true. optDefAlerttype
// follows as 0 for true.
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

// NetPort "0" is stored as typed and only turns into 111 when loaded again. In the list file, the
// lines are sorted by path, so "/" comes before "/var". Each line is quoted, its fields are joined
// by "{CR}", and lines end in CRLF.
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
    // Only what this writer changed is written: the others keep their defaults.
    EXPECT_EQ(stored("PollInterval"), "");
    EXPECT_EQ(stored("DefAlertMB"), "");
    EXPECT_EQ(stored("DefAlertValue"), "");
    ctx.setup.setTxtInterval("300");
    ctx.config.ConfigSave();
    EXPECT_EQ(stored("PollInterval"), "300");
    EXPECT_EQ(stored("DefAlertMB"), "");
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")),
              "\"/{CR}Root{CR}500\"\r\n\"/var{CR}Var{CR}100\"\r\n");
    // Loading it back: the table comes from the file, NetPort 0 becomes 111.
    AgentContext other(t.env());
    other.config.ConfigLoad();
    EXPECT_EQ(other.config.NetPort, 111);
    ASSERT_EQ(other.Resources.count(), 2);
    // The table is indexed from 1, and a resource loaded from the file starts with CurrentMB -1,
    // unmeasured.
    EXPECT_EQ(other.Resources.at(2).UNC, "/var");
    EXPECT_EQ(other.Resources.at(2).CurrentMB, -1);
    EXPECT_EQ(other.setup.caption(), "Torvalen (2 monitored resources)");
}

// With no list file on disk, a load leaves the in-memory table as it is instead of emptying it.
TEST_F(ConfigurationTest, WithoutListFileTheTableIsKept) {
    ctx.config.ConfigLoad();
    ctx.Resources.ResourceAdd("/x", "", 1);
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.Resources.count(), 1);
}

// Only files() is overridden, so the settings still go to the real store while list-file writes
// pass through FailingFileStore. The first save succeeds. The second, with failWrites set, must
// report "Disk full" and leave the earlier file byte for byte.
TEST_F(ConfigurationTest, FailedSaveKeepsThePreviousListFileAndReports) {
    platform::PosixFileStore real;
    test::FailingFileStore failing(real);
    // A context whose list-file writes go through a store that fails like a full disk.
    class Env : public platform::LinuxEnv {
    public:
        // f_ is held by reference, so failing must outlive env and c; declaring it first in the
        // same scope ensures this.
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
    EXPECT_EQ(log.lines, QStringList({"ERROR save[61] Disk full: " + t.path("Torvalen.unc")}));
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")), before);
}

// 70000 is above the port range, so the save stops at step 6. No WebPort is stored and no list
// file is created, so nothing is half written.
TEST_F(ConfigurationTest, PortOverflowEndsTheSave) {
    ctx.config.ConfigLoad();
    ctx.setup.setTxtWebPort("70000");
    ctx.config.ConfigSave();
    EXPECT_EQ(log.lines, QStringList({"ERROR save[6] Overflow"}));
    EXPECT_EQ(stored("WebPort"), "");
    EXPECT_FALSE(QFile::exists(t.path("Torvalen.unc")));
}

// The list format cannot hold a double quote or "{CR}". The quote becomes an apostrophe and "{CR}"
// becomes "(CR)", and one warning gives the path and the saved description.
TEST_F(ConfigurationTest, UnstorableCharactersAreReplacedAndReported) {
    ctx.config.ConfigLoad();
    // A "%2" in the path stays as typed in the report.
    ctx.Resources.ResourceAdd("/data%2", "the \"big\" one{CR}", 5);
    ctx.config.ConfigSave();
    EXPECT_EQ(log.lines, QStringList({"WARNING save: resource /data%2 held a double quote, "
                                      "\"{CR}\" or a line break, which the list file cannot "
                                      "keep; saved as /data%2 with the description \"the 'big' "
                                      "one(CR)\""}));
    // Loading in a fresh context shows the replaced text is what was written. The check on ctx
    // shows the in-memory entry was changed to match.
    AgentContext other(t.env());
    other.config.ConfigLoad();
    ASSERT_EQ(other.Resources.count(), 1);
    EXPECT_EQ(other.Resources.at(1).Description, "the 'big' one(CR)");
    EXPECT_EQ(ctx.Resources.at(1).Description, "the 'big' one(CR)");
}

// The report names the path both as typed ("b) and as saved ('b). "#a" is added second but is at
// index 1, in the same order as the file.
TEST_F(ConfigurationTest, ReplacedPathsAreNamedBothWaysAndSavedInTableOrder) {
    ctx.config.ConfigLoad();
    ctx.Resources.ResourceAdd("\"b", "B", 1);
    ctx.Resources.ResourceAdd("#a", "A", 2);
    ctx.config.ConfigSave();
    EXPECT_EQ(log.lines, QStringList({"WARNING save: resource \"b held a double quote, \"{CR}\" "
                                      "or a line break, which the list file cannot keep; saved "
                                      "as 'b with the description \"B\""}));
    // '#' sorts before the apostrophe the quote became.
    EXPECT_EQ(test::readFile(t.path("Torvalen.unc")), "\"#a{CR}A{CR}2\"\r\n\"'b{CR}B{CR}1\"\r\n");
    EXPECT_EQ(ctx.Resources.at(1).UNC, "#a");
}

TEST_F(ConfigurationTest, ListFileFaultsAreReportedOncePerContent) {
    test::writeFile(t.path("Torvalen.unc"),
                    "\"/a{CR}A{CR}1\"\r\n\"/b{CR}only two\"\r\n\"/c{CR}C{CR}99999999999\"\r\n");
    ctx.config.ConfigLoad();
    const QString file = t.path("Torvalen.unc");
    const QStringList expected = {
        "WARNING list file " + file + ", line 2: 2 fields where 3 are expected; skipped",
        "WARNING list file " + file +
            ", line 3: alert level \"99999999999\" is out of range; 2147483647 is used"};
    EXPECT_EQ(log.lines, expected);
    ASSERT_EQ(ctx.Resources.count(), 2);
    EXPECT_EQ(ctx.Resources.at(2).AlertLevel, 2147483647);
    // Every poll cycle reads the file again: the same content is not reported again, also
    // when the table was edited in memory and the file is parsed anew.
    ctx.config.ConfigLoad();
    EXPECT_EQ(log.lines, expected);
    // Editing the in-memory description forces the next load to parse the file again. The reload
    // restores "A", yet the unchanged content still produces no new report.
    ctx.Resources[1].Description = "edited";
    ctx.config.ConfigLoad();
    EXPECT_EQ(ctx.Resources.at(1).Description, "A");
    EXPECT_EQ(log.lines, expected);
    // Saved back with a change, the level stays at the limit instead of turning alerting off.
    ctx.Resources.ResourceAdd("/d", "D", 4);
    ctx.config.ConfigSave();
    EXPECT_TRUE(test::readFile(file).contains("\"/c{CR}C{CR}2147483647\""));
}

// Every load gives the table the file holds now, with every resource unmeasured, whether the
// file changed or not, and counts as a change of the table.
TEST_F(ConfigurationTest, EveryLoadGivesTheTableOfTheFileAsItIsNow) {
    const QString file = t.path("Torvalen.unc");
    // The file holds /b before /a; the load sorts them.
    test::writeFile(file, "\"/b{CR}B{CR}2\"\r\n\"/a{CR}A{CR}1\"\r\n");
    ctx.config.ConfigLoad();
    ASSERT_EQ(ctx.Resources.count(), 2);
    EXPECT_EQ(ctx.Resources.at(1).UNC, "/a");  // sorted for the grid
    const quint64 firstId = ctx.Resources.idAt(1);
    // Only measured since, unchanged on disk: the same entries, unmeasured again.
    ctx.Resources.setCurrentMB(1, 500);
    const quint64 measured = ctx.Resources.generation();
    ctx.config.ConfigLoad();
    EXPECT_GT(ctx.Resources.generation(), measured);
    // After only a measurement, the reload keeps the entry's id at index 1 while resetting
    // CurrentMB to -1.
    EXPECT_EQ(ctx.Resources.indexOfId(firstId), 1);
    EXPECT_EQ(ctx.Resources.at(1), (ResourceEntry{"/a", "A", 1, -1, "", ""}));
    const quint64 first = ctx.Resources.generation();
    // Measured and edited in memory, unchanged on disk: the load starts afresh, with new
    // entries.
    ctx.Resources[1].CurrentMB = 500;
    ctx.Resources[2].Description = "edited";
    ctx.config.ConfigLoad();
    EXPECT_GT(ctx.Resources.generation(), first);
    // indexOfId returns 0 for an id no longer in the table: after an in-memory edit, the load
    // builds new entries with distinct, non-zero ids.
    EXPECT_EQ(ctx.Resources.indexOfId(firstId), 0);
    EXPECT_NE(ctx.Resources.idAt(1), ctx.Resources.idAt(2));
    EXPECT_NE(ctx.Resources.idAt(1), 0u);
    ASSERT_EQ(ctx.Resources.count(), 2);
    EXPECT_EQ(ctx.Resources.at(1), (ResourceEntry{"/a", "A", 1, -1, "", ""}));
    EXPECT_EQ(ctx.Resources.at(2), (ResourceEntry{"/b", "B", 2, -1, "", ""}));
    // Rewritten with text of the same length: read again.
    test::writeFile(file, "\"/b{CR}B{CR}7\"\r\n\"/a{CR}A{CR}1\"\r\n");
    ctx.config.ConfigLoad();
    ASSERT_EQ(ctx.Resources.count(), 2);
    EXPECT_EQ(ctx.Resources.at(2).AlertLevel, 7);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('|').toStdString();
}

// A list file that is not a regular file is reported in one clear line, once, and never
// blocks; the table is kept.
TEST_F(ConfigurationTest, SpecialFileInPlaceOfTheListFile) {
    struct Case {
        const char* name;
        std::function<bool(const QByteArray&)> make;
        const char* what;
    } cases[] = {
        {"fifo", [](const QByteArray& p) { return ::mkfifo(p.constData(), 0600) == 0; },
         "is a FIFO"},
        {"folder", [](const QByteArray& p) { return ::mkdir(p.constData(), 0700) == 0; },
         "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestEnv env;
        AgentContext a(env.env());
        test::CaptureLog lines;
        a.statusLog = &lines;
        a.config.ConfigLoad();
        a.Resources.ResourceAdd("/kept", "", 1);
        const QByteArray path = QFile::encodeName(env.path("Torvalen.unc"));
        ASSERT_TRUE(c.make(path));
        // Run the load on a thread, so that a blocking open shows as a failure, not a hang.
        auto done = std::async(std::launch::async, [&] {
            a.config.ConfigLoad();
            a.config.ConfigLoad();
        });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Give the blocked reader a writer and an end of file, then fail.
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            done.wait();
            FAIL() << "reading the list file blocked";
        }
        // Two loads but exactly one line: the refusal is reported once.
        ASSERT_EQ(lines.lines.size(), 1) << lines.lines.join('|').toStdString();
        EXPECT_TRUE(lines.lines[0].startsWith("WARNING list file " + env.path("Torvalen.unc") +
                                              " was refused: it "))
            << lines.lines[0].toStdString();
        EXPECT_TRUE(lines.lines[0].contains(c.what)) << lines.lines[0].toStdString();
        EXPECT_EQ(a.Resources.count(), 1);
    }
}

TEST_F(ConfigurationTest, ServiceControlAndMailLinksAreCalledInOrder) {
    // Recorder implements both link interfaces and logs each call in order; property ids are
    // recorded as they come.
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
    // The expected calls appear twice: once from the outer load and once from the setup state's
    // nested load.
    EXPECT_EQ(rec.calls, once + once);
    EXPECT_EQ(ctx.setup.svcName(), "zelkovar");
    EXPECT_EQ(ctx.setup.dspName(), "Halvor Torvalen");
    EXPECT_EQ(ctx.setup.cmdInstallCaption(), "Installed");
    rec.calls.clear();
    // Saving touches only the mail link: no property is set on the service control.
    ctx.config.ConfigSave();
    EXPECT_EQ(rec.calls, QStringList({"mailSave"}));
}

}  // namespace

// Two writers that loaded the same list and settings: the earlier saves first, the later
// writes only its own changes on top of what is on disk then.
TEST(ConfigurationMerge, TheLaterSaveWinsOnTheSameEntryAndKeepsTheEarliersOtherChanges) {
    using Edit = std::function<void(AgentContext&)>;
    // Returns the 1-based index of the entry with this path, or 0 when none matches.
    const auto indexOf = [](AgentContext& c, const QString& unc) {
        for (int i = 1; i <= c.Resources.count(); ++i) {
            if (c.Resources.at(i).UNC == unc) return i;
        }
        return 0;
    };
    const auto setAlert = [&](const QString& unc, double level) -> Edit {
        return [=](AgentContext& c) {
            c.Resources.ResourceUpdate(indexOf(c, unc), std::nullopt, unc,
                                       c.Resources.at(indexOf(c, unc)).Description, level);
        };
    };
    const auto remove = [&](const QString& unc) -> Edit {
        return [=](AgentContext& c) { c.Resources.ResourceDelete(indexOf(c, unc)); };
    };
    const auto add = [](const QString& unc, int level) -> Edit {
        return [=](AgentContext& c) { c.Resources.ResourceAdd(unc, "", level); };
    };
    // Renaming also replaces the description with "renamed" and the level with 1, so an earlier
    // description of the old path is lost.
    const auto rename = [&](const QString& from, const QString& to) -> Edit {
        return [=](AgentContext& c) {
            c.Resources.ResourceUpdate(indexOf(c, from), std::nullopt, to, "renamed", 1);
        };
    };
    const auto describe = [&](const QString& unc, const QString& text) -> Edit {
        return [=](AgentContext& c) {
            c.Resources.ResourceUpdate(indexOf(c, unc), std::nullopt, unc, text, std::nullopt);
        };
    };
    // Each case gives the edit of the earlier writer, the edit of the later writer, and the list
    // file expected after both save. For "removed, then changed", the earlier's save drops /a,
    // then the later's change to /a is written on top and brings /a back with level 7.
    const struct {
        const char* what;
        Edit earlier, later;
        QByteArray list;
    } cases[] = {
        {"different entries", add("/x", 1), add("/y", 2),
         "\"/a{CR}{CR}1\"\r\n\"/b{CR}{CR}2\"\r\n\"/x{CR}{CR}1\"\r\n\"/y{CR}{CR}2\"\r\n"},
        {"the same entry changed twice", setAlert("/a", 5), setAlert("/a", 7),
         "\"/a{CR}{CR}7\"\r\n\"/b{CR}{CR}2\"\r\n"},
        {"removed, then changed: the change wins", remove("/a"), setAlert("/a", 7),
         "\"/a{CR}{CR}7\"\r\n\"/b{CR}{CR}2\"\r\n"},
        {"changed, then removed: the removal wins", setAlert("/a", 5), remove("/a"),
         "\"/b{CR}{CR}2\"\r\n"},
        {"the same path added twice: one entry, the later's", add("/n", 5), add("/n", 7),
         "\"/a{CR}{CR}1\"\r\n\"/b{CR}{CR}2\"\r\n\"/n{CR}{CR}7\"\r\n"},
        {"described, then renamed", describe("/a", "note"), rename("/a", "/z"),
         "\"/b{CR}{CR}2\"\r\n\"/z{CR}renamed{CR}1\"\r\n"},
        {"the earlier removed the other entry", remove("/b"), setAlert("/a", 9),
         "\"/a{CR}{CR}9\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestEnv t;
        test::writeFile(t.path("Torvalen.unc"), "\"/a{CR}{CR}1\"\r\n\"/b{CR}{CR}2\"\r\n");
        test::CaptureLog log;
        AgentContext earlier(t.env()), later(t.env());
        earlier.statusLog = later.statusLog = &log;
        // Both contexts build their setup state before either edits, so both start from the same
        // disk content, /a 1 and /b 2.
        earlier.setup.ensureCreated();
        later.setup.ensureCreated();
        c.earlier(earlier);
        c.later(later);
        // The writers change different settings. After both saves, the store must hold both
        // WebPort 8080 and PollInterval 300.
        earlier.setup.setTxtWebPort("8080");
        later.setup.setTxtInterval("300");
        ASSERT_TRUE(earlier.setup.save());
        ASSERT_TRUE(later.setup.save());
        EXPECT_EQ(test::readFile(t.path("Torvalen.unc")), c.list);
        EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
        // Both writers' settings, and the later writer's table is the file's.
        EXPECT_EQ(later.settings.SettingRead("TORVALEN", "WebPort"), "8080");
        EXPECT_EQ(later.settings.SettingRead("TORVALEN", "PollInterval"), "300");
        // The later writer's setup shows the earlier's 8080, so a save leaves the context holding
        // the merged state from disk.
        EXPECT_EQ(later.setup.txtWebPort(), "8080");
        // listfile::format of the later writer's table matches the file exactly, so its table is
        // what is now on disk.
        EXPECT_EQ(listfile::format(later.Resources), c.list);
    }
}
