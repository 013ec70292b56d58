#include "core/SettingsStore.h"

#include "platform/ProductInfo.h"

namespace torvalen::core {

QString SettingsStore::settingsBaseKey() {
    return QStringLiteral("SOFTWARE\\%1\\%2\\%3")
        .arg(QLatin1String(product::kCompanyName), QLatin1String(product::kProductName))
        .arg(product::kVersionMajor);
}

QString SettingsStore::SettingRead(const QString& section, const QString& key) {
    if (key.isEmpty()) return QString();
    return variantText(registry_.RegistryFetchValue(
        platform::kHkeyLocalMachine, settingsBaseKey() + QLatin1Char('\\') + section, key));
}

void SettingsStore::SettingWrite(const QString& section, const QString& key,
                                 const QVariant& value) {
    if (key.isEmpty()) return;
    registry_.RegistryStoreValue(platform::kHkeyLocalMachine,
                                 settingsBaseKey() + QLatin1Char('\\') + section, key, value,
                                 platform::kRegSz);
}

}  // namespace torvalen::core
