/*
 * Asks an agent's status port for its answer and turns that answer into one monitoring line with
 * an exit code. fetch connects through TcpSocket, runs a local event loop until the agent closes
 * the connection, the time runs out or the answer grows too large, and returns an Answer. evaluate
 * maps that Answer to a Result: it calls parseDocument for a received document, then weighs each
 * Resource against the Options thresholds and builds perfdata. parseTarget splits a "HOST[:PORT]"
 * text into the host and port that Options carries. The unnamed-namespace helpers keep the text
 * and perfdata parts on one line and free of the separators that readers split on.
 */
#include "cli/StatusCheck.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QXmlStreamReader>

#include "cli/TextTable.h"
#include "platform/TcpSocket.h"
#include "servers/XmlStatusPort.h"

namespace torvalen::cli {

using platform::TcpSocket;

namespace {

// One line whatever the agent sent, so that no monitoring engine finds a line break in the
// output.
QString oneLine(const QString& text) {
    return terminalText(text);
}

// Perfdata labels are quoted; a quote inside one is doubled. '=' ends a label and '|' starts
// the performance data in some readers, so neither may appear in one.
QString perfLabel(const QString& unc) {
    // The label goes through oneLine first and is then escaped, so a unc of a'b=c becomes
    // 'a''b_c'.
    QString l = oneLine(unc);
    l.replace(QLatin1Char('\''), QLatin1String("''"));
    l.replace(QLatin1Char('='), QLatin1Char('_'));
    l.replace(QLatin1Char('|'), QLatin1Char('/'));
    return QLatin1Char('\'') + l + QLatin1Char('\'');
}

// The text part of the line must not contain the perfdata separator or a line break.
QString plain(QString text) {
    // '|' is replaced before oneLine, so no pipe survives into the text part to be read as the
    // start of perfdata.
    text.replace(QLatin1Char('|'), QLatin1Char('/'));
    return oneLine(text);
}

QString target(const StatusCheck::Options& o) {
    // Any colon is taken to mean an IPv6 literal, so host ::1 with port 111 gives [::1]:111, while
    // example.org gives example.org:111.
    const QString host =
        o.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + o.host + QLatin1Char(']') : o.host;
    return host + QLatin1Char(':') + QString::number(o.port);
}

bool toInteger(const QString& text, qint64* out) {
    bool ok = false;
    // On failure *out stays untouched. Callers trim the text before passing it, and failure covers
    // empty text and values outside the qint64 range.
    const qint64 v = text.toLongLong(&ok);
    if (!ok) return false;
    *out = v;
    return true;
}

}  // namespace

// Unknown breaks out to the shared return, so any value not matched by the switch also gets
// "UNKNOWN".
const char* StatusCheck::codeName(Code code) {
    switch (code) {
        case Ok:
            return "OK";
        case Warning:
            return "WARNING";
        case Critical:
            return "CRITICAL";
        case Unknown:
            break;
    }
    return "UNKNOWN";
}

// Examples: "[::1]:8080" gives ::1 and 8080; "::1" has two colons and is taken whole as the host
// with kDefaultPort; "host:" and "[::1]x" fail. host and port are written only on success.
bool StatusCheck::parseTarget(const QString& text, QString* host, quint16* port, bool* hasPort) {
    QString h = text;
    QString p;
    if (h.startsWith(QLatin1Char('['))) {
        const qsizetype close = h.indexOf(QLatin1Char(']'));
        if (close < 0) return false;
        const QString rest = h.mid(close + 1);
        // Keeps only the text between the brackets; "[]" leaves it empty and is rejected below.
        h = h.mid(1, close - 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) return false;
            p = rest.mid(1);
            if (p.isEmpty()) return false;
        }
    } else if (h.count(QLatin1Char(':')) == 1) {
        // Exactly one colon means HOST:PORT. Two or more mean a bare IPv6 address, which keeps the
        // whole text as the host.
        const qsizetype colon = h.indexOf(QLatin1Char(':'));
        p = h.mid(colon + 1);
        h = h.left(colon);
        if (p.isEmpty()) return false;
    }
    if (h.isEmpty()) return false;
    quint16 number = kDefaultPort;
    if (!p.isEmpty()) {
        bool ok = false;
        const int v = p.toInt(&ok);
        // Port 0 and anything over 65535 are refused, because a quint16 could not tell 65536 from
        // 0.
        if (!ok || v < 1 || v > 65535) return false;
        number = static_cast<quint16>(v);
    }
    *host = h;
    *port = number;
    if (hasPort) *hasPort = !p.isEmpty();
    return true;
}

