#pragma once

namespace torvalen::platform {

// Keeps the capabilities this process was given (the packaged unit grants the agent
// CAP_NET_BIND_SERVICE and CAP_DAC_READ_SEARCH as ambient capabilities) from the programs it
// starts: the SMB helpers then run without any. The process itself keeps them.
void keepCapabilitiesFromChildren();

// Moves CAP_DAC_READ_SEARCH out of this process into the measuring helper torvalen-statfs
// (see DirectoryHelper.h), so that nothing this process opens can be reached through it. Runs
// first in main, before anything is read. When the process holds the capability (and is not
// root): starts the helper with that one capability (through the ambient set) and runs this
// program again in the same process with only the other ambient capabilities, which leaves
// the capability behind without capset (the unit's system call filter forbids it). In the
// program run again, takes over the helper. Without the capability it does nothing.
void separatePrivileges(char** argv);

}  // namespace torvalen::platform
