// The network browser window: a scripted network for the tree's upper levels and its rules, a
// real Samba server on loopback for a server's shares, choices and a frozen server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>

#include "core/AgentContext.h"
#include "platform/DnsSdNetwork.h"
#include "platform/LocalVolumes.h"
#include "platform/SmbNetwork.h"
#include "platform/SmbVolumes.h"
#include "platform/avahi/AvahiServiceDiscovery.h"
#include "support/AvahiDaemon.h"
#include "support/FakeNetwork.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/frmURLBrowser.h"

using namespace torvalen;
using platform::NetResourceRecord;
using test::FakeNetwork;
using ui::frmURLBrowser;

namespace {

// Bytes in one mebibyte (2^20); the Samba fixture multiplies each share's megabyte count by it to
// size its volume, so 40 becomes 41943040 bytes.
constexpr quint64 kMB = 1048576;

// Returns the keys of the item's direct children in tree order. A null item gives an empty list,
// because the loop checks the pointer before it calls childCount. A status child is listed with an
// empty key.
QStringList childKeys(QTreeWidgetItem* item) {
    QStringList keys;
    for (int i = 0; item && i < item->childCount(); ++i)
        keys << frmURLBrowser::keyOf(item->child(i));
    return keys;
}

// The table's rows "UNC|Description|AlertLevel|Spare1"; the setup grid's refresh keeps the table
// sorted by path.
QStringList resourcesOf(const core::ResourceTable& table) {
    // The table is indexed from 1 to count(), so the loop runs over that range. Rows come out in
    // table order, and the expected lists in the tests are written in that order.
    QStringList rows;
    for (int i = 1; i <= table.count(); ++i) {
        const core::ResourceEntry& e = table.at(i);
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(e.UNC, e.Description)
                    .arg(e.AlertLevel)
                    .arg(e.Spare1);
    }
    return rows;
}

// Expands a node and waits until its children are in the tree.
bool expand(frmURLBrowser& w, const QString& key, int timeoutMs = 20000) {
    // Returns false at once when no node has the key. Otherwise it waits for tag "Y", which these
    // tests see on a node that has been listed; a node that failed keeps "N".
    QTreeWidgetItem* item = w.node(key);
    if (!item) return false;
    item->setExpanded(true);
    return QTest::qWaitFor([&] { return frmURLBrowser::tagOf(w.node(key)) == "Y"; }, timeoutMs);
}

// Waits until the browser reports no work pending. The default allows 30 s, and the slow Samba and
// namespace tests pass longer limits.
bool idle(frmURLBrowser& w, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return !w.isBusy(); }, timeoutMs);
}

// Makes the node the tree's current item. AddSelectedResource and the F5 and Return keys act on
// that item.
void select(frmURLBrowser& w, const QString& key) {
    w.findChild<QTreeWidget*>("tvwNetwork")->setCurrentItem(w.node(key));
}

// Upper levels of the network from a script; servers and folders from a real SMB provider.
class LoopbackLan : public platform::NetworkProvider {
public:
    explicit LoopbackLan(platform::NetworkProvider& servers) : servers_(servers) {
        script.setChildren("", {FakeNetwork::provider("Windows Network")});
        script.setChildren("Windows Network", {FakeNetwork::workgroup("TORVALENTEST")});
        script.setChildren("TORVALENTEST", {FakeNetwork::server("127.0.0.1")});
    }
    // Routes a request by display type. A server record goes to the real provider, and every other
    // level, the root included, goes to the script.
    platform::NetError open(const NetResourceRecord& c,
                            std::unique_ptr<platform::NetworkEnumeration>* out) override {
        if (c.displayType != NetResourceRecord::kDisplayServer) return script.open(c, out);
        // Counts only the requests that reach the real provider. The tests check it stays at 1 to
        // prove that expanding again or choosing the server does not list the server again.
        ++serverOpens;
        return servers_.open(c, out);
    }
    // Folder tests and the time-out are always the real provider's. So the share-as-folder check
    // and the administrative-share scan go to Samba.
    bool folderExists(const QString& path) override { return servers_.folderExists(path); }
    int timeoutMs() const override { return servers_.timeoutMs(); }

    FakeNetwork script;
    // Read with load() by the tests after the browser has gone idle.
    std::atomic<int> serverOpens{0};

private:
    // Held by reference, not owned. In the Samba fixture smbNet is declared before lan, so it is
    // destroyed after lan.
    platform::NetworkProvider& servers_;
};

// Each test places the scripted network in the environment slot, and the browser reaches it there.
// The tests then script the children of each key before they open a window.
class URLBrowser : public ::testing::Test {
protected:
    URLBrowser() { t.env().setNetwork(&net); }

    FakeNetwork net;
    test::TestEnv t;
    core::AgentContext ctx{t.env()};
};

