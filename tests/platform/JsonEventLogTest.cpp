// The event log file, its switch to a new file at the size limit, and the journal entries.
#include "platform/JsonEventLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/HiveFile.h"
#include "platform/JournalWriter.h"
#include "platform/PosixFileStore.h"
#include "support/TestSupport.h"

using namespace torvalen;
using platform::EventType;
using platform::JsonEventLog;

namespace {

QList<QByteArray> linesOf(const QString& path) {
    QByteArray data = test::readFile(path);
    if (data.isEmpty()) return {};
    EXPECT_TRUE(data.endsWith('\n')) << path.toStdString();
    data.chop(1);
    return data.split('\n');
}

QString textOf(const QByteArray& line) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError) << line.toStdString();
    return doc.object().value("text").toString();
}

qint64 sizeOf(const QString& path) {
    return QFileInfo(path).exists() ? QFileInfo(path).size() : -1;
}

JsonEventLog::Options fileOnly(qint64 limit) {
    return JsonEventLog::Options{false, QString(), limit};
}

// Each entry is one compact JSON object with the keys in alphabetical order, byte for byte what
// Qt's JSON writer makes of it, for every awkward text: escapes, text outside ASCII, and the
// unpaired surrogates that stand for bytes of a name that are not UTF-8.
TEST(JsonEventLog, LinesAreCompactJsonForEveryText) {
    const QDateTime when(QDate(2026, 12, 13), QTime(7, 5, 9, 999), Qt::UTC);
    const QString texts[] = {
        "",
        "Service Started",
        "quote \" backslash \\ slash / tab \t cr \r lf \n bs \b ff \f",
        QString::fromUtf16(u"\u0001\u001f\u007f\u0080\u00e9\u07ff\u0800\uffff"),
        QString::fromUtf16(u"emoji \U0001F600 end"),
        QString::fromUtf16(u"lone low \xdc80 and high \xd800 then x, high at end \xdbff"),
        QString::fromUtf16(u"reversed pair \xdc00\xd800"),
    };
    const struct {
        EventType type;
        const char* name;
    } types[] = {{EventType::Information, "information"},
                 {EventType::Warning, "warning"},
                 {EventType::Error, "error"}};
    for (const QString& text : texts) {
        for (const auto& t : types) {
            QJsonObject o;
            o.insert("time", "2026-12-13T07:05:09Z");
            o.insert("source", text.isEmpty() ? QString("zelkovar") : text);
            o.insert("type", t.name);
            o.insert("id", -7);
            o.insert("text", text);
            const QByteArray expected = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
            EXPECT_EQ(JsonEventLog::formatLine(when, text.isEmpty() ? QString("zelkovar") : text,
                                               t.type, -7, text),
                      expected);
        }
    }
}

TEST(JsonEventLog, SwitchesToANewFileBeforeAnEntryWouldPassTheLimit) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/eventlog.jsonl";
    const qsizetype lineSize = JsonEventLog::formatLine(QDateTime::currentDateTimeUtc(), "zelkovar",
                                                        EventType::Information, 1, "entry 0")
                                   .size();
    // Room for exactly three entries of this length.
    JsonEventLog log(path, fileOnly(3 * lineSize));
    for (int i = 0; i < 3; ++i)
        log.write("zelkovar", EventType::Information, 1, QString("entry %1").arg(i));
    EXPECT_EQ(sizeOf(path), 3 * lineSize);
    EXPECT_EQ(sizeOf(log.previousPath()), -1);
    log.write("zelkovar", EventType::Information, 1, "entry 3");
    EXPECT_EQ(linesOf(log.previousPath()).size(), 3);
    ASSERT_EQ(linesOf(path).size(), 1);
    EXPECT_EQ(textOf(linesOf(path)[0]), "entry 3");
    EXPECT_EQ(QFileInfo(path).permissions() & QFile::ReadOther, 0);

    // An entry longer than the limit goes in whole, alone in a new file; the next one starts
    // another, and only one previous file is kept.
    const QString huge(int(5 * lineSize), QChar('h'));
    log.write("zelkovar", EventType::Warning, 3, huge);
    ASSERT_EQ(linesOf(path).size(), 1);
    EXPECT_EQ(textOf(linesOf(path)[0]), huge);
    EXPECT_EQ(textOf(linesOf(log.previousPath())[0]), "entry 3");
    log.write("zelkovar", EventType::Information, 1, "after");
    EXPECT_EQ(textOf(linesOf(log.previousPath())[0]), huge);
    EXPECT_EQ(textOf(linesOf(path)[0]), "after");

    // A limit of 0 lets the file grow.
    log.setSizeLimit(0);
    for (int i = 0; i < 20; ++i)
        log.write("zelkovar", EventType::Information, 1, QString("entry %1").arg(i));
    EXPECT_EQ(linesOf(path).size(), 21);
}

