// The DNS-SD provider: announced services onto the tree, the providers under one root, and
// the Avahi client when no daemon answers.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "platform/DnsSdNetwork.h"
#include "platform/avahi/AvahiServiceDiscovery.h"
#include "support/AvahiDaemon.h"
#include "support/FakeNetwork.h"

using namespace torvalen;
using namespace torvalen::platform;
using Record = NetResourceRecord;

namespace {

// Answers every browse with the services (or the error) it was given; records the requests.
class ScriptedDiscovery : public ServiceDiscovery {
public:
    // Keeps the canned services, the one error that every browse returns, and a list owned by the
    // test to which each browse adds a line; that list must outlive the object.
    ScriptedDiscovery(QList<DiscoveredService> services, NetError error, QStringList* asked)
        : services_(std::move(services)), error_(error), asked_(asked) {}
    // Logs the call as type, flag and timeout, for example "_smb._tcp ipv4=1 4000". It hands back
    // the services even when error_ is not None, so the failure test shows that the provider
    // itself drops them.
    NetError browse(const QString& type, bool ipv4, int timeoutMs,
                    QList<DiscoveredService>* out) override {
        *asked_ << QStringLiteral("%1 ipv4=%2 %3").arg(type).arg(ipv4).arg(timeoutMs);
        *out = services_;
        return error_;
    }

private:
    QList<DiscoveredService> services_;
    NetError error_;
    QStringList* asked_;
};

// Clears out, opens container c and pulls batches of two until a call fails or adds nothing. An
// open failure comes back as is. After 1000 batches it gives up with Other, so an enumeration that
// never ends fails the test instead of hanging it.
NetError listAll(NetworkProvider& net, const Record& c, QList<Record>* out) {
    out->clear();
    std::unique_ptr<NetworkEnumeration> e;
    const NetError opened = net.open(c, &e);
    if (opened != NetError::None) return opened;
    for (int i = 0; i < 1000; ++i) {
        const qsizetype before = out->size();
        const NetError error = e->next(2, out);
        // A batch that adds no records ends the listing and returns its own error, which is None
        // on a normal end.
        if (error != NetError::None || out->size() == before) return error;
    }
    return NetError::Other;
}

// Joins remoteName, comment and provider with '|', so one string comparison checks all three
// fields of each record.
QStringList namesOf(const QList<Record>& records) {
    QStringList names;
    for (const Record& r : records)
        names << r.remoteName + QLatin1Char('|') + r.comment + QLatin1Char('|') + r.provider;
    return names;
}

const QList<DiscoveredService> kServices = {
    {"Backup", "nas.local", "192.168.1.30", 445},
    {"FILESRV", "filesrv.local.", "192.168.1.20", 445},
    // The same server once more (another interface, another instance name).
    {"FILESRV on eth1", "FILESRV.local", "192.168.1.20", 445},
    // Names that cannot stand after "\\".
    {"Broken", "bad\\name.local", "", 445},
    {"Spaced", "two words.local", "", 445},
};

TEST(DnsSdNetwork, AnnouncedServersBecomeServerRecordsByAddressOrHostName) {
    const struct {
        bool hostNames;
        QStringList expected;
    } cases[] = {
        {false,
         {"\\\\192.168.1.20|FILESRV|Local network (DNS-SD)",
          "\\\\192.168.1.30|Backup|Local network (DNS-SD)"}},
        {true,
         {"\\\\filesrv.local|FILESRV|Local network (DNS-SD)",
          "\\\\nas.local|Backup|Local network (DNS-SD)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostNames);
        const QList<Record> records = DnsSdNetwork::recordsFrom(kServices, c.hostNames);
        EXPECT_EQ(namesOf(records), c.expected);
        for (const Record& r : records) {
            EXPECT_EQ(r.displayType, Record::kDisplayServer);
            EXPECT_TRUE(r.isContainer());
        }
    }
}

// The tree has three levels. The root gives only the network record and browses nothing. The
// network record browses once. A server record is handed to the SMB provider, which lists its
// shares.
TEST(DnsSdNetwork, LevelsOfTheTree) {
    QStringList asked;
    test::FakeNetwork smb;
    smb.setChildren("\\\\192.168.1.20", {test::FakeNetwork::share("192.168.1.20", "pub")});
    DnsSdNetwork::Options o;
    o.timeoutMs = 4000;
    DnsSdNetwork net(std::make_unique<ScriptedDiscovery>(kServices, NetError::None, &asked), smb,
                     o);
    EXPECT_EQ(net.timeoutMs(), 4000);

    QList<Record> top;
    // Record() is the root; its one child is the DNS-SD network, of display type network.
    ASSERT_EQ(listAll(net, Record(), &top), NetError::None);
    ASSERT_EQ(namesOf(top), QStringList({"Local network (DNS-SD)||Local network (DNS-SD)"}));
    EXPECT_EQ(top[0].displayType, Record::kDisplayNetwork);
    EXPECT_TRUE(asked.isEmpty());  // the top level asks nobody

    QList<Record> servers;
    ASSERT_EQ(listAll(net, top[0], &servers), NetError::None);
    // A single browse, for SMB over IPv4, with the 4000 ms timeout from the options.
    EXPECT_EQ(asked, QStringList({"_smb._tcp ipv4=1 4000"}));
    ASSERT_EQ(servers.size(), 2);

    // A server's shares come from the SMB provider.
    QList<Record> shares;
    ASSERT_EQ(listAll(net, servers[0], &shares), NetError::None);
    EXPECT_EQ(smb.opened(), QStringList({"\\\\192.168.1.20"}));
    ASSERT_EQ(shares.size(), 1);
    EXPECT_EQ(shares[0].remoteName, "\\\\192.168.1.20\\pub");

    // No containers but these.
    Record other = top[0];
    // A network record under another provider's name, and a share, are both refused as
    // NotContainer.
    other.remoteName = "Windows Network";
    std::unique_ptr<NetworkEnumeration> e;
    EXPECT_EQ(net.open(other, &e), NetError::NotContainer);
    EXPECT_EQ(net.open(shares[0], &e), NetError::NotContainer);
}

// For each error, the root still lists without browsing, but the network level returns the
// browse's own error and no records. This holds even though the scripted discovery hands back
// services.
TEST(DnsSdNetwork, AFailedBrowseIsTheProvidersFailure) {
    for (NetError error : {NetError::NoService, NetError::TimedOut, NetError::Other}) {
        SCOPED_TRACE(static_cast<int>(error));
        QStringList asked;
        test::FakeNetwork smb;
        DnsSdNetwork net(std::make_unique<ScriptedDiscovery>(kServices, error, &asked), smb, {});
        QList<Record> top, servers;
        ASSERT_EQ(listAll(net, Record(), &top), NetError::None);
        EXPECT_EQ(listAll(net, top[0], &servers), error);
        EXPECT_TRUE(servers.isEmpty());
    }
}

// Only an uncommented "hosts:" line naming an mdns module counts. A whole-line comment, a trailing
// "#" comment, mdns on the passwd line, an empty file and a missing file all give false.
TEST(DnsSdNetwork, TheNameServiceResolvesMdnsWhenItsHostsLineSaysSo) {
    const struct {
        const char* text;
        bool resolves;
    } cases[] = {
        {"hosts: files mdns4_minimal [NOTFOUND=return] dns\n", true},
        {"passwd: files\nhosts:  files mdns dns myhostname\n", true},
        {"hosts: files dns\n", false},
        {"# hosts: files mdns4_minimal\nhosts: files dns\n", false},
        {"hosts: files dns # mdns4 was here\n", false},
        {"passwd: files mdns\n", false},
        {"", false},
    };
    // One folder serves every case; the file is truncated and rewritten before each one.
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString path = dir.path() + "/nsswitch.conf";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        EXPECT_EQ(DnsSdNetwork::systemResolvesMdns(path), c.resolves);
    }
    EXPECT_FALSE(DnsSdNetwork::systemResolvesMdns(dir.path() + "/missing"));
}

// The root lists the SMB provider's own top records first, then each member. Windows Network goes
// to SMB with no browse; the DNS-SD network browses once. Shares and folderExists then reach the
// same SMB fake through the DNS-SD server record.
TEST(CombinedNetwork, TheRootListsEveryProviderAndContainersGoToTheirOwn) {
    test::FakeNetwork smb;
    smb.setChildren("", {test::FakeNetwork::provider("Windows Network")});
    smb.setChildren("Windows Network", {test::FakeNetwork::workgroup("WORKGROUP")});
    smb.setChildren("\\\\10.0.0.1", {test::FakeNetwork::share("10.0.0.1", "pub")});
    smb.addFolder("\\\\10.0.0.1\\pub");
    QStringList asked;
    std::vector<CombinedNetwork::Member> others;
    others.push_back({DnsSdNetwork::kProviderName,
                      std::make_unique<DnsSdNetwork>(
                          std::make_unique<ScriptedDiscovery>(
                              QList<DiscoveredService>{{"A", "a.local", "10.0.0.1", 445}},
                              NetError::None, &asked),
                          smb, DnsSdNetwork::Options{})});
    CombinedNetwork net(smb, std::move(others));

    QList<Record> top;
    ASSERT_EQ(listAll(net, Record(), &top), NetError::None);
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(top[0].remoteName, "Windows Network");
    EXPECT_EQ(top[1].remoteName, "Local network (DNS-SD)");

    QList<Record> groups, servers, shares;
    ASSERT_EQ(listAll(net, top[0], &groups), NetError::None);
    EXPECT_EQ(groups.value(0).remoteName, "WORKGROUP");
    EXPECT_TRUE(asked.isEmpty());
    ASSERT_EQ(listAll(net, top[1], &servers), NetError::None);
    EXPECT_EQ(asked.size(), 1);
    ASSERT_EQ(servers.size(), 1);
    ASSERT_EQ(listAll(net, servers[0], &shares), NetError::None);
    EXPECT_EQ(shares.value(0).remoteName, "\\\\10.0.0.1\\pub");
    EXPECT_TRUE(net.folderExists("\\\\10.0.0.1\\pub"));
    EXPECT_FALSE(net.folderExists("\\\\10.0.0.1\\C$"));
}

// Restores an environment variable when it goes.
class ScopedEnv {
public:
    // Notes whether the variable was set, and its old value, before overwriting it. The destructor
    // then restores a variable that was set, even one set to empty, and unsets one that was not.
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // literal.
    const char* name_;
    bool had_;
    QByteArray old_;
};

// Without a daemon the browse says so at once: no bus at all, or a bus on which no daemon
// serves. (A daemon that answers is in the browser's test, in network namespaces.)
TEST(AvahiServiceDiscovery, NoDaemonIsSaidAtOnce) {
    // Each browse is given 20000 ms, yet it must return NoService in under 10000 ms, that is,
    // without waiting out its timeout.
    QTemporaryDir dir;
    {
        SCOPED_TRACE("no bus");
        // This address names a socket file in an empty temporary folder, so no bus can be reached
        // there.
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS",
                      "unix:path=" + QFile::encodeName(dir.path()) + "/no-such-bus");
        AvahiServiceDiscovery discovery;
        QList<DiscoveredService> found;
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(discovery.browse("_smb._tcp", true, 20000, &found), NetError::NoService);
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_TRUE(found.isEmpty());
    }
    // The second case needs a private bus; without one the test is skipped, giving the reason. The
    // results of the first case still count.
    const QString why = test::AvahiDaemon::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    SCOPED_TRACE("a bus without the daemon");
    test::AvahiDaemon busOnly(QString(), QString(), "unused");
    ASSERT_TRUE(busOnly.start(false)) << busOnly.error().toStdString();
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", busOnly.busAddress().toUtf8());
    AvahiServiceDiscovery discovery;
    QList<DiscoveredService> found;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(discovery.browse("_smb._tcp", true, 20000, &found), NetError::NoService);
    EXPECT_LT(clock.elapsed(), 10000);
}

}  // namespace
