#pragma once

namespace torvalen::platform {

// Replaces the running process with the executable `name` that lies in the same folder as the
// running one, with the same arguments (argv[0] becomes the sibling's path) and environment.
// The process id stays, so a service manager or a parent that waits for it sees no change.
// Returns only when the sibling is missing or cannot be run; the caller then goes on in this
// process.
void runSiblingInstead(const char* name, char** argv);

}  // namespace torvalen::platform
