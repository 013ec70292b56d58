// `torvalen resources`, `resources add`, `resources remove` and `resources test`, run as
// commands of a copy of the built program in a temporary installation.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <functional>

#include "Installation.h"
#include "support/TestSupport.h"

using namespace torvalen;
using test::Answer;

namespace {

// Size unit for the 64 MB tmpfs in the measurement test.
constexpr quint64 kMB = 1048576;

// The resources as `resources --json` lists them: "path|alert|description" each.
QStringList listed(test::Installation& inst) {
    // listed() also fails the test if the listing itself does not exit with 0.
    const Answer r = inst.run({"resources", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    QStringList out;
    for (const QJsonValue& v : r.json()["resources"].toArray()) {
        const QJsonObject o = v.toObject();
        // A missing description reads as an empty string, so an entry without one ends in "|", as
        // in "/home|700|".
        out << QStringLiteral("%1|%2|%3")
                   .arg(o["path"].toString())
                   .arg(o["alertMB"].toInt())
                   .arg(o["description"].toString());
    }
    return out;
}

// One command of the sequence below and what it must leave behind. The steps share one
// installation, so each step's expected list depends on all earlier ones.
struct Step {
    QString name;
    QStringList args;
    int exitCode;
    std::function<void(const Answer&)> check;  // may be null
    // Order is by byte value of the path: "-odd" precedes "/home" because '-' sorts before '/',
    // and "/home" precedes "/srv/data" though it was added later.
    QStringList after;                         // the list afterwards, as listed() gives it
};

TEST(ResourcesCommand, AddChangeRemoveAndTheirAnswers) {
    test::Installation inst;
    // The hive sets DefAlertMB to True and DefAlertValue to 700, which is the level an add without
    // --alert gets ("/home|700|" below).
    test::writeFile(inst.file("hklm.reg"),
                    "; Torvalen registry hive (HKEY_LOCAL_MACHINE)\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN]\r\n"
                    "\"DefAlertMB\"=\"True\"\r\n"
                    "\"DefAlertValue\"=\"700\"\r\n");
    // Builds a check that only compares the JSON "result" word, for steps whose fields are covered
    // elsewhere.
    auto result = [](const QString& word) {
        return [word](const Answer& r) { EXPECT_EQ(r.json()["result"].toString(), word); };
    };
    const QList<Step> steps = {
        {"empty list",
         {"resources", "--json"},
         0,
         [](const Answer& r) {
             EXPECT_TRUE(r.json()["resources"].toArray().isEmpty());
             EXPECT_TRUE(r.err.isEmpty());
         },
         {}},
        {"add with every field",
         {"resources", "add", "/srv/data", "--alert", "500", "--description", "Data", "--json"},
         0,
         [](const Answer& r) {
             // The JSON answer to an add repeats every stored field along with the result word.
             EXPECT_EQ(r.json()["result"].toString(), "added");
             EXPECT_EQ(r.json()["path"].toString(), "/srv/data");
             EXPECT_EQ(r.json()["alertMB"].toInt(), 500);
             EXPECT_EQ(r.json()["description"].toString(), "Data");
         },
         {"/srv/data|500|Data"}},
        {"the same add again: one entry",
         {"resources", "add", "/srv/data", "--alert", "500", "--description", "Data", "--json"},
         0,
         result("unchanged"),
         {"/srv/data|500|Data"}},
        {"a new alert level keeps the description",
         {"resources", "add", "/srv/data", "--alert=600", "--json"},
         0,
         result("changed"),
         {"/srv/data|600|Data"}},
        {"the default alert level of the edit dialog's add (DefAlertMB True)",
         {"resources", "add", "/home", "--json"},
         0,
         result("added"),
         {"/home|700|", "/srv/data|600|Data"}},
        {"a path and a description the list file cannot hold",
         {"resources", "add", "/srv/a\"b", "--description", "x{CR}y", "--alert", "0"},
         0,
         [](const Answer& r) {
             // The list file wraps each entry in double quotes and separates fields with {CR}, as
             // the file check below shows. So the quote in the path is stored as a single quote,
             // the description's {CR} becomes (CR), and stderr says so while the exit code stays
             // 0.
             EXPECT_EQ(r.text(), "/srv/a'b: added, alert level 0 MB, description \"x(CR)y\"\n");
             EXPECT_TRUE(r.error().contains("the path is stored as \"/srv/a'b\"")) << r.dump();
         },
         {"/home|700|", "/srv/a'b|0|x(CR)y", "/srv/data|600|Data"}},
        {"a path beginning with a dash after --",
         {"resources", "add", "--", "-odd"},
         0,
         nullptr,
         {"-odd|700|", "/home|700|", "/srv/a'b|0|x(CR)y", "/srv/data|600|Data"}},
        {"remove one present and one absent path",
         {"resources", "remove", "/srv/a'b", "/nowhere", "--json", "--", "-odd"},
         0,
         [](const Answer& r) {
             // One answer per path in argument order. "-odd", given after "--", is the third, and
             // the absent /nowhere is reported without failing the command.
             const QJsonArray a = r.json()["resources"].toArray();
             ASSERT_EQ(a.size(), 3);
             EXPECT_EQ(a[0].toObject()["result"].toString(), "removed");
             EXPECT_EQ(a[1].toObject()["path"].toString(), "/nowhere");
             EXPECT_EQ(a[1].toObject()["result"].toString(), "not present");
             EXPECT_EQ(a[2].toObject()["result"].toString(), "removed");
             EXPECT_TRUE(r.err.isEmpty());
         },
         {"/home|700|", "/srv/data|600|Data"}},
        {"removing an absent path only",
         {"resources", "remove", "/nowhere"},
         0,
         [](const Answer& r) { EXPECT_EQ(r.text(), "/nowhere: not present\n"); },
         {"/home|700|", "/srv/data|600|Data"}},
        {"the human listing",
         {"resources"},
         0,
         [](const Answer& r) {
             // Columns padded to the header; the FREE MB column stays empty in this listing, and
             // entries without a description end after the alert level.
             EXPECT_EQ(r.text(),
                       "PATH       ALERT MB  FREE MB  DESCRIPTION\n"
                       "/home           700\n"
                       "/srv/data       600           Data\n");
         },
         {"/home|700|", "/srv/data|600|Data"}},
    };
    // Wrong usage changes nothing and names the command's usage.
    const QList<QStringList> wrong = {
        {"resources", "add"},
        {"resources", "add", "/a", "/b"},
        {"resources", "add", "  "},
        {"resources", "add", "/a", "--alert"},
        {"resources", "add", "/a", "--alert", "-5"},
        {"resources", "add", "/a", "--alert", "12abc"},
        {"resources", "add", "/a", "--alert", "2147483648"},
        {"resources", "add", "/a", "--bogus"},
        {"resources", "remove"},
        {"resources", "test"},
        {"resources", "frobnicate"},
        {"resources", "--json=1"},
    };
    // Each step checks the exit code, its own answer if it has a check, and then the whole list
    // through a separate listing run.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name.toStdString());
        const Answer r = inst.run(s.args);
        EXPECT_EQ(r.exitCode, s.exitCode) << r.dump();
        if (s.check) s.check(r);
        EXPECT_EQ(listed(inst), s.after);
    }
    const QByteArray list = test::readFile(inst.file("Torvalen.unc"));
    // Fields are path{CR}description{CR}alert level in quotes, one entry per CRLF line. /home's
    // empty description leaves two separators side by side.
    EXPECT_EQ(list, "\"/home{CR}{CR}700\"\r\n\"/srv/data{CR}Data{CR}600\"\r\n");
    // Every wrong use must exit with 2, print nothing on stdout, and on stderr give the program's
    // prefix, the resources usage and the pointer to --help.
    for (const QStringList& args : wrong) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Answer r = inst.run(args);
        EXPECT_EQ(r.exitCode, 2) << r.dump();
        EXPECT_TRUE(r.out.isEmpty()) << r.dump();
        EXPECT_TRUE(r.err.startsWith("torvalen: ")) << r.dump();
        EXPECT_TRUE(r.error().contains("\nusage: torvalen resources")) << r.dump();
        EXPECT_TRUE(r.error().endsWith(" --help' for more information.\n")) << r.dump();
    }
    // The list file must be byte for byte what it was before the wrong uses.
    EXPECT_EQ(test::readFile(inst.file("Torvalen.unc")), list);

    // Each change is in the event log with the user's name; answers without a change are not.
    const QStringList texts = inst.eventTexts();
    // The prefix names root, so these texts match only when the tests run as root.
    const QString user = QStringLiteral("Command line (root): ");
    // Seven changes: /srv/data added and changed, /home, /srv/a'b and -odd added, then /srv/a'b
    // and -odd removed. The "unchanged" and "not present" answers add nothing.
    EXPECT_EQ(texts.filter(user).size(), 7) << texts.join('\n').toStdString();
    EXPECT_TRUE(texts.contains(user + "resource /srv/data added, alert level 500 MB, description "
                                      "\"Data\""))
        << texts.join('\n').toStdString();
    EXPECT_TRUE(texts.contains(user + "resource /srv/data changed, alert level 600 MB, "
                                      "description \"Data\""));
    EXPECT_TRUE(texts.contains(user + "resource -odd removed"));
}

TEST(ResourcesCommand, DefaultAlertLevelInPercentModeIsTheEmptySlots) {
    // As the edit dialog: with the "%" type the add starts from slot 0's alert level, 0.
    test::Installation inst;
    // With DefAlertMB False the value 10 is not used as the level; the add starts from 0.
    test::writeFile(inst.file("hklm.reg"),
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN]\r\n"
                    "\"DefAlertMB\"=\"False\"\r\n"
                    "\"DefAlertValue\"=\"10\"\r\n");
    const Answer r = inst.run({"resources", "add", "/srv"});
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(listed(inst), QStringList{"/srv|0|"});
}

