/*
 * Tests HiveFile, which keeps registry keys and values for HKEY_LOCAL_MACHINE as a text file in
 * registry export syntax, along with its static parse and serialize pair. The fixture gives each
 * test a temporary folder, a PosixFileStore and a list that gathers corruption reports. open()
 * builds a HiveFile on hklm.reg there; several instances on one path stand for processes that see
 * each other's writes only through the file. The cases cover the written text and its 0600 mode,
 * exact round trips, case-blind names, and corrupt files set aside under the lock and reported
 * once. They also cover special files refused without blocking, hand-written comments kept through
 * rewrites, and parse time that grows linearly with size.
 */
#include "platform/HiveFile.h"
#include "platform/TrustedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <functional>
#include <future>

#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen::platform;
using torvalen::test::readFile;
using torvalen::test::writeFile;

namespace {

// The key path below the root. In the file it appears after "HKEY_LOCAL_MACHINE\".
const QString kKey = QStringLiteral("SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN");

// Builds a REG_SZ value from exactly these bytes; no nul is added, so cases that want one spell it
// out.
RegistryValue sz(const QByteArray& bytes) {
    return {kRegSz, bytes};
}

class HiveFileTest : public ::testing::Test {
protected:
    QString hivePath() const { return dir.path() + QStringLiteral("/hklm.reg"); }
    // Each call makes a new HiveFile on the same path, as another process would. Its callback adds
    // each corruption report to corruptReports, which the tests count.
    std::unique_ptr<HiveFile> open() {
        return std::make_unique<HiveFile>(files, hivePath(),
                                          [this](const QString& m) { corruptReports << m; });
    }
    QTemporaryDir dir;
    PosixFileStore files;
    QStringList corruptReports;
};

// The DWORD bytes 1e 00 00 00 are little-endian, so the file must show dword:0000001e. In the
// string, the backslash and the quotes come out escaped.
TEST_F(HiveFileTest, WritesRegistryExportSyntaxWithPrivateMode) {
    auto hive = open();
    ASSERT_EQ(hive->createKey(kHkeyLocalMachine, kKey), kRegOk);
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "WebPort", sz("8080")), kRegOk);
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "PollInterval",
                             {kRegDword, QByteArray("\x1e\0\0\0", 4)}),
              kRegOk);
    // Written as "C:\\a \"b\"" in the file.
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "Path", sz("C:\\a \"b\"")), kRegOk);
    const QByteArray text = readFile(hivePath());
    EXPECT_TRUE(text.startsWith("; Torvalen registry hive (HKEY_LOCAL_MACHINE)\n"));
    EXPECT_TRUE(
        text.contains("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN]\n"
                      "\"WebPort\"=\"8080\"\n"
                      "\"PollInterval\"=dword:0000001e\n"
                      "\"Path\"=\"C:\\\\a \\\"b\\\"\"\n"))
        << text.constData();
    // Every parent key is listed too.
    EXPECT_TRUE(text.contains("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvor]\n"));
    // The file gets mode 0600 from the hive writer, whatever mode the store would otherwise use.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(hivePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs serialize then parse in memory, with no file. Each type, and bytes such as a trailing nul,
// 0xff or a line break, must come back unchanged and in the same order.
TEST_F(HiveFileTest, ValuesRoundTripThroughTheTextForm) {
    struct Case {
        const char* name;
        RegistryValue value;
    } cases[] = {
        {"plain", sz("hello")},
        {"utf8", sz("Grüße ✓")},
        {"trailing nul", sz(QByteArray("abc\0", 4))},
        {"line break", sz("two\nlines")},
        {"empty", sz("")},
        {"expand", {kRegExpandSz, QByteArray("%P%\0", 4)}},
        {"binary", {kRegBinary, QByteArray("\x00\xff\x10", 3)}},
        {"dword max", {kRegDword, QByteArray("\xff\xff\xff\xff", 4)}},
    };
    HiveFile::Contents c;
    // One key at kKey; the two empty members are left at their defaults.
    c.keys.append({kKey, {}, {}});
    for (const auto& k : cases)
        c.keys[0].values.append({QString::fromUtf8(k.name), k.value, {}});
    HiveFile::Contents back;
    QString error;
    ASSERT_TRUE(HiveFile::parse(HiveFile::serialize(c), &back, &error)) << error.toStdString();
    ASSERT_EQ(back.keys.size(), 1);
    // The count must match, so index i of the parsed values lines up with cases[i].
    ASSERT_EQ(back.keys[0].values.size(), static_cast<qsizetype>(std::size(cases)));
    for (qsizetype i = 0; i < back.keys[0].values.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(back.keys[0].values[i].value.type, cases[i].value.type);
        EXPECT_EQ(back.keys[0].values[i].value.data, cases[i].value.data);
    }
}

