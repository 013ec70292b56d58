// The check's reading of what an agent's XML status port sent (network input): the status
// document parser and the verdict on it, and the HOST[:PORT] target parser. Whatever the
// bytes, the verdict is one line in the plugin format and the target is a host with a port.
#include <cstdint>
#include <cstdlib>

#include "cli/StatusCheck.h"

using torvalen::cli::StatusCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    QList<StatusCheck::Resource> resources;
    QString why;
    const bool parsed = StatusCheck::parseDocument(bytes, &resources, &why);
    if (!parsed && why.isEmpty()) std::abort();
    for (const StatusCheck::Resource& r : resources) {
        if (r.status < -1 || r.status > 1) std::abort();
    }

    StatusCheck::Options options;
    options.host = QStringLiteral("192.0.2.1");
    options.port = 8111;
    options.warningMB = 100;
    StatusCheck::Answer answer;
    answer.kind = StatusCheck::Answer::Kind::Received;
    answer.data = bytes;
    const StatusCheck::Result r = StatusCheck::evaluate(options, answer);
    if (r.code < StatusCheck::Ok || r.code > StatusCheck::Unknown) std::abort();
    if (!r.line.startsWith(QLatin1String("TORVALEN "))) std::abort();
    // One line, and the perfdata separator at most once.
    for (const QChar c : r.line) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            std::abort();
    }
    if (r.line.count(QLatin1Char('|')) > 1) std::abort();
    if (parsed && !resources.isEmpty() && r.line.count(QLatin1Char('|')) != 1) std::abort();

    QString host;
    quint16 port = 0;
    if (StatusCheck::parseTarget(QString::fromUtf8(bytes), &host, &port)) {
        if (host.isEmpty() || port == 0) std::abort();
    }
    return 0;
}
