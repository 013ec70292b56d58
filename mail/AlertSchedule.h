#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "core/CycleReport.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::mail {

// Which resources are in alert and since when, when the last alert mail went out and which
// resources it listed, and which recovered resources still wait for their notice. Kept in the
// state folder (`kFileName`, one JSON text, replaced atomically; empty while nothing is in alert
// or waiting), so that a restart of the agent neither sends a reminder early nor loses a recovery
// notice, and the administrator's settings hive is never rewritten for it. A state an earlier
// version kept in the hive (section "AlertState", key "State") is taken over at the first use and
// removed from the hive. A file that cannot be parsed is kept aside as `<file>.corrupt` and
// counts as the empty state; a save that fails is logged once (and once more when saving works
// again), and the state carries on in memory meanwhile.
//
// At the end of every complete poll cycle, plan() compares the cycle's readings with the state:
//   - the alert mail is due in every cycle with resources in alert while `reminderMinutes` is 0;
//     above 0 only when the set of resources in alert differs from the set the last alert mail
//     listed (a resource entered alert, or one left it while others stay), or when that many
//     minutes have passed since the last alert mail;
//   - a resource in alert in the last cycle that is measured again and no longer in alert has
//     recovered; with `recoveryNotice` it waits for its notice until one is sent.
// A resource no longer in the table is forgotten without a notice, and its removal alone sends
// no mail: the next alert mail, when due, lists the resources that remain. Only an alert mail
// the server took (for at least one recipient) counts as sent: after a failed one the next cycle
// tries again.
class AlertSchedule {
public:
    struct Plan {
        bool alertMailDue = false;
        // Subjects of the resources the recovery notice lists (empty: no notice), table order.
        QStringList recovered;
    };

    explicit AlertSchedule(core::AgentContext& ctx);

    // Plans the end of a cycle that ended at `nowMs` (ms since the epoch) and records its alert
    // set as the current one.
    Plan plan(const QList<core::ResourceReading>& readings, qint64 nowMs, int reminderMinutes,
              bool recoveryNotice);
    // The alert mail planned for this cycle went out (the server took it) at `nowMs`.
    void alertMailSent(qint64 nowMs);
    // The recovery notice planned for this cycle went out, or will never be sent (mail is off).
    void recoveryNoticeDone();

    // Since when (ms since the epoch) the resource with this path has been in alert; 0 when it
    // is not in alert.
    qint64 inAlertSince(const QString& path);

    static const char* const kFileName;  // "alert.state", in the state folder
    // Where an earlier version kept the state in the hive.
    static const char* const kSection;  // "AlertState"
    static const char* const kKey;      // "State"
    QString filePath() const;

    // The subject of a resource in the mails: its path, then " (" + description + ")" when it
    // has one.
    static QString subject(const QString& path, const QString& description);

private:
    struct InAlert {
        QString path;
        qint64 since = 0;
    };
    // The state as stored now (another process of the agent may have written it); a file that
    // cannot be parsed gives the empty state, one that cannot be read keeps the state in memory.
    void load();
    // Parses a stored text into the state; false when it is not a JSON object.
    bool parse(const QByteArray& bytes);
    // Moves a state kept in the hive into the file, once per process.
    void takeOverFromHive();
    // Stores the state when it differs from what is stored.
    void save();
    // True when the readings in alert are, in order, the resources in alert of the last cycle.
    bool sameAlertSet(const QList<core::ResourceReading>& readings) const;
    // The cycle's alert set (`planned_`) from `inAlert_`, and whether the alert mail is due.
    void planMail(Plan& plan, qint64 nowMs, int reminderMinutes, bool* changed);
    bool write(const QByteArray& bytes);

    core::AgentContext& ctx_;
    bool takenOver_ = false;
    bool saveFailing_ = false;
    QString refused_;         // the file's refusal, reported once
    bool unsaved_ = false;    // the state in memory may differ from `savedBytes_`
    QByteArray savedBytes_;   // the file's text as last read or written
    QList<InAlert> inAlert_;  // as the last cycle found them, table order
    QStringList mailed_;      // the paths the last alert mail listed, sorted
    qint64 lastMailMs_ = 0;   // 0: no alert mail in the current alert
    QStringList recovered_;   // paths of recovered resources whose notice is still to be sent
    QStringList planned_;     // the paths of the current cycle's alert set, sorted
};

}  // namespace torvalen::mail
