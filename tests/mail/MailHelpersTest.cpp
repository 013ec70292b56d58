/*
 * Unit tests for the mail helpers: Base64 encoding, picking an address out of a recipient text,
 * the reversible password scramble, the Date header text and the interval text of alert mails.
 * Most tests run tables of inputs against expected strings; the Base64 test also checks against
 * Qt's own encoder. The Date tests drive MailDate either from a fake clock set per case or from
 * the system clock under a temporary TZ. ScopedTimeZone is the only part that changes process-wide
 * state, and it restores the previous TZ when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <cstdlib>
#include <ctime>
#include <string>

#include "mail/AlertNotice.h"
#include "mail/Base64.h"
#include "mail/EmailAddress.h"
#include "mail/Scramble.h"
#include "mail/TimeZoneInfo.h"
#include "platform/SystemClock.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::mail;

namespace {

// The output is four characters per started group of three bytes. So "a" gives two characters plus
// "==", and "abcd" needs two groups and ends in "==". The last case shows that the text is encoded
// as its UTF-8 bytes: two bytes give "w6k=".
TEST(Base64, PadsOneAndTwoCharacterTextsAndLeavesTheEmptyTextEmpty) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"ops-relay", "b3BzLXJlbGF5"},
        {"\xc3\xa9", "w6k="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EncodeB64FromStringToString(QString::fromUtf8(c.in)), c.out);
    }
}

TEST(Base64, MatchesTheStandardEncodingForEveryByteValue) {
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    // Steps of 17 give n = 1, 18, 35, … 256, so every remainder mod 3 (and therefore every padding
    // case) occurs. right(n) always keeps byte 255. For n = 35 the expected size is 4*((35+2)/3) =
    // 48.
    for (qsizetype n = 1; n <= all.size(); n += 17) {
        const QByteArray in = all.right(n);
        EXPECT_EQ(EncodeB64(in), in.toBase64()) << n;
        EXPECT_EQ(EncodeB64(in).size(), 4 * ((n + 2) / 3));
    }
}

// The part before '@' only reaches back to the nearest character outside the accepted set. Here
// '+' and the non-ASCII ö cut it short, so the result can be shorter than the full address.
TEST(FindEmailAddress, TakesTheFirstAddressLikeWord) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Ops Team <ops@example.org>", "ops@example.org"},
        {"first.last+alerts@example.org", "alerts@example.org"},
        {"a@one.example; b@two.example", "a@one.example"},
        {"two  spaces  then x_y-z@host", "x_y-z@host"},
        {"J\xc3\xb6rg@example.org", "rg@example.org"},
        {"no address here", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const QString found = FindEmailAddress(QString::fromUtf8(c.in));
        EXPECT_EQ(found, c.out);
        // Running the search on its own result must give that result again, empty included.
        EXPECT_EQ(FindEmailAddress(found), found);
    }
}

QString scramble(const QString& s) {
    return ScrambleText(s, QLatin1String(kDefaultScrambleKey), ScrambleDirection::Scramble);
}

QString unscramble(const QString& s) {
    return ScrambleText(s, QLatin1String(kDefaultScrambleKey), ScrambleDirection::Unscramble);
}

// Printable ASCII from 32 to 126 has 95 characters. Ninety-four distinct ones without '"' means
// the alphabet is exactly printable ASCII minus the quote.
TEST(ScrambleText, AlphabetAndKeyAreFixedValuesOfTheProduct) {
    const QString alphabet = QLatin1String(kScrambleAlphabet);
    ASSERT_EQ(alphabet.size(), 94);
    QSet<QChar> seen(alphabet.begin(), alphabet.end());
    EXPECT_EQ(seen.size(), 94);
    EXPECT_FALSE(alphabet.contains(QLatin1Char('"')));
    for (const QChar c : alphabet)
        EXPECT_TRUE(c.unicode() >= 32 && c.unicode() <= 126);
    const QString key = QLatin1String(kDefaultScrambleKey);
    ASSERT_EQ(key.size(), 10);
    for (const QChar c : key)
        EXPECT_TRUE((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('_'));
    // Stored passwords depend on both: the scrambled form of a known text never changes.
    EXPECT_EQ(scramble(QStringLiteral("Secret-42 pw!")), QStringLiteral("3HnP{XfDSrabK"));
}

// The cases show that the scramble trims spaces at both ends and drops '"' and non-ASCII
// characters. They do not come back after the round trip.
TEST(ScrambleText, RoundTripsPrintableAsciiAndDropsWhatItCannotKeep) {
    struct {
        const char* plain;
        const char* back;
    } cases[] = {
        {"hunter2", "hunter2"},
        {"  padded secret  ", "padded secret"},
        {"with\"quote", "withquote"},
        {"gr\xc3\xbc\xc3\x9f"
         "e",
         "gre"},
        {"~!@#$%^&*()_+{}|:<>?`-=[]\\;',./", "~!@#$%^&*()_+{}|:<>?`-=[]\\;',./"},
        {"", ""},
        {"     ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const QString s = scramble(QString::fromUtf8(c.plain));
        EXPECT_FALSE(s.contains(QLatin1Char('"')));
        EXPECT_EQ(unscramble(s), QString::fromUtf8(c.back));
    }
    // Every single character survives, also where its scrambled form is a space that a store
    // keeps at the edge of the value.
    for (const QChar c : QLatin1String(kScrambleAlphabet)) {
        // A lone space is skipped because it trims to the empty text, as the "     " case shows.
        if (c == QLatin1Char(' ')) continue;
        EXPECT_EQ(unscramble(scramble(QString(c))), QString(c)) << c.toLatin1();
    }
}

// The expected text repeats the ten-character result length/10+1 times and cuts it. For example,
// 25 takes three copies (30 characters) and keeps the first 25.
TEST(ScrambleText, RepeatsTheKeyOverTextsOfAnyLength) {
    // The key's shifts recur every ten characters.
    const QString ten = scramble(QString(10, QLatin1Char('x')));
    for (const int length : {10, 11, 20, 25, 41, 4000, 9213}) {
        const QString text(length, QLatin1Char('x'));
        const QString s = scramble(text);
        EXPECT_EQ(s, ten.repeated(length / 10 + 1).left(length)) << length;
        EXPECT_EQ(unscramble(s), text) << length;
    }
    // An empty key shifts nothing and does not loop.
    EXPECT_EQ(ScrambleText(QStringLiteral("abc"), QString(), ScrambleDirection::Scramble),
              QStringLiteral("abc"));
}

// The offset is subtracted from local time. For example, 10:00 at -240 becomes 14:00, and 01:30:05
// on 1 January at +120 falls back to 31-Dec-2025 23:30:05.
TEST(MailDate, IsUtcInDayMonthYearFormWithEnglishMonthsInEveryLocale) {
    test::FakeClock clock;
    struct {
        QDateTime local;
        int offset;
        QLocale locale;
        const char* expected;
    } cases[] = {
        {QDateTime(QDate(2026, 7, 14), QTime(10, 0, 0)), -240, QLocale::c(),
         "14-Jul-2026 14:00:00 GMT"},
        {QDateTime(QDate(2026, 1, 1), QTime(1, 30, 5)), 120, QLocale::c(),
         "31-Dec-2025 23:30:05 GMT"},
        {QDateTime(QDate(2026, 12, 12), QTime(20, 30, 54)), 0, QLocale(QLocale::German),
         "12-Dec-2026 20:30:54 GMT"},
        {QDateTime(QDate(2026, 3, 2), QTime(8, 5, 9)), 60, QLocale(QLocale::French),
         "02-Mar-2026 07:05:09 GMT"},
        {QDateTime(QDate(2026, 5, 31), QTime(23, 59, 59)), 0, QLocale(QLocale::Russian),
         "31-May-2026 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        clock.nowValue = c.local;
        clock.offsetMinutes = c.offset;
        EXPECT_EQ(MailDate(clock, c.locale), c.expected) << c.locale.name().toStdString();
    }
}

// Sets TZ for the process while it lives.
class ScopedTimeZone {
public:
    // The old value is copied into a string before setenv, because a later setenv may invalidate
    // the pointer getenv returned. hadOne_ keeps an unset TZ apart from an empty one.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = ::getenv("TZ")) previous_ = old;
        hadOne_ = ::getenv("TZ") != nullptr;
        set(tz);
    }
    ~ScopedTimeZone() {
        if (hadOne_) {
            set(previous_.c_str());
        } else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }
    void set(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    std::string previous_;
    bool hadOne_ = false;
};

// On the system clock in a zone five hours west of UTC whose daylight time is in effect, the
// Date is the true UTC time, four hours ahead of the local one.
TEST(MailDate, IsTheTrueUtcTimeInAZoneOnDaylightTime) {
    // One of two zones of five hours west has daylight time in effect on any day of the year.
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    platform::SystemClock clock;
    // When the first zone is not on daylight time today, this switches to a POSIX rule whose
    // daylight time runs from the first Sunday of September to the first Sunday of April.
    if (clock.utcOffsetMinutes() != -240) tz.set("<-05>5<-04>,M9.1.0,M4.1.0");
    ASSERT_EQ(clock.utcOffsetMinutes(), -240);
    auto utcNow = [] {
        return QLocale::c().toString(QDateTime::currentDateTimeUtc(),
                                     QStringLiteral("dd-MMM-yyyy HH:mm:ss 'GMT'"));
    };
    // Read within one second of UTC time; a few tries cover a second's turn.
    QString before, got, after;
    // The loop repeats while a second boundary fell between the two UTC readings, for at most five
    // tries. Once they match, the value read between them must equal them.
    for (int i = 0; i < 5 && (before != after || before.isEmpty()); ++i) {
        before = utcNow();
        got = MailDate(clock, QLocale::c());
        after = utcNow();
    }
    EXPECT_EQ(got, before);
}

// The interval is divided by 60 and rounded to two decimals, with no leading zero. For example,
// 100 gives 1.67 and 30 gives .50, and German uses a comma.
TEST(AlertNotice, MinutesHaveTwoDecimalsNoLeadingZeroAndTheLocaleSeparator) {
    struct {
        qint16 interval;
        const char* c;
        const char* german;
    } cases[] = {
        {900, "15.00", "15,00"},
        {30, ".50", ",50"},
        {100, "1.67", "1,67"},
        {45, ".75", ",75"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AlertNotice::minutesText(c.interval, QLocale::c()), c.c);
        EXPECT_EQ(AlertNotice::minutesText(c.interval, QLocale(QLocale::German)), c.german);
    }
}

}  // namespace
