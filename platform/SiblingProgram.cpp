/*
 * Replaces this process with the sibling program that Layout places under `name`, passing the
 * caller's arguments after argv[0], and returns only when that file is not executable or execv
 * fails.
 */
#include "platform/SiblingProgram.h"

#include <unistd.h>

#include <QFile>
#include <vector>

#include "platform/Layout.h"

namespace torvalen::platform {

void runSiblingInstead(const char* name, char** argv) {
    const QString program = Layout::current().programPath(QString::fromLatin1(name));
    QByteArray path = QFile::encodeName(program);
    if (::access(path.constData(), X_OK) != 0) return;

    std::vector<char*> args;
    // The new argv[0] points into `path`, so `path` must stay alive until execv.
    args.push_back(path.data());
    for (char** a = argv + 1; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    execv(path.constData(), args.data());
}

}  // namespace torvalen::platform