TEST(JsonEventLog, AnEntryThatCannotSwitchFilesIsStillWritten) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/eventlog.jsonl";
    JsonEventLog log(path, fileOnly(100));
    log.write("zelkovar", EventType::Information, 1, QString(80, 'a'));
    // A folder in place of the previous file: the move fails, the entry goes on the file.
    ASSERT_TRUE(QDir(dir.path()).mkpath("eventlog.jsonl.1/keep"));
    log.write("zelkovar", EventType::Information, 1, QString(80, 'b'));
    EXPECT_EQ(linesOf(path).size(), 2);
}

// Reads what has arrived on a non-blocking pipe.
QByteArray drainPipe(int fd) {
    QByteArray got;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
    }
    return got;
}

// A log file that cannot be written (a FIFO, with or without a reader; a folder; a full disk;
// a read-only folder) never blocks the writer: every entry goes to the fallback instead, the
// failure is said there once, and once the file takes entries again it notes so.
TEST(JsonEventLog, AFileThatCannotBeWrittenSendsEntriesElsewhereAndSaysSoOnce) {
    enum class Kind { FifoAlone, FifoWithReader, Folder, FullDisk, ReadOnly };
    const struct {
        const char* name;
        Kind kind;
        const char* reason;
    } cases[] = {
        {"FIFO without a reader", Kind::FifoAlone, " was refused: it is a FIFO"},
        {"FIFO with a reader", Kind::FifoWithReader, " was refused: it is a FIFO"},
        {"folder", Kind::Folder, " was refused: it is a folder"},
        {"full disk", Kind::FullDisk, "ERROR save[61] Disk full"},
        {"read-only folder", Kind::ReadOnly, "ERROR save[75] Path/File access error (read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TmpfsVolume volume(1 << 20);
        if (!volume.ok()) GTEST_SKIP() << "needs root to mount a tmpfs";
        const QString path = volume.path() + "/eventlog.jsonl";
        const QByteArray native = QFile::encodeName(path);
        int reader = -1;
        switch (c.kind) {
            case Kind::FifoAlone:
                ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
                break;
            case Kind::FifoWithReader:
                ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
                reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
                break;
            case Kind::Folder:
                ASSERT_TRUE(QDir(volume.path()).mkdir("eventlog.jsonl"));
                break;
            case Kind::FullDisk:
                volume.fill("filler", 2 << 20);  // fails once the disk is full
                break;
            case Kind::ReadOnly:
                ASSERT_EQ(::mount(nullptr, QFile::encodeName(volume.path()).constData(), nullptr,
                                  MS_REMOUNT | MS_RDONLY, nullptr),
                          0);
                break;
        }
        int fallback[2];
        ASSERT_EQ(::pipe2(fallback, O_NONBLOCK | O_CLOEXEC), 0);
        JsonEventLog::Options options = fileOnly(JsonEventLog::kDefaultSizeLimit);
        options.fallbackFd = fallback[1];
        JsonEventLog log(path, options);
        // An open that blocks would never return: the writes run on a thread of their own,
        // which a reader opened at the end lets go if it hangs.
        std::atomic<bool> done{false};
        std::thread writer([&] {
            log.write("zelkovar", EventType::Information, 1, "first entry");
            log.write("zelkovar", EventType::Warning, 3, "second\r\nentry \x1b[31m");
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i)
            QThread::msleep(10);
        EXPECT_TRUE(done) << "the write blocked";
        if (!done) {
            const int unblock = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            if (unblock >= 0) ::close(unblock);
        } else {
            writer.join();
        }
        const QByteArray said = drainPipe(fallback[0]);
        const QList<QByteArray> lines = said.trimmed().split('\n');
        ASSERT_EQ(lines.size(), 3) << said.toStdString();
        if (c.reason[0] == ' ') {
            // Refused as untrusted: the one line names the file, what it is and what to do.
            EXPECT_TRUE(lines[0].startsWith("zelkovar: " + native + c.reason))
                << said.toStdString();
            EXPECT_TRUE(
                lines[0].endsWith("or remove it. Its entries go to the system journal or "
                                  "standard error until then."))
                << said.toStdString();
        } else {
            EXPECT_TRUE(lines[0].startsWith(QByteArray("zelkovar: ") + c.reason))
                << said.toStdString();
            EXPECT_TRUE(lines[0].contains(native + " cannot be written")) << said.toStdString();
        }
        EXPECT_EQ(lines[1], "zelkovar: first entry");
        EXPECT_EQ(lines[2], "zelkovar: second entry \\x1b[31m");
        if (reader >= 0) {
            char b;
            EXPECT_LE(::read(reader, &b, 1), 0) << "an entry went into the FIFO";
            ::close(reader);
        }
        if (c.kind == Kind::FullDisk) {
            // Room again: the file notes the gap, then takes the entry; nothing more is said
            // elsewhere.
            ASSERT_TRUE(QFile::remove(volume.path() + "/filler"));
            log.write("zelkovar", EventType::Information, 1, "third entry");
            const QList<QByteArray> written = linesOf(path);
            ASSERT_EQ(written.size(), 2);
            EXPECT_TRUE(
                textOf(written[0]).startsWith("The event log " + path + " is written again"));
            EXPECT_EQ(textOf(written[1]), "third entry");
            EXPECT_TRUE(drainPipe(fallback[0]).isEmpty());
        }
        ::close(fallback[0]);
        ::close(fallback[1]);
    }
}

// Runs two processes that write `count` entries each into an installation whose limit is
// `limitKB`, and returns the entries of the previous and the current file, oldest first.
QList<QByteArray> writeFromTwoProcesses(const QString& folder, const char* limitKB, int count) {
    {
        platform::PosixFileStore files;
        platform::HiveFile hive(files, folder + "/hklm.reg");
        const QString key = "SOFTWARE\\Halvor\\Torvalen\\3\\TORVALEN";
        hive.createKey(platform::kHkeyLocalMachine, key);
        hive.setValue(platform::kHkeyLocalMachine, key, "EventLogMaxKB",
                      platform::RegistryValue{platform::kRegSz, limitKB});
    }
    QProcessEnvironment quiet = QProcessEnvironment::systemEnvironment();
    quiet.insert("TORVALEN_NO_SYSLOG", "1");
    QProcess a, b;
    for (QProcess* p : {&a, &b})
        p->setProcessEnvironment(quiet);
    a.start(TORVALEN_TEST_TOOL, {"log-writer", folder, "A", QString::number(count)});
    b.start(TORVALEN_TEST_TOOL, {"log-writer", folder, "B", QString::number(count)});
    // Both start writing together once both have loaded their settings.
    EXPECT_TRUE(a.waitForStarted(10000));
    EXPECT_TRUE(b.waitForStarted(10000));
    QThread::msleep(200);
    QFile(folder + "/go").open(QIODevice::WriteOnly);
    EXPECT_TRUE(a.waitForFinished(60000));
    EXPECT_TRUE(b.waitForFinished(60000));
    EXPECT_EQ(a.exitCode(), 0);
    EXPECT_EQ(b.exitCode(), 0);
    const QString path = folder + "/eventlog.jsonl";
    const qint64 limit = QByteArray(limitKB).toLongLong() * 1024;
    EXPECT_GT(sizeOf(path + ".1"), 0) << "the limit was never reached";
    EXPECT_LE(sizeOf(path + ".1"), limit);
    EXPECT_LE(sizeOf(path), limit);
    return linesOf(path + ".1") + linesOf(path);
}

// Checks that every entry is whole and present once, and that each writer's entries form one
// unbroken run that ends with its last entry (older ones may have been pushed out).
void expectUnbrokenRuns(const QList<QByteArray>& lines, int count, bool complete) {
    QMap<QString, int> next;
    for (const QByteArray& line : lines) {
        const QStringList words = textOf(line).split(' ');
        ASSERT_EQ(words.size(), 3) << line.toStdString();
        const int n = words[1].toInt();
        EXPECT_EQ(words[2], QString(n % 97, QChar('x'))) << line.toStdString();
        if (!next.contains(words[0])) next[words[0]] = complete ? 0 : n;
        ASSERT_EQ(n, next[words[0]]) << "lost or out of order before " << line.toStdString();
        next[words[0]] = n + 1;
    }
    if (complete) {
        EXPECT_EQ(next.size(), 2);
    }
    EXPECT_FALSE(next.isEmpty());
    for (auto it = next.cbegin(); it != next.cend(); ++it)
        EXPECT_EQ(it.value(), count) << "the last entries of " << it.key().toStdString();
}

// Two processes with the installation's settings write past the limit at once: every entry is
// whole and in exactly one of the two files, and each process's entries keep their order.
TEST(JsonEventLog, TwoProcessesWritingPastTheLimitLoseAndSplitNoEntry) {
    // About 140 bytes an entry: 800 entries pass 64 KB once and stay below 128 KB, so every
    // entry is still in one of the two files.
    QTemporaryDir once;
    expectUnbrokenRuns(writeFromTwoProcesses(once.path(), "64", 400), 400, true);
    // Many switches, each a chance for the two to move the file at the same time: what is kept
    // is still the newest entries of each, without a gap.
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir often;
        expectUnbrokenRuns(writeFromTwoProcesses(often.path(), "4", 2000), 2000, false);
    }
}

// A datagram socket standing in for the journal's.
class JournalSocket {
public:
    explicit JournalSocket(const QString& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~JournalSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

    // The next entry's fields; an entry passed as a memory file is read from it.
    QMap<QByteArray, QByteArray> receive() {
        QByteArray buf(1 << 20, '\0');
        iovec iov{buf.data(), static_cast<size_t>(buf.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) return {};
        buf.truncate(n);
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
            QFile f;
            f.open(passed, QIODevice::ReadOnly, QFile::AutoCloseHandle);
            f.seek(0);
            buf = f.readAll();
            passedFile = true;
        }
        return decode(buf);
    }
    bool passedFile = false;

    static QMap<QByteArray, QByteArray> decode(const QByteArray& data) {
        QMap<QByteArray, QByteArray> fields;
        qsizetype i = 0;
        while (i < data.size()) {
            const qsizetype nl = data.indexOf('\n', i);
            const qsizetype eq = data.indexOf('=', i);
            if (nl < 0) break;
            if (eq >= 0 && eq < nl) {
                fields.insert(data.mid(i, eq - i), data.mid(eq + 1, nl - eq - 1));
                i = nl + 1;
                continue;
            }
            const QByteArray name = data.mid(i, nl - i);
            quint64 len = 0;
            for (int b = 7; b >= 0; --b)
                len = (len << 8) | quint8(data[nl + 1 + b]);
            fields.insert(name, data.mid(nl + 9, qsizetype(len)));
            i = nl + 9 + qsizetype(len) + 1;
        }
        return fields;
    }

private:
    QString path_;
    int fd_ = -1;
    bool ok_ = false;
};

TEST(JsonEventLog, JournalEntriesCarryIdentifierPriorityAndEventId) {
    QTemporaryDir dir;
    const QString socketPath = dir.path() + "/journal.socket";
    JournalSocket journal(socketPath);
    ASSERT_TRUE(journal.ok());
    JsonEventLog log(dir.path() + "/eventlog.jsonl",
                     JsonEventLog::Options{true, socketPath, JsonEventLog::kDefaultSizeLimit});
    struct {
        EventType type;
        int id;
        const char* text;
        const char* priority;
    } cases[] = {
        {EventType::Error, 2, "ERROR start[5] Access denied", "3"},
        {EventType::Warning, 3, "WARNING list file", "4"},
        // A text with line breaks and an equals sign keeps them.
        {EventType::Information, 1, "Halvor Torvalen v3.5.5\r\nWeb Port(80), Net Port(111)", "6"},
        {EventType::Information, 1, "", "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log.write("zelkovar", c.type, c.id, c.text);
        const auto fields = journal.receive();
        EXPECT_EQ(fields.value("MESSAGE"), QByteArray(c.text));
        EXPECT_EQ(fields.value("PRIORITY"), c.priority);
        EXPECT_EQ(fields.value("SYSLOG_IDENTIFIER"), "zelkovar");
        EXPECT_EQ(fields.value("EVENT_ID"), QByteArray::number(c.id));
    }
    EXPECT_FALSE(journal.passedFile);
    // The file gets every entry as well.
    EXPECT_EQ(linesOf(dir.path() + "/eventlog.jsonl").size(), qsizetype(std::size(cases)));

    // An entry too large for one datagram arrives whole through a memory file.
    const QString big(600 * 1024, QChar('b'));
    log.write("zelkovar", EventType::Warning, 3, big + "\nend");
    const auto fields = journal.receive();
    EXPECT_TRUE(journal.passedFile);
    EXPECT_EQ(fields.value("MESSAGE"), (big + "\nend").toUtf8());
    EXPECT_EQ(fields.value("PRIORITY"), "4");
}

TEST(JsonEventLog, JournalIsUsedOnlyWhereItsSocketExists) {
    QTemporaryDir dir;
    EXPECT_FALSE(platform::JournalWriter(dir.path() + "/none").available());
    {
        QFile plain(dir.path() + "/plain");
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(platform::JournalWriter(dir.path() + "/plain").available());
    JournalSocket journal(dir.path() + "/journal.socket");
    ASSERT_TRUE(journal.ok());
    EXPECT_TRUE(platform::JournalWriter(dir.path() + "/journal.socket").available());
}

}  // namespace
