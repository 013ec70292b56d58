// Shares of a real Samba server on loopback, each on a tmpfs volume of an exact size.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <future>
#include <thread>

#include "core/FreeSpaceProbe.h"
#include "platform/LocalVolumes.h"
#include "platform/SmbVolumes.h"
#include "support/SambaServer.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;

namespace {

constexpr quint64 kMB = 1048576;
const QString kPassword = QStringLiteral("S3cret-pw=1");

// The volume's own figures, as df shows them.
VolumeSpace statvfsOf(const QString& path) {
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(path).constData(), &st) != 0) return {};
    return {st.f_bavail * st.f_frsize, st.f_blocks * st.f_frsize, st.f_bfree * st.f_frsize};
}

// Measures through the free-space probe, the way the rest of the program does.
struct Probe {
    explicit Probe(Volumes& shares) : router(local, &shares) { t.env().setVolumes(&router); }
    test::TestEnv t;
    LocalVolumes local;
    VolumeRouter router;
    core::FreeSpaceProbe probe{t.env()};
};

class SambaShares : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = test::SambaServer::unavailable();
        if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
        data = std::make_unique<test::TmpfsVolume>(64 * kMB);
        spaced = std::make_unique<test::TmpfsVolume>(48 * kMB);
        accented = std::make_unique<test::TmpfsVolume>(32 * kMB);
        ASSERT_TRUE(data->ok() && spaced->ok() && accented->ok());
        ASSERT_TRUE(QDir(data->path()).mkpath(QString::fromUtf8("sub/Ørsted")));
        server.addShare("data", data->path());
        server.addShare("Lager 1", spaced->path());
        server.addShare(QString::fromUtf8("Données"), accented->path());
        server.addShare("private", data->path(), false);
        ASSERT_TRUE(server.addUser(kPassword)) << server.error().toStdString();
        ASSERT_TRUE(server.start()) << server.error().toStdString();
    }

    std::unique_ptr<SmbVolumes> volumes(quint16 port, const QString& credentials = QString()) {
        SmbVolumes::Options o;
        o.helperPath = smbHelperPath();
        o.port = port;
        o.credentialsFile = credentials;
        o.warn = [this](const QString& w) {
            QMutexLocker l(&warningsMutex);
            warnings << w;
        };
        return std::make_unique<SmbVolumes>(o);
    }

    QString credentialsFile(const QByteArray& password, mode_t mode) {
        const QString path = folder.path() + "/smb-credentials";
        test::writeFile(path, "username=" + server.userName().toUtf8() + "\npassword=" + password +
                                  "\ndomain=TORVALENTEST\n");
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }

    std::unique_ptr<test::TmpfsVolume> data, spaced, accented;
    test::SambaServer server;
    QTemporaryDir folder;
    QMutex warningsMutex;
    QStringList warnings;
};

