#pragma once

#include <QString>
#include <QTimer>
#include <memory>

#include "platform/FileStore.h"
#include "platform/RegistryBackend.h"
#include "platform/ServiceManager.h"
#include "platform/SignalPipe.h"

namespace torvalen::platform {

// The service control manager of one installation on Linux, for machines with or without an
// init system that manages services.
//
// - Database: the hive key SYSTEM\CurrentControlSet\Services\<name> with "ImagePath" (the
//   program, quoted when it holds blanks, followed by " --service"), "DisplayName" and
//   "Start". A service is installed while "ImagePath" is present and not empty.
// - Runtime state: `<name>.state` in the application folder, one line
//   "<pid> <state> <controls accepted> <process start time>", replaced atomically; changes
//   are serialised by an exclusive lock on `<name>.state.lock`. A recorded process that has
//   ended (or whose process id now names another process) reads as stopped.
// - Start: the program runs detached (its own session, standard streams on /dev/null, current
//   folder "/"). The state names it start-pending before it executes, which is how the
//   process knows at `connect` that the manager started it.
// - Controls are signals: stop SIGTERM, pause SIGUSR1, continue SIGUSR2, the service's own
//   codes SIGRTMIN carrying the code. SIGINT and SIGQUIT are stop requests too, SIGHUP a
//   reload request (kControlParamChange); SIGPIPE and SIGALRM are ignored. Every other signal
//   whose default ends the process (but the faults of the process itself) is a stop that the
//   report names; SIGTSTP, SIGTTIN and SIGTTOU are ignored. A burst of signals
//   never loses a stop, and of pause and continue the later one wins. In the foreground a
//   second SIGINT (Ctrl-C) ends the process at once.
// - Status reports never wait for the state lock: while another process holds it, the latest
//   report is written from the event loop as soon as the lock is free. Only the stopped report
//   waits for it (up to 10 s). The state file is never written without the lock.
class LinuxServiceManager : public ServiceManager {
public:
    LinuxServiceManager(RegistryBackend& registry, FileStore& files, QString applicationFolder);
    ~LinuxServiceManager() override;

    qint32 openManager() override;
    qint32 install(const QString& name, const QString& displayName, const QString& imageFile,
                   quint32 startType) override;
    qint32 remove(const QString& name) override;
    qint32 start(const QString& name) override;
    qint32 control(const QString& name, quint32 code) override;
    qint32 queryState(const QString& name, int* state) override;
    // Decided by a lock that every instance holds shared while it runs (the service process
    // from its connect, the setup program from this check on): `torvalen.instance` in the state
    // folder. A process of another user counts as well; /proc would hide it.
    bool anotherInstanceRunning() override;

    void catchControls() override;
    qint32 connect(const QString& name, bool foreground) override;
    bool isForeground() const override { return foreground_; }
    void setStatus(int state, quint32 controlsAccepted) override;
    void listen(std::function<void(quint32 code)> onControl) override;

    QString stateFile(const QString& name) const;
    // The "ImagePath" text for a program: quoted when it holds blanks or quotes.
    static QString imagePathFor(const QString& imageFile);
    // The database key of a service, relative to HKEY_LOCAL_MACHINE.
    static QString serviceKey(const QString& name);
    // True for a name that can be a service and a file name.
    static bool validName(const QString& name);
    // The signals other than the controls whose default action ends the process: caught in a
    // service process, each is a stop that a warning names.
    static QList<int> endingSignals();
    // "SIGPWR", "SIGRTMIN+3", "signal 32".
    static QString signalName(int signo);

    struct Record {
        qint64 pid = 0;
        int state = kServiceStopped;
        quint32 accepted = 0;
        quint64 startTime = 0;  // the process's start time in clock ticks after boot
    };
    static QByteArray formatRecord(const Record& r);
    static bool parseRecord(const QByteArray& text, Record* out);
    // True while the recorded process runs (not ended, not a zombie, the same start time).
    static bool isAlive(const Record& r);
    // The start time of a running process, 0 when it does not run.
    static quint64 processStartTime(qint64 pid);

protected:
    // Takes the instance lock shared for the rest of the process (see anotherInstanceRunning).
    // With `alone` it first tries it exclusively and answers false when another process holds
    // it; otherwise, and when the lock file cannot be had, true.
    bool holdInstance(bool alone);

private:
    bool readRecord(const QString& name, Record* out);
    qint32 writeRecord(const QString& name, const Record& r);
    bool installed(const QString& name);
    qint32 spawn(const QString& name, const QStringList& command);
    void writePendingStatus(int lockWaitMs);
    void retryLater(int ms);
    // Reports a failed write of the state once for each reason, and the first success after.
    void stateWritten(const PlatformError& result);

    RegistryBackend& registry_;
    FileStore& files_;
    QString folder_;
    QString connectedName_;
    bool foreground_ = false;
    qint64 selfPid_ = 0;
    quint64 selfStartTime_ = 0;
    std::unique_ptr<SignalPipe> signals_;
    Record pendingStatus_;
    bool statusPending_ = false;
    std::unique_ptr<QTimer> retry_;
    QString stateFailure_;  // why the state cannot be written; empty while it can
    int instanceFd_ = -1;
};

}  // namespace torvalen::platform
