/*
 * Exercises a service manager that keeps each service's definition, such as ImagePath and Start,
 * in a registry hive under serviceKey, and its run state in a per-service state file holding a
 * one-line record of process id, state, accepted controls and process start time. start launches
 * the ImagePath command as a detached process and records it; connect instead records the calling
 * process, which after catchControls and listen receives controls on the event loop. Liveness is
 * judged from the record by matching both process id and start time, and status writes are guarded
 * by a lock file beside the state file.
 */
#include "platform/LinuxServiceManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "platform/HiveFile.h"
#include "platform/PosixFileStore.h"
#include "platform/SystemErrors.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;
using Record = LinuxServiceManager::Record;

namespace {

const QString kName = QStringLiteral("zelkovar");

// Waits, processing events, until `done` holds or `ms` have passed.
template <typename F>
bool waitFor(F done, int ms = 5000) {
    // Processing events between checks lets queued signals and timers run; a `done` that never
    // holds turns this into a pause of `ms` during which the event loop keeps working.
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

class LinuxServiceManagerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the temporary directory exists before the hive
    // and the manager are given paths inside it.
    LinuxServiceManagerTest()
        : hive(files, dir.path() + "/hklm.reg"), manager(hive, files, dir.path()) {}
    ~LinuxServiceManagerTest() override {
        // Nothing started here outlives the test.
        Record r;
        QByteArray text = test::readFile(manager.stateFile(kName));
        // The pid > 0 check keeps kill from signalling a process group or every process, and the
        // own-pid check spares the test process itself after a connect recorded it.
        if (LinuxServiceManager::parseRecord(text, &r) && r.pid > 0 && r.pid != ::getpid() &&
            LinuxServiceManager::isAlive(r)) {
            ::kill(static_cast<pid_t>(r.pid), SIGKILL);
        }
    }

    // A service whose program is a shell script.
    QString script(const QString& fileName, const QByteArray& body, int mode = 0755) {
        // Scripts made with mode 0644 serve below as programs that cannot be executed.
        const QString path = dir.path() + "/" + fileName;
        test::writeFile(path, body);
        ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
        return path;
    }
    void setImagePath(const QString& imagePath) {
        // Creating the service key first lets setValue succeed for a service never installed;
        // repeated calls overwrite ImagePath.
        hive.createKey(kHkeyLocalMachine, LinuxServiceManager::serviceKey(kName));
        hive.setValue(kHkeyLocalMachine, LinuxServiceManager::serviceKey(kName), "ImagePath",
                      {kRegSz, imagePath.toUtf8()});
    }
    Record record() {
        Record r;
        // A missing or unparsable state file leaves the record default-constructed.
        LinuxServiceManager::parseRecord(test::readFile(manager.stateFile(kName)), &r);
        return r;
    }
    int state(const QString& name = kName) {
        // The -1 remains only if queryState never writes the state; for an unknown service it
        // writes 0.
        int s = -1;
        manager.queryState(name, &s);
        return s;
    }

    QTemporaryDir dir;
    PosixFileStore files;
    HiveFile hive;
    LinuxServiceManager manager;
};

TEST_F(LinuxServiceManagerTest, RecordsAndImagePathsReadBackAsWritten) {
    // Fields in order: process id, state, accepted controls, start time.
    const Record r{1234, 7, 3, 998877};
    Record back;
    ASSERT_TRUE(LinuxServiceManager::parseRecord(LinuxServiceManager::formatRecord(r), &back));
    EXPECT_EQ(back.pid, 1234);
    EXPECT_EQ(back.state, 7);
    EXPECT_EQ(back.accepted, 3u);
    EXPECT_EQ(back.startTime, 998877u);
    // Rejected texts: empty, too few fields, a non-number, a negative process id and too many
    // fields.
    for (const char* bad : {"", "12 4", "x 4 3 5", "-3 4 3 5", "1 2 3 4 5"})
        EXPECT_FALSE(LinuxServiceManager::parseRecord(bad, &back)) << bad;

    // Paths holding a space or a double quote must survive a round trip through
    // QProcess::splitCommand, so imagePathFor quotes them as needed, while a plain path, checked
    // after the loop, stays unquoted.
    for (const QString& program :
         {QString("/opt/torvalen/torvalen"), QString("/srv/my agent/torvalen"),
          QString("/srv/odd\"name/torvalen")}) {
        const QStringList command =
            QProcess::splitCommand(LinuxServiceManager::imagePathFor(program));
        EXPECT_EQ(command, QStringList({program, "--service"}));
    }
    EXPECT_EQ(LinuxServiceManager::imagePathFor("/opt/t/torvalen"), "/opt/t/torvalen --service");

    // Names with path separators, dot entries or whitespace are refused because the name becomes
    // part of the state file path; queryState("../x") below fails the same way.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "tab\there"})
        EXPECT_FALSE(LinuxServiceManager::validName(bad)) << bad;
    EXPECT_TRUE(LinuxServiceManager::validName("zelkovar"));
}

TEST_F(LinuxServiceManagerTest, LivenessFollowsTheRecordedProcess) {
    const qint64 self = ::getpid();
    // Matching the start time guards against a reused process id: the same pid with start time
    // plus one counts as another process.
    const quint64 started = LinuxServiceManager::processStartTime(self);
    ASSERT_NE(started, 0u);
    EXPECT_TRUE(LinuxServiceManager::isAlive({self, 4, 0, started}));
    // The same process id with another start time is another process.
    EXPECT_FALSE(LinuxServiceManager::isAlive({self, 4, 0, started + 1}));

    // An ended process that has not been reaped yet (a zombie) no longer runs.
    const pid_t child = ::fork();
    // The child exits at once and, until reaped, stays a zombie whose start time reads back as 0.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    const quint64 childStart = LinuxServiceManager::processStartTime(child);
    ASSERT_TRUE(waitFor([&] { return LinuxServiceManager::processStartTime(child) == 0; }));
    EXPECT_FALSE(LinuxServiceManager::isAlive({child, 4, 0, childStart}));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Once waitpid has reaped it, the recorded process still reads as not alive.
    EXPECT_FALSE(LinuxServiceManager::isAlive({child, 4, 0, childStart}));
}

TEST_F(LinuxServiceManagerTest, DatabaseInstallAndRemove) {
    using namespace syserr;
    EXPECT_EQ(manager.install("a/b", "x", "/bin/true", 2), kInvalidName);
    // A second install of the same name is refused rather than overwriting the definition.
    ASSERT_EQ(manager.install(kName, "Halvor Torvalen", "/opt/t/torvalen", 2), 0);
    EXPECT_EQ(manager.install(kName, "Halvor Torvalen", "/opt/t/torvalen", 2), kServiceExists);
    RegistryValue v;
    ASSERT_EQ(
        hive.queryValue(kHkeyLocalMachine, LinuxServiceManager::serviceKey(kName), "ImagePath", &v),
        kRegOk);
    EXPECT_EQ(v.data, "/opt/t/torvalen --service");
    // A fresh install has no live record, so it reads as stopped and a stop control finds nothing
    // active.
    EXPECT_EQ(state(), kServiceStopped);
    EXPECT_EQ(manager.control(kName, kControlStop), kServiceNotActive);

    ASSERT_EQ(manager.remove(kName), 0);
    EXPECT_EQ(manager.remove(kName), kServiceDoesNotExist);
    int s = -1;
    EXPECT_EQ(manager.queryState(kName, &s), kServiceDoesNotExist);
    // For a removed service queryState still writes 0 into the state before returning
    // kServiceDoesNotExist.
    EXPECT_EQ(s, 0);
    EXPECT_EQ(manager.control(kName, kControlStop), kServiceDoesNotExist);
    EXPECT_EQ(manager.start(kName), kServiceDoesNotExist);
    EXPECT_EQ(manager.queryState("../x", &s), kInvalidName);
}

TEST_F(LinuxServiceManagerTest, StartRunsTheProgramDetachedAndRefusesASecondStart) {
    const QString program = script("svc.sh", "#!/bin/sh\nexec sleep 30\n");
    setImagePath(LinuxServiceManager::imagePathFor(program));
    // The new record starts as pending because the program has not reported a status yet.
    ASSERT_EQ(manager.start(kName), 0);
    const Record r = record();
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(r.state, kServiceStartPending);
    EXPECT_TRUE(LinuxServiceManager::isAlive(r));
    const pid_t pid = static_cast<pid_t>(r.pid);
    // The script has replaced itself by the program it runs.
    ASSERT_TRUE(waitFor([&] {
        // Waits for exec to replace the shell, so the checks below look at the long-running
        // program rather than the script.
        return test::readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == "sleep";
    }));

    // A session of its own, no longer a child of this process, standard streams on /dev/null,
    // current folder "/".
    EXPECT_NE(::getsid(pid), ::getsid(0));
    int status = 0;
    // waitpid failing with ECHILD shows the program is not a child of this process.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    for (int fd : {0, 1, 2}) {
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)).symLinkTarget(),
                  "/dev/null");
    }
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget(), "/");
    // No descriptor beyond the three standard streams is passed on to the program.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1/fd/3").arg(pid)));

    // A process that has not reported yet takes no controls; a second start is refused.
    EXPECT_EQ(state(), kServiceStartPending);
    // While pending with no accepted controls, a stop is refused rather than queued.
    EXPECT_EQ(manager.control(kName, kControlStop), syserr::kServiceCannotAcceptCtrl);
    EXPECT_EQ(manager.start(kName), syserr::kServiceAlreadyRunning);

    // Killed, it reads as stopped and can be started again.
    ::kill(pid, SIGKILL);
    // The state follows the recorded process's liveness, so nothing has to write a stopped state
    // after the kill.
    ASSERT_TRUE(waitFor([&] { return state() == kServiceStopped; }));
    EXPECT_EQ(manager.control(kName, kControlStop), syserr::kServiceNotActive);
    ASSERT_EQ(manager.start(kName), 0);
    // A restart writes a new record carrying the new process's id.
    EXPECT_NE(record().pid, r.pid);
}

