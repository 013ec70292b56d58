// `torvalen status` and `torvalen mail test`, and what the running agent reports to the
// command line.
#include <QDateTime>
#include <QJsonArray>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/TextTable.h"
#include "core/AgentReport.h"
#include "service/AgentParts.h"
#include "service/ServiceCommands.h"

namespace torvalen::cli {

namespace {

// ISO 8601 in UTC, the form the JSON output uses for every time.
QString utcText(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODate);
}

// Local wall-clock time, for the text output read by a person.
QString localText(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The free MB a cycle found for a path: a number, "error", or "" when it has no reading.
QString freeText(const RunningAgent& agent, const QString& unc, QJsonValue* json) {
    *json = QJsonValue::Null;
    // With no report or no finished cycle, the text is empty and json stays null.
    if (!agent.report || !agent.report->cycle) return QString();
    for (const core::ResourceReading& r : agent.report->cycle->resources) {
        if (r.unc != unc) continue;
        // A negative currentMB marks a failed measurement. json stays null, so scripts see no
        // number for it.
        if (r.currentMB < 0) return QStringLiteral("error");
        *json = r.currentMB;
        // The first reading with this exact path is the answer; later duplicates are not looked
        // at.
        return QString::number(r.currentMB);
    }
    return QString();
}

}  // namespace

// Fills name, state and installed from the service manager. It reads the report file only in the
// four states where the agent's process exists. In any other state it returns before reading, with
// no report and no problem.
RunningAgent readRunningAgent(service::AgentParts& parts) {
    RunningAgent a;
    a.name = parts.service.property(9).toString();
    a.state = parts.operations.ServiceState(a.name);
    a.installed = parts.operations.ServiceInstalled(a.name);
    switch (a.state) {
        case platform::kServiceRunning:
        case platform::kServicePaused:
        case platform::kServicePausePending:
        case platform::kServiceContinuePending:
            a.running = true;
            break;
        default:
            return a;
    }
    const QString path =
        platform::stateFile(parts.ctx.env, QLatin1String(core::AgentReport::kFileName));
    QByteArray data;
    // 64 MiB.
    constexpr qint64 kMaxFileSize = 64LL * 1024 * 1024;  // a larger file is refused unread
    const platform::PlatformError e = parts.ctx.env.files().readAll(path, &data, kMaxFileSize);
    core::AgentReport report;
    QString why;
    // A refused read keeps its own message, while read errors and parse failures name the path.
    // Only a parsed report sets a.report, so exactly one of problem and report is filled here.
    if (e.refused)
        a.problem = e.message;
    else if (!e.ok())
        a.problem = QStringLiteral("%1 cannot be read: %2").arg(path, e.message);
    else if (!core::AgentReport::parse(data, &report, &why))
        a.problem = QStringLiteral("%1 is not the agent's state: %2").arg(path, why);
    else
        a.report = report;
    return a;
}

// Free MB of one path in both forms: the returned JSON value (null when unknown or failed) and the
// text through `text`.
QJsonValue freeMBOf(const RunningAgent& agent, const QString& unc, QString* text) {
    QJsonValue json;
    *text = freeText(agent, unc, &json);
    return json;
}

// Prints the service state, the last cycle and each resource, as JSON or as a table. Exit code:
// failure when the agent does not run or its report is unusable, kInAlert when any resource is in
// alert, kSuccess otherwise.
int showStatus(service::AgentParts& parts, CommandIo& io) {
    const RunningAgent agent = readRunningAgent(parts);
    const QString state = service::serviceStateCaption(agent.state);
    const bool known = agent.report.has_value();
    // The conditional yields a prvalue copy of the optional, and the const reference extends that
    // copy's life to the end of the function.
    const std::optional<core::CycleReport>& cycle =
        known ? agent.report->cycle : std::optional<core::CycleReport>();
    // Reasons run in parallel with cycle->resources by index. value(i) gives an empty string where
    // the list is shorter.
    const QStringList reasons = known ? agent.report->reasons : QStringList();
    int inAlert = 0;
    if (cycle) {
        for (const core::ResourceReading& r : cycle->resources) {
            if (r.inAlert) ++inAlert;
        }
    }
    if (io.json) {
        QJsonObject service{{QStringLiteral("name"), agent.name},
                            {QStringLiteral("state"), state},
                            {QStringLiteral("code"), agent.state},
                            {QStringLiteral("installed"), agent.installed},
                            {QStringLiteral("running"), agent.running}};
        QJsonObject o{{QStringLiteral("service"), service}};
        if (known) {
            o.insert(QStringLiteral("pid"), agent.report->pid);
            o.insert(QStringLiteral("started"), utcText(agent.report->startedMs));
        }
        QJsonArray list;
        if (cycle) {
            QJsonObject last{{QStringLiteral("ended"), utcText(cycle->endedMs)},
                             {QStringLiteral("durationMs"), cycle->durationMs}};
            // alertMailMs above zero means a mail was attempted; alertMailOk tells whether it went
            // out.
            if (cycle->alertMailMs > 0) {
                last.insert(QStringLiteral("alertMail"),
                            QJsonObject{{QStringLiteral("time"), utcText(cycle->alertMailMs)},
                                        {QStringLiteral("sent"), cycle->alertMailOk}});
            }
            o.insert(QStringLiteral("lastCycle"), last);
            for (qsizetype i = 0; i < cycle->resources.size(); ++i) {
                const core::ResourceReading& r = cycle->resources[i];
                QJsonObject e{{QStringLiteral("path"), r.unc},
                              {QStringLiteral("description"), r.description},
                              {QStringLiteral("alertMB"), r.alertLevelMB},
                              {QStringLiteral("freeMB"),
                               r.currentMB < 0 ? QJsonValue::Null : QJsonValue(r.currentMB)},
                              {QStringLiteral("inAlert"), r.inAlert}};
                if (!reasons.value(i).isEmpty())
                    e.insert(QStringLiteral("reason"), reasons.value(i));
                if (r.discovered) e.insert(QStringLiteral("discovered"), true);
                list.append(e);
            }
        } else {
            o.insert(QStringLiteral("lastCycle"), QJsonValue::Null);
        }
        o.insert(QStringLiteral("resources"), list);
        o.insert(QStringLiteral("inAlert"), inAlert);
        io.print(o);
    } else {
        io.out << "Service " << terminalText(agent.name) << ": ";
        // Shows the state caption whenever the service runs or is installed, and "unknown" when
        // that caption is empty.
        if (agent.running || agent.installed)
            io.out << (state.isEmpty() ? QStringLiteral("unknown") : state);
        else
            io.out << "not installed";
        // Running without being installed means an agent started in the foreground.
        if (agent.running && !agent.installed) io.out << " (in the foreground, not installed)";
        io.out << "\n";
        if (known) {
            if (cycle) {
                io.out << "Last poll cycle: ended " << localText(cycle->endedMs) << ", took "
                       << cycle->durationMs << " ms\n";
                if (cycle->alertMailMs > 0)
                    io.out << "Last alert mail: " << localText(cycle->alertMailMs) << ", "
                           << (cycle->alertMailOk ? "sent" : "failed") << "\n";
            } else {
                io.out << "Last poll cycle: none yet (the service started "
                       << localText(agent.report->startedMs) << ")\n";
            }
        }
        if (cycle && !cycle->resources.isEmpty()) {
            TextTable t({QStringLiteral("PATH"), QStringLiteral("FREE MB"),
                         QStringLiteral("ALERT MB"), QStringLiteral("STATE")},
                        {false, true, true, false});
            for (qsizetype i = 0; i < cycle->resources.size(); ++i) {
                const core::ResourceReading& r = cycle->resources[i];
                QString word = r.inAlert ? QStringLiteral("ALERT") : QStringLiteral("ok");
                // reasons[i] is reached only when value(i) was non-empty, so i is within the list.
                if (!reasons.value(i).isEmpty()) word += QStringLiteral(" (%1)").arg(reasons[i]);
                t.addRow({r.discovered ? r.unc + QLatin1String(" (discovered)") : r.unc,
                          r.currentMB < 0 ? QStringLiteral("error") : QString::number(r.currentMB),
                          QString::number(r.alertLevelMB), word});
            }
            io.out << t.text();
            // For example "3 of 12 resources in alert".
            io.out << inAlert << " of " << cycle->resources.size() << " resources in alert\n";
        }
    }
    // Flushes first, so the report precedes the failure message that io.fail writes.
    io.out.flush();
    if (!agent.running)
        return io.fail(QStringLiteral("the agent does not run, so its state is unknown"));
    // Running but with no parsed report: the reason readRunningAgent recorded becomes the failure
    // message.
    if (!known) return io.fail(agent.problem);
    return inAlert > 0 ? kInAlert : kSuccess;
}

namespace {

// Passes every line on to the activity log and shows the mail client's lines as they come.
class MailLines : public core::StatusLog {
public:
    // next may be null; then lines are only kept and shown.
    MailLines(core::StatusLog* next, CommandIo& io) : next_(next), io_(io) {}
    // Every line goes to the previous log first, so the activity log stays complete. Only lines
    // starting with "SMTP:" are kept and shown.
    void LogStatus(const QString& text) override {
        if (next_) next_->LogStatus(text);
        if (!text.startsWith(QLatin1String("SMTP:"))) return;
        lines << text;
        if (!io_.json) {
            io_.out << text << "\n";
            io_.out.flush();
        }
    }
    QStringList lines;

private:
    core::StatusLog* next_;
    CommandIo& io_;
};

}  // namespace

// Sends the test message while the context's status log is temporarily this command's tee. With
// mail disabled it fails without contacting any server.
int sendTestMail(service::AgentParts& parts, CommandIo& io) {
    mail::SMTPClient& client = parts.mail.client();
    if (!client.mailEnabled())
        return io.fail(
            QStringLiteral("mail is off (the setting Enabled is False); nothing was "
                           "sent"));
    core::StatusLog* const log = parts.ctx.statusLog;
    MailLines tee(log, io);
    // The tee lives on this stack frame, so the original log must be put back (below) before the
    // function returns.
    parts.ctx.statusLog = &tee;
    // The settings as stored: the load has filled the dialog's model with them.
    const bool sent = client.form().sendTestMessage();
    parts.ctx.statusLog = log;
    // The outcome goes to the change log whether or not the message was sent.
    logChange(parts, sent ? QStringLiteral("test message sent to %1").arg(client.ToAddress)
                          : QStringLiteral("test message to %1 not sent").arg(client.ToAddress));
    if (io.json) {
        QJsonArray lines;
        for (const QString& l : tee.lines)
            lines.append(l);
        io.print(QJsonObject{{QStringLiteral("sent"), sent}, {QStringLiteral("lines"), lines}});
    } else if (sent) {
        io.out << "The test message was sent to " << terminalText(client.ToAddress) << ".\n";
    }
    // Why it went without AUTH stays in view after the server's refusal that followed.
    const QString withheld = client.form().testAuthNotice();
    if (sent) return kSuccess;
    // The last SMTP line becomes the reason. For lines ending in "SMTP: x" the failure reads "the
    // test message was not sent: SMTP: x".
    QString why = tee.lines.isEmpty() ? QString() : QStringLiteral(": ") + tee.lines.last();
    // The notice about the withheld AUTH is appended unless that last line already ends with it,
    // so it is not shown twice.
    if (!withheld.isEmpty() && !why.endsWith(withheld)) why += QStringLiteral("; SMTP:") + withheld;
    return io.fail(QStringLiteral("the test message was not sent%1").arg(why));
}

}  // namespace torvalen::cli
