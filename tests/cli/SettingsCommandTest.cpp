// `torvalen settings` and `settings set`, run as commands of a copy of the built program in a
// temporary installation, and the idempotence of the commands that change an installation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "Installation.h"
#include "support/TestSupport.h"

using namespace torvalen;
using test::Answer;

namespace {

// The hive key the tests write by hand, under which the TORVALEN settings live; after a save the
// checks look for it between brackets with plain line feeds, so it has to match the key the
// program writes, byte for byte.
const QByteArray kTorvalenKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN";

// name -> the setting's object as `settings --json` lists it.
QHash<QString, QJsonObject> listed(test::Installation& inst) {
    // Runs `settings --json` in the installation; a nonzero exit is recorded as a failure but the
    // function still returns, and a missing or non-array settings member yields an empty hash, so
    // callers see empty objects rather than a crash.
    const Answer r = inst.run({"settings", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    QHash<QString, QJsonObject> out;
    // Keyed by the name as the output spells it; a repeated name would keep only its last object.
    for (const QJsonValue& v : r.json()["settings"].toArray())
        out.insert(v.toObject()["name"].toString(), v.toObject());
    return out;
}

// A hive holding one TORVALEN value, one SMTP value and a leading comment: every setting must be
// listed with its section, value and source, the two secrets without values, and listing must
// leave the files untouched.
TEST(SettingsCommand, ListsEverySettingWithItsSource) {
    test::Installation inst;
    // CRLF line ends and a comment line, so the startsWith check at the end fails if listing
    // rewrites the file the way a save does.
    test::writeFile(inst.file("hklm.reg"),
                    "; kept by every save\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN]\r\n"
                    "\"PollInterval\"=\"10\"\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\SMTP]\r\n"
                    "\"SMTPPort\"=\"587\"\r\n");
    const QHash<QString, QJsonObject> all = listed(inst);
    const QStringList names = {"WebPort",
                               "NetPort",
                               "PollInterval",
                               "DefAlertMB",
                               "DefAlertValue",
                               "MetricsPort",
                               "MeasureTimeout",
                               "EventLogMaxKB",
                               "ForecastHours",
                               "ForecastAlertDays",
                               "InodeAlertPercent",
                               "WatchMounts",
                               "WatchMountsExclude",
                               "WatchMountsInclude",
                               "History",
                               "ListenAddress",
                               "AllowedClients",
                               "MetricsTLSCert",
                               "MetricsTLSKey",
                               "MetricsUsers",
                               "Enabled",
                               "MailServer",
                               "FromName",
                               "FromAddress",
                               "ToName",
                               "ToAddress",
                               "RecieptName",
                               "RecieptAddress",
                               "Priority",
                               "Organization",
                               "SMTPPort",
                               "TimeOut",
                               "RelayUser",
                               "RelayPassword",
                               "Retries",
                               "RequiresAuth",
                               "TLS",
                               "CAFile",
                               "RecoveryNotice",
                               "ReminderMinutes",
                               "PasswordKey"};
    // Only the counts are compared, so this catches a setting added or dropped but not one
    // renamed; the cases below check names, sections and values for the ones they cover.
    EXPECT_EQ(all.size(), names.size());
    // A source of "set" means the hive holds the setting and "default" that it does not, as the
    // two values written above show.
    struct Case {
        QString name, section, value, source;
    };
    const QList<Case> cases = {
        {"WebPort", "TORVALEN", "80", "default"},
        {"NetPort", "TORVALEN", "111", "default"},
        {"PollInterval", "TORVALEN", "30", "set"},  // the stored 10 is read as 30
        {"DefAlertMB", "TORVALEN", "False", "default"},
        {"MetricsPort", "TORVALEN", "0", "default"},
        {"MeasureTimeout", "TORVALEN", "10", "default"},
        {"EventLogMaxKB", "TORVALEN", "10240", "default"},
        {"ForecastHours", "TORVALEN", "24", "default"},
        {"ForecastAlertDays", "TORVALEN", "0", "default"},
        {"InodeAlertPercent", "TORVALEN", "0", "default"},
        {"WatchMounts", "TORVALEN", "False", "default"},
        {"WatchMountsExclude", "TORVALEN", "", "default"},
        {"Enabled", "SMTP", "False", "default"},
        {"Priority", "SMTP", "3", "default"},
        {"SMTPPort", "SMTP", "587", "set"},
        {"TimeOut", "SMTP", "30", "default"},
        {"Retries", "SMTP", "3", "default"},
        {"TLS", "SMTP", "Opportunistic", "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // ASSERT ends the whole test at the first missing name; without it the const hash would
        // hand back empty objects and three vaguer failures.
        ASSERT_TRUE(all.contains(c.name));
        EXPECT_EQ(all[c.name]["section"].toString(), c.section);
        EXPECT_EQ(all[c.name]["value"].toString(), c.value);
        EXPECT_EQ(all[c.name]["source"].toString(), c.source);
    }
    // The secrets carry no value member at all, only a boolean set; comparing with
    // QJsonValue(false) fails both on a missing member and on the string "false".
    for (const QString hidden : {"RelayPassword", "PasswordKey"}) {
        EXPECT_FALSE(all[hidden].contains("value"));
        EXPECT_EQ(all[hidden]["set"], QJsonValue(false));
    }
    const Answer human = inst.run({"settings"});
    EXPECT_EQ(human.exitCode, 0);
    // The columns are padded to fixed widths, so the rows below are matched with their spaces, and
    // the line feeds on both sides pin each match to one whole row.
    EXPECT_TRUE(human.text().startsWith("SECTION   NAME                VALUE          SOURCE\n"))
        << human.dump();
    EXPECT_TRUE(human.text().contains("\nTORVALEN  PollInterval        30             set\n"));
    EXPECT_TRUE(human.text().contains("\nSMTP      RelayPassword       (not set)      default\n"));
    // Reading changes nothing.
    EXPECT_TRUE(test::readFile(inst.file("hklm.reg")).startsWith("; kept by every save\r\n"));
    // Listing does not create Torvalen.unc, the file that `resources add` writes.
    EXPECT_FALSE(QFile::exists(inst.file("Torvalen.unc")));
}

struct Step {
    QString name;
    QStringList args;
    // 0 for a change made, 1 for a refused value, 2 for a usage error, which the loop also expects
    // to print the usage line.
    int exitCode;
    QString err;                                    // standard error must contain this
    QList<std::pair<QString, QString>> afterwards;  // setting, value
};

// The steps share one installation and run in order, so each expectation builds on what earlier
// steps stored: later steps expect WebPort to keep the 8080 the first step set.
TEST(SettingsCommand, SetChecksEveryValueAndChangesAllOrNothing) {
    test::Installation inst;
    test::writeFile(inst.file("hklm.reg"),
                    "; the administrator's note\r\n[" + kTorvalenKey + "]\r\n");
    // Worked through: WebPort 70000 is refused and keeps 8080; SMTPPort 0 is refused and still
    // lists its default 25; WebPort 8081 together with a bad ToAddress changes neither; 'urgent'
    // for Priority is stored as 2 and '1' for DefAlertMB lists as True; 'webport' after 'WebPort'
    // counts as the same name given twice.
    const QList<Step> steps = {
        {"ports and the interval",
         {"settings", "set", "WebPort", "8080", "NetPort", "8111", "PollInterval", "60"},
         0,
         "",
         {{"WebPort", "8080"}, {"NetPort", "8111"}, {"PollInterval", "60"}}},
        {"a port out of range keeps its value",
         {"settings", "set", "WebPort", "70000"},
         1,
         "torvalen: WebPort: 70000 is out of range: a port is a number from 1 to 32767; "
         "WebPort keeps 8080\ntorvalen: nothing was changed\n",
         {{"WebPort", "8080"}}},
        {"port 0",
         {"settings", "set", "SMTPPort", "0"},
         1,
         "SMTPPort: 0 is out of range",
         {{"SMTPPort", "25"}}},
        {"not a number",
         {"settings", "set", "NetPort", "81abc"},
         1,
         "NetPort: '81abc' is not a whole number; NetPort keeps 8111",
         {{"NetPort", "8111"}}},
        {"an interval of 10",
         {"settings", "set", "PollInterval", "10"},
         1,
         "PollInterval: 10 is out of range: the poll interval is at least 30 seconds",
         {{"PollInterval", "60"}}},
        {"one refused value changes none of the others",
         {"settings", "set", "WebPort", "8081", "ToAddress", "ops"},
         1,
         "ToAddress: 'ops' holds no mail address; ToAddress keeps ",
         {{"WebPort", "8080"}, {"ToAddress", ""}}},
        {"a bad mail server",
         {"settings", "set", "MailServer", "mail server.example"},
         1,
         "MailServer: 'mail server.example' is not a host name or an IP address",
         {}},
        {"an address the client would change",
         {"settings", "set", "FromAddress", "a+b@example.org"},
         1,
         "FromAddress: 'a+b@example.org' would be sent to b@example.org",
         {}},
        {"an address that is not one",
         {"settings", "set", "ListenAddress", "127.0.0.1, 192.0.2.300"},
         1,
         "ListenAddress: '192.0.2.300' is not an IP address; ListenAddress keeps \n",
         {{"ListenAddress", ""}}},
        {"a network without a valid prefix",
         {"settings", "set", "AllowedClients", "10.0.0.0/33"},
         1,
         "AllowedClients: '10.0.0.0/33' is not a network (address/prefix)",
         {{"AllowedClients", ""}}},
        {"a user whose hash is no crypt hash",
         {"settings", "set", "MetricsUsers", "ops:secret"},
         1,
         "MetricsUsers: the hash of 'ops' is not a bcrypt ($2b$) or yescrypt ($y$) hash",
         {{"MetricsUsers", ""}}},
        {"the listeners' addresses and clients",
         {"settings", "set", "ListenAddress", "127.0.0.1 ::1", "AllowedClients", "10.0.0.0/8, ::1"},
         0,
         "",
         {{"ListenAddress", "127.0.0.1 ::1"}, {"AllowedClients", "10.0.0.0/8, ::1"}}},
        {"WatchMounts and its patterns",
         {"settings", "set", "WatchMounts", "true", "WatchMountsExclude", "/mnt/backup*, nfs"},
         0,
         "",
         {{"WatchMounts", "True"}, {"WatchMountsExclude", "/mnt/backup*, nfs"}}},
        {"not a boolean",
         {"settings", "set", "Enabled", "yes"},
         1,
         "Enabled: 'yes' is neither True nor False",
         {{"Enabled", "False"}}},
        {"names in any case, the dialog's words",
         {"settings", "set", "enabled", "true", "priority", "urgent", "tls", "required",
          "MailServer", "mail.example.org", "ToAddress", "Ops <ops@example.org>; b@example.org",
          "MetricsPort", "9100", "DefAlertMB", "1", "DefAlertValue", "500"},
         0,
         "",
         {{"Enabled", "True"},
          {"Priority", "2"},
          {"TLS", "Required"},
          {"ToAddress", "Ops <ops@example.org>; b@example.org"},
          {"MetricsPort", "9100"},
          {"DefAlertMB", "True"},
          {"DefAlertValue", "500"}}},
        {"an unknown name lists the known ones",
         {"settings", "set", "Colour", "blue"},
         2,
         "torvalen: unknown setting 'Colour'; the settings are: WebPort, NetPort, PollInterval, "
         "DefAlertMB, DefAlertValue, MetricsPort, MeasureTimeout, EventLogMaxKB, ForecastHours, "
         "ForecastAlertDays, InodeAlertPercent, WatchMounts, WatchMountsExclude, "
         "WatchMountsInclude, History, ListenAddress, AllowedClients, MetricsTLSCert, "
         "MetricsTLSKey, "
         "MetricsUsers, Enabled, MailServer, ",
         {}},
        {"the password in the arguments",
         {"settings", "set", "RelayPassword", "x"},
         2,
         "give it on standard input with --password-stdin",
         {}},
        {"a name without a value", {"settings", "set", "WebPort"}, 2, "'WebPort' has no VALUE", {}},
        {"a name twice",
         {"settings", "set", "WebPort", "1", "webport", "2"},
         2,
         "'WebPort' is given twice",
         {{"WebPort", "8080"}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name.toStdString());
        // Read before each run so that a refused step can be checked to leave the hive exactly as
        // it was.
        const QByteArray before = test::readFile(inst.file("hklm.reg"));
        const Answer r = inst.run(s.args);
        EXPECT_EQ(r.exitCode, s.exitCode) << r.dump();
        // An empty expected text is contained in any string, so for the successful steps this
        // check always passes and only the empty standard error below counts.
        EXPECT_TRUE(r.error().contains(s.err)) << r.dump();
        // Failures are all or nothing: no output and an unchanged hive, even when some of the
        // given values were valid.
        if (s.exitCode != 0) {
            EXPECT_TRUE(r.out.isEmpty()) << r.dump();
            EXPECT_EQ(test::readFile(inst.file("hklm.reg")), before);
        } else {
            EXPECT_TRUE(r.err.isEmpty()) << r.dump();
        }
        // Usage errors follow their message with a line feed and then the usage line.
        if (s.exitCode == 2) {
            EXPECT_TRUE(r.error().contains("\nusage: torvalen settings set NAME VALUE"))
                << r.dump();
        }
        // Listed after failing steps too, so a refused value is seen to keep its previous one; a
        // step with no afterwards checks nothing here.
        const QHash<QString, QJsonObject> now = listed(inst);
        for (const auto& [name, value] : s.afterwards)
            EXPECT_EQ(now[name]["value"].toString(), value) << name.toStdString();
    }
    // The hive keeps its comment; the setup program's save wrote the window's fields.
    const QByteArray hive = test::readFile(inst.file("hklm.reg"));
    // The hive was written with CRLF line ends, yet after the saves the same header is expected
    // with plain line feeds.
    EXPECT_TRUE(hive.contains("; the administrator's note\n[" + kTorvalenKey + "]\n"))
        << hive.toStdString();
    EXPECT_TRUE(hive.contains("\"WebPort\"=\"8080\"")) << hive.toStdString();
    EXPECT_TRUE(hive.contains("\"MetricsPort\"=\"9100\"")) << hive.toStdString();

    // The answer for scripts, and a repeated set changes nothing.
    const Answer again = inst.run({"settings", "set", "WebPort", "8080", "Retries", "5", "--json"});
    EXPECT_EQ(again.exitCode, 0) << again.dump();
    const QJsonArray list = again.json()["settings"].toArray();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject()["result"].toString(), "unchanged");
    EXPECT_EQ(list[1].toObject()["result"].toString(), "changed");
    EXPECT_EQ(list[1].toObject()["previous"].toString(), "3");
    EXPECT_EQ(list[1].toObject()["value"].toString(), "5");
    // The answer also reports the service's state; nothing in this test starts the agent.
    EXPECT_EQ(again.json()["service"].toString(), "not running");

    // Each change is logged with the user's name.
    const QStringList texts = inst.eventTexts();
    // The name in parentheses is the user running the command, so these checks expect the suite to
    // run as root; WebPort's entry records the default 80 it replaced.
    EXPECT_TRUE(texts.contains("Command line (root): setting WebPort changed from 80 to 8080"))
        << texts.join('\n').toStdString();
    EXPECT_TRUE(texts.contains("Command line (root): setting Retries changed from 3 to 5"));
}

// /proc/PID/cmdline of a process, its NULs as spaces.
QByteArray commandLineOf(qint64 pid) {
    // The kernel separates the arguments with NUL bytes, one also after the last, which therefore
    // becomes a trailing space.
    QByteArray line = test::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    line.replace('\0', ' ');
    return line;
}

TEST(SettingsCommand, ThePasswordComesFromStandardInputAndIsNeverShown) {
    test::Installation inst;
    const QByteArray secret = "Pa55-w0rd!x";
    // Held back on standard input while the command waits for it: the arguments that ps
    // shows are all there is to see.
    QProcess p;
    // Started directly rather than through inst.run so that standard input can be held open while
    // the command's arguments are read from /proc.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TORVALEN_NO_SYSLOG", "1");
    environment.insert("TORVALEN_NO_SYSTEMD", "1");
    environment.remove("DISPLAY");
    p.setProcessEnvironment(environment);
    QTemporaryDir cwd;
    p.setWorkingDirectory(cwd.path());
    p.start(inst.exe(), {"settings", "set", "RelayUser", "agent", "--password-stdin"});
    ASSERT_TRUE(p.waitForStarted(5000));
    // The pause leaves the command running and waiting for its input when its command line is
    // read.
    QThread::msleep(300);
    const QByteArray ps = commandLineOf(p.processId());
    // Proves the read caught this command's own arguments, so the later check that the secret is
    // absent is not passed by reading nothing.
    EXPECT_TRUE(ps.contains("--password-stdin")) << ps.toStdString();
    p.write(secret + "\n");
    // Closing the write channel ends the input after the one line.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QByteArray out = p.readAllStandardOutput();
    // RelayUser is shown going from empty to agent, while the password is reported only as
    // changed.
    EXPECT_EQ(out, "RelayUser:  -> agent\nRelayPassword: changed\n");
    EXPECT_FALSE(ps.contains(secret));

    const QHash<QString, QJsonObject> all = listed(inst);
    EXPECT_EQ(all["RelayPassword"]["set"], QJsonValue(true));
    EXPECT_EQ(all["RelayPassword"]["source"].toString(), "set");
    const Answer human = inst.run({"settings"});
    // Every place the secret could surface is searched, the hive included, so however the hive
    // stores it, it is not there as plain text.
    for (const QByteArray& seen : {human.out, test::readFile(inst.file("hklm.reg")),
                                   test::readFile(inst.file("eventlog.jsonl")), out}) {
        EXPECT_FALSE(seen.contains(secret)) << seen.toStdString();
    }
    EXPECT_TRUE(inst.eventTexts().contains("Command line (root): setting RelayPassword changed"));

    struct Case {
        QString name;
        QByteArray input;
        int exitCode;
        QString err;
    };
    // A CRLF line end is accepted; no input at all is refused with 1, unlike the lone line feed
    // below that clears the password; 10 << 20 is 10485760 bytes, far past the 9213-character
    // limit.
    const QList<Case> cases = {
        {"the same password again", secret + "\r\n", 0, ""},
        {"no line at all", "", 1, "standard input holds no line"},
        {"a double quote", "a\"b\n", 1, "a character the settings cannot keep"},
        {"spaces around it", " ab \n", 1, "begins or ends with a space"},
        {"a line of 10 MB", QByteArray(10 << 20, 'p') + "\n", 1, "longer than 9213 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // --password-stdin alone, with no NAME VALUE pairs, sets only RelayPassword.
        const Answer r = inst.run({"settings", "set", "--password-stdin"}, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.dump();
        EXPECT_TRUE(r.error().contains(c.err)) << r.dump();
        // Refused or not, the secret is never echoed on either stream.
        EXPECT_FALSE(r.out.contains(secret) || r.err.contains(secret));
    }
    // After the refused inputs the secret is still the stored one, so giving it again reports
    // unchanged.
    EXPECT_EQ(inst.run({"settings", "set", "--password-stdin"}, secret + "\n").text(),
              "RelayPassword: unchanged\n");
    // An empty line clears it.
    EXPECT_EQ(inst.run({"settings", "set", "--password-stdin"}, "\n").exitCode, 0);
    // Cleared, the password lists as not set again.
    EXPECT_EQ(listed(inst)["RelayPassword"]["set"], QJsonValue(false));
}

// The sequence changes resources and settings, then runs a second time; every file must come out
// byte for byte as after the first run.
TEST(SettingsCommand, TheSameCommandsTwiceLeaveTheFilesAsTheFirstTime) {
    test::Installation inst;
    test::writeFile(inst.file("hklm.reg"),
                    "; set up by a configuration tool\r\n[" + kTorvalenKey + "]\r\n");
    struct Command {
        QStringList args;
        QByteArray input;
    };
    // Removing /tmp, which was never added, must still exit 0, and the password step feeds its
    // secret on standard input.
    const QList<Command> sequence = {
        {{"resources", "add", "/srv/data", "--alert", "500", "--description", "Data"}, {}},
        {{"resources", "add", "/", "--alert", "1024"}, {}},
        {{"resources", "remove", "/tmp"}, {}},
        {{"settings", "set", "WebPort", "8080", "PollInterval", "45", "Enabled", "True",
          "MailServer", "mail.example.org", "ToAddress", "ops@example.org", "FromAddress",
          "agent@example.org"},
         {}},
        {{"settings", "set", "RelayUser", "agent", "--password-stdin"}, "secret\n"},
    };
    // Captures inst and sequence by reference, so both runs act on the same installation.
    auto runAll = [&] {
        for (const Command& c : sequence) {
            const Answer r = inst.run(c.args, c.input);
            EXPECT_EQ(r.exitCode, 0) << r.dump();
        }
    };
    runAll();
    const QByteArray hive = test::readFile(inst.file("hklm.reg"));
    const QByteArray list = test::readFile(inst.file("Torvalen.unc"));
    EXPECT_TRUE(hive.contains("; set up by a configuration tool\n[" + kTorvalenKey + "]\n"));
    // One quoted, CRLF-ended line per resource, with path, description and alert level separated
    // by the literal {CR}; / comes first though it was added second, and its empty description
    // leaves two markers side by side.
    EXPECT_EQ(list, "\"/{CR}{CR}1024\"\r\n\"/srv/data{CR}Data{CR}500\"\r\n");
    runAll();
    // The second run repeats every change, the password included, and must leave the hive and the
    // list with the same bytes.
    EXPECT_EQ(test::readFile(inst.file("hklm.reg")), hive);
    EXPECT_EQ(test::readFile(inst.file("Torvalen.unc")), list);
}

}  // namespace
