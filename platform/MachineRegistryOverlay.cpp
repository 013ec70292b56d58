/*
 * Wraps a registry backend so that HKEY_LOCAL_MACHINE's Tcpip Parameters key is answered from the
 * machine itself, while every other key passes through to the inner backend. placeOf classifies
 * each path. Creating, writing and deleting at or below that key are refused, and its only value,
 * "Domain", comes from machineDomain. The domain is taken from the full host name (an injected
 * source when set, else the system lookup), falling back to resolv.conf. The system lookup runs
 * getaddrinfo on a detached thread that concurrent callers for the same host share. Callers wait
 * up to a timeout, optionally calling whileWaiting between 10 ms slices.
 */
#include "platform/MachineRegistryOverlay.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace torvalen::platform {

const char* const MachineRegistryOverlay::kParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

MachineRegistryOverlay::MachineRegistryOverlay(RegistryBackend& inner)
    : MachineRegistryOverlay(inner, Sources{}) {}

MachineRegistryOverlay::MachineRegistryOverlay(RegistryBackend& inner, Sources sources)
    : inner_(inner), sources_(std::move(sources)) {}

// Paths are compared component by component, case-insensitively and ignoring empty components, so
// doubled or trailing backslashes still match. Only the HKEY_LOCAL_MACHINE root counts.
MachineRegistryOverlay::Place MachineRegistryOverlay::placeOf(quint32 root, const QString& path) {
    if (root != kHkeyLocalMachine) return Place::Elsewhere;
    const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    const QStringList key =
        QString::fromLatin1(kParametersKey).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.size() < key.size()) return Place::Elsewhere;
    for (qsizetype i = 0; i < key.size(); ++i) {
        if (parts[i].compare(key[i], Qt::CaseInsensitive) != 0) return Place::Elsewhere;
    }
    // For example, "...\Tcpip\Parameters\Interfaces" has six components against the key's five, so
    // it is BelowParametersKey.
    return parts.size() == key.size() ? Place::ParametersKey : Place::BelowParametersKey;
}

long MachineRegistryOverlay::createKey(quint32 root, const QString& path) {
    if (placeOf(root, path) != Place::Elsewhere) return kRegAccessDenied;
    return inner_.createKey(root, path);
}

long MachineRegistryOverlay::openKey(quint32 root, const QString& path) {
    switch (placeOf(root, path)) {
        case Place::ParametersKey:
            // The key always opens, whatever the inner backend holds, while nothing below it
            // exists.
            return kRegOk;
        case Place::BelowParametersKey:
            return kRegNotFound;
        case Place::Elsewhere:
            break;
    }
    return inner_.openKey(root, path);
}

long MachineRegistryOverlay::setValue(quint32 root, const QString& path, const QString& name,
                                      const RegistryValue& value) {
    if (placeOf(root, path) != Place::Elsewhere) return kRegAccessDenied;
    return inner_.setValue(root, path, name, value);
}

long MachineRegistryOverlay::queryValue(quint32 root, const QString& path, const QString& name,
                                        RegistryValue* out) {
    switch (placeOf(root, path)) {
        case Place::ParametersKey: {
            // Only "Domain" exists here, and only while a domain can be found; each query looks it
            // up anew.
            if (name.compare(QLatin1String("Domain"), Qt::CaseInsensitive) != 0)
                return kRegNotFound;
            const QString domain = machineDomain();
            if (domain.isEmpty()) return kRegNotFound;
            *out = RegistryValue{kRegSz, domain.toUtf8()};
            return kRegOk;
        }
        case Place::BelowParametersKey:
            return kRegNotFound;
        case Place::Elsewhere:
            break;
    }
    return inner_.queryValue(root, path, name, out);
}

long MachineRegistryOverlay::deleteKey(quint32 root, const QString& path) {
    if (placeOf(root, path) != Place::Elsewhere) return kRegAccessDenied;
    return inner_.deleteKey(root, path);
}

QStringList MachineRegistryOverlay::subKeys(quint32 root, const QString& path) {
    // Neither the key nor anything below it reports subkeys.
    if (placeOf(root, path) != Place::Elsewhere) return {};
    return inner_.subKeys(root, path);
}

