#include "platform/SignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace torvalen::platform {

namespace {

struct Record {
    int signo;  // 0: only a wake-up for the flags
    int value;
    quint64 order;
};

static_assert(std::atomic<quint64>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Shared with the signal handler; everything it touches is lock-free.
volatile sig_atomic_t g_writeFd = -1;
std::atomic<quint64> g_order{0};
std::atomic<quint64> g_lost{0};
std::atomic<bool> g_wakePending{false};
std::atomic<bool> g_isFlag[NSIG];
std::atomic<bool> g_endOnRepeat[NSIG];
std::atomic<quint64> g_flagOrder[NSIG];  // 0: not arrived since the last drain
std::atomic<int> g_arrivals[NSIG];

void onSignal(int signo, siginfo_t* info, void*) {
    if (signo <= 0 || signo >= NSIG) return;
    const int savedErrno = errno;
    const quint64 order = g_order.fetch_add(1) + 1;
    const int fd = g_writeFd;
    if (g_isFlag[signo].load()) {
        if (g_arrivals[signo].fetch_add(1) >= 1 && g_endOnRepeat[signo].load()) {
            // Blocked while this handler runs, the raised signal ends the process on return.
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            sigemptyset(&sa.sa_mask);
            ::sigaction(signo, &sa, nullptr);
            ::raise(signo);
            errno = savedErrno;
            return;
        }
        g_flagOrder[signo].store(order);
        // One wake-up record is enough for any number of flags; a full pipe wakes anyway.
        if (fd >= 0 && !g_wakePending.exchange(true)) {
            const Record r{0, 0, order};
            [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
        }
    } else {
        Record r{signo, 0, order};
        if (info && info->si_code == SI_QUEUE) r.value = info->si_value.sival_int;
        // A record is far below the atomic pipe write size: it is written whole or not at all.
        if (fd < 0 || ::write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            g_lost.fetch_add(1);
    }
    errno = savedErrno;
}

// The kernel's form of a signal action (large enough for every layout Linux uses).
struct KernelAction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask[2];
};
constexpr long kKernelSigsetSize = 8;  // the kernel's signal set: 64 signals

// The first real-time signals (32 and 33) are kept by the C library for itself: it refuses
// handlers for them, though until it uses them they end the process like any unhandled signal.
// The action is set through the system call, copied from `model`, whose action the library
// has made (with its return trampoline where the architecture needs one).
bool copyAction(int model, int signo) {
    KernelAction act{};
    if (::syscall(SYS_rt_sigaction, model, nullptr, &act, kKernelSigsetSize) != 0) return false;
    return ::syscall(SYS_rt_sigaction, signo, &act, nullptr, kKernelSigsetSize) == 0;
}

bool reservedByTheLibrary(int signo) {
    return signo >= 32 && signo < SIGRTMIN;
}

void restoreDefault(int signo) {
    if (reservedByTheLibrary(signo)) {
        KernelAction act{};  // SIG_DFL, no flags
        ::syscall(SYS_rt_sigaction, signo, &act, nullptr, kKernelSigsetSize);
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signo, &sa, nullptr);
}

}  // namespace

SignalPipe::SignalPipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    g_wakePending = false;
    g_writeFd = fds_[1];
}

SignalPipe::~SignalPipe() {
    for (int signo : caught_) {
        restoreDefault(signo);
        g_isFlag[signo] = false;
        g_endOnRepeat[signo] = false;
        g_flagOrder[signo] = 0;
        g_arrivals[signo] = 0;
    }
    notifier_.reset();
    g_writeFd = -1;
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

quint64 SignalPipe::lostCount() {
    return g_lost.load();
}

bool SignalPipe::install(int signo) {
    if (!ok() || signo <= 0 || signo >= NSIG) return false;
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    // No handler interrupts another: signals pending together are then handled one after the
    // other in the system's order (lowest number first), not nested in the reverse one.
    sigfillset(&sa.sa_mask);
    if (reservedByTheLibrary(signo)) {
        // Any signal not otherwise caught serves as the model for the library's action.
        const int model = SIGRTMAX;
        struct sigaction before {};
        if (::sigaction(model, &sa, &before) != 0) return false;
        const bool copied = copyAction(model, signo);
        ::sigaction(model, &before, nullptr);
        if (!copied) return false;
    } else if (::sigaction(signo, &sa, nullptr) != 0) {
        return false;
    }
    if (!caught_.contains(signo)) caught_.append(signo);
    return true;
}

bool SignalPipe::catchSignal(int signo) {
    if (signo > 0 && signo < NSIG) g_isFlag[signo] = false;
    return install(signo);
}

bool SignalPipe::catchFlag(int signo) {
    if (signo <= 0 || signo >= NSIG) return false;
    g_isFlag[signo] = true;
    return install(signo);
}

bool SignalPipe::ignoreSignal(int signo) {
    if (signo <= 0 || signo >= NSIG) return false;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(signo, &sa, nullptr) != 0) return false;
    if (!caught_.contains(signo)) caught_.append(signo);
    return true;
}

void SignalPipe::endProcessOnRepeat(int signo) {
    if (signo > 0 && signo < NSIG) g_endOnRepeat[signo] = true;
}

void SignalPipe::deliverBatches(std::function<void(const std::vector<Caught>&)> handler) {
    handler_ = std::move(handler);
    if (!ok() || notifier_) return;
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [this] { drain(); });
}

void SignalPipe::deliver(std::function<void(int signo, int value)> handler) {
    deliverBatches([handler = std::move(handler)](const std::vector<Caught>& batch) {
        for (const Caught& c : batch)
            handler(c.signo, c.value);
    });
}

void SignalPipe::drain() {
    // What is in the pipe now, at most a bounded number of records; the rest wakes the notifier
    // again. The flags are taken after the records, so a flag is never older than its wake-up.
    std::vector<Caught> batch;
    for (int i = 0; i < 256; ++i) {
        Record r{};
        const ssize_t n = ::read(fds_[0], &r, sizeof r);
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.signo != 0) batch.push_back({r.signo, r.value, r.order});
    }
    g_wakePending = false;
    for (int signo : caught_) {
        if (!g_isFlag[signo].load()) continue;
        if (const quint64 order = g_flagOrder[signo].exchange(0); order != 0)
            batch.push_back({signo, 0, order});
    }
    if (batch.empty() || !handler_) return;
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Caught& a, const Caught& b) { return a.order < b.order; });
    handler_(batch);
}

}  // namespace torvalen::platform
