/*
 * Runs the agent as a systemd service, controlled over the system D-Bus, on top of
 * LinuxServiceManager's registry-backed service records. Install checks the shipped unit file or
 * writes its own, reloads systemd, optionally enables the unit, and undoes every step when one
 * fails. State and control first ask systemd through unitInfo. When systemd reports the unit as
 * stopped or unknown, they fall back to the base class, which sees a process started by hand.
 * Control maps stop, pause, continue and user codes onto StopUnit, helper one-shot units, KillUnit
 * or a queued real-time signal. makeServiceManager picks the plain or systemd manager for the
 * installation.
 */
#include "platform/systemd/SystemdServiceManager.h"

#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <cerrno>

#include "platform/ProductInfo.h"
#include "platform/SystemErrors.h"

namespace torvalen::platform {

namespace {

using namespace syserr;

// Every Manager call goes to this object and interface on the system bus.
const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
constexpr int kCallTimeoutMs = 15000;  // a reload or job request answers well within this

QString unitName(const QString& name) {
    return name + QStringLiteral(".service");
}

// Names systemd accepts for a unit and that are safe in a file name.
bool validUnitName(const QString& name) {
    // After the base class's checks, only ASCII letters, digits and "-_.:" pass; "agent@1" is
    // refused because of '@'.
    if (!LinuxServiceManager::validName(name)) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '-' || u == '_' || u == '.' || u == ':';
        if (!ok) return false;
    }
    return true;
}

// Builds the little-endian REG_DWORD bytes of `n`, so 4 becomes 04 00 00 00; start compares these
// bytes with the registry data.
RegistryValue dwordValue(quint32 n) {
    QByteArray bytes(4, '\0');
    for (int b = 0; b < 4; ++b)
        bytes[b] = static_cast<char>((n >> (8 * b)) & 0xff);
    return {kRegDword, bytes};
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(RegistryBackend& registry, FileStore& files,
                                             QString stateFolder, QString unitFolder,
                                             bool shippedUnit)
    : SystemdUnitProcess(registry, files, std::move(stateFolder)),
      registry_(registry),
      files_(files),
      unitFolder_(std::move(unitFolder)),
      shippedUnit_(shippedUnit) {}

SystemdServiceManager::~SystemdServiceManager() = default;

// Quotes a path for ExecStart by working on its UTF-8 bytes. '"' and '\' get a backslash, and '%'
// and '$' are doubled so systemd expands neither: /opt/a$b becomes "/opt/a$$b".
QByteArray SystemdServiceManager::commandWord(const QString& path) {
    QByteArray out = "\"";
    for (char c : path.toUtf8()) {
        if (c == '"' || c == '\\')
            out += '\\';
        else if (c == '%')
            out += '%';  // "%%" is a plain percent sign
        else if (c == '$')
            out += '$';  // "$$" is a plain dollar sign
        out += c;
    }
    return out + '"';
}

// The description doubles '%' and turns newlines into spaces, so a display name can neither add a
// line to the unit nor trigger specifier expansion. Type=notify with WatchdogSec means systemd
// expects the process to report readiness and send watchdog notifications within kWatchdogSec.
QByteArray SystemdServiceManager::unitText(const QString& displayName, const QString& imageFile) {
    QByteArray description =
        (displayName + QStringLiteral(": ") + QLatin1String(product::kDescription))
            .toUtf8()
            .replace('%', "%%")
            .replace('\n', ' ');
    return "[Unit]\n"
           "Description=" +
           description +
           "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "ExecStart=" +
           commandWord(imageFile) +
           " --service\n"
           "Restart=on-failure\n"
           "RestartSec=2\n"
           "WatchdogSec=" +
           QByteArray::number(kWatchdogSec) +
           "\n"
           "TimeoutStartSec=60\n"
           "TimeoutStopSec=20\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// A StatusText starting with "Paused" tells a paused service from a running one in the same active
// state. An ActiveState not listed gives 0, which callers treat as "not known to systemd".
int SystemdServiceManager::stateOf(const QString& activeState, const QString& statusText) {
    if (activeState == QLatin1String("active") || activeState == QLatin1String("reloading"))
        return statusText.startsWith(QLatin1String("Paused")) ? kServicePaused : kServiceRunning;
    if (activeState == QLatin1String("activating")) return kServiceStartPending;
    if (activeState == QLatin1String("deactivating")) return kServiceStopPending;
    if (activeState == QLatin1String("inactive") || activeState == QLatin1String("failed"))
        return kServiceStopped;
    return 0;
}

// Matches only the suffix of the D-Bus error name. Any other name, including the empty name of a
// message that is not an error, also gives kServiceRequestTimeout.
qint32 SystemdServiceManager::codeOfError(const QString& errorName) {
    if (errorName.endsWith(QLatin1String(".AccessDenied")) ||
        errorName.endsWith(QLatin1String(".InteractiveAuthorizationRequired"))) {
        return kAccessDenied;
    }
    if (errorName.endsWith(QLatin1String(".NoSuchUnit"))) return kServiceDoesNotExist;
    if (errorName.endsWith(QLatin1String(".UnitMasked"))) return kServiceDisabled;
    if (errorName.endsWith(QLatin1String(".NoReply")) ||
        errorName.endsWith(QLatin1String(".Timeout"))) {
        return kServiceRequestTimeout;
    }
    return kServiceRequestTimeout;
}

QString SystemdServiceManager::unitPath(const QString& name) const {
    return unitFolder_ + QLatin1Char('/') + unitName(name);
}

// Blocks until systemd replies or kCallTimeoutMs passes. Callers must check the reply type,
// because errors come back as a message rather than as a status.
QDBusMessage SystemdServiceManager::call(const QString& method, const QVariantList& args) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(kSystemd, kManagerPath, kManagerInterface, method);
    m.setArguments(args);
    return QDBusConnection::systemBus().call(m, QDBus::Block, kCallTimeoutMs);
}

// Makes up to five blocking calls (LoadUnit and four property Gets). A Get that fails leaves its
// field empty or zero, and the result is still 0 once LoadUnit has answered.
qint32 SystemdServiceManager::unitInfo(const QString& name, UnitInfo* out) {
    *out = UnitInfo();
    const QDBusMessage reply = call(QStringLiteral("LoadUnit"), {unitName(name)});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return codeOfError(reply.errorName());
    const QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    auto property = [&](const QString& interface, const QString& prop) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            kSystemd, path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get.setArguments({interface, prop});
        const QDBusMessage r = QDBusConnection::systemBus().call(get, QDBus::Block, kCallTimeoutMs);
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return QVariant();
        return qvariant_cast<QDBusVariant>(r.arguments().first()).variant();
    };
    const QString unitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
    const QString serviceInterface = QStringLiteral("org.freedesktop.systemd1.Service");
    const QString loadState = property(unitInterface, QStringLiteral("LoadState")).toString();
    out->loaded = loadState == QLatin1String("loaded");
    out->activeState = property(unitInterface, QStringLiteral("ActiveState")).toString();
    if (out->loaded) {
        out->statusText = property(serviceInterface, QStringLiteral("StatusText")).toString();
        out->mainPid = property(serviceInterface, QStringLiteral("MainPID")).toUInt();
    }
    return 0;
}

qint32 SystemdServiceManager::openManager() {
    if (const qint32 rc = LinuxServiceManager::openManager(); rc != 0) return rc;
    // Without a system bus connection, no unit can be managed, which is reported as kAccessDenied.
    return QDBusConnection::systemBus().isConnected() ? 0 : kAccessDenied;
}

qint32 SystemdServiceManager::install(const QString& name, const QString& displayName,
                                      const QString& imageFile, quint32 startType) {
    if (!validUnitName(name)) return kInvalidName;
    // systemd takes units from root only; without root nothing is written at all.
    if (::geteuid() != 0) return kAccessDenied;
    // The base class writes the service records first; if a later step fails, the rollback below
    // calls its remove.
    if (const qint32 rc = LinuxServiceManager::install(name, displayName, imageFile, startType);
        rc != 0) {
        return rc;
    }
    qint32 rc = 0;
    if (shippedUnit_) {
        // The package's unit runs its agent as its own user in a sandbox: it is used as it is.
        if (!QFile::exists(unitPath(name))) rc = kFileNotFound;
    } else {
        // A unit file of its own is written atomically with mode 0644; code 70 from the file store
        // becomes kAccessDenied, and any other failure kWriteFault.
        const PlatformError written =
            files_.writeAtomically(unitPath(name), unitText(displayName, imageFile), 0644);
        if (!written.ok()) rc = written.code == 70 ? kAccessDenied : kWriteFault;
    }
    if (rc == 0) {
        // Reload makes systemd read the new unit file before it is enabled.
        const QDBusMessage reply = call(QStringLiteral("Reload"), {});
        if (reply.type() != QDBusMessage::ReplyMessage) rc = codeOfError(reply.errorName());
    }
    // Only a start type of 2 enables the unit, persistently (runtime false) and forced over
    // existing links (force true).
    if (rc == 0 && startType == 2) {
        const QDBusMessage reply =
            call(QStringLiteral("EnableUnitFiles"), {QStringList{unitName(name)}, false, true});
        if (reply.type() != QDBusMessage::ReplyMessage) rc = codeOfError(reply.errorName());
    }
    // The rollback ignores the result of each step. A shipped unit file belongs to the package and
    // is never deleted.
    if (rc != 0) {
        // Half an installation is none: take back what was done.
        call(QStringLiteral("DisableUnitFiles"), {QStringList{unitName(name)}, false});
        if (!shippedUnit_) QFile::remove(unitPath(name));
        call(QStringLiteral("Reload"), {});
        LinuxServiceManager::remove(name);
    }
    return rc;
}

// When the base class finds no service record but a unit file existed, the removal still counts as
// success, so removing a unit left without records returns 0.
qint32 SystemdServiceManager::remove(const QString& name) {
    if (!validUnitName(name)) return kInvalidName;
    if (::geteuid() != 0) return kAccessDenied;
    const bool hadUnit = QFile::exists(unitPath(name));
    if (hadUnit) {
        call(QStringLiteral("DisableUnitFiles"), {QStringList{unitName(name)}, false});
        // If its own unit file cannot be deleted, the call returns before the base remove, so the
        // service records stay.
        if (!shippedUnit_ && !QFile::remove(unitPath(name))) return kAccessDenied;
        call(QStringLiteral("Reload"), {});
    }
    const qint32 rc = LinuxServiceManager::remove(name);
    return hadUnit && rc == kServiceDoesNotExist ? 0 : rc;
}

// Refuses unless queryState reports stopped, which also covers a process run by hand. A registry
// Start value of 4 blocks the start with kServiceDisabled. StartUnit queues the job in "replace"
// mode.
qint32 SystemdServiceManager::start(const QString& name) {
    if (!validUnitName(name)) return kInvalidName;
    int state = 0;
    if (const qint32 rc = queryState(name, &state); rc != 0) return rc;
    if (state != kServiceStopped) return kServiceAlreadyRunning;
    RegistryValue startType;
    if (registry_.queryValue(kHkeyLocalMachine, serviceKey(name), QStringLiteral("Start"),
                             &startType) == kRegOk &&
        startType.type == kRegDword && startType.data == dwordValue(4).data) {
        return kServiceDisabled;
    }
    const QDBusMessage reply =
        call(QStringLiteral("StartUnit"), {unitName(name), QStringLiteral("replace")});
    return reply.type() == QDBusMessage::ReplyMessage ? 0 : codeOfError(reply.errorName());
}

qint32 SystemdServiceManager::control(const QString& name, quint32 code) {
    if (!validUnitName(name)) return kInvalidName;
    UnitInfo unit;
    if (const qint32 rc = unitInfo(name, &unit); rc != 0) return rc;
    // A unit that is not loaded, or whose state is unknown, is handled as not run by systemd.
    const int state = unit.loaded ? stateOf(unit.activeState, unit.statusText) : 0;
    if (state == 0 || state == kServiceStopped) {
        // Not run by systemd: perhaps by hand in the foreground.
        return LinuxServiceManager::control(name, code);
    }
    // Interrogate reports success without acting, since the state was already read.
    if (code == kControlInterrogate) return 0;
    if (state == kServiceStartPending || state == kServiceStopPending)
        return kServiceCannotAcceptCtrl;
    QDBusMessage reply;
    if (code == kControlStop) {
        reply = call(QStringLiteral("StopUnit"), {unitName(name), QStringLiteral("replace")});
    } else if (code == kControlPause || code == kControlContinue) {
        // The package ships a one-shot unit for each that signals the main process: the group
        // may start those (polkit), while a kill, whose signal polkit cannot see, stays root's.
        // Without them (a unit of another installation) the signal goes through KillUnit.
        const QString sender =
            name + (code == kControlPause ? QStringLiteral("-pause") : QStringLiteral("-continue"));
        UnitInfo senderUnit;
        // The helper unit is used only when its name passes the same check and systemd has it
        // loaded; otherwise KillUnit signals the main process with SIGUSR1 for pause or SIGUSR2
        // for continue.
        if (validUnitName(sender) && unitInfo(sender, &senderUnit) == 0 && senderUnit.loaded) {
            reply =
                call(QStringLiteral("StartUnit"), {unitName(sender), QStringLiteral("replace")});
        } else {
            reply =
                call(QStringLiteral("KillUnit"), {unitName(name), QStringLiteral("main"),
                                                  int(code == kControlPause ? SIGUSR1 : SIGUSR2)});
        }
    } else if (code >= kControlUserFirst && code <= kControlUserLast) {
        // User codes go straight to MainPID as SIGRTMIN carrying the code as its value. A MainPID
        // of 0 means systemd knows no main process. ESRCH is reported as not active, and any other
        // errno as access denied.
        if (unit.mainPid == 0) return kServiceNotActive;
        union sigval value {};
        value.sival_int = static_cast<int>(code);
        if (::sigqueue(static_cast<pid_t>(unit.mainPid), SIGRTMIN, value) != 0)
            return errno == ESRCH ? kServiceNotActive : kAccessDenied;
        return 0;
    } else {
        // Codes above the user range are invalid parameters; unhandled codes below it are invalid
        // controls.
        return code > kControlUserLast ? kInvalidParameter : kInvalidServiceControl;
    }
    return reply.type() == QDBusMessage::ReplyMessage ? 0 : codeOfError(reply.errorName());
}

// A running, paused or pending state from systemd is final. Stopped, unknown or a failed D-Bus
// query goes to the base class.
qint32 SystemdServiceManager::queryState(const QString& name, int* state) {
    *state = 0;
    if (!validUnitName(name)) return kInvalidName;
    UnitInfo unit;
    const qint32 rc = unitInfo(name, &unit);
    const int fromSystemd = rc == 0 && unit.loaded ? stateOf(unit.activeState, unit.statusText) : 0;
    if (fromSystemd != 0 && fromSystemd != kServiceStopped) {
        *state = fromSystemd;
        return 0;
    }
    // Stopped for systemd: the service may run by hand in the foreground.
    return LinuxServiceManager::queryState(name, state);
}

// Counts running, paused and both pending states as running; any D-Bus failure or an unloaded unit
// gives false.
bool SystemdServiceManager::unitRuns(const QString& name) {
    UnitInfo unit;
    if (unitInfo(name, &unit) != 0 || !unit.loaded) return false;
    const int state = stateOf(unit.activeState, unit.statusText);
    return state != 0 && state != kServiceStopped;
}

namespace {

// Without systemd, the plain LinuxServiceManager is used. A packaged installation uses the shipped
// unit folder and leaves the unit file alone. Otherwise the constructor's remaining parameters
// keep their defaults.
std::unique_ptr<LinuxServiceManager> managerFor(RegistryBackend& registry, FileStore& files,
                                                const QString& stateFolder, bool packaged) {
    if (!SystemdUnitProcess::managesServices())
        return std::make_unique<LinuxServiceManager>(registry, files, stateFolder);
    if (packaged) {
        return std::make_unique<SystemdServiceManager>(
            registry, files, stateFolder, QLatin1String(SystemdServiceManager::kShippedUnitFolder),
            true);
    }
    return std::make_unique<SystemdServiceManager>(registry, files, stateFolder);
}

}  // namespace

std::unique_ptr<LinuxServiceManager> makeServiceManager(RegistryBackend& registry, FileStore& files,
                                                        const Layout& layout) {
    return managerFor(registry, files, layout.state, layout.packaged);
}

std::unique_ptr<LinuxServiceManager> makeServiceManager(RegistryBackend& registry, FileStore& files,
                                                        const QString& stateFolder) {
    // Whether the installation is packaged comes from the layout of the running process.
    return managerFor(registry, files, stateFolder, Layout::current().packaged);
}

}  // namespace torvalen::platform
