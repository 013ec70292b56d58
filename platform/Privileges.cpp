/*
 * Splits CAP_DAC_READ_SEARCH off from this process and lets root's process take on the package
 * user's identity. separatePrivileges first adopts a helper that a previous run handed over
 * through an environment variable. If the capability came through the ambient set, it lowers every
 * other ambient capability and spawns the helper on one end of a packet socket pair. It then
 * stores the kept end and the helper's pid in the environment, raises the other ambient
 * capabilities again and re-executes itself, leaving the capability behind. A capability granted
 * any other way is removed with capset instead. actAsAgentUser switches either every user and
 * group id or only the file-system ids.
 */
#include "platform/Privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/DirectoryHelper.h"
#include "platform/Layout.h"

namespace torvalen::platform {

namespace {

// Names the helper's socket and process for the program run again: "<fd>,<pid>".
constexpr const char* kHandOver = "TORVALEN_STATFS_HELPER";
// The capability number is below 32, so its bit lives in word 0 of the two-word version 3
// capability data.
constexpr unsigned kReadSearch = 1u << CAP_DAC_READ_SEARCH;

// Pid 0 in the header means the calling thread; the version 3 layout fills two data words, hence
// the arrays of two.
bool getCapabilities(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool setCapabilities(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Guards against adopting an unrelated descriptor whose number happens to appear in the inherited
// variable.
bool isPacketSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

void takeOverHelper() {
    const char* handed = std::getenv(kHandOver);
    if (!handed) return;
    int fd = -1;
    long pid = 0;
    char rest = 0;
    // Exactly two fields must convert: "5,4321" passes, while "5,4321x" makes sscanf return 3 and
    // is rejected. The descriptor must lie above the standard streams and the pid above init. The
    // socket is then marked close-on-exec so that later programs do not inherit it.
    if (std::sscanf(handed, "%d,%ld%c", &fd, &pid, &rest) == 2 && fd > 2 && pid > 1 &&
        isPacketSocket(fd)) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        DirectoryHelper::adopt(fd, static_cast<pid_t>(pid));
    }
    ::unsetenv(kHandOver);
}

// Starts the helper with the ambient set as it is; its pid, or 0 with `why` set.
pid_t startHelper(int socket, int other, QByteArray* why) {
    const QByteArray path =
        QFile::encodeName(helperFile(Layout::current(), QStringLiteral("torvalen-statfs")));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper's socket end becomes its standard input, and both original ends are closed in the
    // child, so it holds the socket only as descriptor 0.
    posix_spawn_file_actions_adddup2(&actions, socket, 0);
    posix_spawn_file_actions_addclose(&actions, socket);
    posix_spawn_file_actions_addclose(&actions, other);
    char* args[] = {const_cast<char*>(path.constData()), nullptr};
    // An empty environment keeps the hand-over variable, and everything else, away from the
    // helper.
    char* environment[] = {nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number rather than setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, nullptr, args, environment);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) return pid;
    *why = path + ": " + std::strerror(rc);
    return 0;
}

}  // namespace

void keepCapabilitiesFromChildren() {
    // Only the ambient set passes to a program without file capabilities; the permitted and
    // effective sets of this process stay. Without ambient capabilities this changes nothing.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

void separatePrivileges(char** argv) {
    takeOverHelper();
    // Root keeps its capabilities, so there is nothing to separate.
    if (::geteuid() == 0) return;
    __user_cap_data_struct data[2] = {};
    if (!getCapabilities(data) || !(data[0].effective & kReadSearch)) return;
    // The call returns 1 only when the capability is in the ambient set.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_DAC_READ_SEARCH, 0, 0) != 1) {
        // Granted some other way than the ambient set: dropped, without a helper.
        data[0].permitted &= ~kReadSearch;
        data[0].effective &= ~kReadSearch;
        data[0].inheritable &= ~kReadSearch;
        // Failing to drop the capability is fatal: the process exits rather than run on with it.
        if (!setCapabilities(data)) {
            std::fprintf(stderr, "%s: cannot give up CAP_DAC_READ_SEARCH: %s\n", argv[0],
                         std::strerror(errno));
            std::_Exit(1);
        }
        return;
    }
    // The helper gets CAP_DAC_READ_SEARCH alone; this program, run again, the others alone.
    std::vector<int> others;
    // Lowering every other ambient capability before the spawn leaves CAP_DAC_READ_SEARCH as the
    // only one the helper inherits.
    for (int c = 0; c <= CAP_LAST_CAP; ++c) {
        if (c != CAP_DAC_READ_SEARCH &&
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, c, 0, 0) == 1)
            others.push_back(c);
    }
    for (int c : others)
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, c, 0, 0);
    // pair[1] goes to the helper; pair[0] stays here and, opened without close-on-exec, survives
    // the execv below.
    int pair[2];
    pid_t helper = 0;
    QByteArray why;
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0) {
        helper = startHelper(pair[1], pair[0], &why);
        ::close(pair[1]);
        if (helper) {
            char handOver[64];
            // For example, descriptor 5 and helper pid 4321 give "5,4321", which takeOverHelper
            // parses after the exec.
            std::snprintf(handOver, sizeof handOver, "%d,%ld", pair[0], long(helper));
            ::setenv(kHandOver, handOver, 1);
        } else {
            ::close(pair[0]);
        }
    } else {
        why = std::strerror(errno);
    }
    // A missing helper is reported but not fatal; the exec still happens, so the capability is
    // given up either way.
    if (!helper) {
        std::fprintf(stderr,
                     "%s: the measuring helper cannot be started (%s); mount points below "
                     "folders this user cannot enter are not measured\n",
                     argv[0], why.constData());
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // The ambient set is rebuilt from the saved list, without CAP_DAC_READ_SEARCH.
    for (int c : others)
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0);
    // A program without file capabilities starts with its ambient set as its only
    // capabilities, so CAP_DAC_READ_SEARCH stays behind. The process id stays.
    ::execv("/proc/self/exe", argv);
    // Reached only when execv failed.
    std::fprintf(stderr, "%s: cannot run itself again to give up CAP_DAC_READ_SEARCH: %s\n",
                 argv[0], std::strerror(errno));
    std::_Exit(1);
}

