// The SMB network provider: its mapping of listings onto the tree, a real Samba server on
// loopback, and a real NetBIOS browse master in network namespaces of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include "platform/LinuxEnv.h"
#include "platform/SmbNetwork.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;
using Record = NetResourceRecord;
using Entry = smb::ListReply::Entry;

namespace {

// Builds a global-net container record of the SMB provider, so each case below varies only the
// display type and the name.
Record container(quint32 display, const QString& name) {
    Record r;
    r.scope = Record::kScopeGlobalNet;
    r.displayType = display;
    r.usage = Record::kUsageContainer;
    r.remoteName = name;
    r.provider = SmbNetwork::kProviderName;
    return r;
}

// Every record of a container, read in batches.
NetError listAll(NetworkProvider& net, const Record& c, QList<Record>* out) {
    // The list is emptied first, so it ends up holding only this container's records, appended in
    // batches of three.
    out->clear();
    std::unique_ptr<NetworkEnumeration> e;
    const NetError opened = net.open(c, &e);
    if (opened != NetError::None) return opened;
    // Reading stops when a batch fails or adds nothing, and that call's error is returned. With
    // seven records the batches add 3, 3 and 1, and a fourth call adds 0 and ends the loop with
    // None. If records still keep coming after 1000 batches, the result is Other.
    for (int i = 0; i < 1000; ++i) {
        const qsizetype before = out->size();
        const NetError error = e->next(3, out);
        if (error != NetError::None || out->size() == before) return error;
    }
    return NetError::Other;
}

// Gives the remote names in the records' order, so listings can be compared as string lists.
QStringList namesOf(const QList<Record>& records) {
    QStringList names;
    for (const Record& r : records)
        names << r.remoteName;
    return names;
}

TEST(SmbNetwork, LevelsOfTheTreeMapOntoRequests) {
    const struct {
        Record container;
        bool listed;
        smb::Op op;
        std::string url;
    } cases[] = {
        {container(Record::kDisplayNetwork, "Windows Network"), true, smb::Op::Browse, "smb://"},
        {container(Record::kDisplayDomain, "WORK GROUP"), true, smb::Op::Browse,
         "smb://WORK%20GROUP/"},
        {container(Record::kDisplayServer, "\\\\SRV"), true, smb::Op::List, "smb://SRV/"},
        {container(Record::kDisplayServer, "\\\\sr/v?x#"), true, smb::Op::List,
         "smb://sr%2Fv%3Fx%23/"},
        {container(Record::kDisplayNetwork, "Other Network"), false, {}, {}},
        {container(Record::kDisplayServer, "SRV"), false, {}, {}},
        {container(Record::kDisplayServer, "\\\\SRV\\share"), false, {}, {}},
        {container(Record::kDisplayShare, "\\\\SRV\\share"), false, {}, {}},
        {container(Record::kDisplayDomain, ""), false, {}, {}},
        {container(Record::kDisplayDomain, "A\\B"), false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container.remoteName.toStdString());
        smb::Request r;
        // ASSERT stops at the first case whose acceptance is wrong. The op and URL are checked
        // only for accepted cases, since a refused case's request is not read.
        ASSERT_EQ(SmbNetwork::requestFor(c.container, &r), c.listed);
        if (!c.listed) continue;
        EXPECT_EQ(r.op, c.op);
        EXPECT_EQ(r.url, c.url);
    }
    // Same name and display type as the accepted server case above, so only the usage decides the
    // refusal here.
    Record share = container(Record::kDisplayServer, "\\\\SRV");
    share.usage = Record::kUsageConnectable;  // not a container
    smb::Request r;
    EXPECT_FALSE(SmbNetwork::requestFor(share, &r));

    // Listings keep only the entries of their level; shares lose printers, IPC and "$" names.
    const std::vector<Entry> entries = {
        {smb::kWorkgroup, "WG", "MASTER"},  {smb::kServer, "SRV", "a server"},
        {smb::kFileShare, "data", "files"}, {smb::kFileShare, "C$", "Default share"},
        {smb::kFileShare, "print$", ""},    {smb::kIpcShare, "IPC$", ""},
        {smb::kPrinterShare, "laser", ""},  {smb::kCommsShare, "com", ""},
        {smb::kFileShare, "Données", ""},   {smb::kDir, "folder", ""},
        {smb::kFileShare, "", ""},
    };
    // At the network level only workgroup entries become records. The entry's third field becomes
    // the record's comment, here "MASTER".
    const QList<Record> wgs =
        SmbNetwork::recordsFrom(container(Record::kDisplayNetwork, "Windows Network"), entries);
    ASSERT_EQ(wgs.size(), 1);
    Record wg = container(Record::kDisplayDomain, "WG");
    wg.comment = "MASTER";
    EXPECT_EQ(wgs[0], wg);
    // At the domain level only server entries are kept, and each name gains the two leading
    // backslashes.
    const QList<Record> servers =
        SmbNetwork::recordsFrom(container(Record::kDisplayDomain, "WG"), entries);
    EXPECT_EQ(namesOf(servers), QStringList({"\\\\SRV"}));
    EXPECT_EQ(servers[0].displayType, Record::kDisplayServer);
    EXPECT_TRUE(servers[0].isContainer());
    // At the server level the shares keep only the non-empty file shares whose names do not end in
    // "$". The server's UNC is put in front of each name, and the non-ASCII name passes unchanged.
    const QList<Record> shares =
        SmbNetwork::recordsFrom(container(Record::kDisplayServer, "\\\\SRV"), entries);
    EXPECT_EQ(namesOf(shares),
              QStringList({"\\\\SRV\\data", QString::fromUtf8("\\\\SRV\\Données")}));
    EXPECT_EQ(shares[0].type, Record::kTypeDisk);
    EXPECT_EQ(shares[0].displayType, Record::kDisplayShare);
    EXPECT_FALSE(shares[0].isContainer());
    EXPECT_EQ(shares[0].comment, "files");
}

// The reply is converted to fields and back. The std::string with explicit length 3 keeps the
// embedded NUL, so the round trip must preserve it.
TEST(SmbNetwork, ListRepliesCarryEntriesAndRejectGarbage) {
    smb::ListReply reply;
    reply.error = 0;
    reply.truncated = true;
    reply.entries = {{smb::kFileShare, std::string("a\0b", 3), "c"}, {smb::kServer, "S", ""}};
    smb::ListReply back;
    ASSERT_TRUE(smb::ListReply::fromFields(reply.toFields(), &back));
    EXPECT_EQ(back.entries, reply.entries);
    EXPECT_TRUE(back.truncated);
    // Dropping the last field, putting "x" in the third field, and field lists of one or two items
    // must all be refused rather than half read.
    auto wrong = reply.toFields();
    wrong.pop_back();
    EXPECT_FALSE(smb::ListReply::fromFields(wrong, &back));
    wrong = reply.toFields();
    wrong[2] = "x";
    EXPECT_FALSE(smb::ListReply::fromFields(wrong, &back));
    EXPECT_FALSE(smb::ListReply::fromFields({"0"}, &back));
    EXPECT_FALSE(smb::ListReply::fromFields({"0", "2"}, &back));

    // Every op survives the request round trip. "mount" in the first field is an op outside the
    // set and is refused.
    for (smb::Op op : {smb::Op::Statvfs, smb::Op::List, smb::Op::Browse, smb::Op::Folder}) {
        smb::Request r;
        r.op = op;
        r.url = "smb://x/";
        smb::Request got;
        ASSERT_TRUE(smb::Request::fromFields(r.toFields(), &got));
        EXPECT_EQ(got.op, op);
    }
    smb::Request got;
    auto fields = smb::Request().toFields();
    fields[0] = "mount";
    EXPECT_FALSE(smb::Request::fromFields(fields, &got));
}

class SambaNetwork : public ::testing::Test {
protected:
    // The shares include a space, a non-ASCII name and three names ending in "$". This lets the
    // listing's filtering be checked against a real server.
    void SetUp() override {
        const QString why = test::SambaServer::unavailable();
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
        // The guest account must be able to enter the shared folders.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        for (const char* name : {"data", "Lager 1", "Données", "C$", "D$", "hidden$"}) {
            const QString folder = dir.path() + '/' + QString::fromUtf8(name);
            ASSERT_TRUE(QDir().mkpath(folder));
            server.addShare(QString::fromUtf8(name), folder);
        }
        ASSERT_TRUE(server.start()) << server.error().toStdString();
    }

