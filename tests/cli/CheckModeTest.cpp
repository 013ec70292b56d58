// `torvalen --check` against real agents (copies of the built agent running as the service in
// the foreground, each in a temporary application folder) in every state a monitoring engine
// meets, and the other command-line answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/AgentContext.h"
#include "platform/LinuxEnv.h"
#include "support/TestSupport.h"

using namespace torvalen;

namespace {

constexpr quint64 kMB = 1048576;

// A port for the agent's 16-bit port settings (the system's ephemeral range is above them) on
// which nothing listens now; each call gives a different one.
quint16 agentPort() {
    // The seed is mixed from the process ID once, so separate test processes start from different
    // points, and is then advanced by a linear congruential step on every try; that is why
    // successive calls give different ports.
    static quint32 seed = static_cast<quint32>(::getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 500; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // Bits 8 and up of the seed pick an offset below 12000, so the port lies in 20000..31999;
        // for example an offset of 4321 gives port 24321.
        const auto port = static_cast<quint16>(20000 + (seed >> 8) % 12000);
        // A port counts as free if a listener can bind it on every address; the probe closes again
        // when it leaves scope, so the port is left for the agent.
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
    // After 500 ports that were all taken, 0 comes back and the caller has no usable port.
    return 0;
}

// A copy of the agent, watching one resource, running as the service in the foreground.
class Agent {
public:
    // Copies the built program into its own temporary folder and writes that folder's ports and
    // resource list before start, so each copy has its own ports and watches only `path`, with
    // `alertLevel` as its alert level in MB.
    Agent(const QString& path, const QString& description, int alertLevel) {
        exe_ = dir_.path() + "/torvalen";
        QFile::copy(QStringLiteral(TORVALEN_EXECUTABLE), exe_);
        QFile::setPermissions(exe_, QFile::permissions(exe_) | QFileDevice::ExeOwner);
        // A context over the same folder writes the ports into the settings that the copy reads
        // when it starts; both live as long as the Agent.
        env_ = std::make_unique<platform::LinuxEnv>(dir_.path());
        ctx_ = std::make_unique<core::AgentContext>(*env_);
        webPort = agentPort();
        netPort = agentPort();
        ctx_->settings.SettingWrite("TORVALEN", "WebPort", int(webPort));
        ctx_->settings.SettingWrite("TORVALEN", "NetPort", int(netPort));
        // One entry of the resource list: path, description and alert level joined by {CR} inside
        // quotes and ended by CR LF, e.g. "/mnt/x{CR}Data{CR}10".
        test::writeFile(dir_.path() + "/Torvalen.unc",
                        "\"" + path.toUtf8() + "{CR}" + description.toUtf8() + "{CR}" +
                            QByteArray::number(alertLevel) + "\"\r\n");
    }
    ~Agent() {
        // The agent is killed outright and reaped here, in the body, because members such as dir_
        // are destroyed only after the body has run.
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(5000);
        }
    }
    bool start() {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // Only the child gets TORVALEN_NO_SYSLOG=1; the rest of the test's environment passes
        // through unchanged.
        e.insert("TORVALEN_NO_SYSLOG", "1");
        process_.setProcessEnvironment(e);
        // PR_SET_PDEATHSIG, set in the child before exec, makes the kernel send it SIGKILL when
        // its parent goes away, so a crashed test leaves no agent running.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(exe_, {"--service"});
        // This only waits for the process to exist; whether its status port is open yet is polled
        // by the test itself.
        return process_.waitForStarted(5000);
    }
    // Used with SIGSTOP and SIGCONT to freeze and thaw the agent; the pid is read from QProcess on
    // each call.
    void signal(int sig) { ::kill(static_cast<pid_t>(process_.processId()), sig); }

    quint16 webPort = 0, netPort = 0;

private:
    QTemporaryDir dir_;
    QString exe_;
    std::unique_ptr<platform::LinuxEnv> env_;
    std::unique_ptr<core::AgentContext> ctx_;
    QProcess process_;
};

// exitCode stays -1 when the program crashed or never finished.
struct Outcome {
    int exitCode = -1;
    QByteArray out, err;
};

// Runs the built agent with `args` in an empty folder, which it must leave empty.
Outcome torvalen(const QStringList& args) {
    // Each run gets a fresh, empty working folder, which is checked at the end for anything the
    // program left, hidden entries included.
    QTemporaryDir cwd;
    QProcess p;
    p.setWorkingDirectory(cwd.path());
    p.start(QStringLiteral(TORVALEN_EXECUTABLE), args);
    Outcome r;
    // After 20 s the process is killed and reaped, and err carries a marker that the expectations
    // then report.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        r.err = "did not finish";
        return r;
    }
    // A crash or a death by signal gives -1, which no case expects.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    EXPECT_TRUE(QDir(cwd.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    return r;
}

