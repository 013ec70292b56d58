#include "platform/JsonEventLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/JournalWriter.h"
#include "platform/JsonText.h"

namespace torvalen::platform {

namespace {

const char* typeName(EventType type) {
    switch (type) {
        case EventType::Error:
            return "error";
        case EventType::Warning:
            return "warning";
        case EventType::Information:
            break;
    }
    return "information";
}

// Closes a descriptor (releasing its lock) when the scope ends.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool writeFully(int fd, const QByteArray& data) {
    qsizetype done = 0;
    // Each round writes at least one byte or ends: the loop is bounded by the data's size.
    while (done < data.size()) {
        const ssize_t n =
            ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n > 0)
            done += n;
        else if (n == 0 || errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

JsonEventLog::JsonEventLog(QString path) : JsonEventLog(std::move(path), Options()) {}

JsonEventLog::JsonEventLog(QString path, Options options)
    : path_(std::move(path)),
      options_(std::move(options)),
      journal_(std::make_unique<JournalWriter>(
          options_.journalSocket.isEmpty() ? QString::fromLatin1(JournalWriter::kDefaultSocket)
                                           : options_.journalSocket)) {}

JsonEventLog::~JsonEventLog() = default;

void JsonEventLog::setSizeLimit(qint64 bytes) {
    QMutexLocker lock(&mutex_);
    options_.sizeLimit = bytes > 0 ? bytes : 0;
}

int JsonEventLog::priorityOf(EventType type) {
    switch (type) {
        case EventType::Error:
            return LOG_ERR;
        case EventType::Warning:
            return LOG_WARNING;
        case EventType::Information:
            break;
    }
    return LOG_INFO;
}

QByteArray JsonEventLog::formatLine(const QDateTime& utc, const QString& source, EventType type,
                                    int eventId, const QString& text) {
    // One compact JSON object per line, keys in alphabetical order. Written by hand: the
    // service writes entries all its life, and Qt's JSON and date formatting would map code
    // and tables it needs for nothing else.
    char time[40] = "";
    const qint64 ms = utc.toMSecsSinceEpoch();
    const time_t seconds = time_t(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    struct tm t {};
    if (::gmtime_r(&seconds, &t) && t.tm_year + 1900 >= 0 && t.tm_year + 1900 <= 9999) {
        std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    }
    QByteArray line;
    line.reserve(96 + source.size() + text.size());
    line += "{\"id\":";
    line += QByteArray::number(eventId);
    line += ",\"source\":";
    appendJsonString(line, source);
    line += ",\"text\":";
    appendJsonString(line, text);
    line += ",\"time\":\"";
    line += time;
    line += "\",\"type\":\"";
    line += typeName(type);
    line += "\"}\n";
    return line;
}

PlatformError JsonEventLog::appendLine(const QByteArray& line) {
    const QByteArray path = QFile::encodeName(path_);
    const QByteArray previous = QFile::encodeName(previousPath());
    auto written = [](int fd, const QByteArray& data) {
        return writeFully(fd, data) ? PlatformError::none() : fileErrorFromErrno(errno);
    };
    // A retry follows only a switch to a new file made by this or another process between
    // opening and locking; switches are a size limit apart, so a few rounds always suffice.
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        // Never blocks and never follows a link: anything but a trusted regular file is
        // refused.
        TrustedFile file;
        if (PlatformError e =
                TrustedFile::openForAppending(path_, options_.trust, options_.fileMode, &file);
            !e.ok()) {
            return e;
        }
        const Fd fd(file.release());
        struct stat held {};
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return written(fd.get(), line);  // no locks here: O_APPEND keeps it whole
        if (::fstat(fd.get(), &held) != 0) return fileErrorFromErrno(errno);
        struct stat named {};
        if (::lstat(path.constData(), &named) != 0 || named.st_ino != held.st_ino ||
            named.st_dev != held.st_dev) {
            continue;  // moved aside meanwhile: write to the file now under the name
        }
        const bool last = round == kRounds - 1;
        if (options_.sizeLimit > 0 && held.st_size > 0 &&
            held.st_size + line.size() > options_.sizeLimit && !last) {
            // Only the holder of the current file's lock moves it, so no entry can land in a
            // file after it has been moved, other than by a writer that checked it first.
            if (::rename(path.constData(), previous.constData()) == 0) continue;
            // Cannot switch (no rights on the folder): the entry still goes in whole.
        }
        const PlatformError err = written(fd.get(), line);
        // A line cut short by a full disk would join the next one: it is taken back.
        if (!err.ok()) {
            [[maybe_unused]] const int cut = ::ftruncate(fd.get(), held.st_size);
        }
        return err;
    }
    return fileErrorFromErrno(EAGAIN);
}

bool JsonEventLog::toSystemLog(const QString& source, EventType type, int eventId,
                               const QString& text) {
    if (journal_->available()) {
        const JournalWriter::Fields fields{
            {"MESSAGE", text.toUtf8()},
            {"PRIORITY", QByteArray::number(priorityOf(type))},
            {"SYSLOG_IDENTIFIER", source.toUtf8()},
            {"SYSLOG_FACILITY", QByteArray::number(LOG_DAEMON >> 3)},
            {"EVENT_ID", QByteArray::number(eventId)},
        };
        if (journal_->send(fields)) return true;
    }
    const QByteArray ident = source.toUtf8();
    const QByteArray msg = text.toUtf8();
    openlog(ident.constData(), LOG_PID, LOG_DAEMON);
    syslog(priorityOf(type), "%s", msg.constData());
    closelog();
    return false;
}

QByteArray JsonEventLog::fallbackLine(const QString& source, const QString& text, qsizetype limit) {
    static const char kHex[] = "0123456789abcdef";
    QByteArray out = source.toUtf8() + ": ";
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
            out += ' ';
            ++i;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += char(c);
        }
    }
    if (out.size() > limit - 1) {
        out.truncate(limit - 1);
        // Not in the middle of a UTF-8 sequence.
        while (!out.isEmpty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80)
            out.chop(1);
        if (!out.isEmpty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.chop(1);
    }
    return out + '\n';
}

void JsonEventLog::elsewhere(const QString& source, EventType type, int eventId,
                             const QString& text) {
    if (options_.toSystemLog && toSystemLog(source, type, eventId, text)) return;
    const int fd = options_.fallbackFd;
    if (fd < 0) return;
    // Never waits for a reader: a line goes only where it fits at once, in one write.
    constexpr qsizetype kAtomic = 4096;  // a pipe takes this much whole when it polls writable
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    const QByteArray line = fallbackLine(source, text, kAtomic);
    [[maybe_unused]] const ssize_t n = ::write(fd, line.constData(), size_t(line.size()));
}

void JsonEventLog::write(const QString& source, EventType type, int eventId, const QString& text) {
    const QByteArray line =
        formatLine(QDateTime::currentDateTimeUtc(), source, type, eventId, text);
    QMutexLocker lock(&mutex_);
    PlatformError err;
    if (!failure_.isEmpty()) {
        // The file takes entries again: first a word on the gap.
        err = appendLine(formatLine(QDateTime::currentDateTimeUtc(), source, EventType::Information,
                                    1,
                                    QStringLiteral("The event log %1 is written again; the "
                                                   "entries of the time before went to the "
                                                   "system journal or standard error")
                                        .arg(path_)));
        if (err.ok()) failure_.clear();
    }
    if (err.ok()) err = appendLine(line);
    if (err.ok()) {
        if (options_.toSystemLog) toSystemLog(source, type, eventId, text);
        return;
    }
    const QString why = QStringLiteral("ERROR save[%1] %2").arg(err.code).arg(err.message);
    if (failure_ != why) {
        // Once for each reason: the entries that follow go the same way without a word.
        failure_ = why;
        elsewhere(source, EventType::Error, 2,
                  err.refused
                      ? err.message + QStringLiteral(" Its entries go to the system "
                                                     "journal or standard error until then.")
                      : why + QStringLiteral(": the event log %1 cannot be written; its "
                                             "entries go to the system journal or "
                                             "standard error until it can")
                                  .arg(path_));
    }
    elsewhere(source, type, eventId, text);
}

}  // namespace torvalen::platform
