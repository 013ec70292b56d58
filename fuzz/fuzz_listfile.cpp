// The resource list file: whatever a file holds, the table read from it is saved (after the
// replacements a save makes) and read back as the same table, without new warnings.
#include <cstdint>
#include <cstdlib>

#include "core/ResourceTable.h"

using namespace torvalen::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    ResourceTable first;
    QStringList warnings;
    listfile::parse(text, &first, &warnings);
    if (first.count() > ResourceTable::kMaxResources) std::abort();
    for (const QString& w : warnings) {
        if (!w.startsWith(QLatin1String("line "))) std::abort();
    }
    // What a save does before writing.
    for (int i = 1; i <= first.count(); ++i) {
        listfile::makeStorable(&first[i].UNC);
        listfile::makeStorable(&first[i].Description);
    }
    first.ResourcesSort();
    const QByteArray saved = listfile::format(first);
    ResourceTable second;
    listfile::parse(saved, &second);
    if (second.count() != first.count()) std::abort();
    for (int i = 1; i <= first.count(); ++i) {
        const ResourceEntry& a = first.at(i);
        const ResourceEntry& b = second.at(i);
        if (a.UNC != b.UNC || a.Description != b.Description || a.AlertLevel != b.AlertLevel ||
            b.CurrentMB != -1)
            std::abort();
    }
    if (listfile::format(second) != saved) std::abort();
    return 0;
}