// Instance b finds a's value under a lower-case key and an upper-case value name. Its write to
// "webport" replaces that value instead of adding one. Instance a then reads 8080, and later reads
// 81 after the whole file is replaced by hand with CRLF lines.
TEST_F(HiveFileTest, NamesCompareWithoutCaseAndReadsSeeOtherWriters) {
    auto a = open();
    auto b = open();  // another process's view of the same file
    ASSERT_EQ(a->createKey(kHkeyLocalMachine, kKey), kRegOk);
    ASSERT_EQ(a->setValue(kHkeyLocalMachine, kKey, "WebPort", sz("80")), kRegOk);
    RegistryValue v;
    ASSERT_EQ(b->queryValue(kHkeyLocalMachine, kKey.toLower(), "WEBPORT", &v), kRegOk);
    EXPECT_EQ(v.data, "80");
    ASSERT_EQ(b->setValue(kHkeyLocalMachine, kKey, "webport", sz("8080")), kRegOk);
    ASSERT_EQ(a->queryValue(kHkeyLocalMachine, kKey, "WebPort", &v), kRegOk);
    EXPECT_EQ(v.data, "8080");
    // An edit by hand is seen as well.
    writeFile(hivePath(), "[HKEY_LOCAL_MACHINE\\" + kKey.toUtf8() + "]\r\n\"WebPort\"=\"81\"\r\n");
    ASSERT_EQ(a->queryValue(kHkeyLocalMachine, kKey, "WebPort", &v), kRegOk);
    EXPECT_EQ(v.data, "81");
}

// With no file: a query finds nothing. setValue does not create a missing key. Another root has no
// keys, and createKey under it is refused as access denied. None of this creates the file.
TEST_F(HiveFileTest, MissingKeysValuesAndOtherRoots) {
    auto hive = open();
    RegistryValue v;
    EXPECT_EQ(hive->queryValue(kHkeyLocalMachine, kKey, "WebPort", &v), kRegNotFound);
    EXPECT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "WebPort", sz("1")), kRegNotFound);
    EXPECT_EQ(hive->openKey(kHkeyCurrentUser, QString()), kRegNotFound);
    EXPECT_EQ(hive->createKey(kHkeyCurrentUser, kKey), kRegAccessDenied);
    EXPECT_FALSE(QFile::exists(hivePath()));  // reads never create the file
}