// Checks that the tree is built one level at a time as nodes are expanded. It also checks that
// each node's network request happens once, however often the node is expanded.
TEST_F(URLBrowser, TreeGrowsAsItIsExpandedAndAsksOnce) {
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    net.setChildren("Windows Network",
                    {FakeNetwork::workgroup("WG"), FakeNetwork::workgroup("OTHER")});
    NetResourceRecord odd = FakeNetwork::server("ODD");
    odd.displayType = 12;  // a type without a name or a picture
    NetResourceRecord generic = FakeNetwork::server("GEN");
    // Together with the imageOf check below, this shows that display type 0 maps to the image key
    // "generic".
    generic.displayType = 0;
    net.setChildren("WG", {FakeNetwork::server("ALPHA"), odd, generic});
    net.setChildren("OTHER", {FakeNetwork::server("alpha"), FakeNetwork::server("BETA")});
    net.setChildren("\\\\ALPHA", {FakeNetwork::share("ALPHA", "data")});

    frmURLBrowser w(ctx);
    EXPECT_EQ(w.windowTitle(), "Browse");
    // The window's initial size, checked before it is shown.
    EXPECT_EQ(w.size(), QSize(320, 343));
    w.showBrowser();
    ASSERT_TRUE(idle(w));
    // "_ROOT" is the key of the top node, which is already listed and expanded once the first
    // request ends.
    QTreeWidgetItem* top = w.node("_ROOT");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(0), "Entire Network");
    EXPECT_EQ(frmURLBrowser::imageOf(top), "root");
    EXPECT_EQ(frmURLBrowser::tagOf(top), "Y");
    EXPECT_TRUE(top->isExpanded());
    // The providers, then the node that asks for a server by name.
    EXPECT_EQ(childKeys(top), QStringList({"Windows Network", "_SERVER"}));
    EXPECT_EQ(w.node("_SERVER")->text(0), QString::fromUtf8("Enter a server\u2026"));
    // A node whose listing succeeded has no status child.
    EXPECT_EQ(frmURLBrowser::statusChild(top), nullptr);
    QTreeWidgetItem* provider = w.node("Windows Network");
    EXPECT_EQ(frmURLBrowser::tagOf(provider), "N");
    EXPECT_EQ(frmURLBrowser::imageOf(provider), "network");
    // Before it is expanded, the provider holds a single placeholder keyed by its name plus
    // "_FAKE". Expanding it replaces the placeholder with the workgroups.
    ASSERT_EQ(childKeys(provider), QStringList({"Windows Network_FAKE"}));
    EXPECT_EQ(provider->child(0)->text(0), "FAKE");
    EXPECT_EQ(frmURLBrowser::imageOf(provider->child(0)), "server");

    ASSERT_TRUE(expand(w, "Windows Network"));
    EXPECT_EQ(childKeys(provider), QStringList({"WG", "OTHER"}));
    ASSERT_TRUE(expand(w, "WG"));
    ASSERT_TRUE(expand(w, "OTHER"));
    // Children keep the order the network gave them, not an alphabetical one. Server keys are the
    // name with two leading backslashes.
    EXPECT_EQ(childKeys(w.node("WG")), QStringList({"\\\\ALPHA", "\\\\ODD", "\\\\GEN"}));
    // The same server under another workgroup is shown once.
    EXPECT_EQ(childKeys(w.node("OTHER")), QStringList({"\\\\BETA"}));
    EXPECT_EQ(w.node("\\\\ALPHA")->text(0), "ALPHA");
    EXPECT_EQ(frmURLBrowser::imageOf(w.node("\\\\GEN")), "generic");
    // Icons are compared by cacheKey. The server of type 12 and the one of type 0 both draw the
    // folder picture, although imageOf reports "generic" for the second, so the image key and the
    // picture can differ.
    const qint64 folder = frmURLBrowser::image("folder").cacheKey();
    EXPECT_EQ(w.node("\\\\ODD")->icon(0).cacheKey(), folder);
    EXPECT_EQ(w.node("\\\\GEN")->icon(0).cacheKey(), folder);
    EXPECT_NE(w.node("\\\\ALPHA")->icon(0).cacheKey(), folder);
    // Every one of the 13 image keys must give a non-null 16x16 pixmap.
    EXPECT_EQ(frmURLBrowser::imageKeys().size(), 13);
    for (const QString& key : frmURLBrowser::imageKeys())
        EXPECT_FALSE(frmURLBrowser::image(key).pixmap(16, 16).isNull()) << key.toStdString();

    // A share that does not open as a folder is enumerated; when it has nothing either, it says
    // why (one that opens is not enumerated). A node expanded again is not asked again.
    ASSERT_TRUE(expand(w, "\\\\ALPHA"));
    // The script never adds \\ALPHA\data as a folder, so the folder test fails and the share is
    // enumerated instead. It has no children, so the only child is the status row holding
    // kShareClosedText.
    w.node("\\\\ALPHA\\data")->setExpanded(true);
    ASSERT_TRUE(idle(w));
    QTreeWidgetItem* closed = frmURLBrowser::statusChild(w.node("\\\\ALPHA\\data"));
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->text(0), frmURLBrowser::kShareClosedText);
    EXPECT_EQ(w.node("\\\\ALPHA\\data")->childCount(), 1);
    // Collapsing and expanding WG again must not add a second "WG" to the opened list checked
    // below.
    w.node("WG")->setExpanded(false);
    ASSERT_TRUE(expand(w, "WG"));
    ASSERT_TRUE(idle(w));
    // The opened list records each node's request in order: the root, the provider, both
    // workgroups, the server and the one share that was not a folder.
    EXPECT_EQ(net.opened(),
              QStringList({"", "Windows Network", "WG", "OTHER", "\\\\ALPHA", "\\\\ALPHA\\data"}));
    EXPECT_EQ(net.folderTests(), QStringList({"\\\\ALPHA\\data"}));

    // Opening the open window again keeps its tree; closing and opening builds a new one.
    QTreeWidgetItem* before = w.node("\\\\ALPHA");
    // Showing a window that is already visible keeps its items, so the same pointer comes back.
    // close() drops the tree, and the next show lists the root a second time.
    w.showBrowser();
    EXPECT_EQ(w.node("\\\\ALPHA"), before);
    w.close();
    EXPECT_EQ(w.node("\\\\ALPHA"), nullptr);
    w.showBrowser();
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(net.opened().count(""), 2);
    EXPECT_EQ(w.findChild<QLabel*>("Label2")->text(), "");
    // Browsing alone adds no resources; only a choice does.
    EXPECT_TRUE(ctx.Resources.count() == 0);
}

// showFor parents the browser to the owner without making it modal, and the owner stays enabled. A
// second call returns the same window without listing the root again.
TEST_F(URLBrowser, BrowseButtonShowsOneModelessBrowserOfTheOwner) {
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    QWidget setup;
    setup.resize(600, 400);
    setup.show();
    // The owner here is a plain widget, so showFor needs nothing from the setup window itself.
    frmURLBrowser* w = frmURLBrowser::showFor(ctx, &setup);
    ASSERT_TRUE(idle(*w));
    EXPECT_EQ(w->parentWidget(), &setup);
    EXPECT_FALSE(w->isModal());
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(setup.isEnabled());
    QTreeWidgetItem* provider = w->node("Windows Network");
    EXPECT_EQ(frmURLBrowser::showFor(ctx, &setup), w);
    EXPECT_EQ(w->node("Windows Network"), provider);
    EXPECT_EQ(net.opened(), QStringList({""}));
}

