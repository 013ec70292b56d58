#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include "platform/PlatformError.h"

namespace torvalen::platform {

// One line of the process's mount table (/proc/self/mountinfo, see proc(5)).
struct MountInfo {
    int id = 0;
    int parentId = 0;
    quint32 major = 0;  // the file system's device: equal for every mount of one file system
    quint32 minor = 0;
    QString root;          // the folder of the file system the mount shows ("/" for the whole)
    QString mountPoint;    // where it is mounted, as the process sees it
    QString mountOptions;  // per mount ("ro" for a read-only bind, as a sandbox makes them)
    QString type;          // "ext4", "tmpfs", "fuse.sshfs", ...
    QString source;        // "/dev/sda1", "tmpfs", ...
    QString superOptions;  // of the file system itself ("ro": the medium is read-only)

    // The file system itself is mounted read-only (its super options say "ro"); a bind mount
    // made read-only, as systemd's ProtectSystem makes every mount, is not.
    bool fileSystemReadOnly() const;
    quint64 device() const { return (quint64(major) << 32) | minor; }
};

// Parses the text of /proc/self/mountinfo. Fields are separated by blanks; the octal escapes
// the kernel writes for blanks, tabs, line breaks and backslashes (\040, \011, \012, \134) are
// decoded, and bytes that are not UTF-8 are kept (RawText). A line that does not have the
// fields of a mount is skipped.
QList<MountInfo> parseMountInfo(const QByteArray& text);

// The mounts this process sees, and how it learns that they changed.
class MountTable {
public:
    virtual ~MountTable() = default;
    // Reads the current table.
    virtual PlatformError read(QList<MountInfo>* out) = 0;
    // A descriptor that poll() reports POLLPRI (and POLLERR) on whenever a mount appears or
    // disappears; -1 when there is none. Each report is given once: the next poll() waits for
    // the next change.
    virtual int changeDescriptor() { return -1; }
};

// /proc/self/mountinfo.
class LinuxMountTable : public MountTable {
public:
    ~LinuxMountTable() override;
    PlatformError read(QList<MountInfo>* out) override;
    // Opened at the first call and kept.
    int changeDescriptor() override;

private:
    int watchFd_ = -1;
};

}  // namespace torvalen::platform
