#include "platform/ProcessMemory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

long residentKB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    unsigned long pages = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return read == 2 ? long(resident) * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// About 8 MB of small blocks in the main heap, each written.
std::vector<std::unique_ptr<char[]>> smallBlocks() {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(40000);
    for (int i = 0; i < 40000; ++i) {
        blocks.emplace_back(new char[200]);
        std::memset(blocks.back().get(), 1, 200);
    }
    return blocks;
}

// A poll cycle's working memory is freed into the blocks the last cycle left: the arenas'
// free bytes then read as after the last release, while the pages are resident again. Such a
// burst goes back to the system like the first one.
TEST(ProcessMemory, ABurstThatReusedTheFreedBlocksOfTheLastOneIsReleasedToo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer brings its own allocator";
#endif
    using torvalen::platform::releaseFreeMemory;
    // Well above the few hundred kB by which the free bytes differ from burst to burst, well
    // below the burst.
    constexpr qint64 kSlack = 1024 * 1024;
    torvalen::platform::keepHeapSmall();  // as the agent does
    releaseFreeMemory();
    auto first = smallBlocks();
    // A block in use above them, so that their memory lies between blocks in use rather than
    // at the top of the heap, which glibc gives back by itself.
    auto pin = std::make_unique<char[]>(200);
    first.clear();
    EXPECT_TRUE(releaseFreeMemory(kSlack)) << "the first burst";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        smallBlocks();  // a burst, freed at once
        const long before = residentKB();
        EXPECT_TRUE(releaseFreeMemory(kSlack));
        EXPECT_LT(residentKB(), before - 4 * 1024);
    }
    // Nothing new since the last release: nothing to do.
    EXPECT_FALSE(releaseFreeMemory(kSlack));
}

}  // namespace
