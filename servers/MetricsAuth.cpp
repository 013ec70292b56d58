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
    const qsizetype colon = decoded.indexOf(':');
    if (colon < 0) return false;
    *name = decoded.left(colon);
    *password = decoded.mid(colon + 1);
    return true;
}

}  // namespace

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

void MetricsAuth::setUsers(const QList<User>& users) {
    users_ = users;
    verified_.clear();
}

bool MetricsAuth::verifyPassword(const QByteArray& password, const QByteArray& hash) {
    if (password.contains('\0') || password.size() > CRYPT_MAX_PASSPHRASE_SIZE - 1) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.constData(), hash.constData(), data.get());
    if (!out || out[0] == '*') return false;
    const size_t n = std::strlen(out);
    if (n != size_t(hash.size())) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(out[i] ^ hash[qsizetype(i)]);
    return diff == 0;
}

MetricsAuth::Verdict MetricsAuth::check(quint64 id, const QByteArray& clientKey,
                                        const QByteArray& authorization) {
    if (const auto r = results_.find(id); r != results_.end()) {
        const bool ok = *r;
        results_.erase(r);
        return ok ? Verdict::Allowed : Verdict::Denied;
    }
    // No credentials: not a login that failed, just the question for them.
    if (authorization.isEmpty()) return Verdict::Denied;
    if (verified_.contains(digest(authorization))) return Verdict::Allowed;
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
    const quint64 id = c.queue.takeFirst();
    const Pending p = pending_.take(id);
    c.busy = true;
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
        const bool ok = readable && !hash.isEmpty() && verifyPassword(password, hash) && known;
        QMetaObject::invokeMethod(
            this, [this, clientKey, id, token, ok] { verified(clientKey, id, token, ok); },
            Qt::QueuedConnection);
    });
}

void MetricsAuth::verified(const QByteArray& clientKey, quint64 id, const QByteArray& token,
                           bool ok) {
    const qint64 now = nowMs();
    Client& c = clients_[clientKey];
    c.busy = false;
    if (ok) {
        if (verified_.size() >= kMaxVerified) verified_.clear();
        verified_.insert(digest(token), true);
    } else {
        ++failures_;
        ++c.failures;
        c.lastFailMs = now;
        c.nextMs =
            now + qMin<qint64>(qint64(kFirstDelayMs) << qMin(c.failures - 1, 6), kMaxDelayMs);
    }
    results_.insert(id, ok);
    emit ready(id);
    advance(clientKey);
    prune(now);
}

void MetricsAuth::prune(qint64 now) {
    if (clients_.size() <= kMaxClients) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
        const bool idle = !it->busy && it->queue.isEmpty() && !it->timerArmed;
        if (idle && (it->failures == 0 || now - it->lastFailMs > kForgetMs || now >= it->nextMs))
            it = clients_.erase(it);
        else
            ++it;
    }
}

}  // namespace torvalen::servers
