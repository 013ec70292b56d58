/*
 * Checks SettingsStore and the Registry layer beneath it against a HiveFile kept in a temporary
 * directory. Each test's fixture chains file store, hive, registry and store, so that store writes
 * land in a real hive file. putRaw plants values straight into the hive so reads of types and byte
 * layouts the store itself never writes can be checked. Tests cover text round trips, variant
 * conversion, foreign types, empty names, parent-key creation and the registry layer's result
 * codes.
 */
#include "core/Registry.h"

#include <gtest/gtest.h>

#include "core/SettingsStore.h"
#include "platform/HiveFile.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;
using platform::RegistryValue;

namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so dir must stay declared before hive, whose file
    // path comes from dir.path().
    SettingsStoreTest() : hive(files, dir.path() + "/hklm.reg"), registry(hive), store(registry) {}
    QString sectionKey(const QString& s) { return SettingsStore::settingsBaseKey() + "\\" + s; }
    // Bypasses SettingsStore conversion entirely; the key is created first so setValue has a
    // section to write into.
    void putRaw(const QString& name, const RegistryValue& v) {
        hive.createKey(platform::kHkeyLocalMachine, sectionKey("TORVALEN"));
        hive.setValue(platform::kHkeyLocalMachine, sectionKey("TORVALEN"), name, v);
    }

    QTemporaryDir dir;
    platform::PosixFileStore files;
    platform::HiveFile hive;
    Registry registry;
    SettingsStore store;
};

TEST_F(SettingsStoreTest, BaseKeyAndTextRoundTrip) {
    EXPECT_EQ(SettingsStore::settingsBaseKey(), "SOFTWARE\\Halvor\\Torvalen\\3");
    store.SettingWrite("TORVALEN", "Desc", QString("a \"quoted\" \\ text"));
    EXPECT_EQ(store.SettingRead("TORVALEN", "Desc"), "a \"quoted\" \\ text");
    RegistryValue raw;
    ASSERT_EQ(hive.queryValue(platform::kHkeyLocalMachine, sectionKey("TORVALEN"), "Desc", &raw),
              0);
    EXPECT_EQ(raw.type, platform::kRegSz);
    EXPECT_FALSE(raw.data.endsWith('\0'));  // stored without a terminating NUL
}

// Awkward texts come back exactly as written, also after another write rewrote the hive.
TEST_F(SettingsStoreTest, AwkwardTextsReadBackExactly) {
    // Byte-order mark, lone CR or LF, an embedded NUL, edge spaces, and quote, backslash,
    // semicolon and bracket characters: any escaping or trimming step would alter one of these.
    const QStringList texts = {
        QString(QChar(0xFEFF)) + "text", QString(QChar(0xFEFF)), "a\rb",          "a\nb", "ab\r\n",
        QString("a") + QChar(0) + "b",   "  spaced  ",           "\"q\" \\ ;[x]",
    };
    for (qsizetype i = 0; i < texts.size(); ++i)
        store.SettingWrite("TORVALEN", QStringLiteral("k%1").arg(i), texts[i]);
    store.SettingWrite("TORVALEN", "other", "rewrite");
    for (qsizetype i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(store.SettingRead("TORVALEN", QStringLiteral("k%1").arg(i)), texts[i]);
    }
}

TEST_F(SettingsStoreTest, VariantsAreStoredAsText) {
    store.SettingWrite("TORVALEN", "B", true);
    store.SettingWrite("TORVALEN", "N", 900);
    // A bool comes back as capitalised "True" and an int as its decimal text.
    EXPECT_EQ(store.SettingRead("TORVALEN", "B"), "True");
    EXPECT_EQ(store.SettingRead("TORVALEN", "N"), "900");
}

