#pragma once

#include <QSocketNotifier>
#include <QtGlobal>
#include <functional>
#include <memory>

namespace torvalen::platform {

// Catches signals process-wide and hands them to the Qt event loop. The signal handler only
// writes the signal number and the value sent with it (sigqueue) into a non-blocking pipe; a
// socket notifier on the pipe runs the handler given to `deliver` on the event loop of the
// thread that called it. Signals caught before `deliver` wait in the pipe.
// At most one instance exists at a time (signal handlers belong to the whole process).
class SignalPipe {
public:
    SignalPipe();
    // Puts the default action back for every caught signal and closes the pipe.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    // Installs the handler for one signal; false when the system refuses.
    bool catchSignal(int signo);
    // Starts delivering: `handler(signo, value)` once per caught signal, in arrival order.
    void deliver(std::function<void(int signo, int value)> handler);

private:
    void drain();

    int fds_[2] = {-1, -1};
    QList<int> caught_;
    std::function<void(int, int)> handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace torvalen::platform
