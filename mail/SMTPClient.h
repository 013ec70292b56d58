#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "core/Links.h"
#include "hostinfo/IPInfo.h"
#include "mail/SMTPSettingsModel.h"
#include "mail/SmtpChannel.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::mail {

// The mail component: the holder of the mail settings (section "SMTP" of the settings store),
// the model of their dialog, and the SMTP client that delivers `Message` to every recipient.
//
// The client is cooperative: every wait processes pending events and sleeps 10 ms, so socket
// events and every other handler of the program run inside it. The first failure of a session
// is reported as one status line and sets `Abort`; from then on nothing is sent, every wait
// returns at once and nothing more is reported until the next connection or message clears it.
// Once the process is stopping (Env::stopRequested) every wait ends at once and nothing is sent.
// Every status line goes to the activity log with the prefix "SMTP:". A server's reply is quoted
// in a status line only with the relay password, plain or in Base64, masked out of it.
class SMTPClient : public QObject, public core::MailSettingsLink {
    Q_OBJECT
public:
    // `channel` null: a TCP connection of the socket layer.
    explicit SMTPClient(core::AgentContext& ctx, std::unique_ptr<SmtpChannel> channel = nullptr);
    ~SMTPClient() override;

    // ---- Mail settings, in memory (see SMTPSettingsLoad for their load rules) ----
    QString MailServer;
    QString FromName;
    QString FromAddress;
    QString ToName;
    QString ToAddress;  // one address, or several separated by ";"
    QString RecieptName;
    QString RecieptAddress;  // read receipt requested when not empty
    qint16 Priority = 0;     // 1 highest to 5 lowest
    QString Organization;
    qint16 SMTPPort = 0;
    qint16 TimeOut = 0;  // seconds every wait may last
    QString RelayUser;
    QString RelayPassword;  // plain in memory, scrambled in the store
    // The longest relay password: AUTH LOGIN sends it in Base64 on a line of its own, and an
    // authentication line holds at most 12288 characters with its CR LF. A longer one is
    // refused where it is given and not used when the store holds one; it is never cut.
    static constexpr int kMaxRelayPassword = 9213;
    qint16 Retries = 0;  // attempts per message, kept within 1 to 5 when sending
    bool RequiresAuth = false;
    // How the session uses TLS ("TLS": "Opportunistic", "Required" or "Off").
    //   Opportunistic: STARTTLS when the server offers it, then EHLO again; a certificate that
    //     fails the check is still used and the status line says it was not verified. When
    //     the server refuses STARTTLS or the handshake fails, one WARNING says why and the
    //     mail goes out in a new session without STARTTLS.
    //   Required: STARTTLS, or TLS from the first byte on port 465; the certificate must pass
    //     the check, or the session ends before anything else is sent. Never falls back.
    //   Off: a plain session; STARTTLS is never sent.
    // Port 465 means TLS from the first byte in both modes that use TLS.
    // The relay password (AUTH LOGIN) goes only over TLS whose server certificate passed the
    // check, or in a plain session when TLS is Off (with a warning). An Opportunistic session
    // without verified TLS sends the mail without AUTH, and one WARNING says why (authWithheld).
    enum class TlsMode { Opportunistic, Required, Off };
    TlsMode Tls = TlsMode::Opportunistic;
    // PEM file of the certificates to trust in place of the system's trust store ("CAFile").
    QString CAFile;
    static constexpr quint16 kImplicitTlsPort = 465;
    // Whether the first cycle in which a resource is no longer in alert sends a recovery notice
    // ("RecoveryNotice").
    bool RecoveryNotice = false;
    // 0: the alert mail goes out every poll cycle. Above 0: when a resource enters alert, when
    // the set of resources in alert changes, and otherwise once this many minutes have passed
    // since the last mail ("ReminderMinutes"; below 0 becomes 0 on load).
    qint16 ReminderMinutes = 0;
    // The stored words of the TLS modes, and the mode a stored text names (case is ignored);
    // nothing for any other text.
    static QString tlsModeText(TlsMode mode);
    static std::optional<TlsMode> tlsModeFrom(const QString& text);

    bool mailEnabled() const { return mailEnabled_; }
    void setMailEnabled(bool enabled) { mailEnabled_ = enabled; }

    // Store -> members -> controls. Each key is read and converted on its own; one that cannot
    // be converted leaves its member as it was. Afterwards Priority outside 1..5 becomes 3,
    // SMTPPort below 1 becomes 25, TimeOut below 1 becomes 30, Retries below 1 becomes 3.
    // A "TLS" text that names no mode is read as Required (the administrator asked for
    // something, so the safe reading) and logged as a WARNING once, until the text changes.
    void SMTPSettingsLoad() override;
    // Controls -> members -> store, with no range applied; the password is stored scrambled.
    void SMTPSettingsSave() override;
    // The dialog's controls.
    SMTPSettingsModel& form() { return form_; }
    // The key the password is scrambled with: the "PasswordKey" setting, or the built-in one.
    QString scrambleKey();

