// `torvalen resources`, `resources add`, `resources remove` and `resources test`: the resource
// edit dialog's add, change and Test and the setup window's delete, on the same table and
// list file.
#include <QJsonArray>
#include <QList>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/TextTable.h"
#include "core/MeasurementReasons.h"
#include "service/AgentParts.h"

namespace torvalen::cli {

namespace {

// The path as the list file stores it (what the save makes of it), telling the user when that
// differs from what was given.
QString storedForm(const QString& text, const char* what, CommandIo& io) {
    QString stored = text;
    if (core::listfile::makeStorable(&stored)) {
        io.err << "torvalen: the resource list cannot hold a double quote, \"{CR}\" or a line "
                  "break; the "
               << what << " is stored as \"" << stored << "\"\n";
    }
    return stored;
}

QList<int> indexesOf(const core::ResourceTable& table, const QString& unc) {
    QList<int> found;
    for (int i = 1; i <= table.count(); ++i) {
        if (table.at(i).UNC == unc) found << i;
    }
    return found;
}

QString describe(const core::ResourceEntry& e) {
    return QStringLiteral("alert level %1 MB, description \"%2\"")
        .arg(e.AlertLevel)
        .arg(e.Description);
}

QJsonObject entryJson(const core::ResourceEntry& e) {
    QJsonObject o{{QStringLiteral("path"), e.UNC},
                  {QStringLiteral("alertMB"), e.AlertLevel},
                  {QStringLiteral("description"), e.Description}};
    if (e.Discovered) o.insert(QStringLiteral("discovered"), true);
    return o;
}

}  // namespace

int listResources(service::AgentParts& parts, CommandIo& io) {
    const core::ResourceTable& table = parts.ctx.Resources;
    // The free space the running agent found in its last cycle, where one runs.
    const RunningAgent agent = readRunningAgent(parts);
    if (io.json) {
        QJsonArray list;
        for (int i = 1; i <= table.count(); ++i) {
            const core::ResourceEntry& e = table.at(i);
            QJsonObject o = entryJson(e);
            QString text;
            o.insert(QStringLiteral("freeMB"), freeMBOf(agent, e.UNC, &text));
            list.append(o);
        }
        io.print(QJsonObject{{QStringLiteral("resources"), list},
                             {QStringLiteral("agentRunning"), agent.running}});
        return kSuccess;
    }
    if (table.count() == 0) {
        io.out << "No resources.\n";
        return kSuccess;
    }
    TextTable t({QStringLiteral("PATH"), QStringLiteral("ALERT MB"), QStringLiteral("FREE MB"),
                 QStringLiteral("DESCRIPTION")},
                {false, true, true, false});
    for (int i = 1; i <= table.count(); ++i) {
        const core::ResourceEntry& e = table.at(i);
        QString free;
        freeMBOf(agent, e.UNC, &free);
        // A mounted file system WatchMounts watches is marked: it is not in the list.
        t.addRow({e.Discovered ? e.UNC + QLatin1String(" (discovered)") : e.UNC,
                  QString::number(e.AlertLevel), free, e.Description});
    }
    io.out << t.text();
    return kSuccess;
}

int addResource(const CommandLine& cl, service::AgentParts& parts, CommandIo& io) {
    core::AgentContext& ctx = parts.ctx;
    core::ResourceTable& table = ctx.Resources;
    const QString unc = storedForm(cl.paths.first(), "path", io);
    std::optional<QString> description;
    if (cl.description) description = storedForm(*cl.description, "description", io);
    if (!canWrite(parts, io)) return kFailure;

    enum class Action { Added, Changed, Unchanged } action = Action::Unchanged;
    // A mounted file system WatchMounts watches is kept in the list (as the setup window's
    // keep does), with the alert level and description given, else its current alert level.
    for (int i = table.count(); i >= 1; --i) {
        const core::ResourceEntry& e = table.at(i);
        if (!e.Discovered || e.UNC != unc) continue;
        const qint32 level = cl.alertMB.value_or(e.AlertLevel);
        table.keepDiscovered(i, description.value_or(QString()));
        table.ResourceUpdate(i, std::nullopt, QString(), table.at(i).Description, level);
        action = Action::Added;
    }
    const QList<int> found = indexesOf(table, unc);
    if (action == Action::Added) {
        // Kept above.
    } else if (found.isEmpty()) {
        if (table.count() >= core::ResourceTable::kMaxResources)
            return io.fail(QStringLiteral("the list holds %1 resources, the most it can; %2 was "
                                          "not added")
                               .arg(core::ResourceTable::kMaxResources)
                               .arg(unc));
        // As the edit dialog's add: the default alert level unless one is given.
        table.ResourceAdd(unc, description.value_or(QString()),
                          cl.alertMB.value_or(ctx.config.newResourceAlertLevel()));
        action = Action::Added;
    } else {
        // As the edit dialog's change, of every entry with this path; what is not given stays.
        for (int i : found) {
            const core::ResourceEntry& e = table.at(i);
            const QString newDescription = description.value_or(e.Description);
            const qint32 newAlert = cl.alertMB.value_or(e.AlertLevel);
            if (newDescription == e.Description && newAlert == e.AlertLevel) continue;
            table.ResourceUpdate(i, std::nullopt, unc, newDescription, newAlert);
            action = Action::Changed;
        }
    }
    // The entry as it stands now (the first one, should the list hold the path twice).
    core::ResourceEntry entry;
    for (int i = 1; i <= table.count(); ++i) {
        if (table.at(i).UNC == unc) {
            entry = table.at(i);
            break;
        }
    }
    if (action != Action::Unchanged) {
        ctx.setup.RefreshGrid();
        if (!ctx.setup.save())
            return io.fail(
                QStringLiteral("the resource list was not saved; the event log says "
                               "why"));
        logChange(parts, QStringLiteral("resource %1 %2, %3")
                             .arg(unc,
                                  action == Action::Added ? QStringLiteral("added")
                                                          : QStringLiteral("changed"),
                                  describe(entry)));
    }
    const QString word = action == Action::Added     ? QStringLiteral("added")
                         : action == Action::Changed ? QStringLiteral("changed")
                                                     : QStringLiteral("unchanged");
    if (io.json) {
        QJsonObject o = entryJson(entry);
        o.insert(QStringLiteral("result"), word);
        io.print(o);
    } else {
        io.out << terminalText(unc) << ": " << word << ", " << terminalText(describe(entry))
               << "\n";
    }
    return kSuccess;
}

int removeResources(const CommandLine& cl, service::AgentParts& parts, CommandIo& io) {
    core::AgentContext& ctx = parts.ctx;
    core::ResourceTable& table = ctx.Resources;
    if (!canWrite(parts, io)) return kFailure;
    QList<std::pair<QString, bool>> results;  // path, removed
    QStringList removed;
    for (const QString& path : cl.paths) {
        QString unc = path;
        core::listfile::makeStorable(&unc);
        QList<int> found = indexesOf(table, unc);
        // A discovered mount is not in the list: WatchMountsExclude leaves it out.
        found.removeIf([&](int i) { return table.at(i).Discovered; });
        // From the highest index down, so that the lower ones stay valid.
        for (qsizetype k = found.size() - 1; k >= 0; --k)
            table.ResourceDelete(found[k]);
        results.append({path, !found.isEmpty()});
        if (!found.isEmpty()) removed << unc;
    }
    if (!removed.isEmpty()) {
        ctx.setup.RefreshGrid();
        if (!ctx.setup.save())
            return io.fail(
                QStringLiteral("the resource list was not saved; the event log says "
                               "why"));
        for (const QString& unc : removed)
            logChange(parts, QStringLiteral("resource %1 removed").arg(unc));
    }
    if (io.json) {
        QJsonArray list;
        for (const auto& [path, gone] : results) {
            list.append(
                QJsonObject{{QStringLiteral("path"), path},
                            {QStringLiteral("result"),
                             gone ? QStringLiteral("removed") : QStringLiteral("not present")}});
        }
        io.print(QJsonObject{{QStringLiteral("resources"), list}});
    } else {
        for (const auto& [path, gone] : results)
            io.out << terminalText(path) << ": " << (gone ? "removed" : "not present") << "\n";
    }
    return kSuccess;
}

int testResource(const CommandLine& cl, service::AgentParts& parts, CommandIo& io) {
    const QString path = cl.paths.first();
    platform::VolumeError why = platform::VolumeError::None;
    // As the edit dialog's Test: one measurement with the measurement time-out.
    const qint32 freeMB = parts.ctx.probe.FreeSpaceMB(path, &why);
    const QString text = core::FreeSpaceProbe::testResultText(freeMB);
    if (io.json) {
        QJsonObject o{{QStringLiteral("path"), path},
                      {QStringLiteral("freeMB"),
                       freeMB == -1 ? QJsonValue(QJsonValue::Null) : QJsonValue(freeMB)},
                      {QStringLiteral("text"), text}};
        if (freeMB == -1)
            o.insert(QStringLiteral("reason"), core::MeasurementReasons::reasonText(why, path));
        io.print(o);
    } else {
        io.out << text << "\n";
    }
    if (freeMB != -1) return kSuccess;
    return io.fail(terminalText(QStringLiteral("%1 cannot be measured: %2")
                                    .arg(path, core::MeasurementReasons::reasonText(why, path))));
}

}  // namespace torvalen::cli