TEST(URLBrowserAlertLevel, MegabytesOrPercentOfTheTotal) {
    const struct {
        bool percent;
        qint32 value, total, level;
    } cases[] = {
        {false, 250, 5000, 250}, {false, 250, -1, 250}, {true, 10, 5000, 500},
        {true, 10, 25, 2},       {true, 10, 15, 2},     {true, 10, 35, 4},
        {true, 10, -1, 0},       {true, 0, 5000, 0},    {true, 1000000, 2147483647, 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frmURLBrowser::DefaultAlertFor(c.percent, c.value, c.total), c.level)
            << c.percent << " " << c.value << " " << c.total;
}

// Choosing the root, a provider or a workgroup adds nothing. Choosing a server adds its shares and
// its administrative shares. A later choice waits until the one before it has finished, and
// duplicates are added again.
TEST_F(URLBrowser, ChoicesWaitForEachOtherAndNonResourcesAddNothing) {
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    net.setChildren("Windows Network", {FakeNetwork::workgroup("WG")});
    net.setChildren("WG", {FakeNetwork::server("SRV")});
    net.setChildren("\\\\SRV",
                    {FakeNetwork::share("SRV", "one"), FakeNetwork::share("SRV", "two")});
    // C$ is the only folder that exists, so it is the only administrative share the scan can find.
    net.addFolder("\\\\SRV\\C$");
    // With the default alert type this value is copied into every added row, as "42" in the rows
    // below.
    ctx.config.DefAlertValue = 42;
    frmURLBrowser w(ctx);
    w.showBrowser();
    ASSERT_TRUE(idle(w));
    ASSERT_TRUE(expand(w, "Windows Network"));
    ASSERT_TRUE(expand(w, "WG"));
    for (const QString key : {"_ROOT", "Windows Network", "WG"}) {
        select(w, key);
        w.AddSelectedResource();
        ASSERT_TRUE(idle(w));
    }
    EXPECT_EQ(ctx.Resources.count(), 0);

    // The server's admin scan is held up; a share chosen meanwhile waits for it.
    net.block("\\\\SRV\\C$");
    // Choosing the server adds one and two at once and starts the administrative scan. The scan
    // then stops at the blocked C$.
    select(w, "\\\\SRV");
    w.AddSelectedResource();
    // The wait ends once the scan has made 26 folder tests, the blocked C$ among them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return net.folderTests().size() == 26; }, 10000));
    ASSERT_TRUE(expand(w, "\\\\SRV"));
    select(w, "\\\\SRV\\two");
    w.AddSelectedResource();
    // The pause lets the second choice run if it were not held back. The table must still hold
    // only the server's two shares.
    QTest::qWait(200);
    EXPECT_EQ(resourcesOf(ctx.Resources),
              QStringList({"\\\\SRV\\one||42|True", "\\\\SRV\\two||42|True"}));
    // Label2 names the folder being tested while the scan is held.
    EXPECT_EQ(w.findChild<QLabel*>("Label2")->text(), "Scanning:C$");
    net.release();
    ASSERT_TRUE(idle(w));
    // After release, C$ is added as "Admin Share", and then the waiting choice adds two a second
    // time. The duplicate row shows that choices are not merged.
    EXPECT_EQ(resourcesOf(ctx.Resources),
              QStringList({"\\\\SRV\\C$|Admin Share|42|True", "\\\\SRV\\one||42|True",
                           "\\\\SRV\\two||42|True", "\\\\SRV\\two||42|True"}));
    EXPECT_EQ(w.findChild<QLabel*>("Label2")->text(), "done.");

    // OK chooses and closes.
    select(w, "\\\\SRV\\one");
    // OK adds the current item and hides the window. The count goes from 4 to 5 because one is
    // added again.
    w.findChild<QPushButton*>("cmdOK")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 10000));
    EXPECT_EQ(ctx.Resources.count(), 5);
}

// The keys of a node's children that stand for resources (not its status child).
QStringList resourceKeys(QTreeWidgetItem* item) {
    // Drops the empty key that childKeys reports for the status child.
    QStringList keys = childKeys(item);
    keys.removeAll(QString());
    return keys;
}

// Returns an empty string when the node has no status child.
QString statusOf(QTreeWidgetItem* item) {
    QTreeWidgetItem* status = frmURLBrowser::statusChild(item);
    return status ? status->text(0) : QString();
}

