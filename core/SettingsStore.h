#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

#include "core/Registry.h"

namespace torvalen::core {

// Settings presented as sections and keys under one fixed key of the program,
// HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\<section>. Every setting is stored as text.
//
// A save writes only what this writer changed. After a load, the writer records what its save
// would write for the values it loaded (captureBaseline); a later SettingWrite of such a key
// writes only a value that differs from that, so a key that another writer changed meanwhile
// keeps that writer's value unless this one changed it too (then the later save wins).
class SettingsStore {
public:
    explicit SettingsStore(Registry& registry) : registry_(registry) {}

    // The stored text; "" when missing or unreadable, and for an empty key.
    QString SettingRead(const QString& section, const QString& key);
    // Stores the value's text as REG_SZ, creating the section when missing, unless the key has
    // a baseline that equals it. An empty key does nothing. A failed write returns false and is
    // kept for takeFailures().
    bool SettingWrite(const QString& section, const QString& key, const QVariant& value);

    // Runs `writes` with every SettingWrite recorded as the key's baseline instead of written.
    void captureBaseline(const std::function<void()>& writes);
    // The keys that could not be written since the last call ("TORVALEN\WebPort (Permission
    // denied)"), and the runtime error number of the first of them (0 when none).
    QStringList takeFailures(int* firstCode = nullptr);

    // "SOFTWARE\Halvor\Torvalen\3".
    static QString settingsBaseKey();

private:
    Registry& registry_;
    bool capturing_ = false;
    QHash<QString, QString> baseline_;  // "section\key" in lower case -> text
    QStringList failures_;
    int firstFailure_ = 0;
};

}  // namespace torvalen::core