// subKeys gives the direct children of a key. deleteKey removes a key with its subkeys but leaves
// zelkovarx, which only shares the prefix. A second delete gives NotFound.
TEST_F(HiveFileTest, DeleteKeyRemovesSubKeysOnly) {
    auto hive = open();
    const QString svc = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\zelkovar");
    ASSERT_EQ(hive->createKey(kHkeyLocalMachine, svc + "\\Parameters"), kRegOk);
    ASSERT_EQ(hive->createKey(kHkeyLocalMachine, svc + "x"), kRegOk);
    EXPECT_EQ(hive->subKeys(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services"),
              QStringList({"zelkovar", "zelkovarx"}));
    ASSERT_EQ(hive->deleteKey(kHkeyLocalMachine, svc), kRegOk);
    EXPECT_EQ(hive->openKey(kHkeyLocalMachine, svc), kRegNotFound);
    EXPECT_EQ(hive->openKey(kHkeyLocalMachine, svc + "\\Parameters"), kRegNotFound);
    EXPECT_EQ(hive->openKey(kHkeyLocalMachine, svc + "x"), kRegOk);
    EXPECT_EQ(hive->deleteKey(kHkeyLocalMachine, svc), kRegNotFound);
}

TEST_F(HiveFileTest, UnparsableHiveIsKeptAsideNeverOverwritten) {
    const QByteArray garbage = "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"unterminated\n";
    writeFile(hivePath(), garbage);
    auto hive = open();
    RegistryValue v;
    EXPECT_EQ(hive->queryValue(kHkeyLocalMachine, "X", "a", &v), kRegNotFound);
    ASSERT_EQ(corruptReports.size(), 1);
    EXPECT_TRUE(corruptReports[0].contains("line 2")) << corruptReports[0].toStdString();
    const QStringList aside = QDir(dir.path()).entryList({"hklm.reg.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(dir.path() + "/" + aside[0]), garbage);
    // Work goes on from an empty hive.
    ASSERT_EQ(hive->createKey(kHkeyLocalMachine, "X"), kRegOk);
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, "X", "a", sz("fresh")), kRegOk);
    EXPECT_EQ(readFile(dir.path() + "/" + aside[0]), garbage);
}

// Rejected in turn: a value before any key, a key under another root, a DWORD of three digits,
// hex(2) with non-hex digits, an unknown escape, and a line of no known form. Each rejection must
// also fill in the error text.
TEST_F(HiveFileTest, ParserRejectsMalformedLines) {
    const char* bad[] = {
        "\"a\"=\"outside a key\"\n",
        "[HKEY_CURRENT_USER\\X]\n",
        "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:123\n",
        "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex(2):zz\n",
        "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"bad \\escape\"\n",
        "[HKEY_LOCAL_MACHINE\\X]\nnonsense\n",
    };
    for (const char* text : bad) {
        HiveFile::Contents c;
        QString error;
        EXPECT_FALSE(HiveFile::parse(text, &c, &error)) << text;
        EXPECT_FALSE(error.isEmpty());
    }
    // The accepted text has a header line, a blank line, a comment, CRLF endings, a default value
    // "@", and a hex(2) list continued onto the next line with a trailing backslash.
    HiveFile::Contents c;
    QString error;
    EXPECT_TRUE(
        HiveFile::parse("Windows Registry Editor Version 5.00\r\n\r\n; note\r\n"
                        "[HKEY_LOCAL_MACHINE\\X]\r\n@=\"d\"\r\n\"h\"=hex(2):41,\\\r\n  00\r\n",
                        &c, &error))
        << error.toStdString();
    ASSERT_EQ(c.keys.size(), 1);
    // values[1] is "h": the bytes 41,00 split across two lines join to "A\0".
    EXPECT_EQ(c.keys[0].values[1].value.data, QByteArray("A\0", 2));
}

// Runs `call` on a thread and fails the test when it has not returned within five seconds
// (then `unblock` is run so that the thread can end).
void expectPrompt(const std::function<void()>& call, const std::function<void()>& unblock) {
    // If the future is not ready after five seconds, unblock runs and then the future is waited
    // on, because an async future's destructor would wait anyway. FAIL only leaves this helper,
    // but the failure is recorded.
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        unblock();
        done.wait();
        FAIL() << "the call blocked";
    }
}

