#include "platform/ProcessMemory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace torvalen::platform {

void keepHeapSmall() {
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold also stops glibc from raising it after large blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

namespace {
// Free bytes in the arenas and resident bytes of the process right after the last release.
// Free blocks smaller than a page stay, and are not a reason to release again.
std::atomic<qint64> freeAfterRelease{0};
std::atomic<qint64> residentAfterRelease{0};

qint64 freeBytes() {
    // Free blocks inside the arenas and the free top of the main one.
    return qint64(mallinfo2().fordblks);
}

// The process's resident bytes (/proc/self/statm); 0 when they cannot be read.
qint64 residentBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long pages = 0, resident = 0;
    if (std::sscanf(text, "%lu %lu", &pages, &resident) != 2) return 0;
    return qint64(resident) * qint64(::sysconf(_SC_PAGESIZE));
}
}  // namespace

bool releaseFreeMemory(qint64 slackBytes) {
    // Free bytes alone miss a burst that reused the free blocks of the last one: its pages are
    // resident again, and free again at its end, while the free bytes read as before. The
    // resident size shows it.
    if (slackBytes > 0 && freeBytes() - freeAfterRelease.load() < slackBytes &&
        residentBytes() - residentAfterRelease.load() < slackBytes)
        return false;
    const bool released = malloc_trim(0) != 0;
    freeAfterRelease.store(freeBytes());
    residentAfterRelease.store(residentBytes());
    return released;
}

}  // namespace torvalen::platform
