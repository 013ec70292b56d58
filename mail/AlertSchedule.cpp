#include "mail/AlertSchedule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "core/AgentContext.h"
#include "core/SettingsStore.h"
#include "platform/Env.h"
#include "platform/RegistryBackend.h"

namespace torvalen::mail {

namespace {

constexpr int kFileNotFound = 53;  // the file store's number for a missing file

}  // namespace

const char* const AlertSchedule::kFileName = "alert.state";
const char* const AlertSchedule::kSection = "AlertState";
const char* const AlertSchedule::kKey = "State";

AlertSchedule::AlertSchedule(core::AgentContext& ctx) : ctx_(ctx) {}

QString AlertSchedule::subject(const QString& path, const QString& description) {
    return description.isEmpty() ? path
                                 : path + QLatin1String(" (") + description + QLatin1Char(')');
}

QString AlertSchedule::filePath() const {
    return platform::stateFile(ctx_.env, QLatin1String(kFileName));
}

bool AlertSchedule::parse(const QByteArray& bytes) {
    inAlert_.clear();
    mailed_.clear();
    lastMailMs_ = 0;
    recovered_.clear();
    if (bytes.trimmed().isEmpty()) return true;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject()) return false;
    const QJsonObject o = doc.object();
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
    return true;
}

void AlertSchedule::takeOverFromHive() {
    takenOver_ = true;
    platform::RegistryBackend& hive = ctx_.env.registry();
    const QString key =
        core::SettingsStore::settingsBaseKey() + QLatin1Char('\\') + QLatin1String(kSection);
    if (hive.openKey(platform::kHkeyLocalMachine, key) != platform::kRegOk) return;
    const QString text = ctx_.settings.SettingRead(QLatin1String(kSection), QLatin1String(kKey));
    platform::FileStore& files = ctx_.env.files();
    QByteArray current;
    const platform::PlatformError e = files.readAll(filePath(), &current);
    if (!e.ok() && e.code != kFileNotFound) return;
    // A state already in the file is newer than the hive's.
    if (!text.isEmpty() && current.trimmed().isEmpty()) {
        if (!write(text.toUtf8())) return;
        // The state in memory is not yet the file's: the load that follows parses it.
        savedBytes_.clear();
    }
    if (hive.deleteKey(platform::kHkeyLocalMachine, key) == platform::kRegOk && !text.isEmpty()) {
        ctx_.LogStatus(QStringLiteral("The alert state was moved from the settings hive to ") +
                       filePath());
    }
}

void AlertSchedule::load() {
    if (!takenOver_) takeOverFromHive();
    // While saving fails, the file is older than the state in memory.
    if (saveFailing_) return;
    platform::FileStore& files = ctx_.env.files();
    const QString path = filePath();
    QByteArray bytes;
    const platform::PlatformError e = files.readAll(path, &bytes);
    if (!e.ok()) {
        // No file is the empty state; one that cannot be read leaves the state as it is.
        if (e.code != kFileNotFound) return;
        bytes.clear();
    }
    if (bytes == savedBytes_) return;
    savedBytes_ = bytes;
    if (parse(bytes)) return;
    // Kept aside for whoever wants to look; the next save replaces the file.
    const QString aside = path + QStringLiteral(".corrupt");
    const bool kept = files.writeAtomically(aside, bytes, 0644).ok();
    ctx_.LogStatus(QStringLiteral("WARNING The alert state file ") + path +
                   QStringLiteral(" cannot be read") +
                   (kept ? QStringLiteral("; it is kept as ") + aside : QString()) +
                   QStringLiteral(". The alert state starts afresh (at worst one early alert "
                                  "mail)."));
}

bool AlertSchedule::write(const QByteArray& bytes) {
    const QString path = filePath();
    const platform::PlatformError e = ctx_.env.files().writeAtomically(path, bytes, 0644);
    if (!e.ok()) {
        if (!saveFailing_) {
            ctx_.LogStatus(QStringLiteral("ERROR save[%1] %2: the alert state cannot be saved to ")
                               .arg(e.code)
                               .arg(e.message) +
                           path +
                           QStringLiteral(". It is kept in memory and saved again at every poll "
                                          "cycle; until then a restart may send a reminder early "
                                          "or lose a recovery notice."));
            saveFailing_ = true;
        }
        return false;
    }
    if (saveFailing_) {
        ctx_.LogStatus(QStringLiteral("The alert state is saved again to ") + path);
        saveFailing_ = false;
    }
    savedBytes_ = bytes;
    return true;
}

void AlertSchedule::save() {
    QByteArray bytes;
    if (!inAlert_.isEmpty() || !mailed_.isEmpty() || lastMailMs_ != 0 || !recovered_.isEmpty()) {
        QJsonArray inAlert;
        for (const InAlert& r : std::as_const(inAlert_))
            inAlert.append(QJsonObject{{QLatin1String("path"), r.path},
                                       {QLatin1String("since"), double(r.since)}});
        const QJsonObject o{{QLatin1String("inAlert"), inAlert},
                            {QLatin1String("mailed"), QJsonArray::fromStringList(mailed_)},
                            {QLatin1String("lastMail"), double(lastMailMs_)},
                            {QLatin1String("recovered"), QJsonArray::fromStringList(recovered_)}};
        bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    if (bytes != savedBytes_) write(bytes);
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
    // A resource taken out of the table no longer counts as mailed: its removal alone does not
    // make the alert set differ from the one the last mail listed.
    mailed_.removeIf([&](const QString& path) { return !present.contains(path); });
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
