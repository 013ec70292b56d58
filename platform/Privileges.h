#pragma once

#include <QString>

namespace torvalen::platform {

struct Layout;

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

// How root's process becomes the package's user torvalen.
enum class AgentUserDrop {
    // For good: supplementary groups, group and user ids (real, effective, saved) become
    // torvalen's; nothing of root is left. For the commands, which need nothing of root.
    Full,
    // For file work only: the supplementary groups become torvalen alone, and the file-system
    // group and user (setfsgid, setfsuid) torvalen's, which also takes root's file capabilities
    // out of the effective set. The effective user stays root, for the system bus only
    // (enabling and disabling the unit). The file-system ids belong to the calling thread and
    // pass to every thread it starts afterwards: call it before any other thread runs.
    FilesOnly,
};

// In the packaged layout, root's programs do their work on the installation's files (in
// folders the group torvalen may write) as the agent's user torvalen: whatever a member of the
// group put there, root reads and writes nothing that user could not. Does nothing in a
// portable installation or for any user but root. Returns an empty string, or why the process
// cannot act as torvalen (the user is missing), in which case it must not go on.
QString actAsAgentUser(const Layout& layout, AgentUserDrop how);

}  // namespace torvalen::platform
