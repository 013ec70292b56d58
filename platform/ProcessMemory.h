#pragma once

#include <QtGlobal>

namespace torvalen::platform {

// Keeps the process's heap close to what it uses: at most two malloc arenas, however many
// threads allocate, and blocks of 32 KB and more (pages, status documents, the lists of a
// cycle) mapped on their own, so that freeing one gives the memory back to the system at once
// and they leave no holes in the heap. Call once at start, before any thread is created.
void keepHeapSmall();

// Gives the free memory of every malloc arena back to the system, also the free pages between
// blocks in use, once at least `slackBytes` more lie free, or the process holds at least
// `slackBytes` more resident, than after the last release; returns true when memory went back.
// Cheap enough to call every second: a burst of work (a poll cycle, a run of page requests)
// leaves free blocks behind that glibc keeps resident otherwise.
bool releaseFreeMemory(qint64 slackBytes = 0);

}  // namespace torvalen::platform