    // Builds a helper-based provider aimed at a loopback port. It waits 8000 ms unless a test
    // shortens the wait.
    std::unique_ptr<SmbNetwork> network(quint16 port, int timeoutMs = 8000) {
        SmbNetwork::Options o;
        o.helperPath = smbHelperPath();
        o.port = port;
        o.timeoutMs = timeoutMs;
        return std::make_unique<SmbNetwork>(o);
    }

    QTemporaryDir dir;
    test::SambaServer server;
};

TEST_F(SambaNetwork, ServerListsItsDiskSharesAndFoldersAreTested) {
    auto net = network(server.port());
    QList<Record> shares;
    ASSERT_EQ(listAll(*net, container(Record::kDisplayServer, "\\\\127.0.0.1"), &shares),
              NetError::None);
    QStringList names = namesOf(shares);
    // Sorted first, so the comparison does not rely on the order in which the server lists its
    // shares.
    names.sort(Qt::CaseInsensitive);
    EXPECT_EQ(names,
              QStringList({"\\\\127.0.0.1\\data", QString::fromUtf8("\\\\127.0.0.1\\Données"),
                           "\\\\127.0.0.1\\Lager 1"}));

    // Hidden "$" shares that exist still count as folders although the listing leaves them out. E$
    // is not shared, and a bare server is not a folder. Local paths are checked as well, and the
    // empty path is false.
    const struct {
        QString path;
        bool exists;
    } folders[] = {
        {server.unc("C$"), true},
        {server.unc("D$"), true},
        {server.unc("E$"), false},
        {server.unc("Lager 1"), true},
        {server.unc(QString::fromUtf8("Données")), true},
        {"\\\\127.0.0.1", false},
        {dir.path(), true},
        {dir.path() + "/missing", false},
        {"", false},
    };
    for (const auto& f : folders)
        EXPECT_EQ(net->folderExists(f.path), f.exists) << f.path.toStdString();

    // A share is no container: answered without asking the network.
    Record share = shares[0];
    std::unique_ptr<NetworkEnumeration> e;
    // The enumeration pointer is left null when opening is refused.
    EXPECT_EQ(net->open(share, &e), NetError::NotContainer);
    EXPECT_EQ(e, nullptr);
}

