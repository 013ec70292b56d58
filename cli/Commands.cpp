/*
 * Sends a parsed command line to the function for its command and gives those functions shared
 * helpers: error output with the program's prefix, indented JSON output, a status-log line naming
 * the current user, and a write-access check. A command that changes the settings or the resource
 * list is expected to call canWrite first and to stop when it returns false.
 */
#include "cli/Commands.h"

#include <QJsonDocument>

#include "cli/CommandLine.h"
#include "platform/CurrentUser.h"
#include "service/AgentParts.h"

namespace torvalen::cli {

// Returns kFailure so that a command can end with `return io.fail(...)`.
int CommandIo::fail(const QString& message) {
    err << "torvalen: " << message << Qt::endl;
    return kFailure;
}

void CommandIo::print(const QJsonObject& document) {
    out << QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
    out.flush();
}

void logChange(service::AgentParts& parts, const QString& what) {
    parts.ctx.LogStatus(
        QStringLiteral("Command line (%1): %2").arg(platform::currentUserName(), what));
}

bool canWrite(service::AgentParts& parts, CommandIo& io) {
    core::SetupModel& setup = parts.ctx.setup;
    // Runs the access check before readOnly() is read.
    setup.checkWriteAccess();
    if (!setup.readOnly()) return true;
    // The error is already printed here, so a caller that gets false only needs to return
    // kFailure.
    io.fail(QStringLiteral("this user cannot write the settings and the resource list in %1; "
                           "nothing was changed")
                .arg(parts.ctx.env.settingsFolder()));
    return false;
}

int runCommand(const CommandLine& cl, service::AgentParts& parts, CommandIo& io) {
    using Mode = CommandLine::Mode;
    switch (cl.mode) {
        case Mode::Resources:
            return listResources(parts, io);
        case Mode::ResourcesAdd:
            return addResource(cl, parts, io);
        case Mode::ResourcesRemove:
            return removeResources(cl, parts, io);
        case Mode::ResourcesTest:
            return testResource(cl, parts, io);
        case Mode::Settings:
            return listSettings(parts, io);
        case Mode::SettingsSet:
            return setSettings(cl, parts, io);
        case Mode::MailTest:
            return sendTestMail(parts, io);
        case Mode::Status:
            return showStatus(parts, io);
        case Mode::History:
            return showHistory(cl, parts, io);
        // The modes that are not commands land here; commandName() gives "" for them, so the
        // message reads "'' is not a command".
        default:
            return io.fail(QStringLiteral("'%1' is not a command").arg(cl.commandName()));
    }
}

}  // namespace torvalen::cli
