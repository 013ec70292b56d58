/*
 * Reads and writes settings as text under the program's fixed registry key, skipping writes that
 * match a recorded baseline. captureBaseline puts the store into recording mode, so the writes it
 * runs only fill the baseline. Later SettingWrite calls write only values that differ from it, and
 * each successful write updates the baseline. Failed writes are collected with a runtime-style
 * error number until takeFailures empties them.
 */
#include "core/SettingsStore.h"

#include "platform/ProductInfo.h"

namespace torvalen::core {

QString SettingsStore::settingsBaseKey() {
    return QStringLiteral("SOFTWARE\\%1\\%2\\%3")
        .arg(QLatin1String(product::kCompanyName), QLatin1String(product::kProductName))
        .arg(product::kVersionMajor);
}

QString SettingsStore::SettingRead(const QString& section, const QString& key) {
    // An empty key returns an empty text without reading the registry.
    if (key.isEmpty()) return QString();
    return variantText(registry_.RegistryFetchValue(
        platform::kHkeyLocalMachine, settingsBaseKey() + QLatin1Char('\\') + section, key));
}

bool SettingsStore::SettingWrite(const QString& section, const QString& key,
                                 const QVariant& value) {
    if (key.isEmpty()) return true;
    // Section and key are folded to lower case, so "Torvalen\WebPort" and "TORVALEN\webport" share
    // one baseline entry.
    const QString id = (section + QLatin1Char('\\') + key).toLower();
    const QString text = variantText(value);
    if (capturing_) {
        baseline_.insert(id, text);
        return true;
    }
    const auto known = baseline_.constFind(id);
    // A value equal to its baseline is not written, so a change another writer made to that key
    // stays in place.
    if (known != baseline_.constEnd() && *known == text) return true;
    const QString path = settingsBaseKey() + QLatin1Char('\\') + section;
    platform::RegistryBackend& hive = registry_.backend();
    // The section key is created first. A failure there skips the value write and is reported like
    // a failed write.
    long rc = hive.createKey(platform::kHkeyLocalMachine, path);
    if (rc == platform::kRegOk)
        rc = registry_.RegistryWriteValue(RegKey{platform::kHkeyLocalMachine, path}, key,
                                          platform::kRegSz, text);
    if (rc != platform::kRegOk) {
        // In the runtime's numbers, as the list file's failures are reported.
        const int code = rc == platform::kRegDiskFull       ? 61
                         : rc == platform::kRegAccessDenied ? 70
                                                            : 75;
        const QString why = code == 61   ? QStringLiteral("Disk full")
                            : code == 70 ? QStringLiteral("Permission denied")
                                         : QStringLiteral("Path/File access error");
        // Only the first code since the last takeFailures is kept; every failure is still listed.
        if (firstFailure_ == 0) firstFailure_ = code;
        failures_ << QStringLiteral("%1\\%2 (%3)").arg(section, key, why);
        return false;
    }
    // The baseline follows the written value, so writing the same text again does nothing.
    baseline_.insert(id, text);
    return true;
}

void SettingsStore::captureBaseline(const std::function<void()>& writes) {
    capturing_ = true;
    writes();
    capturing_ = false;
}

QStringList SettingsStore::takeFailures(int* firstCode) {
    if (firstCode) *firstCode = firstFailure_;
    firstFailure_ = 0;
    // The list is handed back and left empty for the next round.
    return std::exchange(failures_, {});
}

}  // namespace torvalen::core
