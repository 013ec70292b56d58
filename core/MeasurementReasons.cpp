/*
 * Words the event-log lines for resources that cannot be measured, remembering the last failure
 * reason per path in failing_. note() speaks only when a path starts failing, fails for a new
 * reason or is measured again after failing. keepOnly drops paths no longer measured, so a path
 * added back later starts with no remembered failure.
 */
#include "core/MeasurementReasons.h"

#include "platform/LocalVolumes.h"

namespace torvalen::core {

using platform::VolumeError;

QString MeasurementReasons::reasonText(VolumeError error, const QString& unc) {
    if (error == VolumeError::TimedOut && platform::isSharePath(unc)) {
        // The server as the path spells it: a share times out when its server does.
        qsizetype end = 2;
        while (end < unc.size() && unc[end] != QLatin1Char('\\') && unc[end] != QLatin1Char('/'))
            ++end;
        return QStringLiteral("time-out, server %1 does not answer").arg(unc.mid(2, end - 2));
    }
    switch (error) {
        case VolumeError::None:
            return QString();
        case VolumeError::NotFound:
            return QStringLiteral("not found");
        case VolumeError::AccessDenied:
            return QStringLiteral("access denied");
        case VolumeError::TimedOut:
            return QStringLiteral("time-out");
        case VolumeError::Unreachable:
            return QStringLiteral("server unreachable");
        case VolumeError::Other:
            // Other, or any value outside the enum, leaves the switch and reaches the fallback
            // text.
            break;
    }
    return QStringLiteral("other failure");
}

QString MeasurementReasons::reasonLabel(VolumeError error) {
    switch (error) {
        case VolumeError::None:
            return QString();
        case VolumeError::NotFound:
            return QStringLiteral("not_found");
        case VolumeError::AccessDenied:
            return QStringLiteral("access_denied");
        case VolumeError::TimedOut:
            return QStringLiteral("timeout");
        case VolumeError::Unreachable:
            return QStringLiteral("unreachable");
        case VolumeError::Other:
            break;
    }
    return QStringLiteral("other");
}

QString MeasurementReasons::note(const QString& unc, const QString& subject, VolumeError error,
                                 qint32 currentMB) {
    const auto it = failing_.constFind(unc);
    // A success for a path that was not failing says nothing.
    if (error == VolumeError::None) {
        if (it == failing_.constEnd()) return QString();
        failing_.erase(it);
        // Information entry: the text must not contain the words that make it an error or a
        // warning, which the subject alone may still do.
        return QStringLiteral("Resource %1 is measured again: %2 MB free")
            .arg(subject, QString::number(currentMB));
    }
    // A repeated reason stays silent; NotFound then TimedOut overwrites the entry and warns again.
    if (it != failing_.constEnd() && it.value() == error) return QString();
    failing_.insert(unc, error);
    return QStringLiteral("WARNING: resource %1 cannot be measured: %2")
        .arg(subject, reasonText(error, unc));
}

void MeasurementReasons::keepOnly(const QSet<QString>& uncs) {
    for (auto it = failing_.begin(); it != failing_.end();) {
        // erase() returns the next entry, so the iterator advances only when the path is kept.
        if (uncs.contains(it.key()))
            ++it;
        else
            it = failing_.erase(it);
    }
}

}  // namespace torvalen::core