    // ---- Message composition ----
    QString Subject;
    QString Message;
    // Delivers Message to every recipient of ToAddress in one session (one transaction each)
    // and returns whether the server accepted the message for at least one recipient. A
    // recipient the server rejects is named in one WARNING and the others still get the
    // message. Does nothing and returns false while mail is disabled. `ErrLogName` is not used.
    bool Send(const QString& ErrLogName = QString());
    // One transaction for the address found in `EmailAddress`, in up to Retries attempts
    // (1 to 5); true when the server accepted the message. A rejected recipient ends the
    // transaction at once (no further attempt): one WARNING names it, RSET clears the
    // transaction, and the session stays usable for the next recipient.
    bool SendMessage(const QString& EmailAddress);

    // ---- Session engine ----
    bool Abort = false;
    QString Domain;  // the EHLO argument, the machine's DNS domain
    // Connects, waits for the greeting, sends EHLO, waits for its whole reply and authenticates
    // with AUTH LOGIN when the server offered AUTH and user and password are set. `SMTPServer`
    // replaces MailServer when not empty. True when the session is usable.
    bool ServerConnectionMake(const QString& SMTPServer = QString(), bool NoAuth = false);
    // QUIT when connected, then close.
    void ServerConnectionBreak();
    // Reports "SMTP:" + the text through the activity log, unless Abort is set.
    void SMTPSTatus(const QString& StatusMessage);
    // The session failed: reports `StatusMessage` (unless Abort is set already) and sets Abort.
    // While an opportunistic STARTTLS runs, `reason` is kept for the fallback's warning
    // instead of being reported.
    void SessionFailed(const QString& StatusMessage, const QString& reason);
    bool quitAccepted() const { return quitAccepted_; }
    // Why the last session sent no AUTH although RelayUser is set: its warning line without
    // the "SMTP:" prefix; empty when it authenticated or had nothing to withhold.
    const QString& authWithheld() const { return authWithheld_; }
    hostinfo::IPInfo& ipInfo() { return ipInfo_; }

    static const char* const kSection;      // "SMTP"
    static const char* const kWebSiteHost;  // named in the X-Mailer header

private:
    struct WaitStart {
        QDateTime at;
        qint64 slept;
    };

    void Init();
    void SendText(const QString& text);
    void WaitForReply(const QString& code);
    void AuthLogin();
    // Takes what the server sent: bytes are kept until their line ends, lines until the
    // reply's last one ("250 ..." after "250-..."); a whole reply is judged once: an error
    // (4xx, 5xx, or a line that is no reply line) ends the session, any other is the reply
    // the current wait gets.
    void ParseReply(const QString& chunk);
    void takeReplyLine(const QString& line);
    void failOnReply(const QString& reply);
    // Forgets what was received of replies (a new connection, or TLS starting).
    void resetReplies();
    void onDataArrival();
    void onError(int number, const QString& description);
    void onClose();

    void onEncrypted(const QString& unverified);
    void onTlsFailed(const QString& description);
    // STARTTLS, the handshake and the second EHLO.
    void StartTls();
    platform::TcpSocket::TlsPolicy tlsPolicy() const;

    bool connected() const;
    WaitStart waitStart();
    qint64 ElapsedSeconds(const WaitStart& start);
    // One step of every wait: the events so far, a pause of 10 ms, the events that came
    // meanwhile.
    void waitStep();
    QString headerBlock(const QString& date, const QString& sender, const QString& recipient);
    // The server's reply with every occurrence of the relay password, plain or in Base64,
    // replaced by "********".
    QString masked(const QString& reply) const;

    core::AgentContext& ctx_;
    std::unique_ptr<SmtpChannel> channel_;
    hostinfo::IPInfo ipInfo_;
    SMTPSettingsModel form_;
    bool mailEnabled_ = false;
    bool initialised_ = false;
    QString lastReply_;
    qint32 lastReplyCode_ = 0;
    QString authOffer_;
    bool quitAccepted_ = false;
    bool sessionOpen_ = false;  // the last ServerConnectionMake succeeded on this connection
    // Opportunistic TLS: STARTTLS is running and a failure may still fall back (`tlsFailure_`
    // then says why), and, once it has, the rest of this Send runs without STARTTLS.
    bool tlsFallbackPossible_ = false;
    QString tlsFailure_;
    bool plainFallback_ = false;
    QString warnedTlsText_;            // the unknown "TLS" text last warned about
    bool warnedLongPassword_ = false;  // the stored password's length was warned about
    bool startTlsOffered_ = false;     // the EHLO reply of this connection offered STARTTLS
    bool encrypted_ = false;           // this connection runs over TLS
    bool verified_ = false;            // ... and its server certificate passed the check
    QString unverifiedWhy_;            // why the check failed, when it did
    QString fallbackReason_;           // why STARTTLS failed before the plain session of this Send
    QString authWithheld_;
    bool replyReady_ = false;  // lastReply_ is a whole reply no wait has taken yet
    QString replyLine_;        // received text whose line has not ended
    QString replyLines_;       // the lines of a reply whose last line has not come
    qint64 sleptMs_ = 0;       // every wait step's sleep, summed
};

}  // namespace torvalen::mail
