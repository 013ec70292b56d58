/*
 * Takes the settings folder's lock for one writer and lets nested SettingsLock objects of one
 * context share it through that context's SettingsLockState. The first object asks the environment
 * for the lock, and later ones only raise the depth. The last release drops the held lock. A
 * writer that must wait says so once, through onWait or else LogStatus. A failure leaves ok()
 * false and puts a sentence naming the folder in error().
 */
#include "core/SettingsLock.h"

#include "core/AgentContext.h"

namespace torvalen::core {

QString SettingsLock::waitingText(const QString& folder, int waitMs) {
    // Seconds are rounded up, so 30000 ms shows 30 and 1500 ms shows 2.
    return QStringLiteral(
               "Waiting for another writer of the settings in %1 to finish (the lock on that "
               "folder); giving up after %2 seconds")
        .arg(folder)
        .arg((waitMs + 999) / 1000);
}

SettingsLock::SettingsLock(AgentContext& ctx) : ctx_(ctx) {
    SettingsLockState& state = ctx_.settingsLock;
    // A nested lock of the same context takes nothing from the environment; its release only
    // lowers the depth.
    if (state.depth > 0) {
        ++state.depth;
        ok_ = true;
        return;
    }
    const QString folder = ctx_.env.settingsFolder();
    platform::PlatformError err;
    state.held = ctx_.env.lockSettings(
        state.waitMs,
        [&] {
            const QString text = waitingText(folder, state.waitMs);
            if (state.onWait)
                state.onWait(text);
            else
                ctx_.LogStatus(text);
        },
        &err);
    // On failure the depth stays 0 and ok_ stays false, so release() and the destructor do
    // nothing.
    if (!state.held) {
        error_ = err.code == platform::kLockTimedOut
                     ? QStringLiteral(
                           "the settings in %1 are being changed by another writer, "
                           "who has held their lock for more than %2 seconds; nothing "
                           "was changed, try again")
                           .arg(folder)
                           .arg((state.waitMs + 999) / 1000)
                     : QStringLiteral(
                           "the lock of the settings in %1 cannot be taken (%2); "
                           "nothing was changed")
                           .arg(folder, err.message);
        return;
    }
    state.depth = 1;
    ok_ = true;
}

void SettingsLock::release() {
    if (!ok_) return;
    ok_ = false;
    SettingsLockState& state = ctx_.settingsLock;
    // Only the outermost release resets the held lock. Clearing ok_ first makes a second release,
    // or the destructor after release, do nothing.
    if (--state.depth == 0) state.held.reset();
}

SettingsLock::~SettingsLock() {
    release();
}

}  // namespace torvalen::core
