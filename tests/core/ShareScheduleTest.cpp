#include "core/ShareSchedule.h"

#include <gtest/gtest.h>

using torvalen::core::ShareSchedule;

namespace {

// Entries 1.. on servers given by letter: "aab" puts entries 1 and 2 on a, 3 on b.
ShareSchedule scheduleOf(const std::string& servers, int capacity) {
    ShareSchedule s(capacity);
    for (size_t i = 0; i < servers.size(); ++i)
        s.add(static_cast<int>(i) + 1, QString(QChar(servers[i])));
    return s;
}

using Entries = std::vector<int>;

TEST(ShareSchedule, EachServerFirstAnswersAloneThenItsPathsFollowInOrder) {
    ShareSchedule s = scheduleOf("aaabba", 16);
    // One path per server first.
    EXPECT_EQ(s.startable(), Entries({1, 4}));
    EXPECT_EQ(s.startable(), Entries());
    // a answers (a failure is an answer too): its held paths follow.
    s.finished(1, false);
    EXPECT_EQ(s.startable(), Entries({2, 3, 6}));
    s.finished(4, false);
    EXPECT_EQ(s.startable(), Entries({5}));
    for (int e : {2, 3, 6, 5})
        s.finished(e, false);
    EXPECT_EQ(s.running(), 0);
    for (int e = 1; e <= 6; ++e)
        EXPECT_FALSE(s.skipped(e));
}

TEST(ShareSchedule, ATimeOutSkipsTheServersPathsNotStartedAndNoOtherServers) {
    const struct {
        const char* name;
        std::string servers;
        std::vector<std::pair<int, bool>> steps;  // finished(entry, timedOut), in order
        Entries skipped;
    } cases[] = {
        {"first path hangs", "aaaab", {{1, true}, {5, false}}, {2, 3, 4}},
        {"a later path hangs",
         "aaaab",
         {{1, false}, {5, false}, {2, true}, {3, true}, {4, true}},
         {}},
        {"hangs before the others start", "aab", {{1, true}, {3, false}}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShareSchedule s = scheduleOf(c.servers, 16);
        for (const auto& [entry, timedOut] : c.steps) {
            s.startable();
            s.finished(entry, timedOut);
        }
        s.startable();
        Entries skipped;
        for (int e = 1; e <= static_cast<int>(c.servers.size()); ++e) {
            if (s.skipped(e)) skipped.push_back(e);
        }
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(s.running(), 0);
    }
}

TEST(ShareSchedule, RunsAtMostItsSlotsAndSkipsHeldPathsOfAServerThatHangsLater) {
    ShareSchedule s = scheduleOf("abcaaaa", 2);
    EXPECT_EQ(s.startable(), Entries({1, 2}));  // c waits for a slot
    s.finished(1, false);
    EXPECT_EQ(s.startable(), Entries({3}));
    s.finished(2, false);
    EXPECT_EQ(s.startable(), Entries({4}));
    s.finished(3, false);
    EXPECT_EQ(s.startable(), Entries({5}));
    // a hangs while 6 and 7 wait for slots: they are never started.
    s.finished(4, true);
    EXPECT_EQ(s.startable(), Entries());
    EXPECT_TRUE(s.skipped(6));
    EXPECT_TRUE(s.skipped(7));
    s.finished(5, true);
    EXPECT_EQ(s.running(), 0);
}

}  // namespace

namespace {

// After a look at the servers: one that answers has its paths started together, one that does
// not has them all skipped before any starts, and one not looked at is tried with one path.
TEST(ShareSchedule, CheckedServersNeedNoFirstPathAlone) {
    ShareSchedule s = scheduleOf("abacabc", 16);
    s.serversChecked({{"a", true}, {"b", false}});
    for (int e : {2, 6})
        EXPECT_TRUE(s.skipped(e)) << e;
    EXPECT_EQ(s.startable(), Entries({1, 3, 4, 5}));
    for (int e : {1, 3, 5, 7})
        EXPECT_FALSE(s.skipped(e)) << e;
    s.finished(4, false);
    EXPECT_EQ(s.startable(), Entries({7}));
}

}  // namespace
