#include "platform/ProcessMemory.h"

#include <malloc.h>

namespace torvalen::platform {

void keepHeapSmall() {
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold also stops glibc from raising it after large blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

}  // namespace torvalen::platform
