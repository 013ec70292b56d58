/*
 * Drives the agent's service through the injected service manager, and reads the service's
 * registry entries through the context's registry backend. Each service operation opens the
 * manager first and stops at the first nonzero code, so a failed open never reaches start, control
 * or queryState. Start failures go to the activity log. Pause and continue failures can be handed
 * back as a RaisedError, and the other calls return a code or a neutral value. ServiceInstalled
 * builds on RegistryValueOrDefault, which joins the key path with JoinKeyPath and reads the value
 * through ReadAnyValue.
 */
#include "service/ServiceMain.h"

#include "core/AgentContext.h"
#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"
#include "service/ActivityLog.h"

namespace torvalen::service {

using namespace platform;

bool ServiceMain::ServiceStart(const QString& name) {
    // The logged code comes from whichever step failed first: openManager's code, or else start's
    // code.
    qint32 code = manager_.openManager();
    if (code == 0) code = manager_.start(name);
    if (code == 0) return true;
    log_.LogStatus(ActivityLog::SystemErrorText(code));
    return false;
}

bool ServiceMain::ServiceStop(const QString& name) {
    return ServiceStopResult(name) == 0;
}

qint32 ServiceMain::ServiceStopResult(const QString& name) {
    // A nonzero code from openManager is returned as it is, so the result does not tell an open
    // failure from a refused stop.
    if (const qint32 err = manager_.openManager(); err != 0) return err;
    return manager_.control(name, kControlStop);
}

bool ServiceMain::pauseOrContinue(const QString& name, quint32 code, RaisedError* raised) {
    if (const qint32 err = manager_.openManager(); err != 0) {
        if (raised) {
            // For example, err 5 gives number 0x80040005. A refused control request leaves raised
            // untouched and only returns false.
            raised->number = 0x80040000LL + err;
            raised->source = QLatin1String(product::kAppTitle);
            raised->description = syserr::systemErrorMessage(err);
        }
        return false;
    }
    return manager_.control(name, code) == 0;
}

bool ServiceMain::ServicePause(const QString& name, RaisedError* raised) {
    return pauseOrContinue(name, kControlPause, raised);
}

bool ServiceMain::ServiceContinue(const QString& name, RaisedError* raised) {
    return pauseOrContinue(name, kControlContinue, raised);
}

qint16 ServiceMain::ServiceState(const QString& name) {
    if (manager_.openManager() != 0) return 0;
    int state = 0;
    if (manager_.queryState(name.trimmed(), &state) != 0) return 0;
    // A state outside kServiceStopped to kServicePaused comes back as 0, the same value as a
    // failed open or query.
    return state >= kServiceStopped && state <= kServicePaused ? static_cast<qint16>(state) : 0;
}

bool ServiceMain::ServiceInstalled(const QString& name) {
    const QVariant v = RegistryValueOrDefault(
        kHkeyLocalMachine, QStringLiteral("SYSTEM\\CurrentControlSet\\Services"), name, QString(),
        QStringLiteral("ImagePath"), QStringLiteral("Nothing"));
    // An ImagePath that is missing, or that reads as empty text, yields the default, so both count
    // as not installed.
    return core::variantText(v) != QLatin1String("Nothing");
}

QVariant ServiceMain::RegistryValueOrDefault(quint32 root, const QString& basePath,
                                             const QString& part1, const QString& part2,
                                             const QString& valueName,
                                             const QVariant& defaultValue) {
    const QString path = JoinKeyPath(basePath, part1, part2, QString());
    // A key that cannot be opened is passed on as a null key. ReadAnyValue answers that with
    // kInvalidHandle and an empty value, which leads to the default.
    const bool open = ctx_.registry.backend().openKey(root, path) == kRegOk;
    const core::RegKey key{root, path};
    QVariant value;
    quint32 type = 0;
    ReadAnyValue(open ? &key : nullptr, valueName, &value, &type);
    // The result code of ReadAnyValue is ignored. Every failure leaves an empty or invalid value,
    // and this check turns it into the default.
    if (!value.isValid() || value.isNull() || core::variantText(value).isEmpty())
        return defaultValue;
    return value;
}

QString ServiceMain::JoinKeyPath(const QString& p1, const QString& p2, const QString& p3,
                                 const QString& p4) {
    QString path = p1;
    // Empty parts are skipped, so parts "A", "", "B", "" join to A\B with no doubled separator.
    for (const QString* part : {&p2, &p3, &p4}) {
        if (part->isEmpty()) continue;
        if (!path.isEmpty()) path += QLatin1Char('\\');
        path += *part;
    }
    // Each pass removes one backslash, so the passes end with the doubled pairs.
    for (qsizetype i = path.indexOf(QLatin1String("\\\\")); i >= 0;
         i = path.indexOf(QLatin1String("\\\\"), i)) {
        path.remove(i, 1);
    }
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return path;
}

qint32 ServiceMain::ReadAnyValue(const core::RegKey* key, const QString& valueName, QVariant* value,
                                 quint32* type) {
    *value = QString();
    // The value is reset first, so every early return leaves it as an empty string. The type is
    // written only once the query has succeeded.
    if (!key) return syserr::kInvalidHandle;
    RegistryValue raw;
    if (const long rc = ctx_.registry.backend().queryValue(key->root, key->path, valueName, &raw);
        rc != kRegOk) {
        return static_cast<qint32>(rc);
    }
    *type = raw.type;
    switch (raw.type) {
        case kRegSz:
        case kRegExpandSz: {
            QByteArray data = raw.data;
            // Only one trailing NUL is dropped; a second one stays in the text.
            if (data.endsWith('\0')) data.chop(1);
            *value = QString::fromUtf8(data);
            return 0;
        }
        case kRegDword:
        case 5: {  // REG_DWORD_BIG_ENDIAN, read as the machine reads 32 bits
            if (raw.data.size() < 4) {
                *value = QVariant();
                return syserr::kInvalidParameter;
            }
            quint32 u = 0;
            // The bytes are assembled least significant first. Data 01 00 00 00 gives 1, and FF FF
            // FF FF gives -1 after the cast to qint32.
            for (int b = 0; b < 4; ++b)
                u |= quint32(quint8(raw.data[b])) << (8 * b);
            *value = static_cast<qint32>(u);
            return 0;
        }
        case kRegBinary: {
            QStringList bytes;
            // Each byte becomes two upper-case hex digits, so bytes 0x0A 0xFF give "0A FF". Empty
            // data gives an empty string.
            for (char c : raw.data)
                bytes << QStringLiteral("%1").arg(quint8(c), 2, 16, QLatin1Char('0')).toUpper();
            *value = bytes.join(QLatin1Char(' '));
            return 0;
        }
        default:
            // Other types keep the empty string set above, so RegistryValueOrDefault falls back to
            // its default.
            return -1;
    }
}

}  // namespace torvalen::service
