// torvalen-statfs: the measuring helper of the agent. It holds CAP_DAC_READ_SEARCH and nothing
// else, so that the agent, which holds no such capability, can measure mount points below
// folders its user cannot enter. It answers only the free space and inodes of a directory, and
// the same "not measured" for everything else (see DirectoryStatProtocol.h): a request about a
// file, a missing name, a link to a file or a path it may not reach all look alike.
//
// It is started by the agent (see Privileges.cpp) with the capability in its ambient set and
// its end of a SOCK_SEQPACKET socket pair on descriptor 0, and answers one request at a time
// until the agent closes its end or ends. It opens nothing but the directories it is asked
// about (O_PATH: no content is read, and no read permission on the directory is needed, as for
// statvfs), reads no file and links nothing but the C and C++ runtime.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/DirectoryStatProtocol.h"

using namespace torvalen::platform;

namespace {

// Keeps CAP_DAC_READ_SEARCH (when it was given) and drops every other capability, from every
// set; nothing this process could run would gain any. False when the kernel refuses.
bool keepOnlyReadSearch() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << CAP_DAC_READ_SEARCH;
    const unsigned kept = data[0].permitted & bit;
    __user_cap_data_struct only[2] = {};
    only[0].permitted = only[0].effective = kept;
    // Under the agent's unit capset is refused (its system call filter), and not needed: the
    // ambient set it was started with is all it holds. Its inheritable set would only count
    // for a program it ran, and it runs none.
    const bool others = (data[0].permitted & ~bit) || data[1].permitted ||
                        (data[0].effective & ~bit) || data[1].effective;
    if (::syscall(SYS_capset, &header, only) != 0 && others) return false;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// The answer for `path`: the figures of a directory, or NotMeasured.
void measure(const std::string& path, char* answer) {
    dirstat::Figures figures;
    dirstat::Status status = dirstat::Status::NotMeasured;
    // O_DIRECTORY: anything but a directory fails here, before anything else is done with it.
    // Links are followed as statvfs follows them: whatever a link leads to is a directory that
    // can be asked about by its own path, so following one reveals nothing more.
    int fd;
    do {
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        struct statfs st {};
        int rc;
        do {
            rc = ::fstatfs(fd, &st);
        } while (rc != 0 && errno == EINTR);
        ::close(fd);
        if (rc == 0) {
            status = dirstat::Status::Measured;
            figures.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
            figures.blocks = st.f_blocks;
            figures.blocksFree = st.f_bfree;
            figures.blocksAvailable = st.f_bavail;
            figures.inodes = st.f_files;
            figures.inodesFree = st.f_files ? st.f_ffree : 0;
        }
    }
    dirstat::encodeAnswer(status, figures, answer);
}

}  // namespace

int main() {
    // The helper never outlives the agent, even while a measurement hangs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() == 1) return 1;
    // Only the socket (0) and the diagnostics (1, 2) stay open.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // Other processes of the same user may not look into it or trace it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (!keepOnlyReadSearch()) {
        std::fputs("torvalen-statfs: cannot drop its capabilities\n", stderr);
        return 1;
    }
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        std::fputs("torvalen-statfs: is started by the agent only\n", stderr);
        return 1;
    }
    char request[dirstat::kMaxPath + 1];
    char answer[dirstat::kAnswerSize];
    for (;;) {
        // MSG_TRUNC: the packet's real length, so that a longer one is not taken cut short.
        const ssize_t n = ::recv(0, request, sizeof request, MSG_TRUNC);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::string path;
        if (static_cast<std::size_t>(n) <= sizeof request &&
            dirstat::parseRequest(request, static_cast<std::size_t>(n), &path)) {
            measure(path, answer);
        } else {
            dirstat::encodeAnswer(dirstat::Status::NotMeasured, {}, answer);
        }
        ssize_t sent;
        do {
            sent = ::send(0, answer, sizeof answer, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(sizeof answer)) return 1;
    }
}