QString MachineRegistryOverlay::machineDomain() const {
    const QString fqdn = sources_.fullHostName
                             ? sources_.fullHostName()
                             : systemFullHostName(lookupTimeoutMs_, whileWaiting_);
    QString domain = domainOfHostName(fqdn);
    if (!domain.isEmpty()) return domain;
    QFile f(sources_.resolvConfPath);
    // An empty path or a file that cannot be opened means no domain.
    if (sources_.resolvConfPath.isEmpty() || !f.open(QIODevice::ReadOnly)) return QString();
    // resolv.conf is a few lines; a runaway file is not read beyond 64 KiB.
    return domainFromResolvConf(f.read(64 * 1024));
}

QString MachineRegistryOverlay::domainOfHostName(const QString& fullHostName) {
    QString name = fullHostName.trimmed();
    // Trailing dots are dropped first, so "host.example.org." gives "example.org". A name without
    // a dot gives an empty domain.
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QString MachineRegistryOverlay::domainFromResolvConf(const QByteArray& text) {
    QString firstSearch;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& raw : lines) {
        // simplified collapses tabs and runs of blanks into single spaces, so splitting on a space
        // yields the words.
        const QString line = QString::fromUtf8(raw).simplified();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1Char(';')))
            continue;
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() < 2) continue;
        // A "domain" line wins wherever it stands; otherwise the first entry of the first "search"
        // line is used. For example, "search a.org b.org" followed by "domain c.org" gives
        // "c.org".
        if (words[0] == QLatin1String("domain")) return words[1];
        if (words[0] == QLatin1String("search") && firstSearch.isEmpty()) firstSearch = words[1];
    }
    return firstSearch;
}

namespace {

// One resolver lookup of the host's canonical name, shared by the callers waiting for it.
struct CanonicalLookup {
    std::string host;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    QString canonical;
};

std::shared_ptr<CanonicalLookup> startLookup(const std::string& host) {
    // Only the latest lookup is remembered. A caller for the same host joins it while it is
    // unanswered; a finished lookup or another host starts a new one.
    static std::mutex running;
    static std::shared_ptr<CanonicalLookup> current;
    std::lock_guard l(running);
    if (current && current->host == host) {
        std::lock_guard cl(current->mutex);
        if (!current->done) return current;
    }
    auto lookup = std::make_shared<CanonicalLookup>();
    lookup->host = host;
    current = lookup;
    // The resolver may not answer for a long time; the thread ends when it does.
    std::thread([lookup] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* result = nullptr;
        QString canonical;
        if (::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &result) == 0 && result) {
            if (result->ai_canonname) canonical = QString::fromUtf8(result->ai_canonname);
            ::freeaddrinfo(result);
        }
        {
            std::lock_guard l(lookup->mutex);
            lookup->canonical = canonical;
            lookup->done = true;
        }
        lookup->cv.notify_all();
    }).detach();
    return lookup;
}

}  // namespace

QString MachineRegistryOverlay::systemFullHostName(int timeoutMs,
                                                   const std::function<bool()>& whileWaiting) {
    char host[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name is terminated
    // even if truncated.
    if (::gethostname(host, sizeof host - 1) != 0) return QString();
    const QString name = QString::fromUtf8(host);
    // A name that already holds a dot is taken as the full name without asking the resolver.
    if (name.contains(QLatin1Char('.'))) return name;
    const std::shared_ptr<CanonicalLookup> lookup = startLookup(host);
    const QDeadlineTimer deadline(timeoutMs);
    std::unique_lock l(lookup->mutex);
    // Without whileWaiting the wait takes the whole remaining time at once. With it, the wait runs
    // in slices of at most 10 ms, calling whileWaiting between them with the mutex released so the
    // resolver thread can report. If whileWaiting returns false, the wait is abandoned.
    while (!lookup->done && !deadline.hasExpired()) {
        const auto slice = std::chrono::milliseconds(
            whileWaiting ? qMin<qint64>(10, deadline.remainingTime()) : deadline.remainingTime());
        if (lookup->cv.wait_for(l, slice, [&] { return lookup->done; })) break;
        if (whileWaiting) {
            l.unlock();
            const bool goOn = whileWaiting();
            l.lock();
            if (!goOn) break;
        }
    }
    // On time-out, failure or a missing canonical name, the short host name is returned, and
    // domainOfHostName finds no domain in it.
    if (!lookup->done || lookup->canonical.isEmpty()) return name;
    return lookup->canonical;
}

}  // namespace torvalen::platform
