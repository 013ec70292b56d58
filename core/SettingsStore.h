#pragma once

#include <QString>
#include <QVariant>

#include "core/Registry.h"

namespace torvalen::core {

// Settings presented as sections and keys under one fixed key of the program,
// HKEY_LOCAL_MACHINE\SOFTWARE\Halvor\Torvalen\3\<section>. Every setting is stored as text.
class SettingsStore {
public:
    explicit SettingsStore(Registry& registry) : registry_(registry) {}

    // The stored text; "" when missing or unreadable, and for an empty key.
    QString SettingRead(const QString& section, const QString& key);
    // Stores the value's text as REG_SZ, creating the section when missing. An empty key does
    // nothing; a failed write is silent.
    void SettingWrite(const QString& section, const QString& key, const QVariant& value);

    // "SOFTWARE\Halvor\Torvalen\3".
    static QString settingsBaseKey();

private:
    Registry& registry_;
};

}  // namespace torvalen::core