// Something other than a regular file in place of the hive gives one clear line, quickly, and
// is neither read nor replaced; a symbolic link is refused too, and its target left alone.
TEST_F(HiveFileTest, SpecialFilesInPlaceOfTheHive) {
    // make puts the special file at the hive's path. For the link case it also writes a valid hive
    // in another folder, which the link points to.
    struct Case {
        const char* name;
        std::function<bool(const QString& hive, const QString& elsewhere)> make;
        const char* report;  // "" when the hive is usable
    } cases[] = {
        {"fifo",
         [](const QString& h, const QString&) {
             // Opening a FIFO for reading waits for a writer; that is why these calls run under
             // expectPrompt.
             return ::mkfifo(QFile::encodeName(h).constData(), 0600) == 0;
         },
         "it is a FIFO"},
        {"folder", [](const QString& h, const QString&) { return QDir().mkdir(h); },
         "it is a folder"},
        {"socket",
         [](const QString& h, const QString&) {
             // Binding creates the socket file at the path, and the file stays after close. A path
             // too long to fit in sun_path with its nul makes the case fail.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const QByteArray p = QFile::encodeName(h);
             if (fd < 0 || size_t(p.size()) >= sizeof addr.sun_path) return false;
             memcpy(addr.sun_path, p.constData(), size_t(p.size()));
             const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
             ::close(fd);
             return ok;
         },
         "it is a socket"},
        {"symlink",
         [](const QString& h, const QString& elsewhere) {
             // The target holds a valid hive with "a"="linked", so a successful read would show
             // that the link was followed.
             writeFile(elsewhere, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"linked\"\n");
             return QFile::link(elsewhere, h);
         },
         "it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root, other;
        const QString hive = root.path() + "/hklm.reg";
        const QString elsewhere = other.path() + "/kept.reg";
        ASSERT_TRUE(c.make(hive, elsewhere));
        QStringList reports;
        HiveFile h(files, hive, [&](const QString& m) { reports << m; });
        RegistryValue v;
        // Both start at -1 so that a call that never ran matches no return code.
        long read = -1, wrote = -1;
        expectPrompt(
            [&] {
                // The second query must not bring a second report; three calls give one line in
                // all.
                read = h.queryValue(kHkeyLocalMachine, "X", "a", &v);
                h.queryValue(kHkeyLocalMachine, "X", "a", &v);
                wrote = h.createKey(kHkeyLocalMachine, "Y");
            },
            [&] {
                // A non-blocking write-only open succeeds only while a reader waits on the FIFO,
                // which releases it; otherwise it fails and does nothing.
                const int fd = ::open(QFile::encodeName(hive).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            });
        ASSERT_EQ(reports.size(), 1) << reports.join('|').toStdString();
        EXPECT_EQ(reports[0], "WARNING: settings hive " + hive + " was refused: " + c.report +
                                  ". It is neither read nor changed; put a regular file of " +
                                  FileTrust::processUser().owners() +
                                  " with no other name in its place, or remove it.");
        EXPECT_NE(read, kRegOk);
        EXPECT_EQ(wrote, kRegAccessDenied);
        // lstat checks the name itself, not a link's target, so a link replaced by a regular file
        // would show here.
        const struct stat named = [&] {
            struct stat st {};
            ::lstat(QFile::encodeName(hive).constData(), &st);
            return st;
        }();
        EXPECT_FALSE(S_ISREG(named.st_mode));
        // The link's target must not gain the key Y, and its folder must hold nothing beside
        // kept.reg. In the other cases the folder stays empty.
        if (QFile::exists(elsewhere)) {
            EXPECT_FALSE(readFile(elsewhere).contains("[HKEY_LOCAL_MACHINE\\Y]"));
        }
        EXPECT_EQ(QDir(other.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QFile::exists(elsewhere) ? QStringList{"kept.reg"} : QStringList{});
    }
}

// Awkward texts read back exactly after a write, and after the program's next rewrite.
TEST_F(HiveFileTest, AwkwardValuesReadBackExactly) {
    struct Case {
        const char* name;
        RegistryValue value;
    } cases[] = {
        {"leading byte order mark", sz("\xEF\xBB\xBFtext")},
        {"only a byte order mark", sz("\xEF\xBB\xBF")},
        {"carriage return", sz("a\rb")},
        {"line feed", sz("a\nb")},
        {"trailing cr lf", sz("ab\r\n")},
        {"nul inside", sz(QByteArray("a\0b", 3))},
        {"not utf-8", sz("caf\xe9")},
        {"quotes and backslashes", sz("\\\"\\")},
        {"semicolon and brackets", sz("; [x] = @")},
        {"leading spaces", sz("  x  ")},
    };
    // All values are written through one instance. Each round reads through a fresh one: round 0
    // sees the file as first written, round 1 sees it after fresh's own rewrite in round 0.
    auto hive = open();
    ASSERT_EQ(hive->createKey(kHkeyLocalMachine, kKey), kRegOk);
    for (const Case& c : cases)
        ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, c.name, c.value), kRegOk);
    for (int round = 0; round < 2; ++round) {
        auto fresh = open();  // another process reading the file
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            RegistryValue v;
            ASSERT_EQ(fresh->queryValue(kHkeyLocalMachine, kKey, c.name, &v), kRegOk);
            EXPECT_EQ(v.type, c.value.type);
            EXPECT_EQ(v.data, c.value.data);
        }
        ASSERT_EQ(fresh->setValue(kHkeyLocalMachine, kKey, "other", sz("rewrite")), kRegOk);
    }
    // None of these texts may make the file unparsable.
    EXPECT_TRUE(corruptReports.isEmpty());
}