TEST_F(SambaShares, MeasureWhatTheSharedVolumeReports) {
    auto v = volumes(server.port());
    Probe p(*v);
    ASSERT_TRUE(data->fill("f", 20 * kMB + kMB / 2));  // 43.5 MB left: rounds to even 44
    const struct {
        QString unc;
        test::TmpfsVolume* volume;
        qint32 totalMB;
    } shares[] = {
        {server.unc("data"), data.get(), 64},
        {server.unc("data", QString::fromUtf8("sub\\Ørsted")), data.get(), 64},
        {server.unc("Lager 1"), spaced.get(), 48},
        {server.unc(QString::fromUtf8("Données")), accented.get(), 32},
    };
    for (const auto& s : shares) {
        SCOPED_TRACE(s.unc.toStdString());
        VolumeSpace space;
        ASSERT_EQ(v->query(s.unc, &space), VolumeError::None);
        const VolumeSpace local = statvfsOf(s.volume->path());
        EXPECT_EQ(space.totalBytes, local.totalBytes);
        EXPECT_EQ(space.freeToCaller, local.freeToCaller);
        EXPECT_EQ(space.totalFree, local.totalFree);
        EXPECT_EQ(p.probe.TotalSpaceMB(s.unc), s.totalMB);
        EXPECT_EQ(p.probe.FreeSpaceMB(s.unc), p.probe.FreeSpaceMB(s.volume->path()));
    }
    EXPECT_EQ(p.probe.FreeSpaceMB(server.unc("data")), 44);
    EXPECT_EQ(p.probe.FreeSpaceMB(server.unc("Lager 1")), 48);

    // Side by side from several threads, over the helpers' kept sessions.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                const auto& s = shares[(i + k) % 4];
                VolumeSpace space;
                if (v->query(s.unc, &space) != VolumeError::None ||
                    space.totalBytes != quint64(s.totalMB) * kMB)
                    ++wrong;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SambaShares, FailuresAreQuickAndSayWhy) {
    auto shares = volumes(server.port());
    auto nobodyListens = volumes(test::unusedLoopbackPort());
    auto wrongPassword = volumes(server.port(), credentialsFile("not-the-password", 0600));
    const struct {
        SmbVolumes* volumes;
        QString unc;
        VolumeError why;
    } cases[] = {
        {shares.get(), server.unc("nosuchshare"), VolumeError::NotFound},
        {shares.get(), server.unc("data", "no\\such\\folder"), VolumeError::NotFound},
        {shares.get(), "\\\\127.0.0.1", VolumeError::NotFound},
        {shares.get(), server.unc("private"), VolumeError::AccessDenied},  // guests may not
        {nobodyListens.get(), server.unc("data"), VolumeError::Unreachable},
        {wrongPassword.get(), server.unc("private"), VolumeError::AccessDenied},
        // Wrong credentials are not quietly replaced by a guest logon.
        {wrongPassword.get(), server.unc("data"), VolumeError::AccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unc.toStdString());
        c.volumes->setTimeoutHint(8000);
        Probe p(*c.volumes);
        QElapsedTimer t;
        t.start();
        VolumeError why = VolumeError::None;
        EXPECT_EQ(p.probe.FreeSpaceMB(c.unc, &why), -1);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(p.probe.TotalSpaceMB(c.unc, &why), -1);
        EXPECT_LT(t.elapsed(), 4000);  // an answer, not the time-out
    }
    EXPECT_TRUE(warnings.isEmpty());
}

TEST_F(SambaShares, CredentialsFileIsUsedOnlyWhenOnlyItsOwnerMayReadIt) {
    const QString file = credentialsFile(kPassword.toUtf8(), 0600);
    auto v = volumes(server.port(), file);
    VolumeSpace space;
    EXPECT_EQ(v->query(server.unc("private"), &space), VolumeError::None);
    EXPECT_EQ(space.totalBytes, 64 * kMB);

    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    EXPECT_EQ(v->query(server.unc("private"), &space), VolumeError::AccessDenied);
    EXPECT_EQ(v->query(server.unc("private"), &space), VolumeError::AccessDenied);
    EXPECT_EQ(v->query(server.unc("data"), &space), VolumeError::None);  // as guest
    ASSERT_EQ(warnings.size(), 1);  // once, not on every measurement
    EXPECT_TRUE(warnings[0].contains(file)) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("0644")) << warnings[0].toStdString();
    EXPECT_FALSE(warnings[0].contains(kPassword));

    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    EXPECT_EQ(v->query(server.unc("private"), &space), VolumeError::None);
    ASSERT_TRUE(QFile::remove(file));
    EXPECT_EQ(v->query(server.unc("private"), &space), VolumeError::AccessDenied);
    EXPECT_EQ(v->query(server.unc("data"), &space), VolumeError::None);
    EXPECT_EQ(warnings.size(), 1);

    // The helpers keep a session per account: whatever the file says at a measurement is what
    // logs on, though a session of another account to the same server is still open.
    const struct {
        QByteArray password;
        VolumeError privateShare, guestShare;
    } accounts[] = {
        {kPassword.toUtf8(), VolumeError::None, VolumeError::None},
        {"not-the-password", VolumeError::AccessDenied, VolumeError::AccessDenied},
        {kPassword.toUtf8(), VolumeError::None, VolumeError::None},
    };
    for (const auto& a : accounts) {
        SCOPED_TRACE(a.password.toStdString());
        credentialsFile(a.password, 0600);
        EXPECT_EQ(v->query(server.unc("private"), &space), a.privateShare);
        EXPECT_EQ(v->query(server.unc("data"), &space), a.guestShare);
    }
    EXPECT_EQ(warnings.size(), 1);
}

