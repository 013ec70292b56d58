#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "platform/FolderLock.h"

namespace torvalen::core {

class AgentContext;

// What a context keeps about the settings lock: whether (and how deeply) it holds it, how long
// a writer waits for it, and where a writer that must wait says so.
struct SettingsLockState {
    static constexpr int kDefaultWaitMs = 30000;
    // The longest wait for the lock; TORVALEN_LOCK_WAIT (seconds) in the environment sets it.
    int waitMs = kDefaultWaitMs;
    // Told "waiting for ..." once when the lock is held elsewhere; without it the line goes to
    // LogStatus.
    std::function<void(const QString&)> onWait;
    int depth = 0;
    std::unique_ptr<platform::HeldLock> held;
};

// One writer at a time: every writer of the settings and the resource list (the setup window's
// saves, every command, the agent's own writes) holds this lock across its load, change and
// save. It is the advisory lock of the installation's settings folder, so the maintainer
// scripts take the same one with flock(1). Nested locks of one context share the first one.
//
//     core::SettingsLock lock(ctx);
//     if (!lock.ok()) return report(lock.error());
//     ... load, change, save ...
class SettingsLock {
public:
    explicit SettingsLock(AgentContext& ctx);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    bool ok() const { return ok_; }
    // Why the lock was not taken, in a sentence that names the folder; "" when it was.
    const QString& error() const { return error_; }
    // Gives the lock up before the object goes (once).
    void release();

    // "Waiting for another writer of the settings in <folder> ..."
    static QString waitingText(const QString& folder, int waitMs);

private:
    AgentContext& ctx_;
    bool ok_ = false;
    QString error_;
};

}  // namespace torvalen::core
