#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

namespace torvalen::servers {

// Basic authentication of the metrics endpoint's clients against "MetricsUsers": name:hash
// pairs whose hashes libxcrypt made (bcrypt "$2b$"/"$2y$" or yescrypt "$y$"); a password is
// checked with crypt_r on a worker thread, so the event loop never waits for the hash.
//
// Failed logins slow down per client address (an IPv4 address or an IPv6 /64): after the n-th
// failure in a row the next check of that address waits kFirstDelayMs << (n - 1), at most
// kMaxDelayMs, whatever connection it comes on; checks of one address run one at a time.
// Failures are forgotten kForgetMs after the last one. One hash is checked at a time, for all
// clients: the client with the fewest failures first (of those, the one waiting longest), so a
// client that has not failed waits for one check at most however many guess; and clients that
// have failed get a check only while the hashes have used at most kBudgetPercent of one core.
// Credentials that passed are kept for kVerifiedForMs (as a SHA-256 of the header, never in
// clear, only in memory), also across a reload that keeps their user's hash, so that a
// scraper's next requests cost no hash. Hashes that cost more than bcrypt cost 12 or the
// yescrypt default are refused by parseUsers.
class MetricsAuth : public QObject {
    Q_OBJECT
public:
    static constexpr int kFirstDelayMs = 250;
    static constexpr int kMaxDelayMs = 8000;
    static constexpr int kForgetMs = 600000;
    static constexpr int kMaxClients = 4096;
    static constexpr int kMaxVerified = 64;
    static constexpr int kVerifiedForMs = 15 * 60 * 1000;
    static constexpr int kBudgetPercent = 25;

    struct User {
        QString name;
        QByteArray hash;
    };
    // Parses the setting; entries that are not name:hash with a bcrypt or yescrypt hash are
    // left out and described in `bad`.
    static QList<User> parseUsers(const QString& text, QStringList* bad);

    explicit MetricsAuth(QObject* parent = nullptr);
    ~MetricsAuth() override;

    void setUsers(const QList<User>& users);
    bool enabled() const { return !users_.isEmpty(); }

    enum class Verdict { Allowed, Denied, Pending };
    // The verdict on the Authorization header of the request on connection `id` from the
    // client `clientKey`. Pending: ready(id) is emitted once the verdict is known, and the next
    // call for `id` gives it.
    Verdict check(quint64 id, const QByteArray& clientKey, const QByteArray& authorization);
    // Connection `id` has ended.
    void forget(quint64 id);
    // Failed logins since the start.
    quint64 failures() const { return failures_; }

    // Whether `password` gives `hash` (crypt_r, compared in constant time).
    static bool verifyPassword(const QByteArray& password, const QByteArray& hash);

signals:
    void ready(quint64 id);

private:
    struct Client {
        int failures = 0;
        qint64 nextMs = 0;  // no check of this client before then
        qint64 lastFailMs = 0;
        bool busy = false;  // a check runs
        bool timerArmed = false;
        bool ready = false;  // in ready_: may be checked now
        qint64 readySinceMs = 0;
        QList<quint64> queue;  // connections waiting for a check, in order
    };
    struct Pending {
        QByteArray client;
        QByteArray authorization;
    };
    void advance(const QByteArray& clientKey);
    // Starts the next check when none runs.
    void schedule();
    // `hash`: the user's hash the credentials matched; empty when they did not.
    void verified(const QByteArray& clientKey, quint64 id, const QByteArray& token,
                  const QByteArray& hash, qint64 tookMs);
    void prune(qint64 now);

    QList<User> users_;
    QHash<QByteArray, Client> clients_;
    QHash<quint64, Pending> pending_;
    QHash<quint64, bool> results_;
    struct Verified {
        QByteArray hash;  // the user's hash they matched
        qint64 atMs = 0;
    };
    QHash<QByteArray, Verified> verified_;  // SHA-256 of headers that passed
    QList<QByteArray> ready_;               // clients that may be checked now
    bool hashing_ = false;
    qint64 budgetFromMs_ = 0;  // no check of a client that has failed before then
    bool budgetTimerArmed_ = false;
    quint64 failures_ = 0;
    QThreadPool pool_;
};

}  // namespace torvalen::servers