TEST_F(LinuxServiceManagerTest, StartFailuresCarryTheSystemCodesAndLeaveTheServiceStopped) {
    using namespace syserr;
    // Failures map to system codes: a missing file, a relative path or a blank command give file
    // not found, a 0644 script gives access denied, and bytes with no script header give a bad
    // executable format.
    struct {
        const char* what;
        QString imagePath;
        qint32 code;
    } cases[] = {
        {"missing program", dir.path() + "/none --service", kFileNotFound},
        {"not executable", script("plain.sh", "#!/bin/sh\n", 0644) + " --service", kAccessDenied},
        {"not a program", script("junk", QByteArray("\x01\x02\x03garbage", 10)) + " --service",
         kBadExeFormat},
        {"relative path", "torvalen --service", kFileNotFound},
        {"empty command", "   ", kFileNotFound},
    };
    // Each failed start must leave the service reading as stopped, not pending, so a later start
    // is still possible.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setImagePath(c.imagePath);
        EXPECT_EQ(manager.start(kName), c.code);
        EXPECT_EQ(state(), kServiceStopped);
    }
    setImagePath(LinuxServiceManager::imagePathFor(script("ok.sh", "#!/bin/sh\nsleep 30\n")));
    // A Start value on the service key makes start refuse the otherwise runnable program with
    // kServiceDisabled.
    hive.setValue(kHkeyLocalMachine, LinuxServiceManager::serviceKey(kName), "Start",
                  {kRegDword, QByteArray("\x04\x00\x00\x00", 4)});
    EXPECT_EQ(manager.start(kName), kServiceDisabled);
}

