#include "core/ResourceTable.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace torvalen::core;

namespace {

QStringList uncs(const ResourceTable& t) {
    QStringList out;
    for (int i = 1; i <= t.count(); ++i)
        out << t.at(i).UNC;
    return out;
}

TEST(ResourceTable, AddKeepsPathAsTypedAndIgnoresBlankPaths) {
    ResourceTable t;
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.at(0), ResourceEntry{});
    t.ResourceAdd("  ", "blank", 5);
    EXPECT_EQ(t.count(), 0);
    t.ResourceAdd(" /srv", "d", 5, "True", "");
    t.ResourceAdd(" /srv", "d", 5);
    ASSERT_EQ(t.count(), 2);
    EXPECT_EQ(t.at(1).UNC, " /srv");
    EXPECT_EQ(t.at(1).CurrentMB, -1);
    EXPECT_EQ(t.at(1).Spare1, "True");
}

TEST(ResourceTable, UpdateAndDelete) {
    ResourceTable t;
    t.ResourceAdd("/a", "A", 1);
    t.ResourceAdd("/b", "B", 2);
    t.ResourceAdd("/c", "C", 3);
    t.ResourceUpdate(2, std::nullopt, "", "", 99.5);
    EXPECT_EQ(t.at(2).UNC, "/b");
    EXPECT_EQ(t.at(2).Description, "");
    EXPECT_EQ(t.at(2).AlertLevel, 100);
    t.ResourceUpdate(2, 12.5, "   ", "x", 98.5);
    EXPECT_EQ(t.at(2).UNC, "   ");
    EXPECT_EQ(t.at(2).AlertLevel, 98);
    EXPECT_EQ(t.at(2).CurrentMB, 12);
    t.ResourceUpdate(2, 1e12, "", "x", std::nullopt);  // outside 32 bits: kept
    EXPECT_EQ(t.at(2).CurrentMB, 12);
    t.ResourceUpdate(0, 1, "/z", "z", 1);
    t.ResourceUpdate(4, 1, "/z", "z", 1);
    EXPECT_EQ(t.at(0), ResourceEntry{});
    t.ResourceDelete(0);
    t.ResourceDelete(4);
    EXPECT_EQ(t.count(), 3);
    t.ResourceDelete(1);
    EXPECT_EQ(uncs(t), QStringList({"   ", "/c"}));
    t.ResourceDelete(1);
    t.ResourceDelete(1);
    EXPECT_EQ(t.count(), 0);
}

TEST(ResourceTable, SortIsOrdinalAndStable) {
    ResourceTable t;
    for (const char* p : {"\\\\b\\x", "C:\\", "\\\\a\\y", "c:\\"})
        t.ResourceAdd(p, "", 0);
    t.ResourceAdd("C:\\", "second", 0);
    t.ResourcesSort();
    EXPECT_EQ(uncs(t), QStringList({"C:\\", "C:\\", "\\\\a\\y", "\\\\b\\x", "c:\\"}));
    EXPECT_EQ(t.at(2).Description, "second");
    t.ResourceAdd("Z", "", 0);
    t.ResourceAdd("a", "", 0);
    t.ResourcesSort();
    EXPECT_LT(uncs(t).indexOf("Z"), uncs(t).indexOf("a"));
}

TEST(ResourceListFile, WritesOneQuotedLinePerResource) {
    ResourceTable t;
    t.ResourceAdd("\\\\fs1\\users", "Home folders", 500);
    t.ResourceAdd("/srv", "a, b", -5);
    EXPECT_EQ(listfile::format(t),
              "\"\\\\fs1\\users{CR}Home folders{CR}500\"\r\n\"/srv{CR}a, b{CR}-5\"\r\n");
    ResourceTable back;
    listfile::parse(listfile::format(t), &back);
    ASSERT_EQ(back.count(), 2);
    EXPECT_EQ(back.at(1), (ResourceEntry{"\\\\fs1\\users", "Home folders", 500, -1, "", ""}));
    EXPECT_EQ(back.at(2).Description, "a, b");
    EXPECT_EQ(back.at(2).AlertLevel, -5);
}

TEST(ResourceListFile, ReaderSkipsBadFieldsAndGoesOn) {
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
    // An unterminated quote runs to the end of the file.
    EXPECT_EQ(uncs(t), QStringList({"/b", "/c", "/d", "/f", "/g"}));
    EXPECT_EQ(t.at(3).Description, "unquoted");
    EXPECT_EQ(t.at(3).AlertLevel, 9);
    EXPECT_EQ(t.at(4).AlertLevel, 12);
}

TEST(ResourceListFile, MakeStorableReplacesWhatTheFormatCannotHold) {
    QString s = "say \"hi\"{CR}\r\nnext";
    EXPECT_TRUE(listfile::makeStorable(&s));
    EXPECT_EQ(s, "say 'hi'(CR) next");
    QString plain = "/srv/data";
    EXPECT_FALSE(listfile::makeStorable(&plain));
}

}  // namespace
