#pragma once

#include <QSocketNotifier>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <vector>

namespace torvalen::platform {

// Catches signals process-wide and hands them to the Qt event loop, never running anything
// but async-signal-safe code inside a signal handler. A socket notifier on a self-pipe runs
// the handler given to `deliver` on the event loop of the thread that called it; signals caught
// before `deliver` wait until then.
//
// Two kinds of catching:
// - `catchSignal`: every arrival counts and carries the value sent with it (sigqueue). The
//   handler writes one record into a non-blocking pipe; when the pipe is full the arrival is
//   lost and counted (`lostCount`).
// - `catchFlag`: only that the signal arrived counts. The handler sets a flag with the order of
//   its last arrival, which a full pipe cannot lose; a burst of one signal is delivered once.
// At most one instance exists at a time (signal handlers belong to the whole process).
class SignalPipe {
public:
    struct Caught {
        int signo = 0;
        int value = 0;      // sent with sigqueue; 0 otherwise and for flags
        quint64 order = 0;  // arrival order across all caught signals (a flag: its last one)
    };

    SignalPipe();
    // Puts the default action back for every caught or ignored signal and closes the pipe.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    // Installs the handler for one signal; false when the system refuses.
    bool catchSignal(int signo);
    bool catchFlag(int signo);
    // Ignores a signal (restored to its default action by the destructor).
    bool ignoreSignal(int signo);
    // A flag signal `signo` that arrives again after it was first caught ends the process at
    // once, inside the handler, with the signal's default action (a second Ctrl-C).
    void endProcessOnRepeat(int signo);

    // Starts delivering: one call per drain of the pipe with what arrived since the previous
    // one, in arrival order; a flag signal appears at most once per batch.
    void deliverBatches(std::function<void(const std::vector<Caught>&)> handler);
    // The same, one call per caught signal.
    void deliver(std::function<void(int signo, int value)> handler);

    // Arrivals of `catchSignal` signals lost to a full pipe so far.
    static quint64 lostCount();

private:
    void drain();
    bool install(int signo);

    int fds_[2] = {-1, -1};
    QList<int> caught_;
    std::function<void(const std::vector<Caught>&)> handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace torvalen::platform