// For each listing error, the node first shows "Searching…" as its only child, then the error
// text. It is tagged "N" with no resources. Choosing that status child adds nothing. Later the
// node is listed again when expanded or refreshed with F5.
TEST_F(URLBrowser, ANodeSaysWhileItIsAskedAndWhyItFailedAndIsAskedAgain) {
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    net.setChildren("Windows Network", {FakeNetwork::workgroup("WG")});
    net.setChildren("WG", {FakeNetwork::server("SRV")});
    net.setChildren("\\\\SRV", {FakeNetwork::share("SRV", "one")});
    frmURLBrowser w(ctx);
    w.showBrowser();
    ASSERT_TRUE(idle(w));
    ASSERT_TRUE(expand(w, "Windows Network"));
    ASSERT_TRUE(expand(w, "WG"));
    auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
    const QString searching = QString::fromUtf8("Searching\u2026");
    const struct {
        platform::NetError error;
        QString shown;
    } cases[] = {
        {platform::NetError::AccessDenied, "access denied"},
        {platform::NetError::NotFound, "SRV was not found"},
        {platform::NetError::Unreachable, "SRV cannot be reached"},
        {platform::NetError::TimedOut, "no answer from SRV"},  // this provider names no time-out
        {platform::NetError::Other, "SRV could not be listed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        QTreeWidgetItem* srv = w.node("\\\\SRV");
        // Collapsed first, so that expanding below starts a fresh request against the newly
        // scripted failure.
        srv->setExpanded(false);
        net.fail("\\\\SRV", c.error);
        net.block("\\\\SRV");
        srv->setExpanded(true);
        // While the request is held, the node's only child is the status row, whose key is empty.
        EXPECT_EQ(childKeys(srv), QStringList({QString()}));
        EXPECT_EQ(statusOf(srv), searching);
        net.release();
        ASSERT_TRUE(idle(w));
        EXPECT_EQ(statusOf(srv), c.shown);
        EXPECT_EQ(resourceKeys(srv), QStringList());
        EXPECT_EQ(frmURLBrowser::tagOf(srv), "N");
        // Choosing the status child does nothing.
        tree->setCurrentItem(frmURLBrowser::statusChild(srv));
        // The current item is the status child here, so the choice must find no resource in it.
        w.AddSelectedResource();
        ASSERT_TRUE(idle(w));
        EXPECT_EQ(ctx.Resources.count(), 0);
    }
    // Collapsed and expanded again, the node is asked again.
    net.fail("\\\\SRV", platform::NetError::None);
    // The scripted failure was cleared with NetError::None first, so this expansion lists the
    // share normally.
    w.node("\\\\SRV")->setExpanded(false);
    ASSERT_TRUE(expand(w, "\\\\SRV"));
    EXPECT_EQ(childKeys(w.node("\\\\SRV")), QStringList({"\\\\SRV\\one"}));

    // F5 asks any node again, also one that answered; on the top node it builds a new tree.
    net.setChildren("\\\\SRV",
                    {FakeNetwork::share("SRV", "one"), FakeNetwork::share("SRV", "two")});
    // The current item moves away and back before F5 is pressed on \\SRV.
    tree->setCurrentItem(w.node("\\\\SRV\\one"));
    tree->setCurrentItem(w.node("\\\\SRV"));
    QTest::keyClick(tree, Qt::Key_F5);
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(childKeys(w.node("\\\\SRV")), QStringList({"\\\\SRV\\one", "\\\\SRV\\two"}));
    // F5 on the top node lists the root once more and builds a new tree. Nothing below the
    // provider has been expanded there yet, so \\SRV is gone while the provider is back.
    const qsizetype rootOpens = net.opened().count("");
    tree->setCurrentItem(w.node("_ROOT"));
    QTest::keyClick(tree, Qt::Key_F5);
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(net.opened().count(""), rootOpens + 1);
    EXPECT_EQ(w.node("\\\\SRV"), nullptr);
    EXPECT_NE(w.node("Windows Network"), nullptr);
}

// A typed server is cleaned up (surrounding spaces, leading backslashes and any share part
// removed), placed under "_SERVER", selected and listed. It is not chosen, so nothing is added and
// the window stays open.
TEST_F(URLBrowser, AServerEnteredByNameIsListedAndChosenLikeAnyOther) {
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    net.setChildren("\\\\NAS7", {FakeNetwork::share("NAS7", "media")});
    net.addFolder("\\\\NAS7\\C$");
    ctx.setup.setOptDefAlerttype(0);
    ctx.config.DefAlertValue = 64;
    frmURLBrowser w(ctx);
    w.showBrowser();
    ASSERT_TRUE(idle(w));
    auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
    // Enter on "Enter a server…" asks for the name; a share part is left out.
    select(w, "_SERVER");
    QString title, label;
    // Registered before the key press, because the input dialog is modal and the keyClick returns
    // only after it closes.
    test::whenModalOpen<QInputDialog>([&](QInputDialog& d) {
        title = d.windowTitle();
        label = d.labelText();
        d.setTextValue("  \\\\NAS7\\media ");
        d.accept();
    });
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_EQ(title, "Browse");
    EXPECT_EQ(label, "Server name or address:");
    // "  \\NAS7\media " becomes the key \\NAS7 with the text NAS7.
    QTreeWidgetItem* nas = w.node("\\\\NAS7");
    ASSERT_NE(nas, nullptr);
    EXPECT_EQ(nas->parent(), w.node("_SERVER"));
    EXPECT_EQ(nas->text(0), "NAS7");
    EXPECT_EQ(frmURLBrowser::imageOf(nas), "server");
    EXPECT_EQ(tree->currentItem(), nas);
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(childKeys(nas), QStringList({"\\\\NAS7\\media"}));
    EXPECT_TRUE(w.isVisible());
    // Entering a server only lists it; resources are added only by a choice.
    EXPECT_EQ(ctx.Resources.count(), 0);

    // The same server again, in any case, is the node already there; an empty name adds none.
    EXPECT_EQ(w.addServer("nas7"), nas);
    EXPECT_EQ(w.addServer(" \\\\ "), nullptr);
    EXPECT_EQ(childKeys(w.node("_SERVER")), QStringList({"\\\\NAS7"}));

    // Chosen, it adds its shares and its administrative shares.
    select(w, "\\\\NAS7");
    // Same path as a listed server: media plus the C$ that the folder scan finds, both at the
    // default 64.
    w.AddSelectedResource();
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(resourcesOf(ctx.Resources),
              QStringList({"\\\\NAS7\\C$|Admin Share|64|True", "\\\\NAS7\\media||64|True"}));
}

// A double click on "Enter a server…" asks for a name. The node stays expanded and the new server
// becomes the current item, also for a second server added while the node is open.
TEST_F(URLBrowser, DoubleClickOnEnterAServerLeavesTheServersShown) {
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    net.setChildren("\\\\NAS7", {FakeNetwork::share("NAS7", "media")});
    net.setChildren("\\\\NAS8", {FakeNetwork::share("NAS8", "media")});
    frmURLBrowser w(ctx);
    w.showBrowser();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(idle(w));
    auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
    QTreeWidgetItem* enter = w.node("_SERVER");
    // The first server, and a second one while the node is open.
    for (const QString name : {"NAS7", "NAS8"}) {
        // A single click comes before the double click, so the press lands on an item that is
        // already current.
        SCOPED_TRACE(name.toStdString());
        test::whenModalOpen<QInputDialog>([&](QInputDialog& d) {
            d.setTextValue(name);
            d.accept();
        });
        // The position is taken again on each pass, because the first server has become a child
        // shown below the node.
        const QPoint at = tree->visualItemRect(enter).center();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.node("\\\\" + name) != nullptr; }, 5000));
        ASSERT_TRUE(idle(w));
        EXPECT_TRUE(enter->isExpanded());
        EXPECT_EQ(tree->currentItem(), w.node("\\\\" + name));
    }
    EXPECT_EQ(childKeys(enter), QStringList({"\\\\NAS7", "\\\\NAS8"}));
}

// F5 on WG while the request for \\SRV is held does not list WG at once. The refresh runs once
// that request has ended, so WG is listed exactly a second time.
TEST_F(URLBrowser, F5WhileAnotherNodeIsAskedAsksOnceThatHasEnded) {
    net.setChildren("", {FakeNetwork::provider("Windows Network")});
    net.setChildren("Windows Network", {FakeNetwork::workgroup("WG")});
    net.setChildren("WG", {FakeNetwork::server("SRV")});
    net.setChildren("\\\\SRV", {FakeNetwork::share("SRV", "data")});
    frmURLBrowser w(ctx);
    w.showBrowser();
    ASSERT_TRUE(idle(w));
    ASSERT_TRUE(expand(w, "Windows Network"));
    ASSERT_TRUE(expand(w, "WG"));
    // Blocking \\SRV keeps the browser busy until release() is called.
    net.block("\\\\SRV");
    w.node("\\\\SRV")->setExpanded(true);
    ASSERT_TRUE(w.isBusy());
    auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
    tree->setCurrentItem(w.node("WG"));
    // The opened count stays at 1 here: the refresh is held, not dropped.
    QTest::keyClick(tree, Qt::Key_F5);
    EXPECT_EQ(net.opened().count("WG"), 1);  // not now
    net.release();
    // The refresh must follow once \\SRV answers, with no further F5.
    ASSERT_TRUE(QTest::qWaitFor([&] { return net.opened().count("WG") == 2; }, 10000))
        << net.opened().join(' ').toStdString();
    ASSERT_TRUE(idle(w));
    EXPECT_EQ(childKeys(w.node("WG")), QStringList({"\\\\SRV"}));
}

