/*
 * Turns the program's arguments into a CommandLine. parse sends a first word that does not start
 * with '-' to parseCommand, and everything else, including no arguments, to parseAgentOptions.
 * Each parser stops at its first problem and returns mode UsageError or CheckError with the reason
 * in error; when the arguments ask for a check, a usage error becomes CheckError, so the answer
 * stays one monitoring line. The kCommands table holds each command's name, usage and help text.
 * commandName, commandUsage and commandHelpText look these up by mode and fall back to the
 * program's own usage and help.
 */
#include "cli/CommandLine.h"

#include "platform/ProductInfo.h"

#include <optional>

namespace torvalen::cli {

namespace {

// Largest threshold accepted, in MB: what the agent's 32-bit alert levels can hold.
constexpr qint64 kMaxMB = 2147483647;

}  // namespace

// The synopsis of every form. commandUsage falls back to it for a mode without an entry in
// kCommands.
QString CommandLine::usage() {
    return QStringLiteral(
        "usage: torvalen [--service]\n"
        "       torvalen --check HOST[:PORT] [--timeout S] [--warning MB] [--critical MB]\n"
        "                        [--days-warning N] [--days-critical N]\n"
        "       torvalen --check -H HOST [-p PORT] [-t S] [-w MB] [-c MB]\n"
        "       torvalen --install | --remove\n"
        "       torvalen --help | --version\n"
        "       torvalen resources [add|remove|test] ...\n"
        "       torvalen settings [set NAME VALUE...]\n"
        "       torvalen mail test\n"
        "       torvalen status\n");
}

// The synopsis followed by the option text, with %1 filled by the product description.
QString CommandLine::help() {
    return usage() + QStringLiteral(
                         "\n%1\n"
                         "\n"
                         "Without options, the setup program starts.\n"
                         "\n"
                         "  --service            run as the service (in a terminal: in the "
                         "foreground,\n"
                         "                       Ctrl-C stops it)\n"
                         "  --check HOST[:PORT]  ask the agent on HOST for its status on its "
                         "XML status\n"
                         "                       port (default 111), print one line for a "
                         "monitoring\n"
                         "                       engine and exit with 0 OK, 1 WARNING, 2 "
                         "CRITICAL or\n"
                         "                       3 UNKNOWN; an IPv6 address goes in brackets: "
                         "[::1]:111\n"
                         "  -H, --host HOST      the host to check, any form (also a bare "
                         "IPv6 address)\n"
                         "  -p, --port PORT      its XML status port (default 111)\n"
                         "  -t, --timeout S      give up after S seconds (default 10)\n"
                         "  -w, --warning MB     WARNING when a resource has at most MB "
                         "megabytes free\n"
                         "  -c, --critical MB    CRITICAL when a resource has at most MB "
                         "megabytes free\n"
                         "  --days-warning N     WARNING when a resource is forecast to be "
                         "full in less\n"
                         "                       than N days\n"
                         "  --days-critical N    CRITICAL when a resource is forecast to be "
                         "full in less\n"
                         "                       than N days\n"
                         "  --install            install the service, so that it starts at "
                         "boot (needs\n"
                         "                       root where systemd runs)\n"
                         "  --remove             stop the service if it runs and remove it\n"
                         "  --help               show this help and exit\n"
                         "  --version            show the version and exit\n"
                         "\n"
                         "Commands that set up this installation without a window (each "
                         "takes --json\n"
                         "for output that scripts read, and --help):\n"
                         "  resources            list the resources\n"
                         "  resources add PATH   add a resource, or change the one with "
                         "this path\n"
                         "  resources remove PATH...\n"
                         "                       remove resources\n"
                         "  resources test PATH  measure a path once\n"
                         "  settings             list the settings and where their values "
                         "come from\n"
                         "  settings set NAME VALUE...\n"
                         "                       change settings\n"
                         "  mail test            send the test message\n"
                         "  status               the running agent's state; exit code 2 "
                         "while a\n"
                         "                       resource is in alert\n"
                         "\n"
                         "A refused connection means that the agent is in alert: it closes "
                         "its XML\n"
                         "status port while a resource is at or below its alert level.\n"
                         "Exit status of other uses: 0 success, 1 failure, 2 wrong usage "
                         "(and for\n"
                         "'status', a resource in alert).\n")
                         .arg(QLatin1String(product::kDescription));
}

// One line: the display name in parentheses, then the version text.
QString CommandLine::version() {
    return QStringLiteral("torvalen (%1) %2\n")
        .arg(QLatin1String(product::kDisplayName), QLatin1String(product::kVersionText));
}

namespace {

// Parses the options of the agent itself: help, version, install or remove, the service and a
// status check with its host, port, time-out and thresholds. Values are range-checked as they are
// read. The host and threshold rules that need every option are checked after the loop. Without
// --check, -H, --host, -p or --port the result is Service or Setup.
CommandLine parseAgentOptions(const QStringList& args) {
    using Mode = CommandLine::Mode;
    CommandLine cl;
    // checkOption records an option that only a check takes, so that after the loop it can be
    // refused when no check was asked for.
    bool service = false, check = false, checkOption = false;
    QString target, hostOption;
    std::optional<quint16> portOption;
    // A command line that asks for a check answers as a monitoring plugin, also when it is
    // wrong: UNKNOWN, one line on standard output.
    bool checking = false;
    // A pre-scan, so that an error met before the check option still answers as a check. "--bogus
    // --check host" gives CheckError, not UsageError.
    for (const QString& a : args) {
        if (a == QLatin1String("--check") || a.startsWith(QLatin1String("--check=")) ||
            a == QLatin1String("-H") || a == QLatin1String("--host") ||
            a.startsWith(QLatin1String("--host=")))
            checking = true;
    }
    // Errors any use can make: a monitoring line when checking, a usage message otherwise.
    auto usageError = [&](const QString& why) {
        cl.mode = checking ? Mode::CheckError : Mode::UsageError;
        cl.error = why;
        return cl;
    };
    // Errors only a check's own options can make, so they always answer as a check.
    auto checkError = [&](const QString& why) {
        cl.mode = Mode::CheckError;
        cl.error = why;
        return cl;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        QString name = arg, value;
        bool inlineValue = false;
        // Only long options split at '='. "--timeout=5" gives name "--timeout" and value "5".
        // "-t=5" stays whole and ends as an unknown option.
        if (arg.startsWith(QLatin1String("--"))) {
            if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0) {
                name = arg.left(eq);
                value = arg.mid(eq + 1);
                inlineValue = true;
            }
        }
        // Takes the inline value, or else the next argument, advancing i past it; it returns false
        // at the end of the list. The next argument is taken even when it starts with '-', so "-t
        // -w" gives -t the value "-w", which then fails as a number.
        auto takeValue = [&](QString* out) {
            if (inlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        // Help returns at once, so any arguments after it go unchecked; "--service --help" shows
        // the help.
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            if (inlineValue) return usageError(QStringLiteral("'%1' takes no value").arg(name));
            cl.mode = Mode::Help;
            return cl;
        }
        if (name == QLatin1String("--version")) {
            if (inlineValue) return usageError(QStringLiteral("'%1' takes no value").arg(name));
            cl.mode = Mode::Version;
            return cl;
        }
        if (name == QLatin1String("--install") || name == QLatin1String("--remove")) {
            if (inlineValue) return usageError(QStringLiteral("'%1' takes no value").arg(name));
            // Install and remove must be the only argument: "--install --service" is refused.
            if (args.size() != 1) return usageError(QStringLiteral("'%1' goes alone").arg(name));
            cl.mode = name == QLatin1String("--install") ? Mode::Install : Mode::Remove;
            return cl;
        }
        // "--service=x" fails this test and, since it starts with '-', ends as an unknown option.
        if (name == QLatin1String("--service") && !inlineValue) {
            service = true;
        } else if (name == QLatin1String("--check")) {
            if (check) return usageError(QStringLiteral("'--check' given twice"));
            check = true;
            // Its operand is optional: the host may come with -H instead.
            if (inlineValue) {
                target = value;
                if (target.isEmpty())
                    return usageError(QStringLiteral("'--check' needs HOST[:PORT]"));
            } else if (i + 1 < args.size() && !args[i + 1].startsWith(QLatin1Char('-'))) {
                target = args[++i];
            }
        } else if (name == QLatin1String("--host") || name == QLatin1String("-H") ||
                   name == QLatin1String("--port") || name == QLatin1String("-p")) {
            // -H or -p alone makes the command line a check, as "-H host" does.
            check = true;
            // Messages name the option as typed: the long form without its "=value", the short
            // form whole.
            const QString option = arg.startsWith(QLatin1String("--")) ? name : arg;
            QString v;
            if (!takeValue(&v) || v.isEmpty())
                return usageError(QStringLiteral("%1 needs a value").arg(option));
            if (name == QLatin1String("--host") || name == QLatin1String("-H")) {
                if (!hostOption.isEmpty())
                    return usageError(QStringLiteral("%1 given twice").arg(option));
                hostOption = v;
            } else {
                bool ok = false;
                const int port = v.toInt(&ok);
                // toInt fails on text such as "80x"; zero and values above 65535 are refused by
                // range.
                if (!ok || port < 1 || port > 65535)
                    return usageError(
                        QStringLiteral("%1 '%2' is not a port from 1 to 65535").arg(option, v));
                portOption = static_cast<quint16>(port);
            }
        } else if (name == QLatin1String("--timeout") || name == QLatin1String("-t") ||
                   name == QLatin1String("--warning") || name == QLatin1String("-w") ||
                   name == QLatin1String("--critical") || name == QLatin1String("-c") ||
                   name == QLatin1String("--days-warning") ||
                   name == QLatin1String("--days-critical")) {
            checkOption = true;
            const QString option = arg.startsWith(QLatin1String("--")) ? name : arg;
            QString v;
            if (!takeValue(&v)) return checkError(QStringLiteral("%1 needs a value").arg(option));
            bool ok = false;
            if (name == QLatin1String("--timeout") || name == QLatin1String("-t")) {
                const double s = v.toDouble(&ok);
                // !(s > 0) also refuses NaN. Accepted values lie in (0, 3600].
                if (!ok || !(s > 0) || s > 3600)
                    return checkError(
                        QStringLiteral("%1 '%2' is not a number of seconds from 0.001 to 3600")
                            .arg(option, v));
                // Rounds to the nearest millisecond, at least 1: 1.2345 s gives 1234.5 + 0.5 =
                // 1235 ms.
                cl.check.timeoutMs = qMax(1, static_cast<int>(s * 1000.0 + 0.5));
            } else if (name.startsWith(QLatin1String("--days-"))) {
                const double days = v.toDouble(&ok);
                if (!ok || !(days > 0) || days > 36500)
                    return checkError(
                        QStringLiteral("%1 '%2' is not a number of days from 0.001 to 36500")
                            .arg(option, v));
                if (name == QLatin1String("--days-warning"))
                    cl.check.daysWarning = days;
                else
                    cl.check.daysCritical = days;
            } else {
                // Whole megabytes from 0 to kMaxMB; "1.5" fails toLongLong.
                const qint64 mb = v.toLongLong(&ok);
                if (!ok || mb < 0 || mb > kMaxMB)
                    return checkError(
                        QStringLiteral("%1 '%2' is not a number of megabytes").arg(option, v));
                if (name == QLatin1String("--warning") || name == QLatin1String("-w"))
                    cl.check.warningMB = mb;
                else
                    cl.check.criticalMB = mb;
            }
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return usageError(QStringLiteral("unknown option '%1'").arg(arg));
        } else {
            return usageError(QStringLiteral("unexpected argument '%1'").arg(arg));
        }
    }
    // Checked after the loop, so the order of the two options does not matter.
    if (check && service)
        return usageError(QStringLiteral("'--check' and '--service' exclude each other"));
    if (checkOption && !check)
        return usageError(QStringLiteral(
            "--timeout, --warning, --critical, --days-warning and --days-critical go with "
            "--check"));
    // Neither a service nor a check, that is no arguments at all, starts the setup program.
    if (!check) {
        cl.mode = service ? Mode::Service : Mode::Setup;
        return cl;
    }
    // A host from both --check and -H is refused even when the two agree.
    if (!target.isEmpty() && !hostOption.isEmpty())
        return checkError(
            QStringLiteral("the host is given twice: '%1' and -H '%2'").arg(target, hostOption));
    if (target.isEmpty() && hostOption.isEmpty())
        return checkError(QStringLiteral("no host to check: --check HOST[:PORT] or -H HOST"));
    if (!hostOption.isEmpty()) {
        // The host as it is, also an IPv6 address without brackets.
        QString host = hostOption;
        // "[::1]" becomes "::1". A bare "::1" passes unchanged, because -H takes no port.
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        if (host.isEmpty()) return checkError(QStringLiteral("-H '%1' is no host").arg(hostOption));
        cl.check.host = host;
        cl.check.port = portOption.value_or(StatusCheck::kDefaultPort);
    } else {
        bool hasPort = false;
        // parseTarget splits HOST[:PORT] into host and port, and hasPort tells whether the target
        // carried a port itself.
        if (!StatusCheck::parseTarget(target, &cl.check.host, &cl.check.port, &hasPort))
            return checkError(QStringLiteral("'%1' is not HOST[:PORT]").arg(target));
        if (portOption) {
            // The same port twice is accepted: "--check h:111 -p 111" passes, "--check h:111 -p
            // 222" does not.
            if (hasPort && *portOption != cl.check.port)
                return checkError(QStringLiteral("the port is given twice: '%1' and -p %2")
                                      .arg(target)
                                      .arg(*portOption));
            cl.check.port = *portOption;
        }
    }
    // Alerts fire at or below a number of free MB, so warning must be the larger level: warning
    // 500 with critical 100 passes, 100 with 500 is refused.
    if (cl.check.warningMB && cl.check.criticalMB && *cl.check.warningMB < *cl.check.criticalMB)
        return checkError(QStringLiteral("--warning (%1 MB) is below --critical (%2 MB)")
                              .arg(*cl.check.warningMB)
                              .arg(*cl.check.criticalMB));
    // Forecast days follow the same rule: the warning horizon must be at least the critical one.
    if (cl.check.daysWarning && cl.check.daysCritical &&
        *cl.check.daysWarning < *cl.check.daysCritical)
        return checkError(QStringLiteral("--days-warning (%1) is below --days-critical (%2)")
                              .arg(*cl.check.daysWarning)
                              .arg(*cl.check.daysCritical));
    cl.mode = Mode::Check;
    return cl;
}

}  // namespace

// The nine modes that work on the installation without a window: the resources, settings, mail
// test, status and history commands.
bool CommandLine::isCommand() const {
    switch (mode) {
        case Mode::Resources:
        case Mode::ResourcesAdd:
        case Mode::ResourcesRemove:
        case Mode::ResourcesTest:
        case Mode::Settings:
        case Mode::SettingsSet:
        case Mode::MailTest:
        case Mode::Status:
        case Mode::History:
            return true;
        default:
            return false;
    }
}

namespace {

// One command's texts. name is also what `torvalen NAME --help` is built from after a usage error.
struct CommandInfo {
    CommandLine::Mode mode;
    const char* name;
    const char* usage;  // after "usage: torvalen "
    const char* help;   // what follows the usage line
};

// One entry per command mode, searched in order by infoOf. A mode absent here gets the program's
// full usage and help instead.
const CommandInfo kCommands[] = {
    {CommandLine::Mode::Resources, "resources", "resources [--json]",
     "Lists the resources: path, alert level in MB, the free MB the running agent\n"
     "found in its last poll cycle (empty when no agent runs or it has not measured\n"
     "the path yet), and the description.\n"},
    {CommandLine::Mode::ResourcesAdd, "resources add",
     "resources add PATH [--alert MB] [--description TEXT] [--json]",
     "Adds a resource: a mount point such as /srv/data or a share \\\\server\\share.\n"
     "When the list holds the path already, changes the fields given instead, so the\n"
     "command is safe to repeat.\n"
     "\n"
     "  --alert MB           alert level in megabytes (for a new resource the\n"
     "                       default alert level when its type is MB, else 0)\n"
     "  --description TEXT   description shown with the resource\n"},
    {CommandLine::Mode::ResourcesRemove, "resources remove", "resources remove PATH... [--json]",
     "Removes the resources with these paths. A path that is not in the list is\n"
     "reported as \"not present\" and is not an error.\n"},
    {CommandLine::Mode::ResourcesTest, "resources test", "resources test PATH [--json]",
     "Measures the free space of a path once, with the measurement time-out, and\n"
     "prints what the setup program's Test button shows. Exit code 1 when it cannot\n"
     "be measured.\n"},
    {CommandLine::Mode::Settings, "settings", "settings [--json]",
     "Lists every setting of the sections TORVALEN and SMTP with its value and its\n"
     "source: \"set\" when the settings hold a value, \"default\" when not. Passwords\n"
     "are never shown, only whether one is set.\n"},
    {CommandLine::Mode::SettingsSet, "settings set",
     "settings set NAME VALUE [NAME VALUE]... [--password-stdin]\n                    [--json]",
     "Changes settings with the checks of the setup program: all of them, or none\n"
     "when one is refused. A running service is restarted so that it works with\n"
     "them. 'torvalen settings' lists the names.\n"
     "\n"
     "  --password-stdin     read the relay password (RelayPassword) from the first\n"
     "                       line of standard input; it is never taken from the\n"
     "                       arguments\n"},
    {CommandLine::Mode::MailTest, "mail test", "mail test [--json]",
     "Sends the test message with the stored mail settings, as the mail dialog's\n"
     "Send Test does, and prints each step of the SMTP session. Exit code 1 when it\n"
     "was not sent.\n"},
    {CommandLine::Mode::Status, "status", "status [--json]",
     "Prints the local agent's state as the running agent reports it: the service\n"
     "state, the time of its last poll cycle and each resource with its free MB and\n"
     "whether it is in alert. Measures nothing. Exit code 0 when no resource is in\n"
     "alert, 2 while one is, 1 when no agent runs.\n"},
    {CommandLine::Mode::History, "history",
     "history PATH [--from TIME] [--to TIME] [--step SECONDS]\n                    [--json]",
     "Prints the history of a resource from the installation's history files (no\n"
     "agent needs to run): each point's time, free space, capacity and free inodes,\n"
     "or why its measurement failed. The points come from the finest tier that\n"
     "reaches back to --from: every cycle of the last 48 hours, 5-minute points of\n"
     "30 days, hourly points of 2 years; each point of a tier is the lowest free\n"
     "space of its span. Exit code 1 when the path has no history.\n"
     "\n"
     "  --from TIME          the first time (default: a day before --to)\n"
     "  --to TIME            the last time (default: now)\n"
     "  --step SECONDS       one point per span of this many seconds, the lowest\n"
     "                       of the span\n"
     "\n"
     "A TIME is 'now', a time before now such as -90m, -36h or -7d, a date or\n"
     "date and time such as 2026-03-01 or 2026-03-01T08:30 (local time), or seconds\n"
     "since 1970.\n"},
};

// Linear search over kCommands; null for a mode that is not a command.
const CommandInfo* infoOf(CommandLine::Mode mode) {
    for (const CommandInfo& c : kCommands) {
        if (c.mode == mode) return &c;
    }
    return nullptr;
}

// The words of the commands, after the program name.
std::optional<CommandLine::Mode> commandOf(const QString& first, const QString& second,
                                           bool* twoWords) {
    using Mode = CommandLine::Mode;
    *twoWords = false;
    // "resources" with any other second word is the listing. That word stays an operand and is
    // refused later: "resources list" gives "unknown word 'list' after 'resources' (add, remove or
    // test?)".
    if (first == QLatin1String("resources")) {
        for (const auto& [word, mode] :
             {std::pair{"add", Mode::ResourcesAdd}, std::pair{"remove", Mode::ResourcesRemove},
              std::pair{"test", Mode::ResourcesTest}}) {
            if (second == QLatin1String(word)) {
                *twoWords = true;
                return mode;
            }
        }
        return Mode::Resources;
    }
    if (first == QLatin1String("settings")) {
        if (second == QLatin1String("set")) {
            *twoWords = true;
            return Mode::SettingsSet;
        }
        return Mode::Settings;
    }
    // "mail" without "test" is no command; parseCommand gives it its own message.
    if (first == QLatin1String("mail")) {
        if (second == QLatin1String("test")) {
            *twoWords = true;
            return Mode::MailTest;
        }
        return std::nullopt;
    }
    // status and history are one word each, so their second argument is read as an operand or an
    // option.
    if (first == QLatin1String("status")) return Mode::Status;
    if (first == QLatin1String("history")) return Mode::History;
    return std::nullopt;
}

// A whole number of megabytes for an alert level: digits only, up to 2147483647.
std::optional<qint32> megabytes(const QString& text) {
    // At most ten digits. "2147483648" passes these tests but fails the limit below. "-1", "+5"
    // and "1e3" fail the digit test, and "00000000001" is refused by length.
    if (text.isEmpty() || text.size() > 10) return std::nullopt;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    const qint64 v = text.toLongLong();
    if (v > kMaxMB) return std::nullopt;
    return static_cast<qint32>(v);
}

// Parses `torvalen COMMAND...`: it finds the command from its first one or two words, reads the
// options that command allows and collects the other arguments as operands. It then checks the
// operand count per mode and stores paths or NAME VALUE pairs.
CommandLine parseCommand(const QStringList& args) {
    using Mode = CommandLine::Mode;
    CommandLine cl;
    bool twoWords = false;
    // value() returns an empty string past the end, so a single word compares safely.
    const auto mode = commandOf(args.value(0), args.value(1), &twoWords);
    if (!mode) {
        cl.mode = Mode::UsageError;
        cl.error = args.value(0) == QLatin1String("mail")
                       ? QStringLiteral("'mail' needs the word 'test'")
                       : QStringLiteral("unknown command '%1'").arg(args.value(0));
        return cl;
    }
    cl.mode = *mode;
    QStringList operands;
    auto usageError = [&](const QString& why) {
        // Keeps the command in usageOf so its own usage line is printed, and clears commandHelp so
        // an error is not hidden behind the help text.
        cl.usageOf = cl.mode;
        cl.mode = Mode::UsageError;
        cl.error = why;
        cl.commandHelp = false;
        return cl;
    };
    bool optionsEnded = false;
    for (qsizetype i = twoWords ? 2 : 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        // After "--", or for text not starting with '-', or a lone "-", the argument is an
        // operand. This lets a path that begins with '-' follow "--".
        if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            operands << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString name = arg, value;
        bool inlineValue = false;
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        // As for the agent's options, only long options carry an inline value.
        if (arg.startsWith(QLatin1String("--")) && eq > 0) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
            inlineValue = true;
        }
        auto takeValue = [&](QString* out) {
            if (inlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        // Flags take no value: "--json=yes" is refused.
        auto flag = [&](bool* out) {
            if (inlineValue) return false;
            *out = true;
            return true;
        };
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            if (!flag(&cl.commandHelp))
                return usageError(QStringLiteral("'%1' takes no value").arg(name));
        } else if (name == QLatin1String("--json")) {
            if (!flag(&cl.json)) return usageError(QStringLiteral("'--json' takes no value"));
        } else if (cl.mode == Mode::ResourcesAdd && name == QLatin1String("--alert")) {
            QString v;
            if (!takeValue(&v)) return usageError(QStringLiteral("'--alert' needs a value"));
            cl.alertMB = megabytes(v);
            if (!cl.alertMB)
                return usageError(
                    QStringLiteral("--alert '%1' is not a whole number of megabytes from 0 to "
                                   "%2")
                        .arg(v)
                        .arg(kMaxMB));
        } else if (cl.mode == Mode::ResourcesAdd && name == QLatin1String("--description")) {
            QString v;
            if (!takeValue(&v)) return usageError(QStringLiteral("'--description' needs a value"));
            cl.description = v;
        } else if (cl.mode == Mode::History &&
                   (name == QLatin1String("--from") || name == QLatin1String("--to") ||
                    name == QLatin1String("--step"))) {
            QString v;
            if (!takeValue(&v)) return usageError(QStringLiteral("'%1' needs a value").arg(name));
            (name == QLatin1String("--from") ? cl.from
             : name == QLatin1String("--to") ? cl.to
                                             : cl.step) = v;
        } else if (cl.mode == Mode::SettingsSet && name == QLatin1String("--password-stdin")) {
            if (!flag(&cl.passwordStdin))
                return usageError(QStringLiteral("'--password-stdin' takes no value"));
        } else {
            return usageError(QStringLiteral("unknown option '%1'").arg(arg));
        }
    }
    const qsizetype wordsUsed = twoWords ? 2 : 1;
    // With --help no operands are required: "resources add --help" shows the help without a PATH.
    if (cl.commandHelp) return cl;
    switch (cl.mode) {
        case Mode::Resources:
        case Mode::Settings:
            // The listings take no operand; the message suggests the subcommands, as in the
            // "resources list" case above.
            if (!operands.isEmpty()) {
                const QString what = cl.mode == Mode::Resources
                                         ? QStringLiteral("add, remove or test")
                                         : QStringLiteral("set");
                return usageError(QStringLiteral("unknown word '%1' after '%2' (%3?)")
                                      .arg(operands.first(), args.first(), what));
            }
            break;
        case Mode::MailTest:
        case Mode::Status:
            if (!operands.isEmpty())
                return usageError(QStringLiteral("'%1' takes no operand")
                                      .arg(args.mid(0, wordsUsed).join(QLatin1Char(' '))));
            break;
        case Mode::ResourcesAdd:
        case Mode::ResourcesTest:
        case Mode::History:
            if (operands.size() != 1)
                return usageError(QStringLiteral("'%1' needs one PATH")
                                      .arg(args.mid(0, wordsUsed).join(QLatin1Char(' '))));
            // A path of only blanks, such as "  ", counts as empty.
            if (operands.first().trimmed().isEmpty())
                return usageError(QStringLiteral("the path is empty"));
            cl.paths = operands;
            break;
        case Mode::ResourcesRemove:
            if (operands.isEmpty())
                return usageError(QStringLiteral("'resources remove' needs at least one PATH"));
            cl.paths = operands;
            break;
        case Mode::SettingsSet:
            // An odd count leaves the last name without a value: "settings set A 1 B" gives "'B'
            // has no VALUE".
            if (operands.size() % 2 != 0)
                return usageError(QStringLiteral("'%1' has no VALUE").arg(operands.last()));
            // --password-stdin alone is a complete request; it sets only the relay password.
            if (operands.isEmpty() && !cl.passwordStdin)
                return usageError(QStringLiteral("'settings set' needs NAME VALUE"));
            // Operands pair in order: even positions are names, odd positions their values.
            for (qsizetype k = 0; k + 1 < operands.size(); k += 2)
                cl.assignments.append({operands[k], operands[k + 1]});
            break;
        default:
            break;
    }
    return cl;
}

}  // namespace

// Empty for a mode that is not a command.
QString CommandLine::commandName() const {
    const CommandInfo* info = infoOf(mode);
    return info ? QLatin1String(info->name) : QString();
}

// Falls back to the program's full usage for modes without an entry.
QString CommandLine::commandUsage(Mode mode) {
    const CommandInfo* info = infoOf(mode);
    if (!info) return usage();
    return QStringLiteral("usage: torvalen ") + QLatin1String(info->usage) + QLatin1Char('\n');
}

// The command's usage, its help, then the options and exit codes every command shares; without an
// entry, the program's full help.
QString CommandLine::commandHelpText(Mode mode) {
    const CommandInfo* info = infoOf(mode);
    if (!info) return help();
    return commandUsage(mode) + QLatin1Char('\n') + QString::fromUtf8(info->help) +
           QStringLiteral(
               "\n"
               "  --json               print the answer as JSON\n"
               "  --help               show this help and exit\n"
               "\n"
               "Exit status: 0 success, 1 failure (the reason on standard error), 2 wrong\n"
               "usage.\n");
}

// No arguments go to parseAgentOptions, which gives Setup.
CommandLine CommandLine::parse(const QStringList& args) {
    // A command is a word; the agent's own arguments are options.
    if (!args.isEmpty() && !args.first().startsWith(QLatin1Char('-'))) return parseCommand(args);
    return parseAgentOptions(args);
}

}  // namespace torvalen::cli
