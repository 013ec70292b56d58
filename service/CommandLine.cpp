/*
 * Builds the usage, help and version texts and parses the argument list into a CommandLine.
 * Parsing walks the arguments once and splits "--name=value" forms. It returns at once on --help,
 * --version or the first bad argument. After the loop it checks how the options combine: --check
 * against --service, check options without --check, the target's form, and warning against
 * critical. Bad values of the check options give CheckError; every other failure gives UsageError.
 */
#include "service/CommandLine.h"

#include "platform/ProductInfo.h"

namespace torvalen::service {

namespace {

// Largest threshold accepted, in MB: what the agent's 32-bit alert levels can hold.
constexpr qint64 kMaxMB = 2147483647;

}  // namespace

QString CommandLine::usage() {
    return QStringLiteral(
        "usage: torvalen [--service]\n"
        "       torvalen --check HOST[:PORT] [--timeout S] [--warning MB] [--critical MB]\n"
        "       torvalen --help | --version\n");
}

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
                         "  -t, --timeout S      give up after S seconds (default 10)\n"
                         "  -w, --warning MB     WARNING when a resource has at most MB "
                         "megabytes free\n"
                         "  -c, --critical MB    CRITICAL when a resource has at most MB "
                         "megabytes free\n"
                         "  --help               show this help and exit\n"
                         "  --version            show the version and exit\n"
                         "\n"
                         "A refused connection means that the agent is in alert: it closes "
                         "its XML\n"
                         "status port while a resource is at or below its alert level.\n"
                         "Exit status of other uses: 0 success, 1 failure, 2 wrong usage.\n")
                         .arg(QLatin1String(product::kDescription));
}

QString CommandLine::version() {
    return QStringLiteral("torvalen (%1) %2\n")
        .arg(QLatin1String(product::kDisplayName), QLatin1String(product::kVersionText));
}

CommandLine CommandLine::parse(const QStringList& args) {
    CommandLine cl;
    bool service = false, check = false, checkOption = false;
    QString target;
    // Both error lambdas set the mode and message and return a copy of cl, so each failure is a
    // single return statement.
    auto usageError = [&](const QString& why) {
        cl.mode = Mode::UsageError;
        cl.error = why;
        return cl;
    };
    auto checkError = [&](const QString& why) {
        cl.mode = Mode::CheckError;
        cl.error = why;
        return cl;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        QString name = arg, value;
        bool inlineValue = false;
        if (arg.startsWith(QLatin1String("--"))) {
            // Only long options carry an inline value, and eq > 0 skips a leading '='. A short
            // form such as "-t=5" stays one name and ends as an unknown option.
            if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0) {
                name = arg.left(eq);
                value = arg.mid(eq + 1);
                inlineValue = true;
            }
        }
        // Uses the inline value if there was one; otherwise it consumes the next argument by
        // advancing i, so the loop skips it. It fails only when no argument follows.
        auto takeValue = [&](QString* out) {
            if (inlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        // --help and --version win over anything after them, but the arguments before them are
        // still checked and can fail first: "--bogus --help" is an unknown option.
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
        // "--service=x" matches no branch and is reported as an unknown option.
        if (name == QLatin1String("--service") && !inlineValue) {
            service = true;
        } else if (name == QLatin1String("--check")) {
            if (check) return usageError(QStringLiteral("'--check' given twice"));
            check = true;
            // An empty target, as from "--check=", counts as missing.
            if (!takeValue(&target) || target.isEmpty())
                return usageError(QStringLiteral("'--check' needs HOST[:PORT]"));
        } else if (name == QLatin1String("--timeout") || name == QLatin1String("-t") ||
                   name == QLatin1String("--warning") || name == QLatin1String("-w") ||
                   name == QLatin1String("--critical") || name == QLatin1String("-c")) {
            // Recorded so that these options can be refused after the loop when --check is absent.
            checkOption = true;
            const QString option = arg.startsWith(QLatin1String("--")) ? name : arg;
            QString v;
            if (!takeValue(&v)) return checkError(QStringLiteral("%1 needs a value").arg(option));
            bool ok = false;
            if (name == QLatin1String("--timeout") || name == QLatin1String("-t")) {
                const double s = v.toDouble(&ok);
                // !(s > 0) also turns away NaN as well as zero and negatives.
                if (!ok || !(s > 0) || s > 3600)
                    return checkError(
                        QStringLiteral("%1 '%2' is not a number of seconds from 0.001 to 3600")
                            .arg(option, v));
                // Rounds to whole milliseconds, at least 1: 2.5 s gives 2500; 0.0004 s gives 0.9,
                // which truncates to 0 and is raised to 1.
                cl.check.timeoutMs = qMax(1, static_cast<int>(s * 1000.0 + 0.5));
            } else {
                // Whole megabytes only, and 0 is accepted. A later -w or -c replaces an earlier
                // one.
                const qint64 mb = v.toLongLong(&ok);
                if (!ok || mb < 0 || mb > kMaxMB)
                    return checkError(
                        QStringLiteral("%1 '%2' is not a number of megabytes").arg(option, v));
                if (name == QLatin1String("--warning") || name == QLatin1String("-w"))
                    cl.check.warningMB = mb;
                else
                    cl.check.criticalMB = mb;
            }
        } else {
            return usageError(QStringLiteral("unknown option '%1'").arg(arg));
        }
    }
    if (check && service)
        return usageError(QStringLiteral("'--check' and '--service' exclude each other"));
    if (checkOption && !check)
        return usageError(QStringLiteral("--timeout, --warning and --critical go with --check"));
    // Without --check the mode is Service or Setup, and the check options keep their defaults.
    if (!check) {
        cl.mode = service ? Mode::Service : Mode::Setup;
        return cl;
    }
    // parseTarget fills in host and port; a target it rejects is a CheckError, not a usage error.
    if (!servers::StatusCheck::parseTarget(target, &cl.check.host, &cl.check.port))
        return checkError(QStringLiteral("'%1' is not HOST[:PORT]").arg(target));
    // Applies only when both thresholds are given, and equal values pass: "-w 100 -c 200" is
    // refused.
    if (cl.check.warningMB && cl.check.criticalMB && *cl.check.warningMB < *cl.check.criticalMB)
        return checkError(QStringLiteral("--warning (%1 MB) is below --critical (%2 MB)")
                              .arg(*cl.check.warningMB)
                              .arg(*cl.check.criticalMB));
    cl.mode = Mode::Check;
    return cl;
}

}  // namespace torvalen::service