// Serves five tmpfs volumes through a real Samba server: a large one, names with a space and with
// a non-ASCII letter, and two administrative ($) shares. Sizes come from the share table in
// megabytes.
class URLBrowserSamba : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means Samba can be used; otherwise the reason is printed with the skip.
        const QString why = test::SambaServer::unavailable();
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
        const struct {
            const char* name;
            quint64 mb;
        } shares[] = {{"data", 5000}, {"Lager 1", 40}, {"Données", 25}, {"C$", 30}, {"D$", 15}};
        for (const auto& s : shares) {
            // Each share gets its own volume, so the free space read for it depends on its size
            // alone, e.g. "Lager 1" is 40 MB.
            volumes.push_back(std::make_unique<test::TmpfsVolume>(s.mb * kMB));
            ASSERT_TRUE(volumes.back()->ok());
            server.addShare(QString::fromUtf8(s.name), volumes.back()->path());
        }
        ASSERT_TRUE(server.start()) << server.error().toStdString();
        // Generous: a loaded machine (or a sanitizer build) starts 16 helpers at once here.
        useTimeout(20000);
        // Volume sizes are read over SMB through the same helper and port. The router joins the
        // local volumes with the SMB ones and becomes the environment's volume source.
        platform::SmbVolumes::Options v;
        v.helperPath = platform::smbHelperPath();
        v.port = server.port();
        smbVolumes = std::make_unique<platform::SmbVolumes>(v);
        router = std::make_unique<platform::VolumeRouter>(local, smbVolumes.get());
        t.env().setVolumes(router.get());
        // Built last, after the network and the volumes are both in the environment.
        ctx = std::make_unique<core::AgentContext>(t.env());
    }

    // Network requests give up after `ms` (and one second of grace).
    void useTimeout(int ms) {
        // Each call makes a new SmbNetwork and LoopbackLan and installs the new lan in the
        // environment. A test can therefore shorten the time-out after SetUp, as the frozen-server
        // test does with 1500 ms.
        platform::SmbNetwork::Options n;
        n.helperPath = platform::smbHelperPath();
        n.port = server.port();
        n.timeoutMs = ms;
        smbNet = std::make_unique<platform::SmbNetwork>(n);
        lan = std::make_unique<LoopbackLan>(*smbNet);
        t.env().setNetwork(lan.get());
    }

    // Opens the browser and expands the tree down to the server.
    void openAtServer(frmURLBrowser& w) {
        // The scripted levels are expanded first, so that the server node exists before a test
        // expands or chooses it.
        w.showBrowser();
        ASSERT_TRUE(idle(w));
        ASSERT_TRUE(expand(w, "Windows Network"));
        ASSERT_TRUE(expand(w, "TORVALENTEST"));
        ASSERT_NE(w.node(kServer), nullptr);
    }

    // The key of the server node: the loopback address with two leading backslashes.
    const QString kServer = QStringLiteral("\\\\127.0.0.1");
    // The volumes back the shares' folders, so they are kept for the whole test.
    std::vector<std::unique_ptr<test::TmpfsVolume>> volumes;
    test::SambaServer server;
    std::unique_ptr<platform::SmbNetwork> smbNet;
    std::unique_ptr<LoopbackLan> lan;
    platform::LocalVolumes local;
    std::unique_ptr<platform::SmbVolumes> smbVolumes;
    std::unique_ptr<platform::VolumeRouter> router;
    test::TestEnv t;
    std::unique_ptr<core::AgentContext> ctx;
};

// Covers listing the shares, opening a share as a folder and the three ways of choosing the
// server. It also covers a share chosen on its own by a double click.
TEST_F(URLBrowserSamba, ServerSharesAndAdminSharesWithTheirAlertLevels) {
    frmURLBrowser w(*ctx);
    openAtServer(w);
    ASSERT_TRUE(expand(w, kServer));
    QStringList shares = childKeys(w.node(kServer));
    // Compared after a case-insensitive sort, so the order the server lists its shares in is not
    // assumed.
    QStringList sorted = shares;
    sorted.sort(Qt::CaseInsensitive);
    ASSERT_EQ(sorted, QStringList({kServer + "\\data", kServer + QString::fromUtf8("\\Données"),
                                   kServer + "\\Lager 1"}));
    EXPECT_EQ(w.node(kServer + "\\Lager 1")->text(0), "Lager 1");
    EXPECT_EQ(frmURLBrowser::imageOf(w.node(kServer + "\\Lager 1")), "share");
    // A reachable share opens as a folder and gets no children.
    ASSERT_TRUE(expand(w, kServer + "\\Lager 1"));
    EXPECT_EQ(childKeys(w.node(kServer + "\\Lager 1")), QStringList());
    // Expanding again does not ask the network again.
    w.node(kServer)->setExpanded(false);
    ASSERT_TRUE(expand(w, kServer));
    // Expanding the server a second time reused the first listing.
    EXPECT_EQ(lan->serverOpens.load(), 1);

    // 10% of each volume's size, rounded half to even: data 5000 → 500, Lager 1 40 → 4, Données 25
    // → 2.5 → 2, C$ 30 → 3, D$ 15 → 1.5 → 2.
    const QHash<QString, qint32> percentOf10 = {
        {kServer + "\\data", 500},
        {kServer + "\\Lager 1", 4},
        {kServer + QString::fromUtf8("\\Données"), 2},  // 2.5: the even neighbour
        {kServer + "\\C$", 3},
        {kServer + "\\D$", 2}};  // 1.5: the even neighbour
    const struct {
        bool percent;
        bool adminOnly;
    } modes[] = {{false, false}, {true, false}, {true, true}};
    // Megabytes at 250 for every share, then 10 percent of each size, then 10 percent with
    // chkAdminOnly checked, which leaves only C$ and D$.
    for (const auto& m : modes) {
        SCOPED_TRACE(testing::Message()
                     << "percent " << m.percent << " admin only " << m.adminOnly);
        ctx->Resources.ResourcesClear();
        ctx->setup.setOptDefAlerttype(m.percent ? 1 : 0);
        ctx->config.DefAlertValue = m.percent ? 10 : 250;
        w.findChild<QCheckBox*>("chkAdminOnly")->setChecked(m.adminOnly);
        // Collapsed before the choice, so the check below shows that choosing the server does not
        // leave it expanded.
        w.node(kServer)->setExpanded(false);
        select(w, kServer);
        w.AddSelectedResource();
        ASSERT_TRUE(idle(w));
        QStringList expected;
        // The visible shares are listed only when not in admin-only mode. The $ shares are always
        // added and carry "Admin Share".
        QStringList paths = m.adminOnly ? QStringList() : shares;
        paths << kServer + "\\C$" << kServer + "\\D$";
        for (const QString& p : paths)
            expected << QStringLiteral("%1|%2|%3|True")
                            .arg(p, p.endsWith('$') ? "Admin Share" : "")
                            .arg(m.percent ? percentOf10.value(p) : 250);
        expected.sort();
        EXPECT_EQ(resourcesOf(ctx->Resources), expected);
        EXPECT_FALSE(w.node(kServer)->isExpanded());  // as it was before the choice
        EXPECT_EQ(w.findChild<QLabel*>("Label2")->text(), "done.");
    }
    // Three choices of the server still made no further request to list it.
    EXPECT_EQ(lan->serverOpens.load(), 1);

    // A share chosen on its own, by a double click, which leaves the window open.
    ctx->Resources.ResourcesClear();
    // Expanded again, so that the share has a visible row to click.
    w.node(kServer)->setExpanded(true);
    auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
    QTreeWidgetItem* data = w.node(kServer + "\\data");
    // Scrolled into view, so that visualItemRect gives a point inside the viewport.
    tree->scrollToItem(data);
    const QPoint at = tree->visualItemRect(data).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    // A double click on a share adds only that share, at the megabyte level still set from the
    // last mode.
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctx->Resources.count() > 0 && !w.isBusy(); }, 20000));
    EXPECT_EQ(resourcesOf(ctx->Resources), QStringList({kServer + "\\data||500|True"}));
    EXPECT_TRUE(w.isVisible());
}

