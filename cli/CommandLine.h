#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

#include "cli/StatusCheck.h"

namespace torvalen::cli {

// The program's command line:
//
//   torvalen                      the setup program
//   torvalen --service            the agent as the service
//   torvalen --check HOST[:PORT] [--timeout S] [--warning MB] [--critical MB]
//                    [--days-warning N] [--days-critical N]
//                                 one check of an agent's XML status port (see StatusCheck)
//   torvalen --install | --remove  install or remove the service (see service::ServiceCommands)
//   torvalen --help | --version
//   torvalen COMMAND ...          the commands that set up an installation without a window:
//     resources [--json]
//     resources add PATH [--alert MB] [--description TEXT] [--json]
//     resources remove PATH... [--json]
//     resources test PATH [--json]
//     settings [--json]
//     settings set NAME VALUE [NAME VALUE]... [--password-stdin] [--json]
//     mail test [--json]
//     status [--json]
//     history PATH [--from TIME] [--to TIME] [--step SECONDS] [--json]
//   each with --help.
//
// Options take their value as the next argument or after "=" ("--timeout=5"); the check's
// options also have the short forms -t, -w and -c. After a command, "--" ends its options, so
// that a path may begin with "-".
struct CommandLine {
    enum class Mode {
        Setup,
        Service,
        Check,
        Install,
        Remove,
        Help,
        Version,
        UsageError,  // unknown option, missing operand or options that do not go together:
                     // the usage lines and exit code 2
        CheckError,  // a check option with a missing or invalid value: UNKNOWN, exit code 3
        Resources,
        ResourcesAdd,
        ResourcesRemove,
        ResourcesTest,
        Settings,
        SettingsSet,
        MailTest,
        Status,
        History,
    };
    Mode mode = Mode::Setup;
    StatusCheck::Options check;
    QString error;  // what was wrong, for UsageError and CheckError
    // For UsageError: the command whose usage line goes with the message (Setup: the
    // program's usage lines).
    Mode usageOf = Mode::Setup;

    // The commands (Resources to Status).
    bool commandHelp = false;  // --help after a command: its help, exit code 0
    bool json = false;
    QStringList paths;                               // resources add, remove, test
    std::optional<qint32> alertMB;                   // resources add --alert
    std::optional<QString> description;              // resources add --description
    QList<std::pair<QString, QString>> assignments;  // settings set NAME VALUE ...
    bool passwordStdin = false;                      // settings set --password-stdin
    QString from, to, step;                          // history --from, --to, --step (as given)

    // True for the commands that set up an installation (Resources to Status).
    bool isCommand() const;
    // "resources add" and the like, for messages; "" for the other modes.
    QString commandName() const;

    // `args` without the program name.
    static CommandLine parse(const QStringList& args);

    static QString usage();    // the usage lines, each ending in a line break
    static QString help();     // the text of --help
    static QString version();  // the text of --version
    // The usage line of a command and its help (`torvalen resources add --help`).
    static QString commandUsage(Mode mode);
    static QString commandHelpText(Mode mode);
};

}  // namespace torvalen::cli