// The helpers keep their session to a server from measurement to measurement. A server that
// restarts between two measurements costs none of them a failure; one that is down when it is
// measured fails that measurement only, and the next one after its return succeeds.
TEST_F(SambaShares, RestartedServerIsReconnectedAndFailsOnlyWhileItIsDown) {
    auto v = volumes(server.port());
    v->setTimeoutHint(4000);
    VolumeSpace space;
    ASSERT_EQ(v->query(server.unc("data"), &space), VolumeError::None);
    ASSERT_EQ(v->query(server.unc("Lager 1"), &space), VolumeError::None);
    const std::vector<qint64> helpers = v->helperPids();

    server.stop();
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    for (const QString& share : {QStringLiteral("data"), QStringLiteral("Lager 1")}) {
        EXPECT_EQ(v->query(server.unc(share), &space), VolumeError::None);
        EXPECT_EQ(space.totalBytes, (share == "data" ? 64 : 48) * kMB);
    }
    EXPECT_EQ(v->helperPids(), helpers);  // reconnected by the same helper

    server.stop();
    EXPECT_EQ(v->query(server.unc("data"), &space), VolumeError::Unreachable);
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    EXPECT_EQ(v->query(server.unc("data"), &space), VolumeError::None);
    EXPECT_EQ(v->query(server.unc("Lager 1"), &space), VolumeError::None);
    EXPECT_TRUE(warnings.isEmpty());
}

// The SMB layer's own hard stop: a frozen server is cut off after the time-out plus the grace,
// while another server is measured meanwhile. (The probe's time-out and the status page during
// such a hang are shown by the servers' FrozenShare test.)
TEST_F(SambaShares, FrozenServerIsCutOffWhileOthersAreMeasured) {
    test::TmpfsVolume otherVolume(16 * kMB);
    ASSERT_TRUE(otherVolume.ok());
    test::SambaServer other;
    other.addShare("other", otherVolume.path());
    ASSERT_TRUE(other.start()) << other.error().toStdString();

    auto frozen = volumes(server.port());
    auto alive = volumes(other.port());
    frozen->setTimeoutHint(1500);
    const QString unc = server.unc("data");

    ASSERT_TRUE(server.pause());
    QElapsedTimer clock;
    clock.start();
    auto first = std::async(std::launch::async, [&] {
        VolumeSpace space;
        const VolumeError e = frozen->query(unc, &space);
        return std::make_pair(e, clock.elapsed());
    });
    QThread::msleep(200);
    VolumeSpace space;
    EXPECT_EQ(alive->query(other.unc("other"), &space), VolumeError::None);
    EXPECT_EQ(space.totalBytes, 16 * kMB);
    const qint64 aliveAt = clock.elapsed();
    const auto [error, at] = first.get();
    EXPECT_EQ(error, VolumeError::TimedOut);
    EXPECT_GE(at, 1500);
    EXPECT_LT(at, 1500 + SmbVolumes::kGraceMs + 2000);
    EXPECT_LT(aliveAt, at);

    ASSERT_TRUE(server.resume());
    EXPECT_EQ(frozen->query(unc, &space), VolumeError::None);
}

