#include "platform/ProcessMemory.h"

#include <malloc.h>

#include <atomic>

namespace torvalen::platform {

void keepHeapSmall() {
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold also stops glibc from raising it after large blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

namespace {
// Free bytes in the arenas right after the last release: free blocks smaller than a page stay,
// and are not a reason to release again.
std::atomic<qint64> freeAfterRelease{0};

qint64 freeBytes() {
    // Free blocks inside the arenas and the free top of the main one.
    return qint64(mallinfo2().fordblks);
}
}  // namespace

bool releaseFreeMemory(qint64 slackBytes) {
    if (slackBytes > 0 && freeBytes() - freeAfterRelease.load() < slackBytes) return false;
    const bool released = malloc_trim(0) != 0;
    freeAfterRelease.store(freeBytes());
    return released;
}

}  // namespace torvalen::platform
