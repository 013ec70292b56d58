/*
 * Checks Basic credentials for the metrics endpoint without blocking the event loop. check()
 * answers at once from a stored verdict or a cached pass; otherwise the connection joins its
 * client's queue. advance() makes that client ready once its back-off is over, and schedule()
 * hands one crypt_r check at a time to the single-thread pool. The worker posts its outcome to
 * verified(), which updates failures, delay and cache, stores the verdict in results_ and emits
 * ready(id), and the caller's next check() for that id takes it.
 */
#include "servers/MetricsAuth.h"

#include <crypt.h>

#include <QCryptographicHash>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/NetworkAddresses.h"

namespace torvalen::servers {

namespace {

// Monotonic milliseconds, so back-off, budget and cache ages do not move when the wall clock is
// set.
qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray digest(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// "Basic <base64 of name:password>" split; false when it is not that.
bool basicCredentials(const QByteArray& header, QByteArray* name, QByteArray* password) {
    const QByteArray h = header.trimmed();
    const qsizetype space = h.indexOf(' ');
    if (space < 0 || h.left(space).compare("Basic", Qt::CaseInsensitive) != 0) return false;
    const QByteArray::FromBase64Result result = QByteArray::fromBase64Encoding(
        h.mid(space + 1).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return false;
    const QByteArray& decoded = *result;
    // The split is at the first colon, so a password may itself hold colons: "ops:a:b" gives name
    // "ops" and password "a:b".
    const qsizetype colon = decoded.indexOf(':');
    if (colon < 0) return false;
    *name = decoded.left(colon);
    *password = decoded.mid(colon + 1);
    return true;
}

// Whether checking a password against `hash` costs at most what the agent allows: bcrypt up to
// cost kMaxBcryptCost, yescrypt up to libxcrypt's default parameters ("j9T": N = 2^12, r = 32,
// nothing more), so that one check takes a few hundred milliseconds at most.
bool affordable(const QString& hash) {
    // For bcrypt the two digits after "$2x$" are the cost: in "$2b$12$..." characters 4 and 5 give
    // 12, which passes, while 13 fails.
    if (hash.startsWith(QLatin1String("$2"))) return hash.mid(4, 2).toInt() <= 12;
    const QString params = hash.section(QLatin1Char('$'), 2, 2);
    static const QString itoa64 =
        QStringLiteral("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    if (params.size() != 3 || params[0] != QLatin1Char('j')) return false;
    // Each parameter character counts as its position in itoa64 plus one. For "$y$j9T$salt$hash"
    // the third section is "j9T": '9' is at 11, so log2 N is 12, and 'T' is at 31, so r is 32,
    // both at the limit. A character outside itoa64 gives 0 and fails.
    const qsizetype nLog2 = itoa64.indexOf(params[1]) + 1, r = itoa64.indexOf(params[2]) + 1;
    return nLog2 >= 1 && nLog2 <= 12 && r >= 1 && r <= 32;
}

}  // namespace

// Each entry is split at its first colon, and the checks run in order: form, hash shape, cost,
// then duplicate name. The first check that fails drops the entry and adds its one line to `bad`;
// with `bad` null, entries are dropped silently.
QList<MetricsAuth::User> MetricsAuth::parseUsers(const QString& text, QStringList* bad) {
    QList<User> users;
    // bcrypt with its cost (at most 16, a check of about five seconds), or yescrypt.
    static const QRegularExpression bcrypt(
        QStringLiteral("^\\$2[by]\\$(0[4-9]|1[0-6])\\$[./A-Za-z0-9]{53}$"));
    static const QRegularExpression yescrypt(
        QStringLiteral("^\\$y\\$[./A-Za-z0-9]+\\$[./A-Za-z0-9]*\\$[./A-Za-z0-9]{43}$"));
    for (const QString& entry : platform::splitAddressList(text)) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        const QString name = colon > 0 ? entry.left(colon) : QString();
        const QString hash = colon > 0 ? entry.mid(colon + 1) : QString();
        if (name.isEmpty()) {
            if (bad) bad->append(QStringLiteral("\"%1\" is not name:hash").arg(entry));
            continue;
        }
        if (!bcrypt.match(hash).hasMatch() && !yescrypt.match(hash).hasMatch()) {
            if (bad)
                bad->append(QStringLiteral("the hash of \"%1\" is not a bcrypt ($2b$) or yescrypt "
                                           "($y$) hash")
                                .arg(name));
            continue;
        }
        // The bcrypt pattern admits costs 04 to 16, but affordable() lets only up to 12 through,
        // so "$2b$14$..." is well formed and still refused here.
        if (!affordable(hash)) {
            if (bad)
                bad->append(QStringLiteral("the hash of \"%1\" costs more than bcrypt cost 12 or "
                                           "the yescrypt default, too much work for every login")
                                .arg(name));
            continue;
        }
        bool duplicate = false;
        for (const User& u : users)
            duplicate = duplicate || u.name == name;
        if (duplicate) {
            if (bad)
                bad->append(QStringLiteral("\"%1\" is named twice; the first counts").arg(name));
            continue;
        }
        users.append({name, hash.toLatin1()});
    }
    return users;
}

MetricsAuth::MetricsAuth(QObject* parent) : QObject(parent) {
    pool_.setMaxThreadCount(1);
}

MetricsAuth::~MetricsAuth() {
    pool_.waitForDone();
}

// A cached pass survives a reload only if some new user still has the hash it matched, so a
// changed or removed password ends the cached logins made with it.
void MetricsAuth::setUsers(const QList<User>& users) {
    users_ = users;
    // Credentials verified against a hash that is still set stay verified.
    for (auto it = verified_.begin(); it != verified_.end();) {
        bool kept = false;
        for (const User& u : users)
            kept = kept || u.hash == it->hash;
        it = kept ? std::next(it) : verified_.erase(it);
    }
}

bool MetricsAuth::verifyPassword(const QByteArray& password, const QByteArray& hash) {
    // crypt_r reads a C string, so a NUL byte would cut the password short; such passwords, and
    // those over the passphrase limit, fail before any hashing.
    if (password.contains('\0') || password.size() > CRYPT_MAX_PASSPHRASE_SIZE - 1) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.constData(), hash.constData(), data.get());
    // A null result, or an output starting with '*', counts as failure.
    if (!out || out[0] == '*') return false;
    const size_t n = std::strlen(out);
    if (n != size_t(hash.size())) return false;
    // Every byte is XORed into diff before the single test, so the time does not depend on where
    // the output and the hash first differ.
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(out[i] ^ hash[qsizetype(i)]);
    return diff == 0;
}

MetricsAuth::Verdict MetricsAuth::check(quint64 id, const QByteArray& clientKey,
                                        const QByteArray& authorization) {
    // A verdict stored by verified() is handed out once and removed, so the next request on the
    // same connection is checked afresh or from the cache.
    if (const auto r = results_.find(id); r != results_.end()) {
        const bool ok = *r;
        results_.erase(r);
        return ok ? Verdict::Allowed : Verdict::Denied;
    }
    // No credentials: not a login that failed, just the question for them.
    if (authorization.isEmpty()) return Verdict::Denied;
    // A cached pass answers without hashing while it is younger than kVerifiedForMs (15 minutes);
    // an older entry is dropped and the header is checked again.
    if (const auto v = verified_.constFind(digest(authorization)); v != verified_.cend()) {
        if (nowMs() - v->atMs < kVerifiedForMs) return Verdict::Allowed;
        verified_.erase(v);
    }
    pending_.insert(id, {clientKey, authorization});
    Client& c = clients_[clientKey];
    if (!c.queue.contains(id)) c.queue.append(id);
    advance(clientKey);
    return Verdict::Pending;
}

void MetricsAuth::forget(quint64 id) {
    results_.remove(id);
    const auto p = pending_.find(id);
    if (p == pending_.end()) return;
    if (const auto c = clients_.find(p->client); c != clients_.end()) c->queue.removeAll(id);
    pending_.erase(p);
}

// Clears failures older than kForgetMs, then returns while a check of this client runs or nothing
// waits. While the back-off lasts it arms at most one timer per client, which calls it again.
// Otherwise it adds the client to ready_ once, noting when it became ready.
void MetricsAuth::advance(const QByteArray& clientKey) {
    const auto it = clients_.find(clientKey);
    if (it == clients_.end()) return;
    Client& c = *it;
    const qint64 now = nowMs();
    if (c.failures > 0 && now - c.lastFailMs > kForgetMs) c.failures = 0;
    if (c.busy || c.queue.isEmpty()) return;
    if (now < c.nextMs) {
        if (!c.timerArmed) {
            c.timerArmed = true;
            QTimer::singleShot(int(c.nextMs - now), this, [this, clientKey] {
                if (const auto t = clients_.find(clientKey); t != clients_.end())
                    t->timerArmed = false;
                advance(clientKey);
            });
        }
        return;
    }
    if (!c.ready) {
        c.ready = true;
        c.readySinceMs = now;
        ready_.append(clientKey);
    }
    schedule();
}

void MetricsAuth::schedule() {
    // While a hash runs this does nothing; verified() calls it again when that hash ends.
    if (hashing_) return;
    // Clients whose waiting connections have all ended have nothing to check.
    for (qsizetype i = ready_.size() - 1; i >= 0; --i) {
        Client& c = clients_[ready_[i]];
        if (c.queue.isEmpty()) {
            c.ready = false;
            ready_.removeAt(i);
        }
    }
    if (ready_.isEmpty()) return;
    const qint64 now = nowMs();
    // The client with the fewest failures goes first, and of those the one waiting longest: a
    // client that has not failed is never kept behind guessers.
    qsizetype best = -1;
    for (qsizetype i = 0; i < ready_.size(); ++i) {
        const Client& c = clients_[ready_[i]];
        if (best < 0) {
            best = i;
            continue;
        }
        const Client& b = clients_[ready_[best]];
        if (c.failures < b.failures ||
            (c.failures == b.failures && c.readySinceMs < b.readySinceMs))
            best = i;
    }
    const QByteArray clientKey = ready_[best];
    Client& c = clients_[clientKey];
    // Clients that have failed share the budget: after a check, they wait until the hashes
    // have used no more than kBudgetPercent of one core.
    if (c.failures > 0 && now < budgetFromMs_) {
        if (!budgetTimerArmed_) {
            budgetTimerArmed_ = true;
            QTimer::singleShot(int(budgetFromMs_ - now), this, [this] {
                budgetTimerArmed_ = false;
                schedule();
            });
        }
        return;
    }
    ready_.removeAt(best);
    c.ready = false;
    const quint64 id = c.queue.takeFirst();
    const Pending p = pending_.take(id);
    c.busy = true;
    hashing_ = true;
    QByteArray name, password;
    const bool readable = basicCredentials(p.authorization, &name, &password);
    // An unknown name costs a hash too, so that the time of an answer does not tell names.
    QByteArray hash = users_.isEmpty() ? QByteArray() : users_.first().hash;
    bool known = false;
    for (const User& u : std::as_const(users_)) {
        if (u.name.toUtf8() == name) {
            hash = u.hash;
            known = true;
        }
    }
    const QByteArray token = p.authorization;
    pool_.start([this, clientKey, id, token, readable, known, password, hash] {
        const qint64 started = nowMs();
        // known is tested after verifyPassword, so an unknown name, checked against the first
        // user's hash, still pays for a full hash before it is refused.
        const bool ok = readable && !hash.isEmpty() && verifyPassword(password, hash) && known;
        const qint64 tookMs = nowMs() - started;
        // The outcome returns through a queued call, so verified() and all the state it changes
        // run on the object's thread, not on the worker.
        QMetaObject::invokeMethod(
            this,
            [this, clientKey, id, token, ok, hash, tookMs] {
                verified(clientKey, id, token, ok ? hash : QByteArray(), tookMs);
            },
            Qt::QueuedConnection);
    });
}

void MetricsAuth::verified(const QByteArray& clientKey, quint64 id, const QByteArray& token,
                           const QByteArray& hash, qint64 tookMs) {
    const qint64 now = nowMs();
    const bool ok = !hash.isEmpty();
    hashing_ = false;
    // Hash time is spread so hashes use kBudgetPercent of a core: a 200 ms check with 25 percent
    // sets the budget start 200 * 75 / 25 = 600 ms later, 200 ms of every 800.
    budgetFromMs_ = now + tookMs * (100 - kBudgetPercent) / kBudgetPercent;
    Client& c = clients_[clientKey];
    c.busy = false;
    if (ok) {
        // At kMaxVerified entries the whole cache is emptied at once; those clients hash once more
        // on their next request.
        if (verified_.size() >= kMaxVerified) verified_.clear();
        verified_.insert(digest(token), {hash, now});
    } else {
        ++failures_;
        ++c.failures;
        c.lastFailMs = now;
        // The delay doubles per failure from kFirstDelayMs: 1 failure gives 250 ms, 2 give 500, 6
        // give 8000. The shift stops at 6 and kMaxDelayMs caps the result, so every later failure
        // also waits 8000 ms.
        c.nextMs =
            now + qMin<qint64>(qint64(kFirstDelayMs) << qMin(c.failures - 1, 6), kMaxDelayMs);
    }
    results_.insert(id, ok);
    emit ready(id);
    advance(clientKey);
    schedule();
    prune(now);
}

void MetricsAuth::prune(qint64 now) {
    // Idle clients are removed only above kMaxClients entries, and only those whose failures no
    // longer delay them: none, forgotten, or back-off over.
    if (clients_.size() <= kMaxClients) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
        const bool idle = !it->busy && it->queue.isEmpty() && !it->timerArmed && !it->ready;
        if (idle && (it->failures == 0 || now - it->lastFailMs > kForgetMs || now >= it->nextMs))
            it = clients_.erase(it);
        else
            ++it;
    }
}

}  // namespace torvalen::servers