// out is written only when the whole document is valid, and why only on failure. Each <resource>
// must carry UNC, CurrentMB, AlertLevel and status. Any element the parser does not know makes the
// whole document fail, and nothing but white space may follow the root.
bool StatusCheck::parseDocument(const QByteArray& data, QList<Resource>* out, QString* why) {
    QXmlStreamReader r(data);
    QList<Resource> resources;
    auto fail = [&](const QString& text) {
        *why = text;
        return false;
    };
    // readNextStartElement skips the XML declaration and white space, so the first element found
    // must be the root.
    if (!r.readNextStartElement() || r.name() != QLatin1String("torvalen"))
        return fail(QStringLiteral("not a status document"));
    while (r.readNextStartElement()) {
        if (r.name() != QLatin1String("resource"))
            return fail(QStringLiteral("unexpected element <%1>").arg(r.name().toString()));
        Resource res;
        // Only records which elements appeared for the check below. A repeated element overwrites
        // the earlier value without error.
        QSet<QString> seen;
        while (r.readNextStartElement()) {
            const QString name = r.name().toString();
            const QString text = r.readElementText();
            // readElementText raises an error when the element holds child elements. The break
            // leaves the error to be reported as not well-formed below.
            if (r.hasError()) break;
            seen.insert(name);
            qint64 n = 0;
            if (name == QLatin1String("UNC")) {
                res.unc = text;
            } else if (name == QLatin1String("Description")) {
                res.description = text;
            } else if (name == QLatin1String("CurrentMB") || name == QLatin1String("AlertLevel") ||
                       name == QLatin1String("status")) {
                // CurrentMB and AlertLevel may be negative here. Only status is limited, to 1, 0
                // or -1.
                if (!toInteger(text.trimmed(), &n))
                    return fail(QStringLiteral("<%1> is not a number").arg(name));
                if (name == QLatin1String("CurrentMB"))
                    res.currentMB = n;
                else if (name == QLatin1String("AlertLevel"))
                    res.alertLevel = n;
                else if (n == 1 || n == 0 || n == -1)
                    res.status = static_cast<int>(n);
                else
                    return fail(QStringLiteral("unknown status %1").arg(n));
            } else if (name == QLatin1String("FullSeconds") || name == QLatin1String("Inodes") ||
                       name == QLatin1String("InodesFree")) {
                // Negative values are refused, so fullSeconds keeps its -1 "no forecast" only when
                // <FullSeconds> is absent.
                if (!toInteger(text.trimmed(), &n) || n < 0)
                    return fail(QStringLiteral("<%1> is not a number").arg(name));
                if (name == QLatin1String("FullSeconds"))
                    res.fullSeconds = n;
                else if (name == QLatin1String("Inodes"))
                    res.inodes = n;
                else
                    res.inodesFree = n;
            } else if (name == QLatin1String("Discovered")) {
                // Only the exact text 1 marks a resource as discovered. Any other value means
                // false and is not an error.
                res.discovered = text.trimmed() == QLatin1String("1");
            } else {
                return fail(QStringLiteral("unexpected element <%1>").arg(name));
            }
        }
        if (r.hasError()) break;
        for (const char* need : {"UNC", "CurrentMB", "AlertLevel", "status"}) {
            if (!seen.contains(QLatin1String(need)))
                return fail(QStringLiteral("a resource without <%1>").arg(QLatin1String(need)));
        }
        resources.append(res);
    }
    // The outer loop stopped at the root's end tag; tokens are read on so that a second element or
    // other text after the root is caught.
    if (!r.hasError()) {
        // Nothing but white space may follow the root element.
        while (!r.atEnd()) {
            const QXmlStreamReader::TokenType t = r.readNext();
            if (t == QXmlStreamReader::Characters && r.isWhitespace()) continue;
            // Invalid is passed over here because the error it carries is reported by the checks
            // below, and atEnd turns true after an error.
            if (t == QXmlStreamReader::EndDocument || t == QXmlStreamReader::EndElement ||
                t == QXmlStreamReader::Invalid)
                continue;
            return fail(QStringLiteral("data after the document"));
        }
    }
    // A truncated answer reports the premature-end error; it is kept apart so that it reads as
    // incomplete rather than malformed.
    if (r.hasError() && r.error() != QXmlStreamReader::PrematureEndOfDocumentError)
        return fail(QStringLiteral("not well-formed: %1").arg(r.errorString()));
    if (r.hasError()) return fail(QStringLiteral("the document is incomplete"));
    *out = resources;
    return true;
}

