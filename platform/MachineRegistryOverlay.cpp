#include "platform/MachineRegistryOverlay.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>

namespace torvalen::platform {

const char* const MachineRegistryOverlay::kParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

MachineRegistryOverlay::MachineRegistryOverlay(RegistryBackend& inner)
    : MachineRegistryOverlay(inner, Sources{}) {}

MachineRegistryOverlay::MachineRegistryOverlay(RegistryBackend& inner, Sources sources)
    : inner_(inner), sources_(std::move(sources)) {}

MachineRegistryOverlay::Place MachineRegistryOverlay::placeOf(quint32 root, const QString& path) {
    if (root != kHkeyLocalMachine) return Place::Elsewhere;
    const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    const QStringList key =
        QString::fromLatin1(kParametersKey).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.size() < key.size()) return Place::Elsewhere;
    for (qsizetype i = 0; i < key.size(); ++i) {
        if (parts[i].compare(key[i], Qt::CaseInsensitive) != 0) return Place::Elsewhere;
    }
    return parts.size() == key.size() ? Place::ParametersKey : Place::BelowParametersKey;
}

long MachineRegistryOverlay::createKey(quint32 root, const QString& path) {
    if (placeOf(root, path) != Place::Elsewhere) return kRegAccessDenied;
    return inner_.createKey(root, path);
}

long MachineRegistryOverlay::openKey(quint32 root, const QString& path) {
    switch (placeOf(root, path)) {
        case Place::ParametersKey:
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
    if (placeOf(root, path) != Place::Elsewhere) return {};
    return inner_.subKeys(root, path);
}

QString MachineRegistryOverlay::machineDomain() const {
    const QString fqdn = sources_.fullHostName ? sources_.fullHostName() : systemFullHostName();
    QString domain = domainOfHostName(fqdn);
    if (!domain.isEmpty()) return domain;
    QFile f(sources_.resolvConfPath);
    if (sources_.resolvConfPath.isEmpty() || !f.open(QIODevice::ReadOnly)) return QString();
    // resolv.conf is a few lines; a runaway file is not read beyond 64 KiB.
    return domainFromResolvConf(f.read(64 * 1024));
}

QString MachineRegistryOverlay::domainOfHostName(const QString& fullHostName) {
    QString name = fullHostName.trimmed();
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

QString MachineRegistryOverlay::domainFromResolvConf(const QByteArray& text) {
    QString firstSearch;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).simplified();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1Char(';')))
            continue;
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() < 2) continue;
        if (words[0] == QLatin1String("domain")) return words[1];
        if (words[0] == QLatin1String("search") && firstSearch.isEmpty()) firstSearch = words[1];
    }
    return firstSearch;
}

QString MachineRegistryOverlay::systemFullHostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return QString();
    const QString name = QString::fromUtf8(host);
    if (name.contains(QLatin1Char('.'))) return name;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return name;
    const QString canonical = result->ai_canonname ? QString::fromUtf8(result->ai_canonname) : name;
    ::freeaddrinfo(result);
    return canonical;
}

}  // namespace torvalen::platform
