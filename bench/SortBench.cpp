// Sorts a table of 32767 resources in random order, and an already sorted one.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <cstdio>

#include "core/ResourceTable.h"

using torvalen::core::ResourceTable;

// Both timings come from one table: the first sort meets the random insertion order and the second
// meets the order the first one left. So the second figure is the already sorted case, with
// nothing rebuilt in between.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr int kN = ResourceTable::kMaxResources;
    // A fixed seed gives the same sequence of paths on every run, so timings from different builds
    // compare like for like.
    QRandomGenerator rng(42);
    ResourceTable table;
    for (int i = 0; i < kN; ++i) {
        table.ResourceAdd(
            QStringLiteral("\\\\srv%1\\share%2").arg(rng.bounded(1000)).arg(rng.bounded(100000)),
            QString(), i);
    }
    QElapsedTimer t;
    t.start();
    table.ResourcesSort();
    // nsecsElapsed divided by 1e6 gives milliseconds with fractions.
    const double random = t.nsecsElapsed() / 1e6;
    t.restart();
    table.ResourcesSort();
    const double sorted = t.nsecsElapsed() / 1e6;
    std::printf("ResourcesSort of %d entries: random order %.2f ms, already sorted %.2f ms\n", kN,
                random, sorted);
    return 0;
}
