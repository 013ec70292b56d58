#include "platform/SignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace torvalen::platform {

namespace {

struct Record {
    int signo;
    int value;
};

// The write end of the pipe, read by the signal handler; -1 when no instance exists.
volatile sig_atomic_t g_writeFd = -1;

void onSignal(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    Record r{signo, 0};
    if (info && info->si_code == SI_QUEUE) r.value = info->si_value.sival_int;
    const int fd = g_writeFd;
    if (fd >= 0) {
        // A full pipe drops the signal; a record is far below the atomic pipe write size.
        [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
    }
    errno = savedErrno;
}

}  // namespace

SignalPipe::SignalPipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    g_writeFd = fds_[1];
}

SignalPipe::~SignalPipe() {
    for (int signo : caught_) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(signo, &sa, nullptr);
    }
    notifier_.reset();
    g_writeFd = -1;
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

bool SignalPipe::catchSignal(int signo) {
    if (!ok()) return false;
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(signo, &sa, nullptr) != 0) return false;
    caught_.append(signo);
    return true;
}

void SignalPipe::deliver(std::function<void(int signo, int value)> handler) {
    handler_ = std::move(handler);
    if (!ok() || notifier_) return;
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { drain(); });
}

void SignalPipe::drain() {
    // Handle what is in the pipe now; signals arriving meanwhile wake the notifier again.
    for (int i = 0; i < 256; ++i) {
        Record r{};
        const ssize_t n = ::read(fds_[0], &r, sizeof r);
        if (n != static_cast<ssize_t>(sizeof r)) return;
        if (handler_) handler_(r.signo, r.value);
    }
}

}  // namespace torvalen::platform
