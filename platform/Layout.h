#pragma once

#include <QString>

namespace torvalen::platform {

// Where an installation keeps its files: the one place that decides it.
//
// - Portable: a copy of the executables in any folder (`make run`, the tests, a copy made by
//   hand) keeps everything in that folder, so every copy is an independent installation.
// - Packaged: the Debian package puts the setup program in /usr/bin, the agent and the SMB
//   helper in /usr/libexec/torvalen, the settings in /etc/torvalen, the state in
//   /var/lib/torvalen and the event log in /var/log/torvalen. An executable in /usr/bin or in
//   /usr/libexec/torvalen belongs to it.
struct Layout {
    bool packaged = false;
    QString application;  // the application folder (the programs folder when packaged)
    QString settings;     // the hive, the resource list, smb-credentials
    QString state;        // the service state, the alert state
    QString log;          // the event log
    QString programs;     // torvalen-agent and torvalen-smb
    QString setupFolder;  // torvalen

    // What a user outside the group torvalen is told: why the settings cannot be reached and
    // the command that adds `user` to the group.
    QString groupAccessProblem(const QString& user) const;

    // The full path of one of the installation's programs (torvalen, torvalen-agent,
    // torvalen-smb): the setup program in its folder, the others in the programs folder.
    QString programPath(const QString& name) const;
    // The permission bits of a file the program creates, for the bits `mode` it would give it
    // in a portable installation: in the package the group `torvalen` (whose members
    // administer the agent) gets what the owner gets, and others nothing.
    int fileMode(int mode) const;
    // Makes the process's file creation mask fit the layout: in the package the group keeps
    // its bits whatever the user's mask, so a file one administrator creates stays writable
    // for the agent and the others. A portable installation keeps the user's mask.
    void applyFileCreationMask() const;

    // Everything in `folder`.
    static Layout portable(const QString& folder);
    // The Debian package's folders.
    static Layout packagedInstallation();
    // The layout of an installation whose executable lies in `executableFolder` (an absolute
    // path without symbolic links or a trailing separator).
    static Layout forExecutableFolder(const QString& executableFolder);
    // The layout of the running executable (/proc/self/exe).
    static Layout current();
};

// Programs of the build tree whose own folder holds no helpers (the tests, the benchmarks) name
// the folder where the build put the helper programs and the TLS module. Installed programs
// never do: they find their helpers only in their installation's programs folder, and no
// folder of the build is compiled into them.
void setBuildTreeProgramsFolder(const QString& folder);
// `name` (a helper program or the TLS module) in the programs folder of `layout`; when it is
// not there and a build tree folder was set, in that folder.
QString helperFile(const Layout& layout, const QString& name);

namespace packaged {
inline constexpr const char* kSetupFolder = "/usr/bin";
inline constexpr const char* kProgramsFolder = "/usr/libexec/torvalen";
inline constexpr const char* kSettingsFolder = "/etc/torvalen";
inline constexpr const char* kStateFolder = "/var/lib/torvalen";
inline constexpr const char* kLogFolder = "/var/log/torvalen";
// The system user and group the packaged agent runs as; members of the group administer it.
inline constexpr const char* kGroup = "torvalen";
}  // namespace packaged

}  // namespace torvalen::platform