TEST_F(LinuxServiceManagerTest, ConnectedProcessReceivesControlsOnTheEventLoop) {
    using namespace syserr;
    // Connecting with false before catchControls fails; after catchControls, connecting with true
    // succeeds and makes this process the foreground service.
    EXPECT_EQ(manager.connect(kName, false), kFailedServiceControllerConnect);
    manager.catchControls();
    ASSERT_EQ(manager.connect(kName, true), 0);
    EXPECT_TRUE(manager.isForeground());
    EXPECT_EQ(record().pid, ::getpid());
    EXPECT_EQ(state(), kServiceStartPending);
    // Not installed, yet visible as the running service.
    manager.setStatus(kServiceRunning, kAcceptStop | kAcceptPauseContinue);
    EXPECT_EQ(state(), kServiceRunning);

    // A second connection by hand sees the service running.
    LinuxServiceManager other(hive, files, dir.path());
    // The second manager finds a live record and refuses to connect, and start still needs an
    // installed definition.
    EXPECT_EQ(other.connect(kName, true), kServiceAlreadyRunning);
    EXPECT_EQ(other.start(kName), kServiceDoesNotExist);

    // Requests caught before listening are held, not lost; requests arriving together are
    // merged: of pause and continue the later one wins, a reload and the service's own codes
    // come through, and a stop (SIGTERM, SIGINT or SIGQUIT) ends the batch.
    QList<quint32> received;
    // This pause, sent before listen, is held and merged into the first round, where the continue
    // replaces it, so that round receives only kControlContinue.
    ASSERT_EQ(manager.control(kName, kControlPause), 0);
    manager.listen([&](quint32 code) { received << code; });
    const struct {
        std::function<void()> send;
        QList<quint32> expected;
    } rounds[] = {
        {[&] { ASSERT_EQ(manager.control(kName, kControlContinue), 0); }, {kControlContinue}},
        {[&] {
             ASSERT_EQ(manager.control(kName, kControlContinue), 0);
             ASSERT_EQ(manager.control(kName, kControlPause), 0);
         },
         {kControlPause}},
        {[&] {
             // The service's own codes 200 and 201 arrive before the reload that SIGHUP produces,
             // and kControlInterrogate delivers nothing.
             ASSERT_EQ(manager.control(kName, 200), 0);
             ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
             ASSERT_EQ(manager.control(kName, 201), 0);
             ASSERT_EQ(manager.control(kName, kControlInterrogate), 0);
         },
         {200u, 201u, kControlParamChange}},
        {[&] {
             // SIGPIPE and SIGALRM produce nothing, and the stop sent through control, SIGQUIT and
             // SIGINT arrives as a single kControlStop that also swallows the pause.
             ASSERT_EQ(::kill(::getpid(), SIGPIPE), 0);  // ignored
             ASSERT_EQ(::kill(::getpid(), SIGALRM), 0);
             ASSERT_EQ(manager.control(kName, kControlPause), 0);
             ASSERT_EQ(manager.control(kName, kControlStop), 0);
             ASSERT_EQ(::kill(::getpid(), SIGQUIT), 0);
             ASSERT_EQ(::kill(::getpid(), SIGINT), 0);  // the terminal's interrupt
         },
         {kControlStop}},
    };
    for (const auto& round : rounds) {
        received.clear();
        round.send();
        // Waiting for the expected count and then pausing 100 ms catches any extra control a round
        // might deliver.
        ASSERT_TRUE(waitFor([&] { return received.size() >= round.expected.size(); }));
        waitFor([] { return false; }, 100);  // nothing more follows
        EXPECT_EQ(received, round.expected);
    }

    // Code 300 counts as an invalid parameter while 50 counts as an invalid control.
    EXPECT_EQ(manager.control(kName, 300), kInvalidParameter);
    EXPECT_EQ(manager.control(kName, 50), kInvalidServiceControl);
    manager.setStatus(kServiceRunning, kAcceptStop);
    // Once the accepted set drops pause and continue, a pause is refused.
    EXPECT_EQ(manager.control(kName, kControlPause), kInvalidServiceControl);
    manager.setStatus(kServiceStopPending, 0);
    // A service already stopping takes no further controls, and one reporting stopped reads as
    // nonexistent because it was never installed.
    EXPECT_EQ(manager.control(kName, kControlStop), kServiceCannotAcceptCtrl);
    manager.setStatus(kServiceStopped, 0);
    EXPECT_EQ(manager.control(kName, kControlStop), kServiceDoesNotExist);
}

}  // namespace