// A paused server does not freeze the window. The node shows "Searching…" until the 1.5 s
// time-out, and then a message naming that time. Meanwhile a 20 ms timer and the tree's painting
// keep running.
TEST_F(URLBrowserSamba, FrozenServerSaysSoWhileTheWindowRepaintsAndIsListedWhenRetried) {
    useTimeout(1500);
    frmURLBrowser w(*ctx);
    openAtServer(w);
    auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
    // Counts paint events reaching the tree's viewport without consuming them.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    tree->viewport()->installEventFilter(&counter);
    int ticks = 0;
    // Requests a repaint every 20 ms. Ticks and paints can only pile up while the event loop is
    // free.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        tree->viewport()->update();
    });
    ticker.start(20);

    // Pausing the server makes it stop answering, so the request can end only by timing out.
    ASSERT_TRUE(server.pause());
    QElapsedTimer clock;
    clock.start();
    QTreeWidgetItem* srv = w.node(kServer);
    srv->setExpanded(true);
    const QString searching = QString::fromUtf8("Searching\u2026");
    EXPECT_EQ(statusOf(srv), searching);
    // Twenty seconds leaves room well beyond the 1.5 s time-out plus its grace.
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusOf(srv) != searching; }, 20000));
    const qint64 took = clock.elapsed();
    // Not before the time-out, and at most 3 s after the time-out plus the provider's grace
    // period.
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 1500 + platform::SmbNetwork::kGraceMs + 3000);
    EXPECT_EQ(statusOf(srv), "no answer from 127.0.0.1 within 1.5 s");
    EXPECT_EQ(resourceKeys(srv), QStringList());
    EXPECT_EQ(frmURLBrowser::tagOf(srv), "N");
    // The event loop ran all along: the ticks came, and the tree painted.
    EXPECT_GT(ticks, took / 20 / 4);
    // The tick check needs a quarter of the 20 ms ticks that fit in the wait: 2000 ms allows 100
    // ticks and needs more than 25.
    EXPECT_GT(counter.paints, 10);

    // Thawed, the server is listed once it is asked again (F5). The short time-out may run out
    // once more on a busy machine while the server catches up: a few tries.
    ASSERT_TRUE(server.resume());
    // The loop stops as soon as the tag is "Y", after at most five F5 presses.
    for (int attempt = 0; attempt < 5 && frmURLBrowser::tagOf(srv) != "Y"; ++attempt) {
        tree->setCurrentItem(srv);
        QTest::keyClick(tree, Qt::Key_F5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.isBusy(); }, 20000));
    }
    ASSERT_EQ(frmURLBrowser::tagOf(srv), "Y") << statusOf(srv).toStdString();
    QStringList shares = childKeys(srv);
    shares.sort(Qt::CaseInsensitive);
    EXPECT_EQ(shares, QStringList({kServer + "\\data", kServer + QString::fromUtf8("\\Données"),
                                   kServer + "\\Lager 1"}));
}

// Today's server: SMB2 and later only, no NetBIOS and no browse service, in a network
// namespace of its own. The providers cannot list it; the name the administrator types can.
TEST(URLBrowserByName, AnSmb2OnlyServerIsListedByItsTypedNameWithItsAdminShares) {
    // An empty reason means the server can be started.
    const QString why = test::SambaServer::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    // Holds separate server and client network namespaces, and the server is reached only at the
    // address that lan gives.
    test::TestNetwork lan;
    ASSERT_TRUE(lan.ok()) << lan.error().toStdString();
    QTemporaryDir dir;
    // QTemporaryDir creates its folder with mode 0700. Here it is opened to other users for
    // reading and traversal.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    test::SambaServer server;
    // The server answers SMB2 and later only, inside the server's namespace, at lan's address,
    // under the name FILESRV.
    server.setSmb2Only({lan.serverNs(), lan.serverAddress(), "FILESRV"});
    for (const char* share : {"pub", "C$", "E$"}) {
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/" + share));
        server.addShare(share, dir.path() + "/" + share);
    }
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    platform::SmbNetwork::Options o;
    // The helper runs through a wrapper in the client's namespace, where FILESRV resolves to the
    // server's address.
    o.helperPath = lan.clientWrapper(dir.path() + "/client", platform::smbHelperPath(), "WORKGROUP",
                                     {{"FILESRV", lan.serverAddress()}});
    ASSERT_FALSE(o.helperPath.isEmpty());
    // Fifteen seconds, so that a slow start of the namespaced server does not cut the listing
    // short.
    o.timeoutMs = 15000;
    platform::SmbNetwork net(o);
    test::TestEnv t;
    t.env().setNetwork(&net);
    core::AgentContext ctx(t.env());
    ctx.setup.setOptDefAlerttype(0);
    ctx.config.DefAlertValue = 100;
    frmURLBrowser w(ctx);
    w.showBrowser();
    ASSERT_TRUE(idle(w));

    // addServer lists the node without a key press. The wait for "Y" covers the first SMB2
    // connection.
    QTreeWidgetItem* srv = w.addServer("FILESRV");
    ASSERT_NE(srv, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frmURLBrowser::tagOf(srv) == "Y"; }, 30000))
        << statusOf(srv).toStdString();
    // Only the visible share is listed; the $ shares appear only when the server is chosen.
    EXPECT_EQ(childKeys(srv), QStringList({"\\\\FILESRV\\pub"}));
    select(w, "\\\\FILESRV");
    w.AddSelectedResource();
    // The choice includes the administrative scan over SMB2, so it is given 90 s.
    ASSERT_TRUE(idle(w, 90000));
    EXPECT_EQ(resourcesOf(ctx.Resources),
              QStringList({"\\\\FILESRV\\C$|Admin Share|100|True",
                           "\\\\FILESRV\\E$|Admin Share|100|True", "\\\\FILESRV\\pub||100|True"}));
}

// Restores an environment variable when it goes.
class ScopedEnv {
public:
    // Keeps the previous value, and whether there was one, before setting the new value.
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    // Puts back the previous value, or removes the variable if it was not set before.
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    // The pointer is kept, not a copy of the text, so the name must outlive the object. The
    // callers pass string literals.
    const char* name_;
    bool had_;
    QByteArray old_;
};

// Processes whose command line names something inside `folder`.
QStringList processesIn(const QString& folder) {
    // Each numeric entry in /proc is a process.
    QStringList found;
    // Matched as bytes in the file-system encoding, the same way the folder would appear on a
    // command line.
    const QByteArray mark = QFile::encodeName(folder);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        // Non-numeric entries and pids 0 and 1 are skipped.
        if (!isPid || pid <= 1) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        // cmdline holds the arguments separated by NUL bytes. An entry that cannot be opened, for
        // example because its process has ended, is skipped.
        const QByteArray args = cmdline.readAll();
        // Each hit is the pid, a space and the raw arguments, so a failure shows what is still
        // running.
        if (args.contains(mark)) found << entry + QLatin1Char(' ') + QString::fromLocal8Bit(args);
    }
    return found;
}

