#include "platform/CurrentUser.h"

#include <pwd.h>
#include <unistd.h>

#include <QByteArray>
#include <QtGlobal>

namespace torvalen::platform {

QString currentUserName() {
    const uid_t uid = ::getuid();
    QString name = QString::number(uid);
    if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name && *pw->pw_name)
        name = QString::fromLocal8Bit(pw->pw_name);
    // sudo names the user who asked; only root can have set it for us.
    const QByteArray sudoUser = qgetenv("SUDO_USER");
    if (uid == 0 && !sudoUser.isEmpty() && QString::fromLocal8Bit(sudoUser) != name)
        name += QStringLiteral(" (sudo by %1)").arg(QString::fromLocal8Bit(sudoUser));
    return name;
}

}  // namespace torvalen::platform