// Each connection outcome except Received ends here with a fixed verdict. A received answer is
// checked for the ready text first, then for emptiness, then parsed and weighed resource by
// resource.
StatusCheck::Result StatusCheck::evaluate(const Options& o, const Answer& answer) {
    const QString where = target(o);
    auto result = [](Code code, const QString& text) {
        return Result{code,
                      QStringLiteral("TORVALEN %1 - %2").arg(QLatin1String(codeName(code)), text)};
    };
    switch (answer.kind) {
        case Answer::Kind::Refused:
            return result(Critical,
                          QStringLiteral("connection to %1 refused: the agent closes its status "
                                         "port while a resource is in alert (or it is not "
                                         "running)")
                              .arg(where));
        case Answer::Kind::TimedOut:
            // Shows the time-out in seconds: 10000 ms gives 10, 2500 ms gives 2.5.
            return result(Unknown, QStringLiteral("no answer from %1 within %2 s")
                                       .arg(where, QString::number(o.timeoutMs / 1000.0)));
        case Answer::Kind::TooLarge:
            return result(Unknown, QStringLiteral("the answer from %1 is larger than %2 MB")
                                       .arg(where, QString::number(kMaxAnswerBytes >> 20)));
        case Answer::Kind::Failed:
            return result(Unknown,
                          QStringLiteral("cannot reach %1: %2").arg(where, plain(answer.error)));
        case Answer::Kind::Received:
            break;
    }
    if (answer.data == servers::XmlStatusPort::kReadyText) {
        return result(Ok, QStringLiteral("agent at %1 is ready; no poll cycle has ended since "
                                         "its status port opened")
                              .arg(where));
    }
    QList<Resource> resources;
    QString why;
    if (answer.data.isEmpty()) {
        return result(Unknown, QStringLiteral("empty answer from %1").arg(where));
    }
    if (!parseDocument(answer.data, &resources, &why)) {
        return result(Unknown,
                      QStringLiteral("malformed answer from %1: %2").arg(where, plain(why)));
    }

    // code only ever rises: Critical is set outright and Warning only over Ok. The worst resource
    // decides, whatever their order.
    Code code = Ok;
    QStringList problems;
    QStringList perf;
    int discovered = 0;
    for (const Resource& r : resources) {
        if (r.discovered) ++discovered;
        const QString name = r.description.isEmpty()
                                 ? r.unc
                                 : r.unc + QLatin1String(" (") + r.description + QLatin1Char(')');
        // An agent-side alert or failed measurement outranks the MB thresholds, which apply only
        // to status 1. Example: with --critical 500 and --warning 1000, 800 MB gives WARNING and
        // 500 MB gives CRITICAL, because the comparisons include the limit.
        if (r.status == -1) {
            code = Critical;
            problems << QStringLiteral("%1 cannot be measured").arg(name);
        } else if (r.status == 0) {
            code = Critical;
            problems << QStringLiteral("%1 in alert: %2 MB free, alert level %3 MB")
                            .arg(name, QString::number(r.currentMB), QString::number(r.alertLevel));
        } else if (o.criticalMB && r.currentMB <= *o.criticalMB) {
            code = Critical;
            problems << QStringLiteral("%1 %2 MB free (critical at %3 MB)")
                            .arg(name, QString::number(r.currentMB),
                                 QString::number(*o.criticalMB));
        } else if (o.warningMB && r.currentMB <= *o.warningMB) {
            if (code == Ok) code = Warning;
            problems << QStringLiteral("%1 %2 MB free (warning at %3 MB)")
                            .arg(name, QString::number(r.currentMB), QString::number(*o.warningMB));
        }
        // 'label'=value;warn;crit;min;max. Free space alerts when it is low, so the thresholds
        // are ranges open upwards ("N:"); a plain N would mean "alert above N". The document
        // carries no capacity, so max stays empty; without --critical the agent's own alert
        // level is the critical line.
        perf << QStringLiteral("%1=%2MB;%3;%4:;0;")
                    .arg(perfLabel(r.unc), QString::number(r.currentMB),
                         o.warningMB ? QString::number(*o.warningMB) + QLatin1Char(':') : QString(),
                         QString::number(o.criticalMB ? *o.criticalMB : r.alertLevel));
        // Days to full, where the agent has a forecast, and free inodes, where the volume has
        // inodes; the same ranges open upwards.
        if (r.fullSeconds >= 0) {
            // 172800 seconds gives 2.00 days. The comparison uses the unrounded value. This check
            // runs beside the MB chain, so one resource can add two problems.
            const double days = double(r.fullSeconds) / 86400.0;
            const QString daysText = QString::number(days, 'f', 2);
            if (o.daysCritical && days < *o.daysCritical) {
                code = Critical;
                problems << QStringLiteral("%1 full in %2 days (critical under %3 days)")
                                .arg(name, daysText, QString::number(*o.daysCritical));
            } else if (o.daysWarning && days < *o.daysWarning) {
                if (code == Ok) code = Warning;
                problems << QStringLiteral("%1 full in %2 days (warning under %3 days)")
                                .arg(name, daysText, QString::number(*o.daysWarning));
            }
            // With --days-warning 7 and --days-critical 3 this gives 'UNC days to
            // full'=2.00;7:;3:;0;.
            perf << QStringLiteral("%1=%2;%3;%4;0;")
                        .arg(perfLabel(r.unc + QLatin1String(" days to full")), daysText,
                             o.daysWarning ? QString::number(*o.daysWarning) + QLatin1Char(':')
                                           : QString(),
                             o.daysCritical ? QString::number(*o.daysCritical) + QLatin1Char(':')
                                            : QString());
        }
        // A volume without inodes reports 0 and gets no item. For 250 free of 1000 the item reads
        // 'UNC inodes free'=250;;;0;1000.
        if (r.inodes > 0) {
            perf << QStringLiteral("%1=%2;;;0;%3")
                        .arg(perfLabel(r.unc + QLatin1String(" inodes free")),
                             QString::number(r.inodesFree), QString::number(r.inodes));
        }
    }
    // Problems take the text over the summary, and the summary counts every resource because none
    // of them raised a problem.
    QString text;
    if (!problems.isEmpty())
        text = problems.join(QLatin1String("; "));
    else if (resources.isEmpty())
        text = QStringLiteral("agent at %1 monitors no resources").arg(where);
    else
        text = QStringLiteral("%1 resource(s) above their alert levels")
                   .arg(QString::number(resources.size()));
    // Mounted file systems the agent found itself (WatchMounts), not from its list.
    if (discovered > 0) text += QStringLiteral(" (%1 discovered)").arg(discovered);
    // plain runs over the joined text, since a unc or description may hold '|' or a line break.
    // The perfdata is appended after it, so its own " | " separator stays.
    Result res = result(code, plain(text));
    // perf is empty only when the document lists no resources.
    if (!perf.isEmpty()) res.line += QLatin1String(" | ") + perf.join(QLatin1Char(' '));
    return res;
}

