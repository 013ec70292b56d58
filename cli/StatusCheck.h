#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace torvalen::cli {

// The check for Nagios-style monitoring engines: asks an agent's XML status port for its
// status and turns the answer into one line in the monitoring-plugins format with its exit
// code. Needs no settings, no installation folder and writes nothing.
//
//   "IBOKRUOK2", or a document without alerts   -> OK (0), one perfdata item per resource
//   free space at or below --warning            -> WARNING (1)
//   a forecast under --days-warning              -> WARNING (1)
//   a forecast under --days-critical             -> CRITICAL (2)
//   free space at or below --critical, a resource in alert in the document, or the
//   connection refused (the agent closes the port while a resource is in alert)
//                                               -> CRITICAL (2)
//   no answer within the time-out, an answer over kMaxAnswerBytes, a malformed answer, any
//   other failure
//                                               -> UNKNOWN (3)
class StatusCheck {
public:
    enum Code { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
    static constexpr quint16 kDefaultPort = 111;
    static constexpr int kDefaultTimeoutMs = 10000;
    // The most an answer may hold. A status document of 32767 resources is under 12 MB; a
    // server that sends more is not an agent.
    static constexpr qsizetype kMaxAnswerBytes = 16 << 20;

    struct Options {
        QString host;
        quint16 port = kDefaultPort;
        int timeoutMs = kDefaultTimeoutMs;
        std::optional<qint64> warningMB;
        std::optional<qint64> criticalMB;
        // Days to full under which a resource is WARNING or CRITICAL.
        std::optional<double> daysWarning;
        std::optional<double> daysCritical;
    };

    // How asking the port went.
    struct Answer {
        enum class Kind { Received, Refused, TimedOut, TooLarge, Failed };
        Kind kind = Kind::Failed;
        QByteArray data;  // what arrived before the agent closed the connection
        QString error;    // for Failed: the socket's description
    };

    // One resource of a status document.
    struct Resource {
        QString unc, description;
        qint64 currentMB = 0, alertLevel = 0;
        int status = 1;  // 1 fine; 0 at or below its alert level; -1 not measurable
        // Present while the agent reports days to full or inodes: seconds to full (-1: no
        // forecast), inodes and free inodes (0: none).
        qint64 fullSeconds = -1;
        qint64 inodes = 0, inodesFree = 0;
        // A mounted file system the agent's WatchMounts added (<Discovered>).
        bool discovered = false;
    };

    struct Result {
        Code code = Unknown;
        QString line;  // without a line break
    };

    // Splits "HOST[:PORT]" ("[v6-address]:PORT" for IPv6; a bare IPv6 address has no port).
    // False when the host is empty or the port is not a number from 1 to 65535. `hasPort`
    // tells whether the text named a port (otherwise `port` is kDefaultPort).
    static bool parseTarget(const QString& target, QString* host, quint16* port,
                            bool* hasPort = nullptr);

    // Parses a status document (the XML port's answer after a completed cycle). False, with
    // `why`, when it is not one.
    static bool parseDocument(const QByteArray& data, QList<Resource>* out, QString* why);

    // The verdict on an answer.
    static Result evaluate(const Options& options, const Answer& answer);

    // Connects to options.host:options.port and reads until the agent closes the connection,
    // all within options.timeoutMs, and stops reading once more than kMaxAnswerBytes came
    // (TooLarge). Runs a local event loop; needs a QCoreApplication.
    static Answer fetch(const Options& options);

    static const char* codeName(Code code);
};

}  // namespace torvalen::cli