TEST_F(SambaNetwork, FailuresComeBackAsReasons) {
    // An unused loopback port gives Unreachable. folderExists simply answers false.
    auto nobody = network(test::unusedLoopbackPort());
    QList<Record> records;
    EXPECT_EQ(listAll(*nobody, container(Record::kDisplayServer, "\\\\127.0.0.1"), &records),
              NetError::Unreachable);
    EXPECT_FALSE(nobody->folderExists(server.unc("data")));

    // A frozen server costs the time-out plus the grace, not more.
    auto frozen = network(server.port(), 1500);
    // With the server paused the listing cannot finish. The elapsed time must reach the 1500 ms
    // time-out and stay under it plus kGraceMs plus 2000 ms.
    ASSERT_TRUE(server.pause());
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(listAll(*frozen, container(Record::kDisplayServer, "\\\\127.0.0.1"), &records),
              NetError::TimedOut);
    EXPECT_GE(t.elapsed(), 1500);
    EXPECT_LT(t.elapsed(), 1500 + SmbNetwork::kGraceMs + 2000);
    // Resumed so the server is not left stopped when the fixture shuts it down.
    ASSERT_TRUE(server.resume());
}

// The whole tree from a NetBIOS browse master: smbd and nmbd in one namespace, the helpers in
// another, a veth pair between them.
TEST(SmbNetworkBrowsing, WorkgroupsServersAndSharesFromABrowseMaster) {
    const QString why = test::SambaServer::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    test::TestNetwork lan;
    ASSERT_TRUE(lan.ok()) << lan.error().toStdString();
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/pub"));
    test::SambaServer master;
    // smbd and nmbd run in the server namespace as master of BROWSETEST, named BRSERVER. The
    // helper is wrapped by clientWrapper with the same workgroup so it runs on the client side.
    master.setBrowseMaster({lan.serverNs(), lan.serverAddress(), "BROWSETEST", "BRSERVER"});
    master.addShare("pub", dir.path() + "/pub");
    ASSERT_TRUE(master.start()) << master.error().toStdString();

    SmbNetwork::Options o;
    o.helperPath = lan.clientWrapper(dir.path() + "/client", smbHelperPath(), "BROWSETEST");
    ASSERT_FALSE(o.helperPath.isEmpty());
    // A server's share list begins with broadcast lookups of its name as a workgroup (some
    // seconds here) before the name is taken as a server's.
    o.timeoutMs = 15000;
    SmbNetwork net(o);

    QList<Record> top;
    // A default record stands for the top of the tree, which holds exactly one network record.
    ASSERT_EQ(listAll(net, Record(), &top), NetError::None);
    ASSERT_EQ(top.size(), 1);
    EXPECT_EQ(top[0].remoteName, "Windows Network");
    EXPECT_EQ(top[0].displayType, Record::kDisplayNetwork);

    // nmbd needs some time to win the election; until then nobody answers for the workgroup.
    QList<Record> workgroups;
    QElapsedTimer waited;
    waited.start();
    // Retried once a second for up to 90 s, until a listing succeeds and names BROWSETEST.
    while (waited.elapsed() < 90000) {
        if (listAll(net, top[0], &workgroups) == NetError::None &&
            namesOf(workgroups).contains("BROWSETEST"))
            break;
        QThread::msleep(1000);
    }
    ASSERT_TRUE(namesOf(workgroups).contains("BROWSETEST"))
        << "no browse master after " << waited.elapsed() << " ms";
    const Record wg = workgroups[namesOf(workgroups).indexOf("BROWSETEST")];
    EXPECT_EQ(wg.displayType, Record::kDisplayDomain);

    QList<Record> servers;
    // Up to 30 attempts, sleeping only between them. Listing errors are ignored here, because only
    // the server's appearance matters.
    for (int i = 0; i < 30 && !namesOf(servers).contains("\\\\BRSERVER"); ++i) {
        if (i) QThread::msleep(1000);
        listAll(net, wg, &servers);
    }
    ASSERT_TRUE(namesOf(servers).contains("\\\\BRSERVER"));
    const Record srv = servers[namesOf(servers).indexOf("\\\\BRSERVER")];
    EXPECT_EQ(srv.displayType, Record::kDisplayServer);

    QList<Record> shares;
    // The share list is asked for by the server's NetBIOS name rather than an address. The same
    // goes for the folder check below.
    ASSERT_EQ(listAll(net, srv, &shares), NetError::None);
    EXPECT_EQ(namesOf(shares), QStringList({"\\\\BRSERVER\\pub"}));
    EXPECT_TRUE(net.folderExists("\\\\BRSERVER\\pub"));
}

}  // namespace
