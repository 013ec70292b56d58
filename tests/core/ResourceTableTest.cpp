/*
 * Tests the resource table and the list-file text format that saves and loads it. The table is a
 * one-based list of monitored paths, each with a description and an alert level. Entries go in
 * through ResourceAdd and are read by one-based index with at and count. Each entry carries an
 * identifier that follows it through sorting and deletion, and index 0 yields an empty entry. The
 * list-file tests write a table with listfile::format and read text back with listfile::parse.
 * They check that each malformed line is either skipped or loaded with exactly one warning, and
 * that formatting a parsed table and parsing it again gives the same text.
 */
#include "core/ResourceTable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include "platform/LocalVolumes.h"
#include "platform/RawText.h"
#include "support/TestSupport.h"

using namespace torvalen::core;
using torvalen::platform::bytesFromText;

namespace {

// The bytes of a literal, NULs included.
template <size_t N>
QByteArray bytes(const char (&text)[N]) {
    // N counts the closing NUL that every string literal ends with, so N - 1 keeps each byte that
    // was written, including NULs inside the text that a plain char pointer would stop at. For
    // example, bytes("a\0b") has N = 4 and gives 3 bytes.
    return QByteArray(text, N - 1);
}

// Collects the paths in table order. The table is one-based, so the loop runs from 1 through
// count(), and an empty table yields an empty list.
QStringList uncs(const ResourceTable& t) {
    QStringList out;
    for (int i = 1; i <= t.count(); ++i)
        out << t.at(i).UNC;
    return out;
}

TEST(ResourceTable, AddKeepsPathAsTypedAndIgnoresBlankPaths) {
    ResourceTable t;
    EXPECT_EQ(t.count(), 0);
    // Index 0 is outside the one-based range and returns a default entry instead of failing.
    EXPECT_EQ(t.at(0), ResourceEntry{});
    // A path made only of spaces counts as blank and is not added, so the count stays 0.
    t.ResourceAdd("  ", "blank", 5);
    EXPECT_EQ(t.count(), 0);
    // The leading space is kept, because only all-space paths are refused and none are trimmed.
    // The two extra arguments fill the spare fields, and the first one lands in Spare1.
    t.ResourceAdd(" /srv", "d", 5, "True", "");
    t.ResourceAdd(" /srv", "d", 5);
    ASSERT_EQ(t.count(), 2);
    EXPECT_EQ(t.at(1).UNC, " /srv");
    // A freshly added entry has CurrentMB -1, which stands for not measured yet.
    EXPECT_EQ(t.at(1).CurrentMB, -1);
    EXPECT_EQ(t.at(1).Spare1, "True");
    // Only spaces count as blank: a tab or a line break is a path of its own.
    t.ResourceAdd("\t", "tab", 1);
    t.ResourceAdd("\n", "lf", 1);
    EXPECT_EQ(uncs(t), QStringList({" /srv", " /srv", "\t", "\n"}));
}

TEST(ResourceTable, HoldsAtMostTheCountThePollCycleCanCount) {
    ResourceTable t;
    // Five more than the cap are offered, and the extra ones are dropped without the table growing
    // past kMaxResources.
    for (int i = 0; i < ResourceTable::kMaxResources + 5; ++i)
        t.ResourceAdd(QStringLiteral("/r%1").arg(i), "", 1);
    EXPECT_EQ(t.count(), ResourceTable::kMaxResources);
}

TEST(ResourceTable, IdentifiersFollowTheirEntriesAndAreNeverGivenAgain) {
    ResourceTable t;
    EXPECT_EQ(t.idAt(0), 0u);
    t.ResourceAdd("/c", "C", 3);
    t.ResourceAdd("/a", "A", 1);
    t.ResourceAdd("/a", "A twice", 1);  // the same path twice: two entries of their own
    t.ResourceAdd("  ", "blank", 1);    // not added, no identifier used up
    // The identifiers are read by index straight after adding, before sorting moves the entries.
    const quint64 c = t.idAt(1), a = t.idAt(2), a2 = t.idAt(3);
    // A set of four distinct values shows that the three identifiers differ from each other and
    // that none of them is 0, the value idAt(0) returns for no entry.
    EXPECT_EQ(QSet<quint64>({0, c, a, a2}).size(), 4);
    t.ResourcesSort();
    EXPECT_EQ(uncs(t), QStringList({"/a", "/a", "/c"}));
    // After sorting, indexOfId maps each identifier to its entry's new position, and the two /a
    // entries keep the order they were added in.
    EXPECT_EQ(t.indexOfId(a), 1);
    EXPECT_EQ(t.indexOfId(a2), 2);
    EXPECT_EQ(t.indexOfId(c), 3);
    EXPECT_EQ(t.at(t.indexOfId(a2)).Description, "A twice");
    // Deleting index 1 removes a, so indexOfId returns 0 for it and each later entry moves down by
    // one.
    t.ResourceDelete(1);
    EXPECT_EQ(t.indexOfId(a), 0);
    EXPECT_EQ(t.indexOfId(a2), 1);
    EXPECT_EQ(t.indexOfId(c), 2);
    EXPECT_EQ(t.indexOfId(0), 0);
    // A cleared and reloaded table gives its entries new identifiers.
    t.ResourcesClear();
    t.ResourceAdd("/c", "C", 3);
    // Clearing forgets the old identifiers, so the re-added /c gets a fresh one instead of c.
    EXPECT_EQ(t.indexOfId(c), 0);
    EXPECT_FALSE(QSet<quint64>({0, c, a, a2}).contains(t.idAt(1)));
}

TEST(ResourceTable, UpdateAndDelete) {
    ResourceTable t;
    t.ResourceAdd("/a", "A", 1);
    t.ResourceAdd("/b", "B", 2);
    t.ResourceAdd("/c", "C", 3);
    // Passing std::nullopt leaves CurrentMB as it was. An empty path keeps the old path, while an
    // empty description does clear the old one. Halves round to even: 99.5 gives 100 here, and
    // 98.5 gives 98 and 12.5 gives 12 below.
    t.ResourceUpdate(2, std::nullopt, "", "", 99.5);
    EXPECT_EQ(t.at(2).UNC, "/b");
    EXPECT_EQ(t.at(2).Description, "");
    EXPECT_EQ(t.at(2).AlertLevel, 100);
    // Unlike ResourceAdd, an update accepts a path made only of spaces and stores it.
    t.ResourceUpdate(2, 12.5, "   ", "x", 98.5);
    EXPECT_EQ(t.at(2).UNC, "   ");
    EXPECT_EQ(t.at(2).AlertLevel, 98);
    EXPECT_EQ(t.at(2).CurrentMB, 12);
    // The empty path keeps "   " and a nullopt alert level leaves AlertLevel at 98.
    t.ResourceUpdate(2, 1e12, "", "x", std::nullopt);  // outside 32 bits: kept
    EXPECT_EQ(t.at(2).CurrentMB, 12);
    // Indexes 0 and 4 fall outside 1..3, so these two updates and the two deletes below change
    // nothing.
    t.ResourceUpdate(0, 1, "/z", "z", 1);
    t.ResourceUpdate(4, 1, "/z", "z", 1);
    EXPECT_EQ(t.at(0), ResourceEntry{});
    t.ResourceDelete(0);
    t.ResourceDelete(4);
    EXPECT_EQ(t.count(), 3);
    t.ResourceDelete(1);
    EXPECT_EQ(uncs(t), QStringList({"   ", "/c"}));
    // Two deletes at index 1 empty the two-entry table, because each delete moves the rest down.
    t.ResourceDelete(1);
    t.ResourceDelete(1);
    EXPECT_EQ(t.count(), 0);
}

TEST(ResourceTable, SortIsOrdinalAndStable) {
    ResourceTable t;
    // An ordinal sort compares character codes without folding case, so uppercase 'C' and the
    // backslash that starts each UNC path both come before lowercase 'c'.
    for (const char* p : {"\\\\b\\x", "C:\\", "\\\\a\\y", "c:\\"})
        t.ResourceAdd(p, "", 0);
    t.ResourceAdd("C:\\", "second", 0);
    t.ResourcesSort();
    EXPECT_EQ(uncs(t), QStringList({"C:\\", "C:\\", "\\\\a\\y", "\\\\b\\x", "c:\\"}));
    // The second "C:\" was added later and stays behind its equal, which shows the sort is stable.
    EXPECT_EQ(t.at(2).Description, "second");
    t.ResourceAdd("Z", "", 0);
    t.ResourceAdd("a", "", 0);
    t.ResourcesSort();
    // 'Z' sorting ahead of 'a' confirms that every uppercase letter comes before every lowercase
    // one.
    EXPECT_LT(uncs(t).indexOf("Z"), uncs(t).indexOf("a"));
}

TEST(ResourceListFile, WritesOneQuotedLinePerResource) {
    ResourceTable t;
    t.ResourceAdd("\\\\fs1\\users", "Home folders", 500);
    t.ResourceAdd("/srv", "a, b", -5);
    // Each entry becomes one double-quoted line holding the path, description and level, joined by
    // the literal {CR} marker and ended by CR LF. A comma inside the description needs no
    // escaping, and a negative level is written as it is.
    EXPECT_EQ(listfile::format(t),
              "\"\\\\fs1\\users{CR}Home folders{CR}500\"\r\n\"/srv{CR}a, b{CR}-5\"\r\n");
    ResourceTable back;
    listfile::parse(listfile::format(t), &back);
    ASSERT_EQ(back.count(), 2);
    // Parsing restores the three stored fields, while CurrentMB returns to -1 and both spare
    // fields to empty, because the format holds none of them.
    EXPECT_EQ(back.at(1), (ResourceEntry{"\\\\fs1\\users", "Home folders", 500, -1, "", ""}));
    EXPECT_EQ(back.at(2).Description, "a, b");
    EXPECT_EQ(back.at(2).AlertLevel, -5);
}

TEST(ResourceListFile, ReaderSkipsBadFieldsAndGoesOn) {
    // The line with two fields and the line with four fields are both skipped, and so is the empty
    // line. The line with a comma after the closing quote yields two entries, /b and /c.
    const QByteArray text =
        "\"/a{CR}only two\"\r\n"
        "\r\n"
        "\"/b{CR}B{CR}7\" trailing, \"/c{CR}C{CR}8\"\r\n"
        "  /d{CR}unquoted{CR}9   \r\n"
        "\"/e{CR}x{CR}y{CR}1\"\n"
        "\"/f{CR}F{CR}12.5abc\"\n"
        "\"/g{CR}G{CR}";
    ResourceTable t;
    listfile::parse(text, &t);
    // A quote left open runs to the line end.
    EXPECT_EQ(uncs(t), QStringList({"/b", "/c", "/d", "/f", "/g"}));
    // The unquoted line loads with the spaces around it dropped.
    EXPECT_EQ(t.at(3).Description, "unquoted");
    EXPECT_EQ(t.at(3).AlertLevel, 9);
    // The level 12.5abc loads as 12 instead of the line being skipped.
    EXPECT_EQ(t.at(4).AlertLevel, 12);
}

// Each malformed line gives exactly one warning naming it, and what it loads is the path as
// written, byte for byte, or nothing.
TEST(ResourceListFile, EachMalformedLineGivesOneWarningAndKeepsItsBytes) {
    // This pattern is repeated up to 20000 bytes to build one long malformed line.
    const QByteArray noise("x{C\"\xff\x80 ,R}");
    QByteArray garbage;
    for (int i = 0; i < 20000; ++i)
        garbage.append(noise[i % noise.size()]);
    struct Case {
        const char* name;
        QByteArray line;
        QByteArray path;  // the path loaded from the line, as bytes; empty: nothing loaded
        qint32 level;
        const char* reason;
    } cases[] = {
        {"garbage", garbage, "", 0,
         "not valid UTF-8 (the bytes are kept as they are); no \"{CR}\""},
        {"two fields", "\"/a{CR}two\"", "", 0, "2 fields where 3 are expected"},
        {"four fields", "\"/a{CR}b{CR}c{CR}1\"", "", 0, "4 fields where 3 are expected"},
        {"empty path", "\"  {CR}d{CR}1\"", "", 0, "the path is empty"},
        {"open quote", "\"/u{CR}U{CR}5", "/u", 5, "no closing double quote"},
        {"after quote", "\"/t{CR}T{CR}6\" junk", "/t", 6, "text after the closing quote"},
        {"not utf-8", "\"/caf\xe9{CR}d{CR}1\"", "/caf\xe9", 1, "not valid UTF-8"},
        {"nul", bytes("\"/\0no/such/folder{CR}d{CR}1\""), bytes("/\0no/such/folder"), 1,
         "holds a NUL"},
        {"too high", "\"/h{CR}d{CR}99999999999\"", "/h", 2147483647, "out of range; 2147483647"},
        {"too low", "\"/l{CR}d{CR}-99999999999\"", "/l", -2147483647 - 1,
         "out of range; -2147483648"},
        {"no number", "\"/n{CR}d{CR}lots\"", "/n", 0, "not a whole number; 0 is used"},
        {"empty quotes", "\"\"", "", 0, "an empty field \"\"; skipped"},
        {"tab indent", "\t\"/tab{CR}d{CR}3\"", "/tab", 3, "a tab before the field is ignored"},
        {"tab indent unquoted", " \t/tab{CR}d{CR}4", "/tab", 4, "a tab before the field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceTable t;
        QStringList warnings;
        // Framing the case with two good CR LF lines checks that the bad line neither swallows its
        // neighbours nor breaks them.
        listfile::parse("\"/first{CR}ok{CR}1\"\r\n" + c.line + "\r\n\"/last{CR}ok{CR}2\"\r\n", &t,
                        &warnings);
        ASSERT_EQ(warnings.size(), 1) << warnings.join('|').toStdString();
        EXPECT_TRUE(warnings[0].startsWith("line 2: ")) << warnings[0].toStdString();
        EXPECT_TRUE(warnings[0].contains(c.reason)) << warnings[0].toStdString();
        QList<QByteArray> paths;
        for (int i = 1; i <= t.count(); ++i)
            paths << bytesFromText(t.at(i).UNC);
        QList<QByteArray> expected = {"/first", "/last"};
        // A path that loads goes between the two good lines, and an empty path means the line was
        // skipped.
        if (!c.path.isEmpty()) expected.insert(1, c.path);
        EXPECT_EQ(paths, expected);
        if (!c.path.isEmpty()) {
            // The case's entry sits at index 2, and an out-of-range level loads at the 32-bit
            // limit named in the reason.
            EXPECT_EQ(t.at(2).AlertLevel, c.level);
        }
        // Saved again, the line reads back the same.
        ResourceTable back;
        // Formatting and then parsing again must give the same text, so whatever a bad line
        // loaded, raw bytes included, survives a save.
        listfile::parse(listfile::format(t), &back);
        EXPECT_EQ(listfile::format(back), listfile::format(t));
    }
}

TEST(ResourceListFile, NoLineIsMeasuredAsAnotherPath) {
    QTemporaryDir dir;
    // QFile::encodeName gives the temporary folder as file-system bytes, and the appended name is
    // not valid UTF-8.
    const QByteArray latin1Name = QFile::encodeName(dir.path()) + "/caf\xe9";
    // The folder is made through the POSIX call with the raw bytes, so its name on disk is exactly
    // those bytes.
    ASSERT_EQ(::mkdir(latin1Name.constData(), 0700), 0);
    ResourceTable t;
    listfile::parse(
        "\"" + latin1Name + "{CR}d{CR}1\"\r\n" + bytes("\"/\0no/such/folder{CR}d{CR}1\"\r\n"), &t);
    ASSERT_EQ(t.count(), 2);
    torvalen::platform::LocalVolumes volumes;
    torvalen::platform::VolumeSpace space;
    // The folder whose name is not UTF-8 is measured under its own name.
    EXPECT_EQ(volumes.query(t.at(1).UNC, &space), torvalen::platform::VolumeError::None);
    // A path holding a NUL is never measured (its prefix "/" is a different path).
    EXPECT_EQ(volumes.query(t.at(2).UNC, &space), torvalen::platform::VolumeError::NotFound);
}

TEST(ResourceListFile, ReaderStopsAtTheCapAndNamesTheFirstLineLeftOut) {
    QByteArray text = "\r\n";  // a blank line is not warned about
    for (int i = 0; i < ResourceTable::kMaxResources + 10; ++i)
        text += "\"/r" + QByteArray::number(i) + "{CR}{CR}1\"\r\n";
    ResourceTable t;
    QStringList warnings;
    listfile::parse(text, &t, &warnings);
    EXPECT_EQ(t.count(), ResourceTable::kMaxResources);
    // There is one warning for all ten lines past the cap, because the reader stops there instead
    // of warning for each line.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("line %1: the list holds at most 32767")
                                           .arg(ResourceTable::kMaxResources + 2)))
        << warnings[0].toStdString();
}

TEST(ResourceListFile, MakeStorableReplacesWhatTheFormatCannotHold) {
    QString s = "say \"hi\"{CR}\r\nnext";
    // makeStorable returns true when it changed the text. Double quotes become single quotes, the
    // {CR} marker becomes (CR), and the CR LF pair becomes one space.
    EXPECT_TRUE(listfile::makeStorable(&s));
    EXPECT_EQ(s, "say 'hi'(CR) next");
    QString plain = "/srv/data";
    // A path with nothing to replace is left unchanged, and makeStorable returns false.
    EXPECT_FALSE(listfile::makeStorable(&plain));
}

}  // namespace