// The program's own writes keep what an administrator wrote around the values.
TEST_F(HiveFileTest, HandEditedHiveKeepsItsCommentsThroughWrites) {
    // A REGEDIT4 header, full-line and indented comments, blank lines and CRLF endings, as someone
    // editing by hand might write them.
    const QByteArray edited =
        "REGEDIT4\r\n"
        "; Hand-edited: ask Ops before changing the ports\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\" +
        kKey.toUtf8() +
        "]\r\n"
        "; moved off 80 for the proxy\r\n"
        "\"WebPort\"=\"8080\"\r\n"
        "   ;  indented note\r\n"
        "\"NetPort\"=\"111\"\r\n"
        "\r\n"
        "; the end\r\n";
    writeFile(hivePath(), edited);
    auto hive = open();
    // What a start writes: its own keys and values, and a change to an existing value.
    const QString source = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\zelkovar";
    ASSERT_EQ(hive->createKey(kHkeyLocalMachine, source), kRegOk);
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, source, "TypesSupported",
                             {kRegDword, QByteArray("\x07\0\0\0", 4)}),
              kRegOk);
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "WebPort", sz("8081")), kRegOk);
    // After the writes, lines end in LF. The header and comments keep their places around the
    // values, and since the file already had a header, HiveFile's own header is not added.
    const QString text = QString::fromUtf8(readFile(hivePath()));
    EXPECT_TRUE(text.startsWith("REGEDIT4\n; Hand-edited: ask Ops before changing the ports\n"))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains("; moved off 80 for the proxy\n\"WebPort\"=\"8081\"\n"
                      "   ;  indented note\n\"NetPort\"=\"111\"\n"))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith("; the end\n")) << text.toStdString();
    EXPECT_FALSE(text.contains("; Torvalen registry hive"));
    // Further writes neither lose nor repeat them.
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "WebPort", sz("8082")), kRegOk);
    const QString again = QString::fromUtf8(readFile(hivePath()));
    // A second rewrite keeps each of them exactly once.
    EXPECT_EQ(again.count("; Hand-edited"), 1);
    EXPECT_EQ(again.count("; the end"), 1);
    EXPECT_EQ(again.count("REGEDIT4"), 1);
}

// Parsing takes time in proportion to the text: a hive of many keys, and a key of many values,
// load whole (in time quadratic in the count, these would take the better part of an hour).
TEST_F(HiveFileTest, LargeHivesParseWhole) {
    // First, 250000 keys with one value each; then one key with 250000 values. The extra "V17"
    // must replace v17 in place: the count stays 250000 and index 17 now holds 2.
    constexpr int kCount = 250000;
    QByteArray keys;
    keys.reserve(kCount * 40);
    for (int i = 0; i < kCount; ++i)
        keys += "[HKEY_LOCAL_MACHINE\\K\\" + QByteArray::number(i) + "]\n\"v\"=\"x\"\n";
    QByteArray values = "[HKEY_LOCAL_MACHINE\\K]\n";
    for (int i = 0; i < kCount; ++i)
        values += "\"v" + QByteArray::number(i) + "\"=dword:00000001\n";
    values += "\"V17\"=dword:00000002\n";  // the same name in another case replaces it
    HiveFile::Contents c;
    QString error;
    ASSERT_TRUE(HiveFile::parse(keys, &c, &error)) << error.toStdString();
    EXPECT_EQ(c.keys.size(), kCount);
    EXPECT_EQ(c.keys.last().path, QStringLiteral("K\\%1").arg(kCount - 1));
    // Parsing into the same c leaves one key, so parse replaces the contents instead of adding to
    // them.
    ASSERT_TRUE(HiveFile::parse(values, &c, &error)) << error.toStdString();
    ASSERT_EQ(c.keys.size(), 1);
    ASSERT_EQ(c.keys[0].values.size(), kCount);
    EXPECT_EQ(c.keys[0].values[17].value.data, QByteArray("\x02\0\0\0", 4));
}