namespace {

TEST_F(LinuxServiceManagerTest, StatusWaitsForTheLockWithoutBlockingAndNeverWritesWithoutIt) {
    // Connecting first gives the service a state record and the lock file beside it.
    ASSERT_EQ(manager.connect(kName, true), 0);
    const QByteArray lockFile = QFile::encodeName(manager.stateFile(kName) + ".lock");
    const int fd = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // An exclusive flock on the .lock file stands for another process changing the state.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another process changing the state

    QElapsedTimer clock;
    clock.start();
    // Both calls return at once instead of waiting for the lock.
    manager.setStatus(kServiceRunning, kAcceptStop);
    manager.setStatus(kServicePaused, kAcceptStop | kAcceptPauseContinue);
    EXPECT_LT(clock.elapsed(), 500);
    waitFor([] { return false; }, 300);
    // While the lock is held nothing is written, so the record keeps the pending state from
    // connect.
    EXPECT_EQ(record().state, kServiceStartPending);

    ::close(fd);
    // Once the lock is released the last status lands with its accepted controls, with no further
    // setStatus call.
    ASSERT_TRUE(waitFor([&] { return record().state == kServicePaused; }, 2000));
    EXPECT_EQ(record().accepted, kAcceptStop | kAcceptPauseContinue);
}

}  // namespace
