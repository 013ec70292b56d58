#pragma once

#include <QIODevice>
#include <QJsonObject>
#include <QString>
#include <QTextStream>
#include <optional>

#include "core/AgentReport.h"

namespace torvalen::service {
class AgentParts;
}

namespace torvalen::cli {

struct CommandLine;

// Exit codes of the commands.
enum ExitCode { kSuccess = 0, kFailure = 1, kUsage = 2 };
// `status`: a resource is in alert.
constexpr int kInAlert = 2;

// Where a command writes: its answer on `out` (human text, or one JSON document with --json),
// each error as one line "torvalen: ..." on `err`. `in` is read only for --password-stdin.
struct CommandIo {
    QTextStream& out;
    QTextStream& err;
    QIODevice& in;
    bool json = false;

    // Writes "torvalen: <message>" to `err` and returns kFailure.
    int fail(const QString& message);
    // Writes the document with --json.
    void print(const QJsonObject& document);
};

// Runs one command (CommandLine::isCommand) on the installation of `parts`, whose
// configuration has been loaded. Every change is saved as the setup program saves it and
// logged in the event log with the user's name. Returns the exit code.
int runCommand(const CommandLine& cl, service::AgentParts& parts, CommandIo& io);

// The resources commands (ResourceCommands.cpp).
int listResources(service::AgentParts& parts, CommandIo& io);
int addResource(const CommandLine& cl, service::AgentParts& parts, CommandIo& io);
int removeResources(const CommandLine& cl, service::AgentParts& parts, CommandIo& io);
int testResource(const CommandLine& cl, service::AgentParts& parts, CommandIo& io);

// The settings commands (SettingCommands.cpp).
int listSettings(service::AgentParts& parts, CommandIo& io);
int setSettings(const CommandLine& cl, service::AgentParts& parts, CommandIo& io);

// What the command line knows of the running agent: the service's state and, while it runs,
// what it reports (core::AgentReport).
struct RunningAgent {
    QString name;  // the service's name
    int state = 0;
    bool installed = false;
    bool running = false;  // running, paused, or pausing or continuing
    std::optional<core::AgentReport> report;
    QString problem;  // why a running agent's report cannot be read
};
RunningAgent readRunningAgent(service::AgentParts& parts);
// The free MB of `unc` in the running agent's last cycle: the number, or null (`text` "error"
// for a failed measurement, "" when there is no reading).
QJsonValue freeMBOf(const RunningAgent& agent, const QString& unc, QString* text);

// `status` and `mail test` (AgentCommands.cpp).
int showStatus(service::AgentParts& parts, CommandIo& io);
int sendTestMail(service::AgentParts& parts, CommandIo& io);

// `history` (HistoryCommand.cpp): the points of one resource from the history files.
int showHistory(const CommandLine& cl, service::AgentParts& parts, CommandIo& io);
// A time of `history` ("now", "-36h", "2026-03-01T08:30", seconds since 1970) in seconds
// since the epoch; nullopt when it is none of them.
std::optional<qint64> historyTime(const QString& text, qint64 nowS);

// Writes the line `what` to the event log, naming the user: "Command line (USER): what".
void logChange(service::AgentParts& parts, const QString& what);
// False, after telling why on `err`, when this user cannot write the installation's settings
// and resource list.
bool canWrite(service::AgentParts& parts, CommandIo& io);

}  // namespace torvalen::cli