// A hive that cannot be parsed nor moved aside is reported once, not at every read, with the
// read-only folder as the reason, with a lock file left by an earlier run and without.
TEST_F(HiveFileTest, UnmovableCorruptHiveIsReportedOnce) {
    for (const bool lockFile : {true, false}) {
        SCOPED_TRACE(lockFile);
        torvalen::test::TmpfsVolume volume(1 << 20);
        if (!volume.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
        const QString path = volume.path() + "/hklm.reg";
        if (lockFile) HiveFile(files, path).createKey(kHkeyLocalMachine, "Y");
        writeFile(path, "[HKEY_LOCAL_MACHINE\\X]\nnonsense\n");
        ASSERT_EQ(::mount(nullptr, QFile::encodeName(volume.path()).constData(), nullptr,
                          MS_REMOUNT | MS_RDONLY, nullptr),
                  0);
        QStringList reports;
        HiveFile hive(files, path, [&](const QString& m) { reports << m; });
        RegistryValue v;
        // Unlike a hive that can be moved aside, which gives NotFound, every read and write here
        // is refused as access denied, yet there is one report.
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(hive.queryValue(kHkeyLocalMachine, "X", "a", &v), kRegAccessDenied);
        EXPECT_EQ(hive.setValue(kHkeyLocalMachine, "X", "a", sz("b")), kRegAccessDenied);
        ASSERT_EQ(reports.size(), 1) << reports.join('|').toStdString();
        EXPECT_TRUE(reports[0].contains(
            "cannot be parsed (line 2: bad value name) and could not be moved aside "
            "(Path/File access error (read-only file system))"))
            << reports[0].toStdString();
    }
}

// The corrupt file is moved aside only under the hive lock, and only while it is still the
// file that was read: a writer that holds the lock and replaces it wins.
TEST_F(HiveFileTest, CorruptHiveIsMovedAsideUnderTheLockOnly) {
    // The test takes hklm.reg.lock with flock itself, as a writer would, so the reader's query
    // must wait for it.
    writeFile(hivePath(), "[HKEY_LOCAL_MACHINE\\X]\nnonsense\n");
    const int lockFd =
        ::open(QFile::encodeName(hivePath() + ".lock").constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    auto hive = open();
    RegistryValue v;
    auto reader = std::async(std::launch::async,
                             [&] { return hive->queryValue(kHkeyLocalMachine, "X", "a", &v); });
    // The reader waits for the lock; the file stays where it is meanwhile.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(QDir(dir.path()).entryList({"hklm.reg.corrupt-*"}).isEmpty());
    // The lock holder repairs the hive, then lets go.
    writeFile(hivePath() + ".new", "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"repaired\"\n");
    // After the two renames the name points to another file than the one that was bad. The reader,
    // once it holds the lock, parses the new one: it gets "repaired", with no file set aside and
    // no report.
    ASSERT_TRUE(QFile::rename(hivePath(), hivePath() + ".old") &&
                QFile::rename(hivePath() + ".new", hivePath()));
    ::close(lockFd);
    EXPECT_EQ(reader.get(), kRegOk);
    EXPECT_EQ(v.data, "repaired");
    EXPECT_TRUE(QDir(dir.path()).entryList({"hklm.reg.corrupt-*"}).isEmpty());
    EXPECT_TRUE(corruptReports.isEmpty());
}

}  // namespace