// Two servers measured in one cycle through one set of helpers, as the poll cycle does, one of
// them frozen after its sessions were made: its shares cost the time-out, the other server's
// shares are all answered while they wait, over the sessions kept from the cycle before.
TEST(SambaSharesOnTwoServers, FrozenServerCostsItsOwnSharesTheTimeOutAndNobodyElseAnything) {
    const QString why = test::SambaServer::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    test::TestNetwork lan;
    ASSERT_TRUE(lan.ok()) << lan.error().toStdString();
    const QString aliveAddress = lan.addServerAddress(3);
    ASSERT_FALSE(aliveAddress.isEmpty()) << lan.error().toStdString();
    test::TmpfsVolume frozenVolume(16 * kMB), aliveVolume(24 * kMB);
    ASSERT_TRUE(frozenVolume.ok() && aliveVolume.ok());
    test::SambaServer frozen, alive;
    frozen.setSmb2Only({lan.serverNs(), lan.serverAddress(), "FROZEN"});
    alive.setSmb2Only({lan.serverNs(), aliveAddress, "ALIVE"});
    QStringList frozenShares, aliveShares;
    for (int i = 1; i <= 3; ++i) {
        frozen.addShare(QStringLiteral("f%1").arg(i), frozenVolume.path());
        alive.addShare(QStringLiteral("a%1").arg(i), aliveVolume.path());
        frozenShares << QStringLiteral("\\\\%1\\f%2").arg(lan.serverAddress()).arg(i);
        aliveShares << QStringLiteral("\\\\%1\\a%2").arg(aliveAddress).arg(i);
    }
    ASSERT_TRUE(frozen.start()) << frozen.error().toStdString();
    ASSERT_TRUE(alive.start()) << alive.error().toStdString();

    QTemporaryDir dir;
    SmbVolumes::Options o;
    o.helperPath = lan.clientWrapper(dir.path() + "/client", smbHelperPath(), "WORKGROUP");
    ASSERT_FALSE(o.helperPath.isEmpty());
    SmbVolumes v(o);
    Probe p(v);
    p.probe.setTimeoutMs(2000);
    const QStringList all = frozenShares + aliveShares;
    const std::size_t frozenCount = static_cast<std::size_t>(frozenShares.size());
    auto cycle = [&] { return p.probe.start(all); };
    for (auto& m : cycle()) {
        SCOPED_TRACE(m->path().toStdString());
        EXPECT_TRUE(p.probe.wait(*m).ok());
    }

    ASSERT_TRUE(frozen.pause());
    const auto pending = cycle();
    for (std::size_t i = frozenCount; i < pending.size(); ++i) {
        SCOPED_TRACE(pending[i]->path().toStdString());
        const core::Measurement m = p.probe.wait(*pending[i]);
        EXPECT_EQ(m.error, VolumeError::None);
        EXPECT_EQ(m.space.totalBytes, 24 * kMB);
    }
    for (std::size_t i = 0; i < frozenCount; ++i) {
        SCOPED_TRACE(pending[i]->path().toStdString());
        EXPECT_FALSE(pending[i]->isDone());  // still waiting when the others are all answered
        EXPECT_EQ(p.probe.wait(*pending[i]).error, VolumeError::TimedOut);
    }

    // Thawed, it is measured again (on new sessions: the helper that hung was killed).
    ASSERT_TRUE(frozen.resume());
    for (const QString& unc : all) {
        SCOPED_TRACE(unc.toStdString());
        VolumeSpace space;
        EXPECT_EQ(v.query(unc, &space), VolumeError::None);
    }
}

