#include "platform/Privileges.h"

#include <sys/prctl.h>

namespace torvalen::platform {

void keepCapabilitiesFromChildren() {
    // Only the ambient set passes to a program without file capabilities; the permitted and
    // effective sets of this process stay. Without ambient capabilities this changes nothing.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

}  // namespace torvalen::platform
