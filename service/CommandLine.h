#pragma once

#include <QString>
#include <QStringList>

#include "servers/StatusCheck.h"

namespace torvalen::service {

// The agent's command line:
//
//   torvalen                      the setup program
//   torvalen --service            the agent as the service
//   torvalen --check HOST[:PORT] [--timeout S] [--warning MB] [--critical MB]
//                                 one check of an agent's XML status port (see StatusCheck)
//   torvalen --help | --version
//
// Options take their value as the next argument or after "=" ("--timeout=5"); the check's
// options also have the short forms -t, -w and -c.
struct CommandLine {
    enum class Mode {
        Setup,
        Service,
        Check,
        Help,
        Version,
        UsageError,  // unknown option, missing operand or options that do not go together:
                     // the usage line and exit code 2
        CheckError,  // a check option with a missing or invalid value: UNKNOWN, exit code 3
    };
    Mode mode = Mode::Setup;
    servers::StatusCheck::Options check;
    QString error;  // what was wrong, for UsageError and CheckError

    // `args` without the program name.
    static CommandLine parse(const QStringList& args);

    static QString usage();    // the usage lines, each ending in a line break
    static QString help();     // the text of --help
    static QString version();  // the text of --version
};

}  // namespace torvalen::service
