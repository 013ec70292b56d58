#pragma once

namespace torvalen::platform {

// Keeps the process's heap close to what it uses: at most two malloc arenas, however many
// threads allocate, and large blocks (such as a page of thousands of resources) mapped on their
// own, so that freeing one gives the memory back to the system at once. Call once at start,
// before any thread is created.
void keepHeapSmall();

}  // namespace torvalen::platform
