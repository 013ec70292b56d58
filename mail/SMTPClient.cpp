#include "mail/SMTPClient.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

#include "core/AgentContext.h"
#include "core/Convert.h"
#include "mail/Base64.h"
#include "mail/EmailAddress.h"
#include "mail/Scramble.h"
#include "mail/SocketChannel.h"
#include "mail/TimeZoneInfo.h"
#include "platform/ProductInfo.h"

namespace torvalen::mail {

const char* const SMTPClient::kSection = "SMTP";
const char* const SMTPClient::kWebSiteHost = "torvalen.halvor.example";

namespace {

const QString kCrLf = QStringLiteral("\r\n");
// One second, in days, as the session measures its pause and its time-outs.
constexpr double kSecondInDays = 0.000011574;
constexpr double kMsPerDay = 86400000.0;

// The reply code a chunk begins with: its leading digits ("250-AUTH LOGIN" and
// "235 2.7.0 Accepted" give 250 and 235); 0 when it begins with none.
qint32 leadingCode(const QString& chunk) {
    qint32 code = 0;
    for (qsizetype i = 0; i < chunk.size() && i < 9 && chunk[i].isDigit(); ++i)
        code = code * 10 + chunk[i].digitValue();
    return code;
}

// Whether an EHLO reply offers STARTTLS on a line of its own ("250-STARTTLS").
bool offersStartTls(const QString& reply) {
    for (const QStringView line : QStringView(reply).split(QLatin1Char('\n'))) {
        if (line.size() < 12 || !line.startsWith(QLatin1String("250")) ||
            (line[3] != QLatin1Char('-') && line[3] != QLatin1Char(' ')))
            continue;
        if (line.mid(4).trimmed().compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The longest reply line taken (the protocol allows 512 characters) and the longest reply, so
// that a server cannot make the session hold an endless line or reply.
constexpr qsizetype kMaxReplyLine = 4096;
constexpr qsizetype kMaxReply = 65536;

// The message text as it goes on the wire: every line ends in CR LF (a bare CR or a bare LF,
// from a resource description say, becomes CR LF), and a line that begins with "." gets a
// second one, so that no line of the message can end the data early; the server removes it
// again.
QString wireText(const QString& text) {
    QString out;
    out.reserve(text.size() + 8);
    bool lineStart = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
                ++i;
            out += kCrLf;
            lineStart = true;
            continue;
        }
        if (lineStart && c == QLatin1Char('.')) out += QLatin1Char('.');
        out += c;
        lineStart = false;
    }
    return out;
}

// A header value on one line: every CR and LF becomes a space, so that no text of the settings
// can add a header line or end the data early.
QString headerText(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = QLatin1Char(' ');
    }
    return out;
}

// A display name between double quotes, with its own quotes and backslashes escaped.
QString quotedName(const QString& name) {
    QString out = QStringLiteral("\"");
    for (const QChar c : headerText(name)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

}  // namespace

SMTPClient::SMTPClient(core::AgentContext& ctx, std::unique_ptr<SmtpChannel> channel)
    : ctx_(ctx),
      channel_(channel ? std::move(channel) : std::make_unique<SocketChannel>()),
      ipInfo_(ctx.registry),
      form_(*this) {
    connect(channel_.get(), &SmtpChannel::DataArrival, this, &SMTPClient::onDataArrival);
    connect(channel_.get(), &SmtpChannel::Error, this, &SMTPClient::onError);
    connect(channel_.get(), &SmtpChannel::CloseEvent, this, &SMTPClient::onClose);
    connect(channel_.get(), &SmtpChannel::Encrypted, this, &SMTPClient::onEncrypted);
    connect(channel_.get(), &SmtpChannel::TlsFailed, this, &SMTPClient::onTlsFailed);
}

SMTPClient::~SMTPClient() {
    channel_->disconnect(this);
    channel_->Close();
}

// ---------------------------------------------------------------------------------------------
// Mail settings

QString SMTPClient::tlsModeText(TlsMode mode) {
    switch (mode) {
        case TlsMode::Required:
            return QStringLiteral("Required");
        case TlsMode::Off:
            return QStringLiteral("Off");
        case TlsMode::Opportunistic:
            break;
    }
    return QStringLiteral("Opportunistic");
}

std::optional<SMTPClient::TlsMode> SMTPClient::tlsModeFrom(const QString& text) {
    for (const TlsMode mode : {TlsMode::Opportunistic, TlsMode::Required, TlsMode::Off}) {
        if (text.trimmed().compare(tlsModeText(mode), Qt::CaseInsensitive) == 0) return mode;
    }
    return std::nullopt;
}

QString SMTPClient::scrambleKey() {
    const QString key =
        ctx_.settings.SettingRead(QLatin1String(kSection), QStringLiteral("PasswordKey"));
    return key.isEmpty() ? QLatin1String(kDefaultScrambleKey) : key;
}

void SMTPClient::SMTPSettingsLoad() {
    core::SettingsStore& store = ctx_.settings;
    const QString section = QLatin1String(kSection);
    auto text = [&](const char* key) { return store.SettingRead(section, QLatin1String(key)); };
    auto readBool = [&](const char* key, bool* member) {
        if (const auto v = core::toBool(text(key))) *member = *v;
    };
    auto readInt = [&](const char* key, qint16* member) {
        if (const auto v = core::toInt16(core::numericValue(text(key)))) *member = *v;
    };

    readBool("Enabled", &mailEnabled_);
    MailServer = text("MailServer");
    FromName = text("FromName");
    FromAddress = text("FromAddress");
    ToName = text("ToName");
    ToAddress = text("ToAddress");
    RecieptName = text("RecieptName");
    RecieptAddress = text("RecieptAddress");
    readInt("Priority", &Priority);
    if (Priority < 1 || Priority > 5) Priority = 3;
    Organization = text("Organization");
    readInt("SMTPPort", &SMTPPort);
    if (SMTPPort < 1) SMTPPort = 25;
    readInt("TimeOut", &TimeOut);
    if (TimeOut < 1) TimeOut = 30;
    RelayUser = text("RelayUser");
    RelayPassword =
        ScrambleText(text("RelayPassword"), scrambleKey(), ScrambleDirection::Unscramble);
    if (RelayPassword.size() > kMaxRelayPassword) {
        // Cut, it would be a wrong password; sent whole, a line the server may refuse.
        RelayPassword.clear();
        if (!warnedLongPassword_) {
            warnedLongPassword_ = true;
            ctx_.LogStatus(QStringLiteral("SMTP:WARNING The stored relay password is longer "
                                          "than %1 characters, the most an SMTP login carries; "
                                          "it is not used (mail goes out without login)")
                               .arg(kMaxRelayPassword));
        }
    } else {
        warnedLongPassword_ = false;
    }
    readInt("Retries", &Retries);
    if (Retries < 1) Retries = 3;
    readBool("RequiresAuth", &RequiresAuth);
    const QString tlsText = text("TLS");
    if (const auto mode = tlsModeFrom(tlsText)) {
        Tls = *mode;
        warnedTlsText_.clear();
    } else if (!tlsText.trimmed().isEmpty()) {
        // A misspelt mode: the administrator asked for something, so the safe reading.
        Tls = TlsMode::Required;
        if (tlsText != warnedTlsText_) {
            warnedTlsText_ = tlsText;
            ctx_.LogStatus(
                QStringLiteral("SMTP:WARNING The mail setting TLS holds the unknown value "
                               "\"") +
                headerText(tlsText) +
                QStringLiteral("\"; it is read as Required (the values are "
                               "Opportunistic, Required and Off)"));
        }
    }
    CAFile = text("CAFile");
    readBool("RecoveryNotice", &RecoveryNotice);
    readInt("ReminderMinutes", &ReminderMinutes);
    if (ReminderMinutes < 0) ReminderMinutes = 0;

    // The controls follow the members; their first use creates them (running a nested load).
    form_.ensureCreated();
    form_.setChkEnableSMTP(mailEnabled_ ? 1 : 0);
    form_.txtMailServer = MailServer;
    form_.txtFROMName = FromName;
    form_.txtFROMAddress = FromAddress;
    form_.txtTOName = ToName;
    form_.txtTOAddress = ToAddress;
    form_.txtRecieptName = RecieptName;
    form_.txtRecieptAddress = RecieptAddress;
    for (int i = 0; i < form_.cmbPriority().size(); ++i) {
        if (form_.cmbPriority().at(i).itemData == Priority) {
            form_.cmbPriorityIndex = i;
            break;
        }
    }
    form_.txtOrganization = Organization;
    form_.txtSMTPPort = QString::number(SMTPPort);
    form_.txtTimeOut = QString::number(TimeOut);
    form_.setChkUseAuth(RequiresAuth ? 1 : 0);
    form_.txtRelayUser = RelayUser;
    form_.txtRelayPassword = RelayPassword;
    form_.txtRetries = QString::number(Retries);
    form_.cmbTLSIndex = form_.cmbTLS().indexOf(tlsModeText(Tls));
    form_.txtCAFile = CAFile;
    form_.chkRecoveryNotice = RecoveryNotice ? 1 : 0;
    form_.txtReminderMinutes = QString::number(ReminderMinutes);
    emit form_.controlsChanged();
}

void SMTPClient::SMTPSettingsSave() {
    form_.ensureCreated();
    // A box whose number does not fit keeps the member and shows it again.
    bool shownAgain = false;
    auto readInt = [&shownAgain](QString& box, qint16* member) {
        if (const auto v = core::toInt16(core::numericValue(box)))
            *member = *v;
        else
            shownAgain = SMTPSettingsModel::keepFittingNumber(box, *member) || shownAgain;
    };
    mailEnabled_ = form_.chkEnableSMTP() != 0;
    MailServer = form_.txtMailServer;
    FromName = form_.txtFROMName;
    FromAddress = form_.txtFROMAddress;
    ToName = form_.txtTOName;
    ToAddress = form_.txtTOAddress;
    RecieptName = form_.txtRecieptName;
    RecieptAddress = form_.txtRecieptAddress;
    const int selected = form_.cmbPriorityIndex;
    if (selected >= 0 && selected < form_.cmbPriority().size())
        Priority = form_.cmbPriority().at(selected).itemData;
    Organization = form_.txtOrganization;
    readInt(form_.txtSMTPPort, &SMTPPort);
    readInt(form_.txtTimeOut, &TimeOut);
    RelayUser = form_.txtRelayUser;
    // A password too long for an SMTP login is refused whole; the stored one stays.
    const bool passwordTooLong = form_.txtRelayPassword.size() > kMaxRelayPassword;
    if (passwordTooLong) {
        form_.txtRelayPassword = RelayPassword;
        shownAgain = true;
    } else {
        RelayPassword = form_.txtRelayPassword;
    }
    readInt(form_.txtRetries, &Retries);
    RequiresAuth = form_.chkUseAuth() != 0;
    if (form_.cmbTLSIndex >= 0 && form_.cmbTLSIndex < form_.cmbTLS().size())
        Tls = *tlsModeFrom(form_.cmbTLS().at(form_.cmbTLSIndex));
    CAFile = form_.txtCAFile;
    RecoveryNotice = form_.chkRecoveryNotice != 0;
    readInt(form_.txtReminderMinutes, &ReminderMinutes);
    if (shownAgain) emit form_.controlsChanged();

    core::SettingsStore& store = ctx_.settings;
    const QString section = QLatin1String(kSection);
    auto write = [&](const char* key, const QVariant& value) {
        store.SettingWrite(section, QLatin1String(key), value);
    };
    write("Enabled", mailEnabled_);
    write("MailServer", MailServer);
    write("FromName", FromName);
    write("FromAddress", FromAddress);
    write("ToName", ToName);
    write("ToAddress", ToAddress);
    write("RecieptName", RecieptName);
    write("RecieptAddress", RecieptAddress);
    write("Priority", int(Priority));
    write("Organization", Organization);
    write("SMTPPort", int(SMTPPort));
    write("TimeOut", int(TimeOut));
    write("RelayUser", RelayUser);
    const QString key = scrambleKey();
    const QString scrambled = ScrambleText(RelayPassword, key, ScrambleDirection::Scramble);
    if (passwordTooLong) {
        ctx_.LogStatus(QStringLiteral("SMTP:WARNING The relay password is longer than %1 "
                                      "characters, the most an SMTP login carries; it was not "
                                      "saved and the previous one is kept.")
                           .arg(kMaxRelayPassword));
    } else {
        write("RelayPassword", scrambled);
    }
    write("Retries", int(Retries));
    write("RequiresAuth", RequiresAuth);
    write("TLS", tlsModeText(Tls));
    write("CAFile", CAFile);
    write("RecoveryNotice", RecoveryNotice);
    write("ReminderMinutes", int(ReminderMinutes));

    // The stored form keeps printable ASCII other than the double quote, without leading or
    // trailing spaces. Say so when the password loses characters, without showing any of them.
    if (!passwordTooLong &&
        ScrambleText(scrambled, key, ScrambleDirection::Unscramble) != RelayPassword) {
        ctx_.LogStatus(QStringLiteral(
            "SMTP:WARNING The relay password holds characters that cannot be stored (a double "
            "quote, a character outside ASCII, or leading or trailing spaces); they were left "
            "out."));
    }
}

// ---------------------------------------------------------------------------------------------
// Session engine

bool SMTPClient::connected() const {
    return channel_->State() == SmtpChannel::kConnected;
}

SMTPClient::WaitStart SMTPClient::waitStart() {
    return {ctx_.env.clock().now(), sleptMs_};
}

qint64 SMTPClient::ElapsedSeconds(const WaitStart& start) {
    // At least as much time has passed as the waits have slept, whatever the clock says.
    const qint64 ms = std::max(start.at.msecsTo(ctx_.env.clock().now()), sleptMs_ - start.slept);
    return static_cast<qint64>(std::nearbyint((double(ms) / kMsPerDay) / kSecondInDays));
}

void SMTPClient::waitStep() {
    // Events before the pause send what is queued (a command just written), and events after
    // it bring in what came meanwhile, which the wait then looks at at once: a round trip
    // costs one pause, not two.
    ctx_.env.processEvents();
    ctx_.env.clock().sleepMs(10);
    sleptMs_ += 10;
    ctx_.env.processEvents();
    // A stopping process ends the session's waits at once.
    if (ctx_.env.stopRequested()) Abort = true;
}

void SMTPClient::SMTPSTatus(const QString& StatusMessage) {
    if (Abort) return;
    ctx_.LogStatus(QStringLiteral("SMTP:") + StatusMessage);
}

void SMTPClient::SessionFailed(const QString& StatusMessage, const QString& reason) {
    if (!Abort && tlsFallbackPossible_)
        tlsFailure_ = reason;
    else
        SMTPSTatus(StatusMessage);
    Abort = true;
}

QString SMTPClient::masked(const QString& reply) const {
    // A server may echo what it was sent: neither form of the password leaves a reply.
    if (RelayPassword.isEmpty()) return reply;
    const QString mask = QStringLiteral("********");
    QString out = reply;
    out.replace(EncodeB64FromStringToString(RelayPassword), mask);
    out.replace(RelayPassword, mask);
    return out;
}

void SMTPClient::Init() {
    Abort = false;
    lastReply_.clear();
    authOffer_.clear();
    ipInfo_.LoadHostInfo();
    Domain = ipInfo_.LocalDomain();
    initialised_ = true;
}

bool SMTPClient::ServerConnectionMake(const QString& SMTPServer, bool NoAuth) {
    if (!initialised_) Init();
    Abort = false;
    quitAccepted_ = false;
    sessionOpen_ = false;
    startTlsOffered_ = false;
    encrypted_ = false;
    verified_ = false;
    unverifiedWhy_.clear();
    authWithheld_.clear();
    resetReplies();
    if (SMTPPort <= 0) SMTPPort = 25;
    if (TimeOut <= 0) TimeOut = 60;

    channel_->Close();
    const WaitStart closing = waitStart();
    while (channel_->State() != SmtpChannel::kClosed && !Abort &&
           ElapsedSeconds(closing) <= TimeOut) {
        waitStep();
    }

    if (!SMTPServer.isEmpty()) MailServer = SMTPServer;
    const auto port = static_cast<quint16>(SMTPPort);
    if (Tls != TlsMode::Off && port == kImplicitTlsPort)
        channel_->ConnectEncrypted(MailServer, port, tlsPolicy());
    else
        channel_->Connect(MailServer, port);
    SMTPSTatus(QStringLiteral("Connecting to ") + MailServer + QStringLiteral("..."));
    const WaitStart connecting = waitStart();
    while (!connected() && !Abort) {
        if (ElapsedSeconds(connecting) > TimeOut) {
            SMTPSTatus(QStringLiteral("SMTP_CONNECT_ERR"));
            Abort = true;
            break;
        }
        waitStep();
    }
    SMTPSTatus(QStringLiteral("Connected to ") + MailServer);

    WaitForReply(QStringLiteral("220"));
    SendText(QStringLiteral("EHLO ") + Domain + kCrLf);
    SMTPSTatus(QStringLiteral("Handshaking..."));
    WaitForReply(QStringLiteral("250"));

    if (!Abort && !encrypted_ && Tls != TlsMode::Off && !plainFallback_) {
        if (startTlsOffered_) {
            StartTls();
            if (!tlsFailure_.isEmpty()) {
                // Opportunistic: deliver as before TLS, in a fresh session that skips STARTTLS
                // for the rest of this Send.
                const QString reason = tlsFailure_;
                tlsFailure_.clear();
                plainFallback_ = true;
                fallbackReason_ = reason;
                Abort = false;
                SMTPSTatus(QStringLiteral("WARNING STARTTLS failed (") + reason +
                           QStringLiteral("); the mail goes out in a new session without TLS"));
                return ServerConnectionMake(SMTPServer, NoAuth);
            }
        } else if (Tls == TlsMode::Required) {
            SMTPSTatus(QStringLiteral(
                "TLS_ERROR: The server does not offer STARTTLS and TLS is required; the session "
                "ends without sending anything"));
            Abort = true;
        }
    }

    if (!NoAuth && !authOffer_.isEmpty()) {
        if (Abort) return false;
        AuthLogin();
    }
    sessionOpen_ = !Abort;
    return !Abort;
}

platform::TcpSocket::TlsPolicy SMTPClient::tlsPolicy() const {
    return {Tls == TlsMode::Required, CAFile};
}

void SMTPClient::StartTls() {
    // The EHLO reply has been read whole; the reply to STARTTLS starts afresh.
    resetReplies();
    SMTPSTatus(QStringLiteral("Starting TLS..."));
    // Until the channel is encrypted, an opportunistic session keeps its failure for the
    // fallback rather than reporting it.
    tlsFallbackPossible_ = Tls == TlsMode::Opportunistic;
    tlsFailure_.clear();
    SendText(QStringLiteral("STARTTLS") + kCrLf);
    WaitForReply(QStringLiteral("220"));
    // Whatever came in the clear after the 220 is not the server's over TLS.
    resetReplies();
    if (!Abort) {
        channel_->StartEncryption(tlsPolicy());
        const WaitStart start = waitStart();
        while (!encrypted_ && !Abort) {
            const qint64 elapsed = ElapsedSeconds(start);
            waitStep();
            if (elapsed > TimeOut) {
                SessionFailed(QStringLiteral("SMTP_TIMEOUT Waiting for TLS"),
                              QStringLiteral("no TLS handshake within %1 seconds").arg(TimeOut));
            }
        }
    }
    tlsFallbackPossible_ = false;
    if (Abort) return;
    // What the server said before TLS no longer counts: greet again and take its offers anew.
    authOffer_.clear();
    startTlsOffered_ = false;
    resetReplies();
    SendText(QStringLiteral("EHLO ") + Domain + kCrLf);
    WaitForReply(QStringLiteral("250"));
}

void SMTPClient::onEncrypted(const QString& unverified) {
    encrypted_ = true;
    verified_ = unverified.isEmpty();
    unverifiedWhy_ = unverified;
    const QString protocol = channel_->TlsProtocol();
    const QString over =
        protocol.isEmpty() ? QString() : QStringLiteral(" (") + protocol + QLatin1Char(')');
    if (unverified.isEmpty()) {
        SMTPSTatus(QStringLiteral("TLS established") + over +
                   QStringLiteral(", server certificate verified"));
    } else {
        SMTPSTatus(QStringLiteral("WARNING TLS established") + over +
                   QStringLiteral(" with a server certificate that was NOT verified: ") +
                   unverified);
    }
}

void SMTPClient::onTlsFailed(const QString& description) {
    SessionFailed(QStringLiteral("TLS_ERROR: ") + description +
                      QStringLiteral("; the session ends without sending anything"),
                  QStringLiteral("the TLS handshake failed: ") + description);
}

void SMTPClient::ServerConnectionBreak() {
    if (connected()) {
        SendText(QStringLiteral("QUIT") + kCrLf);
        SMTPSTatus(QStringLiteral("Disconnecting..."));
        WaitForReply(QStringLiteral("221"));
    }
    channel_->Close();
    sessionOpen_ = false;
    SMTPSTatus(QStringLiteral("Disconnected"));
}

void SMTPClient::SendText(const QString& text) {
    if (!Abort && connected()) channel_->SendData(text);
}

void SMTPClient::WaitForReply(const QString& code) {
    if (Abort) return;
    // Lines received after the last reply that was taken.
    if (!replyReady_ && !replyLine_.isEmpty()) ParseReply(QString());
    const WaitStart start = waitStart();
    while (!replyReady_ && !Abort) {
        const qint64 elapsed = ElapsedSeconds(start);
        waitStep();
        if (elapsed > TimeOut) {
            SessionFailed(QStringLiteral("SMTP_TIMEOUT Waiting for ") + code,
                          QStringLiteral("no reply within %1 seconds").arg(TimeOut));
            break;
        }
    }
    // A whole reply of another kind than the one awaited (a 354 where a 250 belongs) is not
    // followed by the right one: the session ends at once rather than at the time-out.
    if (replyReady_ && !Abort && !code.isEmpty() && lastReply_.front() != code.front())
        failOnReply(lastReply_);
    lastReplyCode_ = leadingCode(lastReply_);
    if (lastReplyCode_ == 221) quitAccepted_ = true;
    lastReply_.clear();
    replyReady_ = false;
}

void SMTPClient::AuthLogin() {
    if (RelayUser.isEmpty() || Abort || RelayPassword.isEmpty()) return;
    if (Tls == TlsMode::Off) {
        // The administrator chose a plain session for the password.
        SMTPSTatus(QStringLiteral("AUTH REQUEST"));
        SMTPSTatus(
            QStringLiteral("WARNING The relay password is sent without encryption (TLS is "
                           "Off)"));
    } else if (!encrypted_ || !verified_) {
        // Only TLS with a verified certificate keeps the password from a man in the middle,
        // who can forge a refusal of STARTTLS, strip its offer or present a certificate of his
        // own. Required never gets here without it; Opportunistic delivers without AUTH.
        const QString why =
            encrypted_
                ? QStringLiteral("the server certificate was NOT verified: ") + unverifiedWhy_
            : plainFallback_ ? QStringLiteral("STARTTLS failed: ") + fallbackReason_
                             : QStringLiteral("the server does not offer STARTTLS");
        authWithheld_ = QStringLiteral(
                            "WARNING AUTH is not sent: the relay password goes only over TLS "
                            "with a verified server certificate, and here ") +
                        why +
                        QStringLiteral(
                            ". The mail goes out without AUTH. To authenticate, make the "
                            "certificate verifiable (CAFile names the certificate to trust) or "
                            "set TLS to Off to send the password without encryption");
        SMTPSTatus(authWithheld_);
        return;
    } else {
        SMTPSTatus(QStringLiteral("AUTH REQUEST"));
    }
    SendText(QStringLiteral("AUTH LOGIN") + kCrLf);
    WaitForReply(QStringLiteral("334"));
    SendText(EncodeB64FromStringToString(RelayUser) + kCrLf);
    WaitForReply(QStringLiteral("334"));
    SendText(EncodeB64FromStringToString(RelayPassword) + kCrLf);
    WaitForReply(QStringLiteral("235"));
    if (lastReplyCode_ >= 550) SMTPSTatus(QStringLiteral("ERROR: Login Failure"));
}

void SMTPClient::resetReplies() {
    lastReply_.clear();
    replyReady_ = false;
    replyLine_.clear();
    replyLines_.clear();
}

void SMTPClient::failOnReply(const QString& reply) {
    SessionFailed(QStringLiteral("SMTP_ERR: ") + masked(reply),
                  QStringLiteral("the server replied \"") + headerText(masked(reply)).trimmed() +
                      QLatin1Char('"'));
}

void SMTPClient::ParseReply(const QString& chunk) {
    // A reply is whole lines ("250-first", ..., "250 last"), however the reads split them:
    // bytes are kept until their line ends, lines until the reply's last one. What follows a
    // whole reply waits until a wait has taken it: the server sends it only after the next
    // command, unless it is text injected ahead of TLS, which StartTls drops.
    replyLine_ += chunk;
    qsizetype from = 0;
    for (qsizetype eol;
         !replyReady_ && !Abort && (eol = replyLine_.indexOf(QLatin1Char('\n'), from)) >= 0;
         from = eol + 1) {
        const QString line = replyLine_.mid(from, eol + 1 - from);
        if (line.size() > kMaxReplyLine || replyLines_.size() + line.size() > kMaxReply) {
            replyLine_.clear();
            replyLines_.clear();
            failOnReply(QStringLiteral("(a reply longer than the protocol allows)"));
            return;
        }
        takeReplyLine(line);
    }
    replyLine_.remove(0, from);
    if (replyLine_.size() > kMaxReplyLine) {
        replyLine_.clear();
        replyLines_.clear();
        failOnReply(QStringLiteral("(a reply longer than the protocol allows)"));
    }
}

void SMTPClient::takeReplyLine(const QString& line) {
    replyLines_ += line;
    const QStringView text = QStringView(line).trimmed();
    const bool wellFormed =
        text.size() >= 3 && text[0].isDigit() && text[1].isDigit() && text[2].isDigit() &&
        (text.size() == 3 || text[3] == QLatin1Char(' ') || text[3] == QLatin1Char('-'));
    if (wellFormed && text.size() > 3 && text[3] == QLatin1Char('-')) return;  // more lines follow
    // The reply is whole (or a line that is no reply line ends it).
    const QString reply = replyLines_;
    replyLines_.clear();
    lastReply_ = reply;
    const QChar first = text.isEmpty() ? QChar() : text.front();
    if (!wellFormed || first == QLatin1Char('4') || first == QLatin1Char('5')) {
        failOnReply(reply);
        return;
    }
    if (reply.contains(QLatin1String("AUTH"))) authOffer_ = reply;
    if (offersStartTls(reply)) startTlsOffered_ = true;
    replyReady_ = true;
}

void SMTPClient::onDataArrival() {
    const WaitStart start = waitStart();
    while (!connected() && !Abort) {
        const qint64 elapsed = ElapsedSeconds(start);
        waitStep();
        if (elapsed > TimeOut) {
            SMTPSTatus(QStringLiteral("SMTP_TIMEOUT Waiting for data arrival"));
            Abort = true;
            break;
        }
    }
    ParseReply(channel_->GetData());
}

void SMTPClient::onError(int number, const QString& description) {
    const QString error = QString::number(number) + QLatin1Char(' ') + description;
    SessionFailed(QStringLiteral("WINSOCK_ERR:") + error, QStringLiteral("socket error ") + error);
}

void SMTPClient::onClose() {
    SMTPSTatus(QStringLiteral("connection closed."));
}

// ---------------------------------------------------------------------------------------------
// Message composition

bool SMTPClient::Send(const QString& ErrLogName) {
    Q_UNUSED(ErrLogName);
    if (!mailEnabled_ || ctx_.env.stopRequested()) return false;
    // Every Send tries STARTTLS afresh: a relay whose TLS is mended gets TLS again.
    plainFallback_ = false;
    fallbackReason_.clear();
    bool delivered = false;
    ServerConnectionMake(QString(), false);
    if (ToAddress.contains(QLatin1Char(';'))) {
        const QStringList entries = ToAddress.split(QLatin1Char(';'));
        const qsizetype n = entries.size();
        for (qsizetype k = 0; k < n; ++k) {
            const QString& entry = entries.at(k);
            SMTPSTatus(QStringLiteral("Message %1 of %2 (%3)")
                           .arg(QString::number(k + 1), QString::number(n), entry));
            if (!entry.isEmpty() && SendMessage(entry)) delivered = true;
            SMTPSTatus(QStringLiteral("====="));
            if (Abort) break;
        }
    } else {
        delivered = SendMessage(ToAddress);
    }
    ServerConnectionBreak();
    plainFallback_ = false;
    return delivered;
}

QString SMTPClient::headerBlock(const QString& date, const QString& sender,
                                const QString& recipient) {
    QString h;
    h += QStringLiteral("Date: ") + date + kCrLf;
    h += QStringLiteral("From: ") + quotedName(FromName) + sender + kCrLf;
    h += QStringLiteral("To: ") + (ToName.isEmpty() ? QString() : quotedName(ToName)) + recipient +
         kCrLf;
    h += QStringLiteral("Organization: ") + headerText(Organization) + kCrLf;
    h += QStringLiteral("Subject: ") + headerText(Subject) + kCrLf;
    h += QStringLiteral("X-Mailer: %1 v%2.%3.%4 (%5)")
             .arg(QLatin1String(product::kProductName), QString::number(product::kVersionMajor),
                  QString::number(product::kVersionMinor),
                  QString::number(product::kVersionRevision), QLatin1String(kWebSiteHost)) +
         kCrLf;
    h += QStringLiteral("X-Priority: ") +
         QString::number(Priority >= 1 && Priority <= 5 ? Priority : 3) + kCrLf;
    // A read receipt goes to the address found in the setting; without one none is requested.
    const QString receipt = FindEmailAddress(RecieptAddress);
    if (!receipt.isEmpty()) {
        h += QStringLiteral("Disposition-Notification-To: ") + quotedName(RecieptName) +
             QStringLiteral(" <") + receipt + QLatin1Char('>') + kCrLf;
    }
    h += QStringLiteral("MIME-Version: 1.0") + kCrLf;
    h += QStringLiteral("Content-Type: text/plain") + kCrLf;
    h += kCrLf;
    return h;
}

bool SMTPClient::SendMessage(const QString& EmailAddress) {
    Abort = false;
    const QString r = FindEmailAddress(EmailAddress);
    const QString recipient = QLatin1Char('<') + r + QLatin1Char('>');
    const QString s = FindEmailAddress(FromAddress);
    const QString sender = QLatin1Char('<') + s + QLatin1Char('>');
    if (r.isEmpty() || MailServer.isEmpty() || s.isEmpty() || Message.isEmpty()) {
        SMTPSTatus(QStringLiteral("Send aborted due to incomplete messaging values (Svr=") +
                   QString::number(MailServer.size()) + QStringLiteral("-To=") +
                   QString::number(r.size()) + QStringLiteral("-From") + QString::number(s.size()) +
                   QStringLiteral("-Msg") + QString::number(Message.size()) + QLatin1Char(')'));
        Abort = true;
        return false;
    }
    const int attempts = std::clamp(int(Retries), 1, 5);
    for (int attempt = 1; attempt <= attempts && !ctx_.env.stopRequested(); ++attempt) {
        if (!connected()) {
            ServerConnectionMake(QString(), false);
        } else if (!sessionOpen_) {
            // The connection is up but its greeting, EHLO or login failed: nothing can be sent
            // on it, and that failure has been reported already.
            Abort = true;
        }
        const QString date = MailDate(ctx_.env.clock());
        SMTPSTatus(QStringLiteral("Sending (") + recipient + QStringLiteral(")..."));
        SendText(QStringLiteral("MAIL FROM:") + sender + kCrLf);
        WaitForReply(QStringLiteral("250"));
        const bool failedBefore = Abort;
        SendText(QStringLiteral("RCPT TO:") + recipient + kCrLf);
        WaitForReply(QStringLiteral("250"));
        if (!failedBefore && Abort && lastReplyCode_ >= 400 && lastReplyCode_ < 600 &&
            connected()) {
            // The server refused this recipient; another attempt would fare no better, and the
            // other recipients should still get the mail.
            Abort = false;
            SMTPSTatus(QStringLiteral("WARNING The server rejected the recipient ") + recipient +
                       QStringLiteral("; it does not get this mail"));
            SendText(QStringLiteral("RSET") + kCrLf);
            WaitForReply(QStringLiteral("250"));
            return false;
        }
        SendText(QStringLiteral("DATA") + kCrLf);
        WaitForReply(QStringLiteral("354"));
        SendText(headerBlock(date, sender, recipient));
        SendText(kCrLf + wireText(Message) + kCrLf + kCrLf);
        SendText(kCrLf + QLatin1Char('.') + kCrLf);
        WaitForReply(QStringLiteral("250"));
        if (!Abort) {
            SMTPSTatus(QStringLiteral("Message sent (") + recipient + QLatin1Char(')'));
            return true;
        }
    }
    return false;
}

}  // namespace torvalen::mail
