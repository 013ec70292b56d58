#pragma once

namespace torvalen::platform {

// Replaces the running process with the installation's program `name` (see Layout: beside the
// running executable in a portable installation; /usr/bin or /usr/libexec/torvalen in the
// package), with the same arguments (argv[0] becomes the program's path) and environment.
// The process id stays, so a service manager or a parent that waits for it sees no change.
// Returns only when the program is missing or cannot be run; the caller then goes on in this
// process.
void runSiblingInstead(const char* name, char** argv);

}  // namespace torvalen::platform