// The helper runs in a mount namespace of its own whose resolver never answers and whose hosts
// file does not name this machine; the server stays outside. Measurements must not wait for the
// resolver: nothing in them needs a name looked up when the server is given as an address.
TEST_F(SambaShares, MeasurementsNeverWaitForTheResolver) {
    test::DeadResolver resolver;
    ASSERT_FALSE(resolver.address().isEmpty());
    const QString hosts = folder.path() + "/hosts";
    const QString resolv = folder.path() + "/resolv.conf";
    test::writeFile(hosts, "127.0.0.1 localhost\n::1 localhost\n");
    test::writeFile(resolv, "nameserver " + resolver.address().toUtf8() + "\n");
    const QString wrapper = folder.path() + "/helper-without-resolver";
    test::writeFile(wrapper,
                    "#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$1\" /etc/hosts && "
                    "mount --bind \"$2\" /etc/resolv.conf && exec \"$3\"' sh \"" +
                        QFile::encodeName(hosts) + "\" \"" + QFile::encodeName(resolv) + "\" \"" +
                        QFile::encodeName(smbHelperPath()) + "\"\n");
    ::chmod(QFile::encodeName(wrapper).constData(), 0755);

    auto shares = [&](const QString& credentials) {
        SmbVolumes::Options o;
        o.helperPath = wrapper;
        o.port = server.port();
        o.credentialsFile = credentials;
        auto v = std::make_unique<SmbVolumes>(o);
        v->setTimeoutHint(8000);
        return v;
    };
    const auto account = shares(credentialsFile(kPassword.toUtf8(), 0600));
    const auto guest = shares(QString());
    const struct {
        SmbVolumes* volumes;
        QString unc;
        VolumeError why;
        quint64 totalMB;
    } cases[] = {
        {account.get(), server.unc("data"), VolumeError::None, 64},
        {account.get(), server.unc("private"), VolumeError::None, 64},
        {account.get(), server.unc("nosuchshare"), VolumeError::NotFound, 0},
        {guest.get(), server.unc("data"), VolumeError::None, 64},
        {guest.get(), server.unc("private"), VolumeError::AccessDenied, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unc.toStdString());
        QElapsedTimer t;
        t.start();
        VolumeSpace space;
        EXPECT_EQ(c.volumes->query(c.unc, &space), c.why);
        EXPECT_EQ(space.totalBytes / kMB, c.totalMB);
        EXPECT_LT(t.elapsed(), 2500);  // an answer, not a resolver time-out
    }
}

// A machine whose host name is not in /etc/hosts and whose resolver is slow: the test server's
// processes would look up their own name there for every session. The two tests of the shares
// that watch the time run again in a process that sees the machine so (a mount namespace of its
// own with such a hosts file and a resolver that never answers) and must pass as they do here.
TEST(SambaSharesOnAnUnhelpfulMachine, ServersAnswerWithoutTheMachinesResolver) {
    const QString why = test::SambaServer::unavailable();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    if (qEnvironmentVariableIsSet("TORVALEN_UNHELPFUL_RESOLVER")) GTEST_SKIP() << "inside";
    test::DeadResolver resolver;
    ASSERT_FALSE(resolver.address().isEmpty());
    QTemporaryDir folder;
    const QString hosts = folder.path() + "/hosts";
    const QString resolv = folder.path() + "/resolv.conf";
    test::writeFile(hosts, "127.0.0.1 localhost\n::1 localhost\n");
    test::writeFile(resolv, "nameserver " + resolver.address().toUtf8() + "\n");
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TORVALEN_UNHELPFUL_RESOLVER", "1");
    run.setProcessEnvironment(env);
    run.start("unshare",
              {"-m", "sh", "-c",
               "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && "
               "exec \"$0\" --gtest_filter=SambaShares.FailuresAreQuickAndSayWhy:SambaShares."
               "MeasurementsNeverWaitForTheResolver",
               QCoreApplication::applicationFilePath(), hosts, resolv});
    ASSERT_TRUE(run.waitForStarted(10000));
    if (!run.waitForFinished(180000)) {
        run.kill();
        run.waitForFinished(5000);
        FAIL() << "no end after three minutes";
    }
    const QByteArray output = run.readAll();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << output.right(4000).toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests.")) << output.right(4000).toStdString();
}

}  // namespace
