#pragma once

#include <QString>

namespace torvalen::platform {

// An operating-system failure, converted once at the platform boundary.
// `code` is the runtime error number the callers report ("ERROR save[61] Disk full"),
// `message` a short description in the program's own words.
struct PlatformError {
    int code = 0;
    QString message;
    // The file was refused as untrusted (TrustedFile): `message` is the whole line to report.
    bool refused = false;

    bool ok() const { return code == 0; }
    static PlatformError none() { return {}; }
};

// Converts a POSIX errno value into the runtime error number and text the program reports
// (53 file not found, 61 disk full, 70 permission denied, 75 path/file access error, ...).
PlatformError fileErrorFromErrno(int err);
// The failure for a path that names something other than a regular file (code 75, naming
// what it is: a folder, a FIFO, a socket, a device).
PlatformError notRegularFile(unsigned mode);

}  // namespace torvalen::platform