QString at(quint16 port) {
    return "127.0.0.1:" + QString::number(port);
}

struct Case {
    QString name;
    QStringList args;
    int exitCode;
    QString line;  // the whole output line; with a trailing "*" only its beginning
};

// Each case must print exactly one line, ended by a line feed, on standard output and nothing on
// standard error. An expected line ending in "*" is compared as a prefix, so "...malformed answer
// from X: *" accepts any parser message after the colon.
void expectCases(const QList<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const Outcome r = torvalen(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString() << r.err.toStdString();
        const QString out = QString::fromUtf8(r.out);
        EXPECT_TRUE(out.endsWith('\n') && out.count('\n') == 1) << out.toStdString();
        if (c.line.endsWith('*'))
            EXPECT_TRUE(out.startsWith(c.line.chopped(1))) << out.toStdString();
        else
            EXPECT_EQ(out.trimmed(), c.line);
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
}

// A hostile status port on 127.0.0.1 served from its own thread. To every client it sends
// `reply` and closes (Reply), sends without end until the client goes (Flood), or sends one
// byte of `reply` every 100 ms and never closes (Trickle). Stops within 30 s by itself.
class HostileServer {
public:
    enum Mode { Reply, Flood, Trickle };
    explicit HostileServer(QByteArray reply, Mode mode = Reply)
        : reply_(std::move(reply)), mode_(mode) {
        // The socket binds port 0 on the loopback address so the kernel picks a free port, and
        // getsockname reads that port back into `port`. On any failure `port` stays 0 and no
        // thread starts, which the tests assert against.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        // The thread starts last, after fd_ and port are set, because run() reads fd_.
        thread_ = std::thread([this] { run(); });
    }
    ~HostileServer() {
        // Every loop in run() looks at stop_ after a send or poll bounded by 200 ms, so this join
        // waits about that long at most.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    quint16 port = 0;

private:
    void run() {
        // A hard 30 s end keeps a stuck client or a missed stop from holding the test forever.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Polling the listener with a 100 ms time-out, instead of a blocking accept, lets the
            // loop notice stop_ and the deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // A 200 ms send time-out turns a full socket buffer into EAGAIN, so a client that
            // stops reading cannot block the thread past the next check of stop_.
            const timeval tv{0, 200000};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (mode_ == Flood) {
                const QByteArray chunk(65536, '<');
                while (!stop_ && std::chrono::steady_clock::now() < end) {
                    const ssize_t n = ::send(c, chunk.constData(), chunk.size(), MSG_NOSIGNAL);
                    // Time-outs and interrupts are retried; any other error, such as the client
                    // having closed, ends this connection.
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
                }
            } else if (mode_ == Trickle) {
                for (qsizetype i = 0; !stop_ && std::chrono::steady_clock::now() < end; ++i) {
                    // i % size walks the reply round and round, so "<torvalen>" goes out as '<',
                    // 't', 'o', ... and starts over after its tenth byte.
                    if (::send(c, reply_.constData() + i % reply_.size(), 1, MSG_NOSIGNAL) < 0)
                        break;
                    // The client's close shows as readable.
                    pollfd q{c, POLLIN, 0};
                    // This 100 ms poll is also the pause between bytes.
                    if (::poll(&q, 1, 100) > 0) break;
                }
            } else {
                ::send(c, reply_.constData(), reply_.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    QByteArray reply_;
    Mode mode_ = Reply;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// maxRssKB is in kilobytes, as wait4 reports ru_maxrss on Linux.
struct Measured {
    int exitCode = -1;
    QByteArray out;
    long maxRssKB = 0;
    double seconds = 0;
};

// Runs the built agent with `args`, its output in a file, and measures its peak memory and
// how long it ran. Killed after 60 s.
Measured measured(const QStringList& args) {
    QTemporaryDir dir;
    // Output goes to a file rather than a pipe, so nothing in this process has to drain it while
    // the program runs.
    const QByteArray outPath = QFile::encodeName(dir.path() + "/out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 1 is opened on that file; standard error is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT, 0600);
    // storage owns the argument bytes and argv only points into them, so storage has to outlive
    // the spawn.
    QList<QByteArray> storage{QByteArray(TORVALEN_EXECUTABLE)};
    for (const QString& a : args)
        storage << a.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Measured m;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, TORVALEN_EXECUTABLE, &actions, nullptr, argv.data(), environ) != 0)
        return m;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // 600 non-blocking polls 100 ms apart bound the run to about 60 s. On the last poll the child
    // is killed and reaped with a blocking wait, so the rusage still holds its peak.
    for (int i = 0; i < 600; ++i) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (i == 599) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
        }
        QThread::msleep(100);
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal gives -1.
    m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.maxRssKB = usage.ru_maxrss;
    QFile out(QString::fromLocal8Bit(outPath));
    if (out.open(QIODevice::ReadOnly)) m.out = out.readAll();
    return m;
}

// AddressSanitizer's shadow memory and its quarantine of freed blocks add to the resident size.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerRssKB = 256 * 1024;
#else
constexpr long kSanitizerRssKB = 0;
#endif

// A server that floods, trickles or sends line breaks inside a path: the check reads at most
// its limit, ends at its time-out, and prints one line.
TEST(CheckMode, HostileServers) {
    {
        SCOPED_TRACE("a flood");
        // An empty reply is fine here, because Flood sends its own chunk.
        HostileServer flood({}, HostileServer::Flood);
        ASSERT_NE(flood.port, 0);
        // Within these 5 s the answer has to reach the size limit before the time-out does.
        const Measured m = measured({"--check", at(flood.port), "--timeout", "5"});
        EXPECT_EQ(m.exitCode, 3);
        EXPECT_EQ(m.out, "TORVALEN UNKNOWN - the answer from " + at(flood.port).toUtf8() +
                             " is larger than 16 MB\n");
        // The answer's limit, twice over for the growing buffer, and the program itself.
        EXPECT_LT(m.maxRssKB, 160 * 1024 + kSanitizerRssKB);
    }
    {
        SCOPED_TRACE("a trickle that never ends");
        HostileServer trickle("<torvalen>", HostileServer::Trickle);
        ASSERT_NE(trickle.port, 0);
        // Every byte arrives well within any per-read wait, so the check must stop on the 1 s
        // total and not wait for the stream to end.
        const Measured m = measured({"--check", at(trickle.port), "--timeout", "1"});
        EXPECT_EQ(m.exitCode, 3);
        EXPECT_EQ(m.out, "TORVALEN UNKNOWN - no answer from " + at(trickle.port).toUtf8() +
                             " within 1 s\n");
        // 6 s leaves room for start-up and for the 100 ms polling in measured(), yet is far below
        // the server's own 30 s end.
        EXPECT_LT(m.seconds, 6.0);
    }
    {
        SCOPED_TRACE("a line feed in a path");
        HostileServer lying(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvalen><resource><UNC>/data\n"
            "TORVALEN OK - all fine | 'x'=1MB</UNC><Description>D</Description><CurrentMB>5"
            "</CurrentMB><AlertLevel>10</AlertLevel><status>0</status></resource></torvalen>");
        ASSERT_NE(lying.port, 0);
        const Measured m = measured({"--check", at(lying.port)});
        // 5 MB free against an alert level of 10 MB is critical, so exit 2. The path's line feed
        // shows as U+240A so the output stays one line, the injected '|' becomes '/', and in the
        // label quotes are doubled and '=' becomes '_'.
        EXPECT_EQ(m.exitCode, 2);
        EXPECT_EQ(QString::fromUtf8(m.out),
                  QStringLiteral("TORVALEN CRITICAL - /data\u240ATORVALEN OK - all fine / 'x'=1MB "
                                 "(D) in alert: 5 MB free, alert level 10 MB | "
                                 "'/data\u240ATORVALEN OK - all fine / ''x''_1MB'=5MB;;10;0;\n"));
    }
}

TEST(CheckMode, EveryStateOfARealAgent) {
    // Both volumes have 64 MB free. The healthy agent's alert level of 10 MB lies below that and
    // the alarmed agent's 100 MB lies above it, so the second is in alert after its first cycle.
    test::TmpfsVolume fine(64 * kMB), low(64 * kMB);
    ASSERT_TRUE(fine.ok() && low.ok());
    Agent healthy(fine.path(), "Data", 10);
    Agent alarmed(low.path(), "Low", 100);
    ASSERT_TRUE(healthy.start());
    ASSERT_TRUE(alarmed.start());
    // This port is free at this moment and serves the connection-refused case.
    const quint16 nothing = agentPort();
    const QString ready =
        "TORVALEN OK - agent at %1 is ready; no poll cycle has ended since its "
        "status port opened";

    // Started, no cycle has ended yet: both answer "IBOKRUOK2".
    QDeadlineTimer up(20000);
    // Polls for up to 20 s until the healthy agent answers OK. The loop's result is not asserted;
    // the cases below fail instead if the agent never came up.
    while (!up.hasExpired() && torvalen({"--check", at(healthy.netPort)}).exitCode != 0)
        QThread::msleep(200);
    expectCases({
        {"fresh agent", {"--check", at(healthy.netPort)}, 0, ready.arg(at(healthy.netPort))},
        {"fresh agent over IPv6",
         {"--check", "[::1]:" + QString::number(alarmed.netPort)},
         0,
         ready.arg("[::1]:" + QString::number(alarmed.netPort))},
        {"nothing listening",
         {"--check", at(nothing)},
         2,
         "TORVALEN CRITICAL - connection to " + at(nothing) +
             " refused: the agent closes its status port while a resource is in alert (or it "
             "is not running)"},
        {"an answer that is no status (the status page)",
         {"--check", at(healthy.webPort)},
         3,
         "TORVALEN UNKNOWN - malformed answer from " + at(healthy.webPort) + ": *"},
    });

    // A frozen agent: the system accepts the connection, nobody answers.
    healthy.signal(SIGSTOP);
    // The kernel completes the connection from the listen backlog even while the process is
    // stopped, so the check connects and then times out after the 1 s it was given.
    expectCases({{"accepts and never answers",
                  {"--check", at(healthy.netPort), "--timeout", "1"},
                  3,
                  "TORVALEN UNKNOWN - no answer from " + at(healthy.netPort) + " within 1 s"}});
    // The agent is resumed at once, or every later case against it would time out too.
    healthy.signal(SIGCONT);

    // After the first cycle (30 s after the start): the document, and the closed port of the
    // agent in alert.
    QDeadlineTimer cycle(60000);
    // Loops for up to 60 s while the answer is still the fresh "ready" line; after that the
    // healthy agent serves its document.
    while (!cycle.hasExpired() &&
           torvalen({"--check", at(healthy.netPort)}).out.startsWith("TORVALEN OK - agent at"))
        QThread::msleep(500);
    // Performance data is 'label'=value followed by warning;critical;min;. With no --warning the
    // warning field is empty and the critical field is the alert level, so the first case ends in
    // "=64MB;;10;0;".
    const QString perf = "'" + fine.path() + "'=64MB;";
    // This is how the resource reads in a WARNING or CRITICAL line. A threshold equal to the 64 MB
    // free already triggers, so -w 64 warns and -c 64 is critical, while -w 63 stays OK.
    const QString name = fine.path() + " (Data) 64 MB free";
    expectCases({
        {"a document",
         {"--check", at(healthy.netPort)},
         0,
         "TORVALEN OK - 1 resource(s) above their alert levels | " + perf + ";10;0;"},
        {"above the warning threshold",
         {"--check", at(healthy.netPort), "-w", "63", "--critical=20"},
         0,
         "TORVALEN OK - 1 resource(s) above their alert levels | " + perf + "63;20;0;"},
        {"at the warning threshold",
         {"--check", at(healthy.netPort), "--warning", "64"},
         1,
         "TORVALEN WARNING - " + name + " (warning at 64 MB) | " + perf + "64;10;0;"},
        {"at the critical threshold",
         {"--check", at(healthy.netPort), "--warning", "100", "-c", "64"},
         2,
         "TORVALEN CRITICAL - " + name + " (critical at 64 MB) | " + perf + "100;64;0;"},
        {"in alert: the port is closed",
         {"--check", at(alarmed.netPort)},
         2,
         "TORVALEN CRITICAL - connection to " + at(alarmed.netPort) +
             " refused: the agent closes its status port while a resource is in alert (or it "
             "is not running)"},
        {"warning below critical",
         {"--check", at(healthy.netPort), "-w", "5", "-c", "10"},
         3,
         "TORVALEN UNKNOWN - --warning (5 MB) is below --critical (10 MB)"},
        {"bad threshold",
         {"--check", at(healthy.netPort), "-w", "x"},
         3,
         "TORVALEN UNKNOWN - -w 'x' is not a number of megabytes"},
        {"bad target",
         {"--check", "host:99999"},
         3,
         "TORVALEN UNKNOWN - 'host:99999' is not HOST[:PORT]"},
    });
}

TEST(CommandLine, HelpVersionAndUsage) {
    const Outcome help = torvalen({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith("usage: torvalen [--service]\n")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("--check HOST[:PORT]"));
    EXPECT_TRUE(help.err.isEmpty());

    const Outcome version = torvalen({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "torvalen (Halvor Torvalen) 3.5.5\n");

    // Each of these must be refused with exit 2, nothing on standard output, and an error line,
    // the usage and a hint on standard error.
    const QList<QStringList> wrong = {
        {"--bogus"},     {"--check"}, {"--warning", "5"}, {"--check", "h", "--service"},
        {"--version=1"}, {"extra"},
    };
    for (const QStringList& args : wrong) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Outcome r = torvalen(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.startsWith("torvalen: ")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("\nusage: torvalen [--service]\n"));
        EXPECT_TRUE(r.err.endsWith("Try 'torvalen --help' for more information.\n"));
    }
}

}  // namespace

namespace {

TEST(CommandLine, EveryCommandAnswersHelpAndNamesItsUsageOnAMistake) {
    const QList<QStringList> commands = {
        {"resources"}, {"resources", "add"}, {"resources", "remove"}, {"resources", "test"},
        {"settings"},  {"settings", "set"},  {"mail", "test"},        {"status"},
    };
    for (const QStringList& command : commands) {
        SCOPED_TRACE(command.join(' ').toStdString());
        // The trailing space makes the prefix match only this command's usage, so the usage line
        // of "resources add" does not pass for "resources".
        const QString usage = "usage: torvalen " + command.join(' ') + " ";
        const Outcome help = torvalen(command + QStringList{"--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.out.startsWith(usage.toUtf8())) << help.out.toStdString();
        EXPECT_TRUE(help.out.contains("\n  --json ")) << help.out.toStdString();
        // Every help line has to fit in 79 columns.
        for (const QString& line : QString::fromUtf8(help.out).split('\n'))
            EXPECT_LE(line.size(), 79) << line.toStdString();
        EXPECT_TRUE(help.err.isEmpty());

        const Outcome wrong = torvalen(command + QStringList{"--bogus"});
        EXPECT_EQ(wrong.exitCode, 2);
        EXPECT_TRUE(wrong.out.isEmpty());
        // The error repeats the help's first block. left(indexOf("\n\n") + 1) keeps the text up to
        // and including the first line feed of the blank line, so "usage: torvalen status
        // ...\n\n..." gives "usage: torvalen status ...\n". Without a blank line, indexOf gives -1
        // and left(0) gives an empty block.
        EXPECT_EQ(wrong.err, "torvalen: unknown option '--bogus'\n" +
                                 help.out.left(help.out.indexOf("\n\n") + 1) + "Try 'torvalen " +
                                 command.join(' ').toUtf8() + " --help' for more information.\n");
    }
    // Bare "mail" must fail with exit 2 and a message naming the word it needs.
    const Outcome mail = torvalen({"mail"});
    EXPECT_EQ(mail.exitCode, 2);
    EXPECT_TRUE(mail.err.startsWith("torvalen: 'mail' needs the word 'test'\n"));
}

}  // namespace
