#include "mail/AlertSchedule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "core/SettingsStore.h"

namespace torvalen::mail {

const char* const AlertSchedule::kSection = "AlertState";
const char* const AlertSchedule::kKey = "State";

AlertSchedule::AlertSchedule(core::SettingsStore& store) : store_(store) {}

QString AlertSchedule::subject(const QString& path, const QString& description) {
    return description.isEmpty() ? path
                                 : path + QLatin1String(" (") + description + QLatin1Char(')');
}

void AlertSchedule::load() {
    const QString text = store_.SettingRead(QLatin1String(kSection), QLatin1String(kKey));
    if (text == savedText_) return;
    savedText_ = text;
    inAlert_.clear();
    mailed_.clear();
    lastMailMs_ = 0;
    recovered_.clear();
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    for (const QJsonValue v : o.value(QLatin1String("inAlert")).toArray()) {
        const QJsonObject r = v.toObject();
        const QString path = r.value(QLatin1String("path")).toString();
        if (!path.isEmpty())
            inAlert_.append({path, qint64(r.value(QLatin1String("since")).toDouble())});
    }
    for (const QJsonValue v : o.value(QLatin1String("mailed")).toArray())
        mailed_ << v.toString();
    mailed_.removeAll(QString());
    mailed_.sort();
    lastMailMs_ = qint64(o.value(QLatin1String("lastMail")).toDouble());
    for (const QJsonValue v : o.value(QLatin1String("recovered")).toArray())
        recovered_ << v.toString();
    recovered_.removeAll(QString());
}

void AlertSchedule::save() {
    QString text;
    if (!inAlert_.isEmpty() || !mailed_.isEmpty() || lastMailMs_ != 0 || !recovered_.isEmpty()) {
        QJsonArray inAlert;
        for (const InAlert& r : std::as_const(inAlert_))
            inAlert.append(QJsonObject{{QLatin1String("path"), r.path},
                                       {QLatin1String("since"), double(r.since)}});
        const QJsonObject o{{QLatin1String("inAlert"), inAlert},
                            {QLatin1String("mailed"), QJsonArray::fromStringList(mailed_)},
                            {QLatin1String("lastMail"), double(lastMailMs_)},
                            {QLatin1String("recovered"), QJsonArray::fromStringList(recovered_)}};
        text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    if (text == savedText_) return;
    store_.SettingWrite(QLatin1String(kSection), QLatin1String(kKey), text);
    savedText_ = text;
}

qint64 AlertSchedule::inAlertSince(const QString& path) {
    load();
    for (const InAlert& r : std::as_const(inAlert_)) {
        if (r.path == path) return r.since;
    }
    return 0;
}

AlertSchedule::Plan AlertSchedule::plan(const QList<core::ResourceReading>& readings, qint64 nowMs,
                                        int reminderMinutes, bool recoveryNotice) {
    load();
    QSet<QString> present;
    QSet<QString> alerted;
    QList<InAlert> current;
    for (const core::ResourceReading& r : readings) {
        present.insert(r.unc);
        if (!r.inAlert || alerted.contains(r.unc)) continue;
        alerted.insert(r.unc);
        qint64 since = nowMs;
        for (const InAlert& before : std::as_const(inAlert_)) {
            if (before.path == r.unc) since = before.since;
        }
        current.append({r.unc, since});
    }

    // Recovered: in alert at the end of the last cycle, measured now and not in alert.
    QSet<QString> waiting;
    if (recoveryNotice) {
        for (const QString& path : std::as_const(recovered_))
            waiting.insert(path);
        for (const InAlert& before : std::as_const(inAlert_))
            waiting.insert(before.path);
    }
    Plan plan;
    recovered_.clear();
    QSet<QString> listed;
    for (const core::ResourceReading& r : readings) {
        if (!waiting.contains(r.unc) || alerted.contains(r.unc) || listed.contains(r.unc)) continue;
        listed.insert(r.unc);
        recovered_ << r.unc;
        plan.recovered << subject(r.unc, r.description);
    }

    inAlert_ = current;
    planned_ = QStringList(alerted.cbegin(), alerted.cend());
    planned_.sort();
    if (current.isEmpty()) {
        mailed_.clear();
        lastMailMs_ = 0;
    } else if (reminderMinutes <= 0) {
        plan.alertMailDue = true;
    } else {
        plan.alertMailDue = planned_ != mailed_ || lastMailMs_ <= 0 || nowMs < lastMailMs_ ||
                            nowMs - lastMailMs_ >= qint64(reminderMinutes) * 60000;
    }
    save();
    return plan;
}

void AlertSchedule::alertMailSent(qint64 nowMs) {
    mailed_ = planned_;
    lastMailMs_ = nowMs;
    save();
}

void AlertSchedule::recoveryNoticeDone() {
    recovered_.clear();
    save();
}

}  // namespace torvalen::mail