// A server that announces itself: a Samba server (SMB2 only, no NetBIOS) in one network
// namespace registers "_smb._tcp" with the Avahi daemon there, which announces it over
// multicast DNS on the link to the other namespace. The browser asks that namespace's Avahi
// daemon (over its bus) and lists the server's shares with SMB requests from that namespace,
// by the server's address or by its mDNS host name. Without the daemon, the node says so.
TEST(URLBrowserDnsSd, AnAnnouncedServerAppearsUnderTheLocalNetworkWithItsShares) {
    // Skips the test when either Samba or the Avahi daemon cannot be used, and prints the first
    // reason found.
    for (const QString& why : {test::SambaServer::unavailable(), test::AvahiDaemon::unavailable()})
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    test::TestNetwork lan;
    ASSERT_TRUE(lan.ok()) << lan.error().toStdString();
    // The pid makes the daemons' names unique to this run.
    const QString id = QString::number(::getpid());
    QStringList daemonFolders;
    {
        // The daemons live inside this block, so their destructors run before the process check at
        // the end.
        test::AvahiDaemon serverMdns(lan.serverNs(), lan.serverInterface(), "tvlsrv" + id);
        test::AvahiDaemon clientMdns(lan.clientNs(), lan.clientInterface(), "tvlcli" + id);
        // The folders are recorded before starting, so that the check after the block can look for
        // leftover processes in them.
        daemonFolders << serverMdns.folder() << clientMdns.folder();
        ASSERT_TRUE(serverMdns.start()) << serverMdns.error().toStdString();
        ASSERT_TRUE(clientMdns.start()) << clientMdns.error().toStdString();

        QTemporaryDir dir;
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        test::SambaServer server;
        server.setSmb2Only({lan.serverNs(), lan.serverAddress(), "FILESRV"});
        server.announceOverMdns(serverMdns.busAddress());
        for (const char* share : {"pub", "C$", "E$"}) {
            ASSERT_TRUE(QDir().mkpath(dir.path() + "/" + share));
            server.addShare(share, dir.path() + "/" + share);
        }
        ASSERT_TRUE(server.start()) << server.error().toStdString();

        // The SMB helpers run in the client's namespace, where the mDNS host name is known.
        const QString hostName = serverMdns.hostName() + ".local";
        // The helper's host map also lets the mDNS host name resolve in the client namespace.
        platform::SmbNetwork::Options o;
        o.helperPath = lan.clientWrapper(dir.path() + "/client", platform::smbHelperPath(),
                                         "WORKGROUP", {{hostName, lan.serverAddress()}});
        ASSERT_FALSE(o.helperPath.isEmpty());
        o.timeoutMs = 15000;
        platform::SmbNetwork smb(o);
        // AvahiServiceDiscovery talks to the client daemon's bus through this variable until the
        // end of the block.
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", clientMdns.busAddress().toUtf8());
        // The name of the DNS-SD node at the top of the tree.
        const QString local = platform::DnsSdNetwork::kProviderName;

        // With hostNames off, the announced server is keyed by its address; with it on, by its
        // mDNS host name.
        const struct {
            bool hostNames;
            QString server;
        } cases[] = {
            {false, "\\\\" + lan.serverAddress()},
            {true, "\\\\" + hostName},
        };
        // Each case builds a fresh network, context and window, so the nodes and resources of one
        // case are not seen in the other.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.server.toStdString());
            platform::DnsSdNetwork::Options d;
            d.timeoutMs = 15000;
            d.hostNames = c.hostNames;
            // The combined network answers "Windows Network" through smb, and the local-network
            // node through DNS-SD. The SMB requests of both go through the same smb object.
            std::vector<platform::CombinedNetwork::Member> others;
            others.push_back(
                {local, std::make_unique<platform::DnsSdNetwork>(
                            std::make_unique<platform::AvahiServiceDiscovery>(), smb, d)});
            platform::CombinedNetwork net(smb, std::move(others));
            test::TestEnv t;
            core::AgentContext ctx(t.env());
            ctx.setup.setOptDefAlerttype(0);
            ctx.config.DefAlertValue = 100;
            // The network is passed to the window directly, not through the environment.
            frmURLBrowser w(ctx, nullptr, &net);
            w.showBrowser();
            ASSERT_TRUE(idle(w));
            QTreeWidgetItem* top = w.node(local);
            ASSERT_NE(top, nullptr);
            EXPECT_EQ(top->text(0), local);
            ASSERT_TRUE(expand(w, local, 30000)) << statusOf(top).toStdString();
            // The announcement may still be on its way (the daemons' probes, smbd's
            // registration): the node is asked again (F5) a few times.
            auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
            // Up to 15 refreshes, one second apart, stopping as soon as the server node appears.
            for (int attempt = 0; attempt < 15 && !w.node(c.server); ++attempt) {
                QTest::qWait(1000);
                tree->setCurrentItem(top);
                QTest::keyClick(tree, Qt::Key_F5);
                ASSERT_TRUE(idle(w, 30000));
            }
            QTreeWidgetItem* srv = w.node(c.server);
            ASSERT_NE(srv, nullptr)
                << childKeys(top).join(' ').toStdString() << " " << statusOf(top).toStdString();
            EXPECT_EQ(srv->parent(), top);
            // The announced server is the only child of the local-network node.
            EXPECT_EQ(childKeys(top), QStringList({c.server}));
            EXPECT_EQ(srv->toolTip(0), "FILESRV");  // the name it announced
            // Its shares are listed over SMB2 like those of any other server.
            ASSERT_TRUE(expand(w, c.server, 30000)) << statusOf(srv).toStdString();
            EXPECT_EQ(childKeys(srv), QStringList({c.server + "\\pub"}));
            select(w, c.server);
            w.AddSelectedResource();
            ASSERT_TRUE(idle(w, 90000));
            // Choosing the announced server adds the visible share and both administrative shares
            // at 100.
            EXPECT_EQ(resourcesOf(ctx.Resources),
                      QStringList({c.server + "\\C$|Admin Share|100|True",
                                   c.server + "\\E$|Admin Share|100|True",
                                   c.server + "\\pub||100|True"}));
        }

        // The daemon stops: the node says why it lists nothing, and asks again on F5.
        clientMdns.stopDaemon();
        // A new combined network and window are made after the daemon has stopped.
        platform::DnsSdNetwork::Options d;
        d.timeoutMs = 15000;
        std::vector<platform::CombinedNetwork::Member> others;
        others.push_back({local, std::make_unique<platform::DnsSdNetwork>(
                                     std::make_unique<platform::AvahiServiceDiscovery>(), smb, d)});
        platform::CombinedNetwork net(smb, std::move(others));
        test::TestEnv t;
        core::AgentContext ctx(t.env());
        // No alert settings are set here, because this part adds nothing.
        frmURLBrowser w(ctx, nullptr, &net);
        w.showBrowser();
        ASSERT_TRUE(idle(w));
        QTreeWidgetItem* top = w.node(local);
        ASSERT_NE(top, nullptr);
        // The failure must come well inside the 15 s time-out: a missing daemon is reported, not
        // waited out.
        QElapsedTimer clock;
        clock.start();
        top->setExpanded(true);
        ASSERT_TRUE(idle(w, 30000));
        EXPECT_LT(clock.elapsed(), 10000);
        // The message names the service that is not running, and the node is tagged "N" so it is
        // asked again later.
        EXPECT_EQ(statusOf(top), "the DNS-SD service (avahi-daemon) is not running");
        EXPECT_EQ(resourceKeys(top), QStringList());
        EXPECT_EQ(frmURLBrowser::tagOf(top), "N");
    }
    // Nothing of the daemons runs any more.
    for (const QString& folder : daemonFolders)
        EXPECT_EQ(processesIn(folder), QStringList()) << folder.toStdString();
}

