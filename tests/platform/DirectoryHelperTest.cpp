// The measuring helper torvalen-statfs and the agent's side of it: the request parser and the
// answers as a table; the real helper fed hostile requests; and the privilege separation as the
// packaged unit runs it, played by an unprivileged user that starts with CAP_DAC_READ_SEARCH
// in its ambient set: the process gives the capability up, the helper holds it alone, measures
// a tmpfs below a root-only folder exactly, and answers the same for a file, a FIFO, a link to
// a file and a missing name there.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/DirectoryStatProtocol.h"
#include "platform/Layout.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::platform;

namespace {

TEST(DirectoryStatProtocol, RequestsAndAnswers) {
    struct Case {
        std::string bytes;
        bool ok;
    };
    const std::string longest = "/" + std::string(dirstat::kMaxPath - 1, 'a');
    const Case cases[] = {
        {"/srv/private/vol", true},
        {"/", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"srv/private", false},
        {"../etc", false},
        {std::string("/srv\0/x", 7), false},
        {std::string("/srv\0", 5), false},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(dirstat::parseRequest(c.bytes.data(), c.bytes.size(), &path), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(path, c.bytes);
        }
    }

    dirstat::Figures f{4096, 1000, 600, 500, 70, 30};
    char answer[dirstat::kAnswerSize];
    dirstat::encodeAnswer(dirstat::Status::Measured, f, answer);
    dirstat::Status status;
    dirstat::Figures got;
    ASSERT_TRUE(dirstat::parseAnswer(answer, sizeof answer, &status, &got));
    EXPECT_EQ(status, dirstat::Status::Measured);
    EXPECT_EQ(got.blockSize, 4096u);
    EXPECT_EQ(got.blocksAvailable, 500u);
    EXPECT_EQ(got.inodesFree, 30u);
    // NotMeasured carries no figures, whatever it was given.
    dirstat::encodeAnswer(dirstat::Status::NotMeasured, f, answer);
    ASSERT_TRUE(dirstat::parseAnswer(answer, sizeof answer, &status, &got));
    EXPECT_EQ(status, dirstat::Status::NotMeasured);
    EXPECT_EQ(got.blocks, 0u);
    for (size_t i = 1; i < dirstat::kAnswerSize; ++i)
        EXPECT_EQ(answer[i], 0) << i;

    // Malformed answers: a short or long packet, an unknown status, impossible figures.
    dirstat::encodeAnswer(dirstat::Status::Measured, f, answer);
    EXPECT_FALSE(dirstat::parseAnswer(answer, sizeof answer - 1, &status, &got));
    std::string longer(answer, sizeof answer);
    longer += '\0';
    EXPECT_FALSE(dirstat::parseAnswer(longer.data(), longer.size(), &status, &got));
    answer[0] = 'X';
    EXPECT_FALSE(dirstat::parseAnswer(answer, sizeof answer, &status, &got));
    for (const dirstat::Figures& bad :
         {dirstat::Figures{0, 10, 5, 5, 0, 0}, dirstat::Figures{512, 10, 11, 5, 0, 0},
          dirstat::Figures{512, 10, 5, 11, 0, 0}}) {
        dirstat::encodeAnswer(dirstat::Status::Measured, bad, answer);
        EXPECT_FALSE(dirstat::parseAnswer(answer, sizeof answer, &status, &got));
    }
}

// The helper of the build, started on one end of a socket pair as the agent starts it.
class HelperProcess {
public:
    HelperProcess() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_) != 0) return;
        const QByteArray path =
            QFile::encodeName(helperFile(Layout::current(), QStringLiteral("torvalen-statfs")));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair_[1], 0);
        char* args[] = {const_cast<char*>(path.constData()), nullptr};
        char* environment[] = {nullptr};
        if (::posix_spawn(&pid_, path.constData(), &actions, nullptr, args, environment) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pair_[1]);
    }
    ~HelperProcess() {
        ::close(pair_[0]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

    // The status byte of the answer to `request` ('M', 'N'), or 0 without a whole answer.
    char ask(const std::string& request, dirstat::Figures* figures = nullptr) {
        if (::send(pair_[0], request.data(), request.size(), MSG_NOSIGNAL) !=
            ssize_t(request.size()))
            return 0;
        char answer[dirstat::kAnswerSize + 8];
        const ssize_t n = ::recv(pair_[0], answer, sizeof answer, 0);
        dirstat::Status status;
        dirstat::Figures f;
        if (n < 0 || !dirstat::parseAnswer(answer, size_t(n), &status, &f)) return 0;
        if (figures) *figures = f;
        return static_cast<char>(status);
    }
    // Closes the agent's end; the helper's exit status.
    int finish() {
        ::close(pair_[0]);
        pair_[0] = -1;
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int pair_[2] = {-1, -1};
    pid_t pid_ = 0;
};

TEST(DirectoryHelper, AnswersHostileRequestsAndGoesOn) {
    QTemporaryDir dir;
    test::writeFile(dir.path() + "/file", "content");
    HelperProcess helper;
    ASSERT_TRUE(helper.started());
    const std::string folder = QFile::encodeName(dir.path()).toStdString();
    const struct {
        std::string request;
        char status;
    } cases[] = {
        {folder, 'M'},
        {"relative/path", 'N'},
        {std::string("/tmp\0/x", 7), 'N'},
        {"/" + std::string(dirstat::kMaxPath, 'a'), 'N'},
        {std::string(70000, '/'), 'N'},
        {folder + "/file", 'N'},
        {folder + "/file/", 'N'},
        {folder + "/missing", 'N'},
        {"/proc/self/fd/0", 'N'},
        {"/", 'M'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(helper.ask(c.request), c.status) << c.request.substr(0, 80);
    // The agent closing its end ends the helper.
    EXPECT_EQ(helper.finish(), 0);
}

// One line per path of the test tool's "dirstat": path -> "result free inodes".
QMap<QString, QString> dirstatLines(const QStringList& lines) {
    QMap<QString, QString> out;
    for (const QString& line : lines) {
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        if (space > 0) out[line.left(space)] = line.mid(space + 1);
    }
    return out;
}

// The test tool's dirstat of `paths` run as the user nobody, with CAP_DAC_READ_SEARCH in its
// ambient set as the unit gives it (or with no capability).
QStringList runAsNobody(const QStringList& paths, bool withCapability) {
    QStringList args{"--reuid=65534", "--regid=65534", "--clear-groups"};
    if (withCapability)
        args << "--inh-caps=-all,+dac_read_search"
             << "--ambient-caps=-all,+dac_read_search";
    else
        args << "--inh-caps=-all"
             << "--ambient-caps=-all";
    args << "--bounding-set=-all,+dac_read_search" << TORVALEN_TEST_TOOL << "dirstat" << paths;
    QProcess p;
    p.start(QStringLiteral("setpriv"), args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(2000);
    }
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(DirectoryHelper, UnprivilegedAgentMeasuresOnlyDirectoriesBelowRootOnlyFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to switch users";
    QTemporaryDir dir;  // 0700 root: the user nobody cannot enter it
    ASSERT_EQ(QFileInfo(dir.path()).permissions() & (QFile::ExeOther | QFile::ExeGroup), 0);
    const QString root = dir.path();
    ASSERT_TRUE(QDir(root).mkdir("vol"));
    ASSERT_EQ(::mount("torvalen-test", QFile::encodeName(root + "/vol").constData(), "tmpfs", 0,
                      "size=16m,nr_inodes=1000,mode=0700"),
              0);
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{root + "/vol"};
    test::writeFile(root + "/file", "secret");
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/file").constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/fifo").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(root + "/file", root + "/link-file"));
    ASSERT_TRUE(QFile::link(root + "/vol", root + "/link-vol"));

    const QString measured = QStringLiteral("measured %1 1000").arg(16 * 1048576);
    const QString denied = QStringLiteral("access_denied 0 0");
    const struct {
        QString name;
        QString withHelper;
    } cases[] = {
        {"/vol", measured},       {"/link-vol", measured}, {"/vol/", measured},
        {"/file", denied},        {"/file/", denied},      {"/fifo", denied},
        {"/link-file", denied},   {"/missing", denied},    {"/missing/deeper", denied},
        {"/vol/../file", denied},
    };
    QStringList paths;
    for (const auto& c : cases)
        paths << root + c.name;

    const QStringList lines = runAsNobody(paths, true);
    ASSERT_GE(lines.size(), 2) << lines.join('\n').toStdString();
    // The process gave the capability up; the helper holds it alone.
    EXPECT_EQ(lines[0], "self 0000000000000000");
    EXPECT_EQ(lines[1], "helper 0000000000000004");
    const QMap<QString, QString> with = dirstatLines(lines);
    for (const auto& c : cases)
        EXPECT_EQ(with.value(root + c.name), c.withHelper) << c.name.toStdString();

    // Without the capability there is no helper, and nothing there is measured.
    const QStringList plain = runAsNobody(paths, false);
    ASSERT_GE(plain.size(), 2);
    EXPECT_EQ(plain[1], "helper none");
    const QMap<QString, QString> without = dirstatLines(plain);
    for (const auto& c : cases)
        EXPECT_EQ(without.value(root + c.name), denied) << c.name.toStdString();
}

}  // namespace
