#pragma once

#include <memory>

#include "platform/Env.h"
#include "platform/Layout.h"
#include "platform/MachineRegistryOverlay.h"
#include "platform/MountTable.h"

namespace torvalen::platform {

class HiveFile;

// The Linux implementation of every facility: the hive file `hklm.reg` in the settings
// folder (with the machine's TCP/IP parameters presented in front of it), statvfs (and SMB)
// volumes, network browsing over SMB, the JSON event log, the system clock.
class LinuxEnv : public Env {
public:
    // `applicationFolder` empty: the installation of the running executable (Layout::current);
    // otherwise a portable installation in that folder.
    explicit LinuxEnv(const QString& applicationFolder = QString());
    explicit LinuxEnv(const Layout& layout);
    ~LinuxEnv() override;

    const Layout& layout() const { return layout_; }
    QString applicationFolder() const override { return layout_.application; }
    QString settingsFolder() const override { return layout_.settings; }
    QString stateFolder() const override { return layout_.state; }
    QString logFolder() const override { return layout_.log; }
    QString programsFolder() const override { return layout_.programs; }
    QString executablePath() const override { return exePath_; }
    // In the package: the group torvalen's folders are closed to this user.
    QString accessProblem() const override;
    int fileMode(int mode) const override { return layout_.fileMode(mode); }
    RegistryBackend& registry() override;
    FileStore& files() override { return *files_; }
    Volumes& volumes() override { return volumesOverride_ ? *volumesOverride_ : *volumes_; }
    NetworkProvider& network() override { return networkOverride_ ? *networkOverride_ : *network_; }
    EventSink& eventLog() override { return eventOverride_ ? *eventOverride_ : *events_; }
    Clock& clock() override { return clockOverride_ ? *clockOverride_ : *clock_; }
    MountTable& mounts() override { return mountsOverride_ ? *mountsOverride_ : mounts_; }
    bool apiAvailable(const QString& library, const QString& function) override;
    void processEvents() override;
    QString currentDirectory() const override;

    // Test seams: replace one facility; the object must outlive this Env.
    void setVolumes(Volumes* volumes) { volumesOverride_ = volumes; }
    void setNetwork(NetworkProvider* network) { networkOverride_ = network; }
    void setEventLog(EventSink* sink) { eventOverride_ = sink; }
    void setClock(Clock* clock) { clockOverride_ = clock; }
    void setRegistry(RegistryBackend* registry) { registryOverride_ = registry; }
    void setMounts(MountTable* mounts) { mountsOverride_ = mounts; }

    // Whether reading an unparsable hive renames it aside (HiveFile::setMovesUnparsableAside).
    void setHiveMovesUnparsableAside(bool moves);
    // Where the machine's DNS domain is read from (host name, resolver configuration).
    void setMachineSources(MachineRegistryOverlay::Sources sources) {
        machine_->setSources(std::move(sources));
    }

private:
    Layout layout_;
    QString exePath_;
    std::unique_ptr<FileStore> files_;
    std::unique_ptr<EventSink> events_;
    std::unique_ptr<HiveFile> hive_;
    std::unique_ptr<MachineRegistryOverlay> machine_;
    std::unique_ptr<Volumes> volumes_;
    std::unique_ptr<NetworkProvider> network_;
    std::unique_ptr<Clock> clock_;
    Volumes* volumesOverride_ = nullptr;
    NetworkProvider* networkOverride_ = nullptr;
    EventSink* eventOverride_ = nullptr;
    Clock* clockOverride_ = nullptr;
    RegistryBackend* registryOverride_ = nullptr;
    LinuxMountTable mounts_;
    MountTable* mountsOverride_ = nullptr;
};

// Folder of the running executable (/proc/self/exe), without a trailing slash.
QString executableFolder();
QString executableFile();
// The SMB helper program torvalen-smb of the installation `layout` (see helperFile).
QString smbHelperPath(const Layout& layout = Layout::current());

}  // namespace torvalen::platform
