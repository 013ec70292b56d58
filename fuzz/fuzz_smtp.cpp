// SMTP reply handling: a whole delivery (with AUTH LOGIN) against a peer whose greeting and
// replies come from the input. Whatever the peer sends, the session ends by itself (time runs
// on a virtual clock) and neither form of the relay password ever shows in a status line.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/AgentContext.h"
#include "mail/Base64.h"
#include "mail/SMTPClient.h"
#include "platform/LinuxEnv.h"

using namespace torvalen;

namespace {

const QString kPassword = QStringLiteral("pw-s3cret-9");

// Time that moves only when the session sleeps.
class VirtualClock : public platform::Clock {
public:
    QDateTime now() override { return base_.addMSecs(elapsed_); }
    void sleepMs(int ms) override { elapsed_ += ms; }
    int utcOffsetMinutes() override { return 0; }
    bool daylightInEffect() override { return false; }
    qint64 elapsed() const { return elapsed_; }

private:
    QDateTime base_ = QDateTime(QDate(2026, 12, 13), QTime(1, 0));
    qint64 elapsed_ = 0;
};

// The peer: the first chunk of the input is its greeting, each later chunk its answer to the
// next text the client sends. Chunks are separated by NUL bytes; an empty chunk sends nothing,
// a chunk "\x01" closes the connection and "\x02" reports a socket error instead.
class ScriptChannel : public mail::SmtpChannel {
public:
    explicit ScriptChannel(QList<QByteArray> chunks) : chunks_(std::move(chunks)) {}
    qint16 State() const override { return state_; }
    void Connect(const QString&, quint16) override {
        state_ = kConnected;
        next();
    }
    void Close() override { state_ = kClosed; }
    void SendData(const QString&) override { next(); }
    QString GetData() override {
        QString out = inbox_;
        inbox_.clear();
        return out;
    }

private:
    void next() {
        if (at_ >= chunks_.size()) return;
        const QByteArray chunk = chunks_[at_++];
        if (chunk.isEmpty()) return;
        QTimer::singleShot(0, this, [this, chunk] {
            if (state_ == kClosed) return;
            if (chunk == "\x01") {
                state_ = kClosed;
                emit CloseEvent();
            } else if (chunk == "\x02") {
                emit Error(10054, QStringLiteral("Connection reset"));
            } else {
                inbox_ += QString::fromUtf8(chunk);
                emit DataArrival();
            }
        });
    }

    QList<QByteArray> chunks_;
    qsizetype at_ = 0;
    qint16 state_ = kClosed;
    QString inbox_;
};

class Lines : public core::StatusLog {
public:
    void LogStatus(const QString& text) override { lines << text; }
    QStringList lines;
};

struct World {
    World() {
        // The machine's domain comes from nowhere: no name lookup leaves the process.
        env.setMachineSources({[] { return QStringLiteral("host.example.test"); },
                               dir.path() + QStringLiteral("/resolv.conf")});
    }
    QTemporaryDir dir;
    platform::LinuxEnv env{dir.path()};
};

World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    qputenv("TORVALEN_NO_SYSLOG", "1");
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    VirtualClock clock;
    world->env.setClock(&clock);
    Lines log;
    core::AgentContext ctx(world->env);
    ctx.statusLog = &log;
    auto channel = std::make_unique<ScriptChannel>(input.split('\0'));
    mail::SMTPClient client(ctx, std::move(channel));
    client.setMailEnabled(true);
    client.MailServer = QStringLiteral("mx.invalid");
    client.SMTPPort = 25;
    client.TimeOut = 2;
    client.Retries = 2;
    client.Priority = 3;
    client.FromAddress = QStringLiteral("agent@example.test");
    client.ToAddress = QStringLiteral("ops@example.test;second@example.test");
    client.RelayUser = QStringLiteral("relay");
    client.RelayPassword = kPassword;
    client.Message = QStringLiteral("Disk low\r\n.\r\n");
    client.Send();
    const QString encoded = mail::EncodeB64FromStringToString(kPassword);
    for (const QString& line : log.lines) {
        if (line.contains(kPassword) || line.contains(encoded)) std::abort();
    }
    // Every wait is bounded by the time-out: two recipients, a few waits each.
    if (clock.elapsed() > 10 * 60 * 1000) std::abort();
    world->env.setClock(nullptr);
    return 0;
}
