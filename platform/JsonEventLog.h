#pragma once

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <memory>

#include "platform/EventSink.h"
#include "platform/JsonText.h"  // appendJsonString, for the writers of other JSON texts
#include "platform/PlatformError.h"
#include "platform/TrustedFile.h"

namespace torvalen::platform {

class JournalWriter;

// The event log: each entry is appended as one JSON line to `eventlog.jsonl`
// ({"time","source","type","id","text"}, time in UTC) and also sent to the system journal
// (SYSLOG_IDENTIFIER the source, PRIORITY from the type, EVENT_ID the event id) where the
// machine runs one, else to syslog.
//
// The file is bounded: an entry that would take it past the size limit first moves it to
// `<path>.1` (replacing the previous one) and starts a new file, so each entry lies whole in
// exactly one of the two. Every append holds an exclusive lock on the file it writes and checks
// that the file is still the one under the name, so processes that write the same log at once
// (the service and the setup program) never lose or split an entry at the switch.
//
// The log lies in a folder others may write: the file is opened as a trusted file of
// `Options::trust` (TrustedFile), never through a link (also not when it is created), without
// ever blocking, and refused when it is not a regular file with a single link of the trusted
// user or group; the switch renames names in the folder and never follows a link either. While it
// cannot be written (a full disk, a read-only folder), each entry still goes to the journal, and to
// standard error when the journal did not take it; the failure itself is reported there once, and
// the file notes when it is written again.
class JsonEventLog : public EventSink {
public:
    static constexpr qint64 kDefaultSizeLimit = 10240LL * 1024;

    struct Options {
        bool toSystemLog = true;  // also to the journal or syslog
        QString journalSocket;    // empty: the journal's usual socket
        qint64 sizeLimit = kDefaultSizeLimit;
        int fallbackFd = 2;   // where entries go that neither the file nor the journal took
        int fileMode = 0600;  // the permission bits of a new log file
        FileTrust trust = FileTrust::processUser();  // whose log file is written to
    };

    explicit JsonEventLog(QString path);
    JsonEventLog(QString path, Options options);
    ~JsonEventLog() override;

    void write(const QString& source, EventType type, int eventId, const QString& text) override;
    void setSizeLimit(qint64 bytes) override;

    QString path() const { return path_; }
    QString previousPath() const { return path_ + QStringLiteral(".1"); }

    static QByteArray formatLine(const QDateTime& utc, const QString& source, EventType type,
                                 int eventId, const QString& text);
    // The syslog priority of an entry type (3 error, 4 warning, 6 information).
    static int priorityOf(EventType type);

    // The fallback form of an entry: "<source>: <text>" on one line, a CR LF pair as a blank
    // and every other control character as \xNN, at most `limit` bytes and a line feed.
    static QByteArray fallbackLine(const QString& source, const QString& text, qsizetype limit);

private:
    PlatformError appendLine(const QByteArray& line);
    // True when the journal took the entry.
    bool toSystemLog(const QString& source, EventType type, int eventId, const QString& text);
    // Everywhere but the file: the journal (or syslog) when enabled, else or also the fallback.
    void elsewhere(const QString& source, EventType type, int eventId, const QString& text);

    QString path_;
    Options options_;
    std::unique_ptr<JournalWriter> journal_;
    QMutex mutex_;
    QString failure_;  // why the file cannot be written; empty while it can
};

}  // namespace torvalen::platform
