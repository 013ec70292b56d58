/*
 * Decides the folders of an installation and the permissions and creation mask that follow from
 * them. current() canonicalizes /proc/self/exe, and forExecutableFolder picks the packaged layout
 * only when that folder equals one of the package's two program folders; any other folder gets a
 * portable layout, with all six folders set to it. helperFile tries the installation's programs
 * folder first and uses the build tree folder, process-wide state held in one function-local
 * static, only as a fallback.
 */
#include "platform/Layout.h"

#include <sys/stat.h>

#include <QFileInfo>

#include "platform/ProductInfo.h"

namespace torvalen::platform {

namespace {
// Empty until setBuildTreeProgramsFolder is called; empty means no build tree fallback.
QString& buildTreeProgramsFolder() {
    static QString folder;
    return folder;
}
}  // namespace

void setBuildTreeProgramsFolder(const QString& folder) {
    buildTreeProgramsFolder() = folder;
}

QString helperFile(const Layout& layout, const QString& name) {
    const QString beside = layout.programs + QLatin1Char('/') + name;
    const QString& built = buildTreeProgramsFolder();
    // A file beside the programs always wins. When it is missing and the build folder does not
    // have it either, the installation's path is still returned.
    if (built.isEmpty() || QFileInfo::exists(beside)) return beside;
    const QString inBuild = built + QLatin1Char('/') + name;
    return QFileInfo::exists(inBuild) ? inBuild : beside;
}

QString Layout::programPath(const QString& name) const {
    const QString& folder =
        name == QLatin1String(product::kSetupExecutable) ? setupFolder : programs;
    return folder + QLatin1Char('/') + name;
}

int Layout::fileMode(int mode) const {
    if (!packaged) return mode;
    // The owner's bits are copied to the group, others' bits are cleared, and bits above 0777 are
    // kept: 0644 gives 0660, 0755 gives 0770, 04755 gives 04770.
    const int owner = mode & 0700;
    return (mode & ~0777) | owner | (owner >> 3);
}

void Layout::applyFileCreationMask() const {
    // 0007 clears only others' bits, so the group write bit that fileMode grants survives file
    // creation.
    if (packaged) ::umask(0007);
}

QString Layout::groupAccessProblem(const QString& user) const {
    return QStringLiteral(
               "the user %1 is not in the group %2, whose members administer Torvalen, so the "
               "settings in %3 cannot be read or changed and nothing is shown in their place. To "
               "get access, run: sudo adduser %1 %2, then log out and log in again.")
        .arg(user, QLatin1String(packaged::kGroup), settings);
}

Layout Layout::portable(const QString& folder) {
    Layout l;
    l.application = l.settings = l.state = l.log = l.programs = l.setupFolder = folder;
    return l;
}

Layout Layout::packagedInstallation() {
    Layout l;
    l.packaged = true;
    l.application = l.programs = QLatin1String(packaged::kProgramsFolder);
    l.settings = QLatin1String(packaged::kSettingsFolder);
    l.state = QLatin1String(packaged::kStateFolder);
    l.log = QLatin1String(packaged::kLogFolder);
    l.setupFolder = QLatin1String(packaged::kSetupFolder);
    return l;
}

Layout Layout::forExecutableFolder(const QString& executableFolder) {
    // An exact string match, so a path with a trailing slash or one through a link is treated as
    // portable.
    if (executableFolder == QLatin1String(packaged::kSetupFolder) ||
        executableFolder == QLatin1String(packaged::kProgramsFolder)) {
        return packagedInstallation();
    }
    return portable(executableFolder);
}

Layout Layout::current() {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return forExecutableFolder(QFileInfo(exe).absolutePath());
}

}  // namespace torvalen::platform
