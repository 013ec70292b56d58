#include "platform/Privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/Layout.h"

namespace torvalen::platform {

void keepCapabilitiesFromChildren() {
    // Only the ambient set passes to a program without file capabilities; the permitted and
    // effective sets of this process stay. Without ambient capabilities this changes nothing.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

QString actAsAgentUser(const Layout& layout, AgentUserDrop how) {
    if (!layout.packaged || ::geteuid() != 0) return QString();
    const QString user = QLatin1String(packaged::kGroup);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(packaged::kGroup, &entry, buf, sizeof buf, &found) != 0 || !found ||
        found->pw_uid == 0) {
        return QStringLiteral(
                   "the user %1, as whom root works on the files of the installation, does not "
                   "exist; reinstall the package (apt-get install --reinstall torvalen)")
            .arg(user);
    }
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;
    const QString failed =
        QStringLiteral("root could not take on the user %1 for the files of the installation")
            .arg(user);
    if (::setgroups(1, &gid) != 0) return failed;
    if (how == AgentUserDrop::Full) {
        if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return failed;
        uid_t r = 0, e = 0, s = 0;
        if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return failed;
        return QString();
    }
    ::setfsgid(gid);
    ::setfsuid(uid);
    // Each call answers the previous id; asking with an invalid one changes nothing.
    if (static_cast<uid_t>(::setfsuid(uid_t(-1))) != uid ||
        static_cast<gid_t>(::setfsgid(gid_t(-1))) != gid) {
        return failed;
    }
    return QString();
}

}  // namespace torvalen::platform
