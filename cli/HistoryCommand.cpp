/*
 * Implements the `history` command. It turns the --from, --to and --step texts into seconds since
 * the epoch, reads one resource's points from the history folder under the state folder through
 * core::HistoryStore, and writes them either as one JSON document or as a header line followed by
 * a text table. historyTime does the parsing of times; sizeText and reasonClass only format
 * points. A failed point carries no sizes, only its volume error, in both outputs.
 */
#include <QDateTime>
#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/TextTable.h"
#include "core/History.h"
#include "core/PollCycle.h"
#include "service/AgentParts.h"

namespace torvalen::cli {

namespace {

// Divides by 1024 until the value is below 1024 or the last unit is reached. Below 1024 bytes the
// whole count is printed; otherwise it uses two decimals under 10 and one decimal from 10 up.
// Example: 1536 gives 1.5, so "1.50 KB"; 20480 gives 20, so "20.0 KB".
QString sizeText(quint64 bytes) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    double v = double(bytes);
    int u = 0;
    // u stops at 6, the index of "EB", the last entry of units, so the lookup below stays inside
    // the array.
    while (v >= 1024 && u < 6) {
        v /= 1024;
        ++u;
    }
    return u == 0 ? QStringLiteral("%1 bytes").arg(bytes)
                  : QStringLiteral("%1 %2")
                        .arg(v, 0, 'f', v < 10 ? 2 : 1)
                        .arg(QLatin1String(units[u]));
}

// Gives the fixed word that the JSON output puts under "failed". Any value not listed here, None
// included, gives "Other".
const char* reasonClass(platform::VolumeError e) {
    switch (e) {
        case platform::VolumeError::NotFound:
            return "NotFound";
        case platform::VolumeError::AccessDenied:
            return "AccessDenied";
        case platform::VolumeError::TimedOut:
            return "TimedOut";
        case platform::VolumeError::Unreachable:
            return "Unreachable";
        default:
            return "Other";
    }
}

}  // namespace

// Tries the forms in this order: "now"; a relative "-N" with unit s, m, h or d; a bare run of 1 to
// 12 digits taken as seconds; an ISO date-time; and last an ISO date, taken as the start of that
// day in local time. Spaces at either end are ignored. Example: "-36h" with nowS 1000000 gives
// 1000000 - 36*3600 = 870400.
std::optional<qint64> historyTime(const QString& text, qint64 nowS) {
    const QString t = text.trimmed();
    if (t == QLatin1String("now")) return nowS;
    static const QRegularExpression relative(QStringLiteral("^-(\\d{1,9})([smhd])$"));
    if (const auto m = relative.match(t); m.hasMatch()) {
        const qint64 n = m.captured(1).toLongLong();
        const QChar u = m.captured(2).at(0);
        const qint64 unit = u == QLatin1Char('d')   ? 86400
                            : u == QLatin1Char('h') ? 3600
                            : u == QLatin1Char('m') ? 60
                                                    : 1;
        // At most 999999999 days times 86400 is about 8.6e13, far inside qint64, so this product
        // cannot overflow.
        return nowS - n * unit;
    }
    static const QRegularExpression digits(QStringLiteral("^\\d{1,12}$"));
    // Digits are taken as seconds before any date parse is tried.
    if (digits.match(t).hasMatch()) return t.toLongLong();
    QDateTime d = QDateTime::fromString(t, Qt::ISODate);
    if (!d.isValid()) {
        const QDate day = QDate::fromString(t, Qt::ISODate);
        if (day.isValid()) d = day.startOfDay();
    }
    if (!d.isValid()) return std::nullopt;
    return d.toSecsSinceEpoch();
}

