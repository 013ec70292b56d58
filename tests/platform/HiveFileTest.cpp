#include "platform/HiveFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen::platform;
using torvalen::test::readFile;
using torvalen::test::writeFile;

namespace {

const QString kKey = QStringLiteral("SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN");

RegistryValue sz(const QByteArray& bytes) {
    return {kRegSz, bytes};
}

class HiveFileTest : public ::testing::Test {
protected:
    QString hivePath() const { return dir.path() + QStringLiteral("/hklm.reg"); }
    std::unique_ptr<HiveFile> open() {
        return std::make_unique<HiveFile>(files, hivePath(),
                                          [this](const QString& m) { corruptReports << m; });
    }
    QTemporaryDir dir;
    PosixFileStore files;
    QStringList corruptReports;
};

TEST_F(HiveFileTest, WritesRegistryExportSyntaxWithPrivateMode) {
    auto hive = open();
    ASSERT_EQ(hive->createKey(kHkeyLocalMachine, kKey), kRegOk);
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "WebPort", sz("8080")), kRegOk);
    ASSERT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "PollInterval",
                             {kRegDword, QByteArray("\x1e\0\0\0", 4)}),
              kRegOk);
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
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(hivePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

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
    c.keys.append({kKey, {}});
    for (const auto& k : cases)
        c.keys[0].values.append({QString::fromUtf8(k.name), k.value});
    HiveFile::Contents back;
    QString error;
    ASSERT_TRUE(HiveFile::parse(HiveFile::serialize(c), &back, &error)) << error.toStdString();
    ASSERT_EQ(back.keys.size(), 1);
    ASSERT_EQ(back.keys[0].values.size(), static_cast<qsizetype>(std::size(cases)));
    for (qsizetype i = 0; i < back.keys[0].values.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(back.keys[0].values[i].value.type, cases[i].value.type);
        EXPECT_EQ(back.keys[0].values[i].value.data, cases[i].value.data);
    }
}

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

TEST_F(HiveFileTest, MissingKeysValuesAndOtherRoots) {
    auto hive = open();
    RegistryValue v;
    EXPECT_EQ(hive->queryValue(kHkeyLocalMachine, kKey, "WebPort", &v), kRegNotFound);
    EXPECT_EQ(hive->setValue(kHkeyLocalMachine, kKey, "WebPort", sz("1")), kRegNotFound);
    EXPECT_EQ(hive->openKey(kHkeyCurrentUser, QString()), kRegNotFound);
    EXPECT_EQ(hive->createKey(kHkeyCurrentUser, kKey), kRegAccessDenied);
    EXPECT_FALSE(QFile::exists(hivePath()));  // reads never create the file
}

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
    HiveFile::Contents c;
    QString error;
    EXPECT_TRUE(
        HiveFile::parse("Windows Registry Editor Version 5.00\r\n\r\n; note\r\n"
                        "[HKEY_LOCAL_MACHINE\\X]\r\n@=\"d\"\r\n\"h\"=hex(2):41,\\\r\n  00\r\n",
                        &c, &error))
        << error.toStdString();
    ASSERT_EQ(c.keys.size(), 1);
    EXPECT_EQ(c.keys[0].values[1].value.data, QByteArray("A\0", 2));
}

}  // namespace