// The old browse service speaks SMB1 only, and the SMB client keeps a protocol limit for its
// whole process. With a single helper, expanding "Windows Network" on a network without SMB1
// comes first; the server typed by name, the one typed by address and the one the local network
// announces are all listed over SMB2 afterwards.
TEST(URLBrowserDnsSd, BrowsingWindowsNetworkFirstSpoilsNoLaterListing) {
    // Same skips as above: each reason that is not empty ends the test before any namespace is
    // made.
    for (const QString& why : {test::SambaServer::unavailable(), test::AvahiDaemon::unavailable()})
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    test::TestNetwork lan;
    ASSERT_TRUE(lan.ok()) << lan.error().toStdString();
    const QString id = QString::number(::getpid());
    // These daemons stay for the whole test, and the pid keeps their names apart from other runs.
    test::AvahiDaemon serverMdns(lan.serverNs(), lan.serverInterface(), "tvbsrv" + id);
    test::AvahiDaemon clientMdns(lan.clientNs(), lan.clientInterface(), "tvbcli" + id);
    ASSERT_TRUE(serverMdns.start()) << serverMdns.error().toStdString();
    ASSERT_TRUE(clientMdns.start()) << clientMdns.error().toStdString();
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    test::SambaServer server;
    server.setSmb2Only({lan.serverNs(), lan.serverAddress(), "FILESRV"});
    server.announceOverMdns(serverMdns.busAddress());
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/pub"));
    server.addShare("pub", dir.path() + "/pub");
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    // The announced server is reached by this name, which the helper's host map resolves.
    const QString hostName = serverMdns.hostName() + ".local";
    platform::SmbNetwork::Options o;
    o.helperPath =
        lan.clientWrapper(dir.path() + "/client", platform::smbHelperPath(), "WORKGROUP",
                          {{"FILESRV", lan.serverAddress()}, {hostName, lan.serverAddress()}});
    ASSERT_FALSE(o.helperPath.isEmpty());
    o.timeoutMs = 15000;
    // A single helper process carries every SMB request, so any limit left by the failed browse
    // would reach the later listings.
    o.maxHelpers = 1;
    platform::SmbNetwork smb(o);
    // Directs AvahiServiceDiscovery to the client daemon's bus for the rest of the test.
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", clientMdns.busAddress().toUtf8());
    const QString local = platform::DnsSdNetwork::kProviderName;
    platform::DnsSdNetwork::Options d;
    d.timeoutMs = 15000;
    d.hostNames = true;
    std::vector<platform::CombinedNetwork::Member> others;
    others.push_back({local, std::make_unique<platform::DnsSdNetwork>(
                                 std::make_unique<platform::AvahiServiceDiscovery>(), smb, d)});
    platform::CombinedNetwork net(smb, std::move(others));
    test::TestEnv t;
    core::AgentContext ctx(t.env());
    frmURLBrowser w(ctx, nullptr, &net);
    w.showBrowser();
    ASSERT_TRUE(idle(w));

    // The browse fails, and says what to use instead.
    QTreeWidgetItem* windows = w.node(platform::SmbNetwork::kProviderName);
    // The provider node is found by SmbNetwork's provider name.
    ASSERT_NE(windows, nullptr);
    windows->setExpanded(true);
    ASSERT_TRUE(idle(w, 60000));
    // On a network with no SMB1 server the browse fails, and the node shows the kBrowseOffText
    // advice.
    EXPECT_EQ(statusOf(windows), frmURLBrowser::kBrowseOffText);

    // Three ways to reach the same server: by typed name, by typed address, and by announcement
    // under the local-network node. Each returns the server's item, or nullptr if it never showed.
    const struct {
        const char* how;
        std::function<QTreeWidgetItem*()> find;
        QString key;
    } servers[] = {
        {"typed name", [&] { return w.addServer("FILESRV"); }, "\\\\FILESRV"},
        {"typed address", [&] { return w.addServer(lan.serverAddress()); },
         "\\\\" + lan.serverAddress()},
        {"announced",
         [&]() -> QTreeWidgetItem* {
             // Returns nullptr when the local-network node cannot be expanded in 30 s.
             if (!expand(w, local, 30000)) return nullptr;
             // The announcement may still be on its way: F5 on the node a few times.
             auto* tree = w.findChild<QTreeWidget*>("tvwNetwork");
             // Up to 25 refreshes, one second apart, until the host-name key appears.
             for (int attempt = 0; attempt < 25 && !w.node("\\\\" + hostName); ++attempt) {
                 QTest::qWait(1000);
                 tree->setCurrentItem(w.node(local));
                 QTest::keyClick(tree, Qt::Key_F5);
                 if (!idle(w, 30000)) return nullptr;
             }
             // A typed server is listed at once by addServer. The announced one is expanded here
             // to start its listing.
             QTreeWidgetItem* item = w.node("\\\\" + hostName);
             if (item) item->setExpanded(true);
             return item;
         },
         "\\\\" + hostName},
    };
    // The servers are taken in table order, so the announced one is listed last, after the two
    // typed ones.
    for (const auto& s : servers) {
        SCOPED_TRACE(s.how);
        QTreeWidgetItem* srv = s.find();
        ASSERT_NE(srv, nullptr);
        // Each server must be listed over SMB2 within 30 s of being found.
        ASSERT_TRUE(QTest::qWaitFor([&] { return frmURLBrowser::tagOf(srv) == "Y"; }, 30000))
            << statusOf(srv).toStdString();
        EXPECT_EQ(childKeys(srv), QStringList({s.key + "\\pub"}));
    }
    // The limit of one helper held for the whole test.
    EXPECT_LE(smb.helperPids().size(), 1u);
}

}  // namespace