// The defaults are: --to is now, --from is 24 hours before --to, and --step is 0. The first path
// of the command line names the resource. The time texts are checked before the step, and the
// order of --from and --to is checked after both.
int showHistory(const CommandLine& cl, service::AgentParts& parts, CommandIo& io) {
    const qint64 now = parts.ctx.env.clock().now().toSecsSinceEpoch();
    // Relative times count back from now, not from --to.
    const auto to = cl.to.isEmpty() ? std::optional<qint64>(now) : historyTime(cl.to, now);
    if (!to) return io.fail(QStringLiteral("--to '%1' is not a time").arg(cl.to));
    const auto from =
        cl.from.isEmpty() ? std::optional<qint64>(*to - 86400) : historyTime(cl.from, now);
    if (!from) return io.fail(QStringLiteral("--from '%1' is not a time").arg(cl.from));
    qint64 step = 0;
    if (!cl.step.isEmpty()) {
        bool ok = false;
        step = cl.step.toLongLong(&ok);
        // Only a negative or non-numeric step is refused; 0 is passed to the store as given.
        if (!ok || step < 0)
            return io.fail(QStringLiteral("--step '%1' is not a number of seconds").arg(cl.step));
    }
    // Equal --from and --to are allowed.
    if (*from > *to) return io.fail(QStringLiteral("--from is after --to"));
    const QString path = cl.paths.value(0);
    const QString folder = core::PollCycle::historyFolder(parts.ctx.env.stateFolder());
    core::HistorySeries series;
    QString error;
    // The store's "no history" error is rewritten with the path and folder; any other error text
    // is shown as it is.
    if (!core::HistoryStore::read(folder, path, *from, *to, step, &series, &error))
        return io.fail(error == QLatin1String("no history")
                           ? QStringLiteral("%1 has no history in %2").arg(path, folder)
                           : error);
    // Sizes go out as doubles because QJsonValue holds no 64-bit unsigned integer; they are exact
    // up to 2^53 bytes.
    if (io.json) {
        QJsonArray points;
        for (const core::HistoryPoint& p : std::as_const(series.points)) {
            QJsonObject o{{QStringLiteral("t"), p.timeS}};
            // A failed point gets the reason class and its text, and no sizes. A measured point
            // lists inodes only when they are known.
            if (!p.measured()) {
                o.insert(QStringLiteral("failed"), QLatin1String(reasonClass(p.error)));
                o.insert(QStringLiteral("reason"), platform::volumeErrorText(p.error));
            } else {
                o.insert(QStringLiteral("free"), double(p.freeBytes));
                o.insert(QStringLiteral("total"), double(p.totalBytes));
                if (p.inodesKnown) {
                    o.insert(QStringLiteral("inodes"), double(p.inodes));
                    o.insert(QStringLiteral("inodesFree"), double(p.inodesFree));
                }
            }
            points.append(o);
        }
        // "tier" and "step" are the values in the series the store returned, not the --step that
        // was asked for.
        io.print(QJsonObject{
            {QStringLiteral("version"), 1},
            {QStringLiteral("path"), path},
            {QStringLiteral("from"), *from},
            {QStringLiteral("to"), *to},
            {QStringLiteral("tier"), QLatin1String(core::HistorySeries::tierName(series.tier))},
            {QStringLiteral("step"), series.stepS},
            {QStringLiteral("points"), points}});
        return kSuccess;
    }
    // The header's times are local and shown to the minute; a step of 0 in the series is worded as
    // one point per poll cycle.
    io.out << "History of " << path << " from "
           << QDateTime::fromSecsSinceEpoch(*from).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
           << " to "
           << QDateTime::fromSecsSinceEpoch(*to).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
           << ": " << series.points.size() << " points, "
           << (series.stepS > 0 ? QStringLiteral("each the lowest of %1 s").arg(series.stepS)
                                : QStringLiteral("one per poll cycle"))
           << "\n";
    TextTable table(
        {QStringLiteral("Time"), QStringLiteral("Free"), QStringLiteral("Free bytes"),
         QStringLiteral("Capacity"), QStringLiteral("Inodes free"), QStringLiteral("State")},
        {false, true, true, true, true, false});
    for (const core::HistoryPoint& p : std::as_const(series.points)) {
        const QString time =
            QDateTime::fromSecsSinceEpoch(p.timeS).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // A failed row leaves the four size columns empty and puts the reason in State.
        if (!p.measured()) {
            table.addRow({time, QString(), QString(), QString(), QString(),
                          QStringLiteral("failed: ") + platform::volumeErrorText(p.error)});
            continue;
        }
        table.addRow(
            {time, sizeText(p.freeBytes), QString::number(p.freeBytes), sizeText(p.totalBytes),
             p.inodesKnown ? QStringLiteral("%1 of %2").arg(p.inodesFree).arg(p.inodes) : QString(),
             QStringLiteral("measured")});
    }
    io.out << table.text();
    // Flushed here so that the whole table is written before the command returns.
    io.out.flush();
    return kSuccess;
}

}  // namespace torvalen::cli