TEST(ResourcesCommand, TestMeasuresOnceAsTheEditDialog) {
    // The measurement test needs the mounted tmpfs and fails rather than skipping without it.
    test::TmpfsVolume volume(64 * kMB);
    ASSERT_TRUE(volume.ok());
    test::Installation inst;
    struct Case {
        QString name;
        QStringList args;
        int exitCode;
        QString out;  // whole standard output
        QString err;  // whole standard error
    };
    const QString missing = volume.path() + "/missing";
    // A path that cannot be measured prints "Connection error." on stdout, names the reason on
    // stderr and exits with 1.
    const QList<Case> cases = {
        {"a volume", {"resources", "test", volume.path()}, 0, "  64 Mb Free\n", ""},
        {"a path that does not exist",
         {"resources", "test", missing},
         1,
         "Connection error.\n",
         "torvalen: " + missing + " cannot be measured: not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const Answer r = inst.run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.dump();
        EXPECT_EQ(r.text(), c.out);
        EXPECT_EQ(r.error(), c.err);
    }
    // The JSON answer gives the free megabytes as a number and the same text as the plain answer,
    // without its newline.
    const Answer json = inst.run({"resources", "test", volume.path(), "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.dump();
    EXPECT_EQ(json.json()["freeMB"].toInt(), 64);
    EXPECT_EQ(json.json()["text"].toString(), "  64 Mb Free");
    // A measurement changes nothing on disk.
    EXPECT_FALSE(QFile::exists(inst.file("Torvalen.unc")));
}

}  // namespace

// The list file's warnings are the agent's to log: commands that only read do not add them to
// the event log at every run; a command that changes the list does, once.
TEST(ResourcesCommand, OnlyChangingCommandsLogTheListFilesWarnings) {
    test::Installation inst;
    // One valid entry and one line without separators, which the list file reader turns into a
    // warning.
    test::writeFile(inst.file("Torvalen.unc"), "\"/srv{CR}Srv{CR}500\"\r\nno separator\r\n");
    const QList<QStringList> reading = {
        {"resources"}, {"resources", "--json"}, {"settings"}, {"status"}};
    for (const QStringList& args : reading) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Answer r = inst.run(args);
        // Only finishing counts here; any exit code is accepted, since the reading commands are
        // run just for their effect on the event log.
        EXPECT_NE(r.exitCode, -1) << r.dump();
    }
    EXPECT_TRUE(inst.eventTexts().filter("WARNING list file").isEmpty())
        << inst.eventTexts().join('\n').toStdString();
    // Saving the changed list logs the malformed line's warning exactly once.
    ASSERT_EQ(inst.run({"resources", "add", "/home", "--alert", "100"}).exitCode, 0);
    EXPECT_EQ(inst.eventTexts().filter("WARNING list file").size(), 1)
        << inst.eventTexts().join('\n').toStdString();
}
