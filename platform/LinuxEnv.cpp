/*
 * Builds the Linux environment: one LinuxEnv owns a file store, an event log, a clock, SMB
 * browsing, volumes, and a hive file wrapped in a machine overlay, all rooted in one Layout. Each
 * accessor returns a test override when one was set, and the owned object otherwise. The
 * initializer list builds the members that only need the layout. The body then builds the SMB
 * objects, the hive and the overlay, whose warning callbacks write through eventLog() at call
 * time, so they follow whatever sink is current. Free helpers join an Env folder and a file name.
 */
#include "platform/LinuxEnv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cerrno>

#include "platform/CurrentUser.h"
#include "platform/HiveFile.h"
#include "platform/JsonEventLog.h"
#include "platform/LocalVolumes.h"
#include "platform/PosixFileStore.h"
#include "platform/ProductInfo.h"
#include "platform/SmbNetwork.h"
#include "platform/SmbVolumes.h"
#include "platform/SystemClock.h"

namespace torvalen::platform {

namespace {

// Local paths through statvfs, share paths over SMB.
class DefaultVolumes : public Volumes {
public:
    // router_ is given local_ and the address of shares_. Both are declared above router_, so they
    // exist before it is built.
    explicit DefaultVolumes(SmbVolumes::Options smb)
        : shares_(std::move(smb)), router_(local_, &shares_) {}
    VolumeError query(const QString& path, VolumeSpace* out) override {
        return router_.query(path, out);
    }
    void setTimeoutHint(int ms) override { router_.setTimeoutHint(ms); }
    void shutdown() override { router_.shutdown(); }
    QHash<QString, bool> checkServers(const QStringList& servers, int timeoutMs,
                                      const std::atomic<bool>* cancel) override {
        return router_.checkServers(servers, timeoutMs, cancel);
    }

private:
    LocalVolumes local_;
    SmbVolumes shares_;
    VolumeRouter router_;
};

}  // namespace

// canonicalFilePath resolves the /proc link to the real file; QFileInfo gives an empty string when
// it cannot.
QString executableFile() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString executableFolder() {
    return QFileInfo(executableFile()).absolutePath();
}

QString smbHelperPath(const Layout& layout) {
    return helperFile(layout, QStringLiteral("torvalen-smb"));
}

// The name is appended unchecked: an empty name yields the folder with a trailing slash.
QString appFile(const Env& env, const QString& name) {
    return env.applicationFolder() + QLatin1Char('/') + name;
}

QString settingsFile(const Env& env, const QString& name) {
    return env.settingsFolder() + QLatin1Char('/') + name;
}

QString stateFile(const Env& env, const QString& name) {
    return env.stateFolder() + QLatin1Char('/') + name;
}

QString logFile(const Env& env, const QString& name) {
    return env.logFolder() + QLatin1Char('/') + name;
}

// A relative folder is made absolute against the current directory at construction, so later
// changes of directory do not move the installation.
LinuxEnv::LinuxEnv(const QString& applicationFolder)
    : LinuxEnv(applicationFolder.isEmpty()
                   ? Layout::current()
                   : Layout::portable(QDir(applicationFolder).absolutePath())) {}

// logFolder() and fileMode read layout_, which is declared and therefore initialized before files_
// and events_.
LinuxEnv::LinuxEnv(const Layout& layout)
    : layout_(layout),
      exePath_(executableFile()),
      // The installation's folders may be writable by others: its files are trusted only
      // when they are the process's own or carry the package's group.
      files_(std::make_unique<PosixFileStore>(FileTrust::forLayout(layout_))),
      // TORVALEN_NO_SYSLOG keeps test and diagnostic runs out of the system journal.
      events_(std::make_unique<JsonEventLog>(
          logFolder() + QStringLiteral("/eventlog.jsonl"),
          JsonEventLog::Options{qEnvironmentVariableIsEmpty("TORVALEN_NO_SYSLOG"), QString(),
                                JsonEventLog::kDefaultSizeLimit, 2, layout_.fileMode(0600),
                                FileTrust::forLayout(layout_)})),
      clock_(std::make_unique<SystemClock>()) {
    SmbVolumes::Options smb;
    smb.helperPath = smbHelperPath(layout_);
    smb.credentialsFile = settingsFolder() + QStringLiteral("/smb-credentials");
    if (layout_.packaged) smb.credentialsGroup = packaged::kGroup;
    // TORVALEN_SMB_PORT: the SMB servers listen on another port (test and diagnostic runs).
    bool portGiven = false;
    const int port = qEnvironmentVariableIntValue("TORVALEN_SMB_PORT", &portGiven);
    // qEnvironmentVariableIntValue reports a non-number such as "445x" as not given. That case, 0,
    // and values from 65536 up all keep the default port.
    if (portGiven && port > 0 && port < 65536) smb.port = static_cast<quint16>(port);
    // The callback captures this and resolves eventLog() when it fires, so a later setEventLog
    // redirects SMB warnings too.
    smb.warn = [this](const QString& message) {
        eventLog().write(QString::fromLatin1(product::kServiceName), EventType::Warning, 3,
                         message);
    };
    // Browsing uses the same helper, credentials file and group as the volumes. These fields are
    // copied before smb is moved below; reversing the two steps would copy moved-from strings.
    SmbNetwork::Options browse;
    browse.helperPath = smb.helperPath;
    browse.credentialsFile = smb.credentialsFile;
    browse.credentialsGroup = smb.credentialsGroup;
    network_ = std::make_unique<SmbNetwork>(browse);
    volumes_ = std::make_unique<DefaultVolumes>(std::move(smb));
    hive_ = std::make_unique<HiveFile>(
        *files_, settingsFolder() + QStringLiteral("/hklm.reg"), [this](const QString& message) {
            eventLog().write(QString::fromLatin1(product::kServiceName), EventType::Warning, 3,
                             message);
        });
    // 0600 stays 0600 in a portable installation and becomes 0660 in the package.
    hive_->setFileMode(layout_.fileMode(0600));
    machine_ = std::make_unique<MachineRegistryOverlay>(*hive_);
    // The event loop goes on while the resolver is asked for the host's name.
    machine_->setLookupWait(MachineRegistryOverlay::kLookupTimeoutMs, [this] {
        processEvents();
        return !stopRequested();
    });
}

LinuxEnv::~LinuxEnv() = default;

QString LinuxEnv::accessProblem() const {
    if (layout_.packaged) {
        // Only EACCES on a group folder means the user lacks membership; a missing folder (ENOENT)
        // or other error is left to later code.
        for (const QString& folder : {layout_.settings, layout_.state, layout_.log}) {
            // The group's folders (mode 2770) let its members read, write and enter them.
            if (::access(QFile::encodeName(folder).constData(), R_OK | W_OK | X_OK) != 0 &&
                errno == EACCES) {
                return layout_.groupAccessProblem(currentUserName());
            }
        }
    }
    // Settings that exist but cannot be read would load as defaults that pretend to be them.
    for (const char* name : {"hklm.reg", "Torvalen.unc"}) {
        const QString path = layout_.settings + QLatin1Char('/') + QLatin1String(name);
        // A link is never followed: the settings' own open refuses it with its reason.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        // An open that works means the file is readable. Missing files, links (ELOOP) and other
        // errors fall through, and only EACCES or EPERM produce a message.
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        const int err = errno;
        if (err != EACCES && err != EPERM) continue;
        return QStringLiteral(
                   "the user %1 may not read %2 (%3), so the settings are not shown and cannot be "
                   "changed; nothing is shown in their place. Run the setup program as a user who "
                   "may read them (the owner of %4, or root).")
            .arg(currentUserName(), path, fileErrorFromErrno(err).message, layout_.settings);
    }
    // An empty string means nothing stands in the way.
    return QString();
}

void LinuxEnv::setHiveMovesUnparsableAside(bool moves) {
    hive_->setMovesUnparsableAside(moves);
}

RegistryBackend& LinuxEnv::registry() {
    // Without an override, reads go through the machine overlay, never straight to the hive.
    return registryOverride_ ? *registryOverride_ : static_cast<RegistryBackend&>(*machine_);
}

bool LinuxEnv::apiAvailable(const QString& library, const QString& function) {
    const QByteArray lib = QFile::encodeName(library);
    const QByteArray fn = function.toLatin1();
    // Already loaded: look it up without changing the load count for good.
    if (void* h = ::dlopen(lib.constData(), RTLD_LAZY | RTLD_NOLOAD)) {
        const bool found = ::dlsym(h, fn.constData()) != nullptr;
        ::dlclose(h);
        return found;
    }
    // Not loaded yet: the library is loaded only for the lookup and released again; a library that
    // cannot be loaded counts as unavailable.
    void* h = ::dlopen(lib.constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) return false;
    const bool found = ::dlsym(h, fn.constData()) != nullptr;
    ::dlclose(h);
    return found;
}

void LinuxEnv::processEvents() {
    // Without a QCoreApplication, this does nothing, so the lookup wait above only checks for a
    // stop.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

QString LinuxEnv::currentDirectory() const {
    return QDir::currentPath();
}

}  // namespace torvalen::platform