// kind starts as Failed and is set by whichever handler ends the loop first. The handlers use the
// loop as their context object, so they are disconnected when it is destroyed at return.
StatusCheck::Answer StatusCheck::fetch(const Options& o) {
    Answer answer;
    TcpSocket socket;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    const QDeadlineTimer deadline(o.timeoutMs);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    // Reads what has arrived; false once the answer has grown past the limit or the time is up,
    // whatever the server keeps sending.
    auto take = [&] {
        answer.data += socket.GetBytes();
        // Exactly kMaxAnswerBytes is still accepted. squeeze releases the memory the oversized
        // data held, not just its contents.
        if (answer.data.size() > kMaxAnswerBytes) {
            answer.kind = Answer::Kind::TooLarge;
            answer.data.clear();
            answer.data.squeeze();
            loop.quit();
            return false;
        }
        // Data, a close or an error handled after the deadline counts as a time-out even when it
        // is handled before the timer's own event.
        if (deadline.hasExpired()) {
            timedOut = true;
            loop.quit();
            return false;
        }
        return true;
    };
    QObject::connect(&socket, &TcpSocket::DataArrival, &loop, [&] { take(); });
    QObject::connect(&socket, &TcpSocket::CloseEvent, &loop, [&] {
        // When take has already ended the loop as TooLarge or timed out, the close must not
        // overwrite that outcome.
        if (!take()) return;
        answer.kind = Answer::Kind::Received;
        loop.quit();
    });
    QObject::connect(&socket, &TcpSocket::Error, &loop, [&](int number, const QString& text) {
        if (!take()) return;
        // Only a refusal becomes Refused, which evaluate reports as CRITICAL; any other socket
        // error becomes Failed and UNKNOWN.
        answer.kind = number == TcpSocket::kErrConnectionRefused ? Answer::Kind::Refused
                                                                 : Answer::Kind::Failed;
        answer.error = text;
        loop.quit();
    });
    socket.setRemoteHost(o.host);
    socket.setRemotePort(o.port);
    // The timer starts before Connect, so the time spent connecting counts against timeoutMs.
    timer.start(o.timeoutMs);
    socket.Connect();
    loop.exec();
    // TooLarge outranks a time-out that was also reached. On a time-out any partial data is
    // dropped, so evaluate never parses half an answer.
    if (timedOut && answer.kind != Answer::Kind::TooLarge) {
        answer.kind = Answer::Kind::TimedOut;
        answer.data.clear();
    }
    // Drops the connection whatever state it is in, since the loop may have ended while the agent
    // was still sending.
    socket.Abort();
    return answer;
}

}  // namespace torvalen::cli
