// Parses hives of 10k, 40k and 100k keys (two values each, as the program writes them), and one
// key of 40k values; prints the best of three runs of each.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "platform/HiveFile.h"

using torvalen::platform::HiveFile;

namespace {

// Parses the text three times, each into fresh Contents, and returns the fastest run in
// milliseconds, or -1 at the first failed parse; keys gets the key count of the last run.
double bestOfThreeMs(const QByteArray& text, qsizetype* keys) {
    // Larger than any real time, so the first run always becomes the best.
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        HiveFile::Contents c;
        QString error;
        QElapsedTimer t;
        t.start();
        if (!HiveFile::parse(text, &c, &error)) {
            std::fprintf(stderr, "parse failed: %s\n", qPrintable(error));
            return -1;
        }
        // The timer is read before the keys are counted, so the count is not measured.
        best = std::min(best, t.nsecsElapsed() / 1e6);
        *keys = c.keys.size();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (const int n : {10000, 40000, 100000}) {
        HiveFile::Contents c;
        for (int i = 0; i < n; ++i) {
            c.keys.append({QStringLiteral("SOFTWARE\\Halvor\\Torvalen\\3\\K%1").arg(i),
                           {{QStringLiteral("WebPort"), {torvalen::platform::kRegSz, "8080"}, {}},
                            {QStringLiteral("Flags"),
                             {torvalen::platform::kRegDword, QByteArray("\x1e\0\0\0", 4)},
                             {}}},
                           {}});
        }
        // Serializing first means the parser reads text in the form the program writes.
        const QByteArray text = HiveFile::serialize(c);
        qsizetype keys = 0;
        const double ms = bestOfThreeMs(text, &keys);
        std::printf("hive parse, %6d keys (%5.1f MB): %8.2f ms\n", int(keys),
                    text.size() / 1048576.0, ms);
    }
    // One key header followed by 40000 quoted name-value lines tests many values under a single
    // key.
    QByteArray values = "[HKEY_LOCAL_MACHINE\\K]\n";
    for (int i = 0; i < 40000; ++i)
        values += "\"v" + QByteArray::number(i) + "\"=\"x\"\n";
    qsizetype keys = 0;
    std::printf("hive parse, 40000 values in one key:  %8.2f ms\n", bestOfThreeMs(values, &keys));
    return 0;
}