QString actAsAgentUser(const Layout& layout, AgentUserDrop how) {
    if (!layout.packaged || ::geteuid() != 0) return QString();
    const QString user = QLatin1String(packaged::kGroup);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[4096];
    // A failed lookup, a missing user or uid 0 all give the error: becoming uid 0 would change
    // nothing.
    if (::getpwnam_r(packaged::kGroup, &entry, buf, sizeof buf, &found) != 0 || !found ||
        found->pw_uid == 0) {
        return QStringLiteral(
                   "the user %1, as whom root works on the files of the installation, does not "
                   "exist; reinstall the package (apt-get install --reinstall torvalen)")
            .arg(user);
    }
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;
    const QString failed =
        QStringLiteral("root could not take on the user %1 for the files of the installation")
            .arg(user);
    // In both modes the supplementary groups shrink to the user's primary group alone.
    if (::setgroups(1, &gid) != 0) return failed;
    if (how == AgentUserDrop::Full) {
        // Groups come first, because once setresuid has left root, setresgid would be refused.
        if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return failed;
        uid_t r = 0, e = 0, s = 0;
        // The ids are read back, so a partial switch is reported as a failure.
        if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return failed;
        return QString();
    }
    ::setfsgid(gid);
    ::setfsuid(uid);
    // Each call answers the previous id; asking with an invalid one changes nothing.
    if (static_cast<uid_t>(::setfsuid(uid_t(-1))) != uid ||
        static_cast<gid_t>(::setfsgid(gid_t(-1))) != gid) {
        return failed;
    }
    return QString();
}

}  // namespace torvalen::platform
