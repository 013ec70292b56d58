#include "platform/JsonEventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>

#include "platform/JournalWriter.h"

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
    QJsonObject o;
    o.insert(QStringLiteral("time"), utc.toUTC().toString(Qt::ISODate));
    o.insert(QStringLiteral("source"), source);
    o.insert(QStringLiteral("type"), QString::fromLatin1(typeName(type)));
    o.insert(QStringLiteral("id"), eventId);
    o.insert(QStringLiteral("text"), text);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

bool JsonEventLog::appendLine(const QByteArray& line) {
    const QByteArray path = QFile::encodeName(path_);
    const QByteArray previous = QFile::encodeName(previousPath());
    // A retry follows only a switch to a new file made by this or another process between
    // opening and locking; switches are a size limit apart, so a few rounds always suffice.
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        Fd fd(::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return writeFully(fd.get(), line);  // no locks here: O_APPEND keeps it whole
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0) return false;
        if (::stat(path.constData(), &named) != 0 || named.st_ino != held.st_ino ||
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
        return writeFully(fd.get(), line);
    }
    return false;
}

void JsonEventLog::toSystemLog(const QString& source, EventType type, int eventId,
                               const QString& text) {
    if (journal_->available()) {
        const JournalWriter::Fields fields{
            {"MESSAGE", text.toUtf8()},
            {"PRIORITY", QByteArray::number(priorityOf(type))},
            {"SYSLOG_IDENTIFIER", source.toUtf8()},
            {"SYSLOG_FACILITY", QByteArray::number(LOG_DAEMON >> 3)},
            {"EVENT_ID", QByteArray::number(eventId)},
        };
        if (journal_->send(fields)) return;
    }
    const QByteArray ident = source.toUtf8();
    const QByteArray msg = text.toUtf8();
    openlog(ident.constData(), LOG_PID, LOG_DAEMON);
    syslog(priorityOf(type), "%s", msg.constData());
    closelog();
}

void JsonEventLog::write(const QString& source, EventType type, int eventId, const QString& text) {
    const QByteArray line =
        formatLine(QDateTime::currentDateTimeUtc(), source, type, eventId, text);
    QMutexLocker lock(&mutex_);
    appendLine(line);  // an entry that cannot be written is lost silently
    if (options_.toSystemLog) toSystemLog(source, type, eventId, text);
}

}  // namespace torvalen::platform
