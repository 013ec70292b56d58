// The hive parser: any text either is refused with a message, or parses to contents whose
// written form parses to the same contents (the banner comment aside) and is written the same
// again.
#include <cstdint>
#include <cstdlib>

#include "platform/HiveFile.h"

using torvalen::platform::HiveFile;

namespace {

bool same(const HiveFile::Contents& a, const HiveFile::Contents& b) {
    if (a.header != b.header || a.trailing != b.trailing || a.keys.size() != b.keys.size())
        return false;
    for (qsizetype k = 0; k < a.keys.size(); ++k) {
        const HiveFile::Key& x = a.keys[k];
        const HiveFile::Key& y = b.keys[k];
        if (x.path != y.path || x.comments != y.comments || x.values.size() != y.values.size())
            return false;
        for (qsizetype v = 0; v < x.values.size(); ++v) {
            const HiveFile::Value& p = x.values[v];
            const HiveFile::Value& q = y.values[v];
            if (p.name != q.name || p.comments != q.comments || p.value.type != q.value.type ||
                p.value.data != q.value.data)
                return false;
        }
    }
    return true;
}

bool hasComments(const HiveFile::Contents& c) {
    if (!c.header.isEmpty() || !c.trailing.isEmpty()) return true;
    for (const HiveFile::Key& k : c.keys) {
        if (!k.comments.isEmpty()) return true;
        for (const HiveFile::Value& v : k.values) {
            if (!v.comments.isEmpty()) return true;
        }
    }
    return false;
}

// Contents without any comment are written with the banner comment on top; it reads back as a
// comment of the first key (or of the end), which is all that may differ.
void dropBanner(HiveFile::Contents* c) {
    QStringList& lines = c->keys.isEmpty() ? c->trailing : c->keys[0].comments;
    if (lines.value(0) != QLatin1String("; Torvalen registry hive (HKEY_LOCAL_MACHINE)"))
        std::abort();
    lines.removeFirst();
    if (!lines.isEmpty() && lines.first().isEmpty()) lines.removeFirst();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    HiveFile::Contents first;
    QString error;
    if (!HiveFile::parse(text, &first, &error)) {
        if (error.isEmpty()) std::abort();  // a refusal always says why
        return 0;
    }
    const QByteArray written = HiveFile::serialize(first);
    HiveFile::Contents second;
    if (!HiveFile::parse(written, &second, &error)) std::abort();
    // Written again, the text is the same: nothing grows or moves with every write.
    if (HiveFile::serialize(second) != written) std::abort();
    if (!hasComments(first)) dropBanner(&second);
    if (!same(first, second)) std::abort();
    return 0;
}
