#include "mail/AlertSchedule.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

#include "core/AgentContext.h"
#include "core/SettingsStore.h"
#include "platform/Env.h"
#include "platform/JsonText.h"
#include "platform/RegistryBackend.h"

namespace torvalen::mail {

namespace {

constexpr int kFileNotFound = 53;                    // the file store's number for a missing file
constexpr qint64 kMaxFileSize = 16LL * 1024 * 1024;  // a larger file is refused unread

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
    // The key leaves the hive: one writer at a time; without the lock, the next load tries.
    core::SettingsLock lock(ctx_);
    if (!lock.ok()) {
        takenOver_ = false;
        return;
    }
    const QString text = ctx_.settings.SettingRead(QLatin1String(kSection), QLatin1String(kKey));
    platform::FileStore& files = ctx_.env.files();
    QByteArray current;
    const platform::PlatformError e = files.readAll(filePath(), &current, kMaxFileSize);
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
    const platform::PlatformError e = files.readAll(path, &bytes, kMaxFileSize);
    if (e.refused) {
        // Not ours to read: the state in memory goes on, and saving it is refused too.
        if (refused_ != e.message) ctx_.LogStatus(QStringLiteral("WARNING ") + e.message);
        refused_ = e.message;
        return;
    }
    refused_.clear();
    if (!e.ok()) {
        // No file is the empty state; one that cannot be read leaves the state as it is.
        if (e.code != kFileNotFound) return;
        bytes.clear();
    }
    if (bytes == savedBytes_) return;
    savedBytes_ = bytes;
    // Parsed, the state is the file's; one that cannot be parsed is the empty state, not yet
    // stored.
    unsaved_ = !parse(bytes);
    if (!unsaved_) return;
    // Kept aside for whoever wants to look; the next save replaces the file.
    const QString aside = path + QStringLiteral(".corrupt");
    const bool kept = files.setAside(path, aside, true).ok();
    ctx_.LogStatus(QStringLiteral("WARNING The alert state file ") + path +
                   QStringLiteral(" cannot be read") +
                   (kept ? QStringLiteral("; it is kept as ") + aside : QString()) +
                   QStringLiteral(". The alert state starts afresh (at worst one early alert "
                                  "mail)."));
}

bool AlertSchedule::write(const QByteArray& bytes) {
    const QString path = filePath();
    const platform::PlatformError e =
        ctx_.env.files().writeAtomically(path, bytes, ctx_.env.fileMode(0644));
    if (!e.ok()) {
        if (e.refused) {
            // Said once, by the load or here.
            if (!saveFailing_ && refused_ != e.message)
                ctx_.LogStatus(QStringLiteral("WARNING ") + e.message);
            refused_ = e.message;
            saveFailing_ = true;
        } else if (!saveFailing_) {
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
    // Nothing changed since the state was read or written: the text would be the same.
    if (!unsaved_ && !saveFailing_) return;
    QByteArray bytes;
    if (!inAlert_.isEmpty() || !mailed_.isEmpty() || lastMailMs_ != 0 || !recovered_.isEmpty()) {
        // The compact text Qt's JSON writer makes of the object (keys in alphabetical order),
        // written by hand: a state of many resources costs no allocation per value.
        auto appendList = [&bytes](const QStringList& list) {
            bytes += '[';
            for (qsizetype i = 0; i < list.size(); ++i) {
                if (i > 0) bytes += ',';
                platform::appendJsonString(bytes, list[i]);
            }
            bytes += ']';
        };
        qsizetype size = 64;
        for (const InAlert& r : std::as_const(inAlert_))
            size += 40 + r.path.size();
        for (const QStringList* list : {&mailed_, &recovered_}) {
            for (const QString& path : *list)
                size += 4 + path.size();
        }
        bytes.reserve(size);
        bytes += "{\"inAlert\":[";
        for (qsizetype i = 0; i < inAlert_.size(); ++i) {
            bytes += i > 0 ? ",{\"path\":" : "{\"path\":";
            platform::appendJsonString(bytes, inAlert_[i].path);
            bytes += ",\"since\":";
            bytes += QByteArray::number(inAlert_[i].since);
            bytes += '}';
        }
        bytes += "],\"lastMail\":";
        bytes += QByteArray::number(lastMailMs_);
        bytes += ",\"mailed\":";
        appendList(mailed_);
        bytes += ",\"recovered\":";
        appendList(recovered_);
        bytes += '}';
    }
    if (bytes == savedBytes_ || write(bytes)) unsaved_ = false;
}

qint64 AlertSchedule::inAlertSince(const QString& path) {
    load();
    for (const InAlert& r : std::as_const(inAlert_)) {
        if (r.path == path) return r.since;
    }
    return 0;
}

bool AlertSchedule::sameAlertSet(const QList<core::ResourceReading>& readings) const {
    qsizetype k = 0;
    for (const core::ResourceReading& r : readings) {
        if (!r.inAlert) continue;
        if (k == inAlert_.size() || inAlert_[k].path != r.unc) return false;
        ++k;
    }
    return k == inAlert_.size();
}

void AlertSchedule::planMail(Plan& plan, qint64 nowMs, int reminderMinutes, bool* changed) {
    planned_.clear();
    planned_.reserve(inAlert_.size());
    for (const InAlert& r : std::as_const(inAlert_))
        planned_ << r.path;
    // In table order, which is sorted already unless the table changed meanwhile.
    if (!std::is_sorted(planned_.cbegin(), planned_.cend())) planned_.sort();
    if (inAlert_.isEmpty()) {
        *changed = *changed || !mailed_.isEmpty() || lastMailMs_ != 0;
        mailed_.clear();
        lastMailMs_ = 0;
    } else if (reminderMinutes <= 0) {
        plan.alertMailDue = true;
    } else {
        plan.alertMailDue = planned_ != mailed_ || lastMailMs_ <= 0 || nowMs < lastMailMs_ ||
                            nowMs - lastMailMs_ >= qint64(reminderMinutes) * 60000;
    }
}

AlertSchedule::Plan AlertSchedule::plan(const QList<core::ResourceReading>& readings, qint64 nowMs,
                                        int reminderMinutes, bool recoveryNotice) {
    load();
    Plan plan;
    bool changed = false;
    // The usual cycle: the same resources in alert as in the last one, in the same order, no
    // notice waiting and the last mail (if any) about just these. Nothing changes but the time,
    // and nothing needs looking up by path.
    if (recovered_.isEmpty() && sameAlertSet(readings)) {
        const QStringList mailedBefore = mailed_;
        planMail(plan, nowMs, reminderMinutes, &changed);
        if (mailed_.isEmpty() || mailed_ == planned_) {
            if (changed) unsaved_ = true;
            save();
            return plan;
        }
        mailed_ = mailedBefore;  // the general way below decides what the mail listed
        plan = Plan();
        changed = false;
    }

    // Every path is looked up by its hash, once or twice: a cycle over many resources stays
    // linear.
    QHash<QString, qint64> sinceBefore;
    sinceBefore.reserve(inAlert_.size());
    for (const InAlert& before : std::as_const(inAlert_))
        sinceBefore.insert(before.path, before.since);  // the last of equal paths counts
    QHash<QString, bool> seen;  // every path of the cycle: whether it is in alert
    seen.reserve(readings.size());
    QList<InAlert> current;
    current.reserve(readings.size());
    for (const core::ResourceReading& r : readings) {
        bool& alerted = seen[r.unc];
        if (!r.inAlert || alerted) continue;
        alerted = true;
        current.append({r.unc, sinceBefore.value(r.unc, nowMs)});
    }

    // Recovered: in alert at the end of the last cycle (or still waiting for the notice),
    // measured now and not in alert.
    const QStringList recoveredBefore = recovered_;
    recovered_.clear();
    if (recoveryNotice) {
        const QSet<QString> waiting(recoveredBefore.cbegin(), recoveredBefore.cend());
        QSet<QString> listed;
        for (const core::ResourceReading& r : readings) {
            if (!sinceBefore.contains(r.unc) && !waiting.contains(r.unc)) continue;
            if (seen.value(r.unc) || listed.contains(r.unc)) continue;
            listed.insert(r.unc);
            recovered_ << r.unc;
            plan.recovered << subject(r.unc, r.description);
        }
    }

    changed = recovered_ != recoveredBefore || current.size() != inAlert_.size();
    for (qsizetype i = 0; !changed && i < current.size(); ++i)
        changed = current[i].path != inAlert_[i].path || current[i].since != inAlert_[i].since;
    inAlert_ = std::move(current);
    // A resource taken out of the table no longer counts as mailed: its removal alone does not
    // make the alert set differ from the one the last mail listed.
    const qsizetype mailedBefore = mailed_.size();
    mailed_.removeIf([&](const QString& path) { return !seen.contains(path); });
    changed = changed || mailed_.size() != mailedBefore;
    planMail(plan, nowMs, reminderMinutes, &changed);
    if (changed) unsaved_ = true;
    save();
    return plan;
}

void AlertSchedule::alertMailSent(qint64 nowMs) {
    mailed_ = planned_;
    lastMailMs_ = nowMs;
    unsaved_ = true;
    save();
}

void AlertSchedule::recoveryNoticeDone() {
    if (!recovered_.isEmpty()) unsaved_ = true;
    recovered_.clear();
    save();
}

}  // namespace torvalen::mail