TEST_F(SettingsStoreTest, ForeignTypesAndNuls) {
    putRaw("Nul", {platform::kRegSz, QByteArray("abc\0", 4)});
    putRaw("TwoNuls", {platform::kRegSz, QByteArray("abc\0\0", 5)});
    putRaw("Dword", {platform::kRegDword, QByteArray("\x50\0\0\0", 4)});
    putRaw("Negative", {platform::kRegDword, QByteArray("\xfb\xff\xff\xff", 4)});
    putRaw("Expand", {platform::kRegExpandSz, QByteArray("x\0", 2)});
    putRaw("Binary", {platform::kRegBinary, QByteArray("\x01", 1)});
    // A single trailing NUL is stripped, but with two only the last goes: "abc\0\0" reads as "abc"
    // plus one NUL.
    EXPECT_EQ(store.SettingRead("TORVALEN", "Nul"), "abc");
    EXPECT_EQ(store.SettingRead("TORVALEN", "TwoNuls"), QString::fromUtf8("abc\0", 4));
    // DWORD data is read little-endian and signed, so bytes 50 00 00 00 give 80 and FB FF FF FF
    // give -5.
    EXPECT_EQ(store.SettingRead("TORVALEN", "Dword"), "80");
    EXPECT_EQ(store.SettingRead("TORVALEN", "Negative"), "-5");
    // Expand-string and binary values read as empty, just like a missing value or a missing
    // section.
    EXPECT_EQ(store.SettingRead("TORVALEN", "Expand"), "");
    EXPECT_EQ(store.SettingRead("TORVALEN", "Binary"), "");
    EXPECT_EQ(store.SettingRead("TORVALEN", "Missing"), "");
    EXPECT_EQ(store.SettingRead("NoSuchSection", "Missing"), "");
}

TEST_F(SettingsStoreTest, EmptyKeyReadsNothingAndWritesNothing) {
    store.SettingWrite("TORVALEN", "", QString("x"));
    // An empty value name is rejected before the hive is touched, so the hive file is never even
    // created.
    EXPECT_FALSE(QFile::exists(dir.path() + "/hklm.reg"));
    EXPECT_EQ(store.SettingRead("TORVALEN", ""), "");
}

TEST_F(SettingsStoreTest, FirstWriteCreatesSectionAndParents) {
    store.SettingWrite("SMTP", "Server", QString("mail"));
    // Every ancestor down to the section key is created by the first write.
    for (const char* k : {"SOFTWARE", "SOFTWARE\\Halvor", "SOFTWARE\\Halvor\\Torvalen",
                          "SOFTWARE\\Halvor\\Torvalen\\3\\SMTP"}) {
        EXPECT_EQ(hive.openKey(platform::kHkeyLocalMachine, k), 0) << k;
    }
}

TEST_F(SettingsStoreTest, RegistryLayerResultCodes) {
    QVariant v = QString("untouched");
    RegKey key{platform::kHkeyLocalMachine, sectionKey("TORVALEN")};
    // On any failure the output variant keeps its prior content; a missing value gives
    // kRegNotFound, an unsupported type gives -1.
    EXPECT_EQ(registry.RegistryReadValue(key, "Missing", &v), platform::kRegNotFound);
    EXPECT_EQ(v.toString(), "untouched");
    putRaw("Expand", {platform::kRegExpandSz, QByteArray("x", 1)});
    EXPECT_EQ(registry.RegistryReadValue(key, "Expand", &v), -1);
    EXPECT_EQ(v.toString(), "untouched");
    EXPECT_EQ(registry.RegistryWriteValue(key, "D", platform::kRegDword, 7), 0);
    EXPECT_EQ(registry.RegistryReadValue(key, "D", &v), 0);
    EXPECT_EQ(v.toInt(), 7);
    // With type code 3 the write still reports 0, yet fetching the value yields an invalid
    // QVariant.
    EXPECT_EQ(registry.RegistryWriteValue(key, "Other", 3, 7), 0);
    EXPECT_FALSE(registry.RegistryFetchValue(key.root, key.path, "Other").isValid());
}

}  // namespace
