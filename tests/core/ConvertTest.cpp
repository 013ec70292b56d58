/*
 * Checks the text and number conversion helpers. numericValue reads as much of a leading number as
 * it can and gives 0 when there is none. toInt16 and toInt32 round half to even and give nullopt
 * outside their range. toBool and strictNumber accept only a whole boolean or numeric text, apart
 * from surrounding blanks.
 */
#include "core/Convert.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace torvalen::core;

// Blanks inside a number are skipped ("1 2 3" gives 123), reading stops at a second dot, D works
// as an exponent like E, and a bare "1e" keeps 1. &H and &O read hex and octal, and "&HFFFF" is
// expected as a signed 16-bit -1. Decimal 70000 is not wrapped.
TEST(Convert, NumericValueReadsTheLeadingNumber) {
    struct {
        const char* text;
        double value;
    } cases[] = {
        {"8080abc", 8080}, {"abc", 0},   {"", 0},          {"  45.5", 45.5}, {"-5", -5},
        {"1 2 3", 123},    {"\t7\n", 7}, {"12.5.6", 12.5}, {"1e3x", 1000},   {"2D2", 200},
        {"1e", 1},         {"&H1F", 31}, {"&HFFFF", -1},   {"&O17", 15},     {"+3", 3},
        {".5", 0.5},       {"-", 0},     {"70000", 70000},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(numericValue(c.text), c.value) << c.text;
}

// 32767.5 rounds to 32768, which only qint32 holds. -32768.5 rounds to the even -32768, which
// still fits qint16.
TEST(Convert, IntegerConversionRoundsHalfToEvenAndFailsOutOfRange) {
    struct {
        double in;
        std::optional<qint16> out16;
        std::optional<qint32> out32;
    } cases[] = {
        {45.5, 46, 46},
        {44.5, 44, 44},
        {-0.5, 0, 0},
        {-1.5, -2, -2},
        {32767.4, 32767, 32767},
        {32767.5, std::nullopt, 32768},
        {-32768.5, -32768, -32768},
        {70000, std::nullopt, 70000},
        {2147483647.5, std::nullopt, std::nullopt},
        {-2147483648.0, std::nullopt, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toInt16(c.in), c.out16) << c.in;
        EXPECT_EQ(toInt32(c.in), c.out32) << c.in;
    }
}

TEST(Convert, BooleanAndStrictNumber) {
    EXPECT_EQ(toBool("True"), true);
    EXPECT_EQ(toBool("fAlSe"), false);
    EXPECT_EQ(toBool("1"), true);
    EXPECT_EQ(toBool("0"), false);
    // Any number counts as a boolean: it is true when it is nonzero.
    EXPECT_EQ(toBool(" -2.5 "), true);
    EXPECT_EQ(toBool("yes"), std::nullopt);
    EXPECT_EQ(toBool(""), std::nullopt);
    EXPECT_EQ(strictNumber("12"), 12.0);
    EXPECT_EQ(strictNumber(" 12 "), 12.0);
    EXPECT_EQ(strictNumber("12%"), std::nullopt);
    EXPECT_EQ(strictNumber(""), std::nullopt);
    EXPECT_EQ(boolText(true), "True");
}
