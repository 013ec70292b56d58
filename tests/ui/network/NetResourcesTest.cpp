// The network tree's nodes and collections over a scripted provider.

#include <gtest/gtest.h>

#include "support/FakeNetwork.h"
#include "ui/network/NETRESOURCE.h"

using namespace torvalen;
using torvalen::test::FakeNetwork;
using torvalen::ui::NETRESOURCE;
using torvalen::ui::NetResources;

namespace {

// Collects the remote names in the collection's iteration order.
QStringList namesOf(const NetResources& list) {
    QStringList names;
    for (NETRESOURCE* n : list)
        names << n->RemoteName();
    return names;
}

// The short name is the text after the last backslash, or the whole name when there is none. For
// example, "\\\\SERVER\\share\\deeper" gives "deeper" and "" gives "".
TEST(NETRESOURCE, NamesOfResourcesAndTypes) {
    FakeNetwork net;
    const struct {
        QString remote, shortName;
    } names[] = {
        {"Windows Network", "Windows Network"},
        {"WORKGROUP", "WORKGROUP"},
        {"\\\\SERVER", "SERVER"},
        {"\\\\SERVER\\Lager 1", "Lager 1"},
        {"\\\\SERVER\\share\\deeper", "deeper"},
        {"", ""},
    };
    for (const auto& n : names) {
        NETRESOURCE r(net);
        platform::NetResourceRecord rec;
        rec.remoteName = n.remote;
        r.SetRecord(rec);
        EXPECT_EQ(r.ShortName(), n.shortName) << n.remote.toStdString();
    }
    const QStringList types = {"Generic",    "Domain",    "Server",  "Share",
                               "File",       "Group",     "Network", "Root",
                               "AdminShare", "Directory", "Tree",    "NDSContainer"};
    // Types 0 to 11 have names, while 12, 13 and 0xffffffff give an empty string.
    for (int t = 0; t < 14; ++t)
        EXPECT_EQ(NETRESOURCE::typeName(t), t < 12 ? types[t] : QString()) << t;
    EXPECT_EQ(NETRESOURCE::typeName(0xffffffffu), QString());

    // A node built without a record holds a default record, and its type name is type 0's,
    // "Generic".
    NETRESOURCE root(net);
    EXPECT_EQ(root.record(), platform::NetResourceRecord());
    EXPECT_EQ(root.ResourceTypeName(), "Generic");
}

TEST(NetResources, KeyedByRemoteNameWithoutCaseInInsertionOrder) {
    FakeNetwork net;
    NetResources list;
    const struct {
        QString name;
        bool added;
    } adds[] = {
        {"beta", true}, {"Alpha", true}, {"BETA", false}, {"gamma", true}, {"ALPHA", false}};
    // Add returns the node only when no entry with the same remote name ignoring case exists. For
    // "BETA" and "ALPHA" it returns nullptr.
    for (const auto& a : adds) {
        auto node = std::make_unique<NETRESOURCE>(net);
        node->SetRecord(FakeNetwork::server(a.name));
        NETRESOURCE* raw = node.get();
        EXPECT_EQ(list.Add(std::move(node)), a.added ? raw : nullptr) << a.name.toStdString();
    }
    // The first spelling added is kept and the order is the insertion order.
    EXPECT_EQ(namesOf(list), QStringList({"\\\\beta", "\\\\Alpha", "\\\\gamma"}));
    EXPECT_EQ(list.Item("\\\\ALPHA"), list.Item(2));
    EXPECT_EQ(list.Item("\\\\Beta")->RemoteName(), "\\\\beta");
    EXPECT_EQ(list.Item("\\\\delta"), nullptr);
    // Item by index counts from 1, so 0, 4 and -1 give nullptr. Item by name ignores case.
    EXPECT_EQ(list.Item(0), nullptr);
    EXPECT_EQ(list.Item(4), nullptr);
    EXPECT_EQ(list.Item(-1), nullptr);
}

TEST(NETRESOURCE, ChildrenAreAskedOnceAndFailuresAgain) {
    FakeNetwork net;
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    net.setChildren("Windows Network", {FakeNetwork::workgroup("WG")});
    QList<platform::NetResourceRecord> servers;
    for (int i = 0; i < 5; ++i)
        servers << FakeNetwork::server(QStringLiteral("S%1").arg(i));
    servers << FakeNetwork::server("s1");  // a duplicate by case: shown once
    net.setChildren("WG", servers);
    // With two records per batch, the six servers arrive in three batches. "s1" is dropped as a
    // case duplicate of "S1".
    net.setBatchLimit(2);  // the listing arrives in several batches
    net.fail("\\\\S0", platform::NetError::TimedOut);

    NETRESOURCE root(net);
    EXPECT_FALSE(root.childrenLoaded());
    NetResources& top = root.Children();
    EXPECT_TRUE(root.childrenLoaded());
    // The first Children() loads the collection, and later calls return the same object without
    // opening the container again. opened() lists each container once.
    EXPECT_EQ(&root.Children(), &top);
    ASSERT_EQ(top.Count(), 1);
    NETRESOURCE* wg = top.Item(1)->Children().Item("wg");
    ASSERT_NE(wg, nullptr);
    EXPECT_EQ(wg->record(), FakeNetwork::workgroup("WG"));
    EXPECT_EQ(namesOf(wg->Children()),
              QStringList({"\\\\S0", "\\\\S1", "\\\\S2", "\\\\S3", "\\\\S4"}));
    wg->Children();
    EXPECT_EQ(net.opened(), QStringList({"", "Windows Network", "WG"}));

    // Containers that cannot be opened (a time-out, nothing to list) have no children and are
    // asked again on the next read.
    for (const QString name : {"\\\\S0", "\\\\S1"}) {
        NETRESOURCE* s = wg->Children().Item(name);
        EXPECT_EQ(s->Children().Count(), 0);
        EXPECT_EQ(s->Children().Count(), 0);
        EXPECT_FALSE(s->childrenLoaded());
        EXPECT_EQ(net.opened().count(name), 2);
    }
}

}  // namespace
