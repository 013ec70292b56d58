#include "tests/ui/UiTestSupport.h"

#include <signal.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QTimer>

namespace torvalen::test {

bool waitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

void answerNextBox(QMessageBox::StandardButton button, SeenBox* seen) {
    whenModalOpen<QMessageBox>([button, seen](QMessageBox& box) {
        seen->shown = true;
        seen->title = box.windowTitle();
        seen->text = box.text();
        seen->icon = box.icon();
        seen->buttons = box.standardButtons();
        if (QAbstractButton* b = box.button(button))
            b->click();
        else
            box.reject();
    });
}

namespace {

// Every process that runs the executable `exe`.
QList<pid_t> processesOf(const QString& exe) {
    QList<pid_t> pids;
    struct stat target {};
    if (::stat(QFile::encodeName(exe).constData(), &target) != 0) return pids;
    for (const QString& e :
         QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int pid = e.toInt(&ok);
        struct stat st {};
        if (ok &&
            ::stat(QFile::encodeName(QStringLiteral("/proc/") + e + QStringLiteral("/exe"))
                       .constData(),
                   &st) == 0 &&
            st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            pids << pid;
    }
    return pids;
}

}  // namespace

Installation::Installation()
    : manager(env.env().registry(), env.env().files(), env.folder()),
      exe_(env.path(QStringLiteral("torvalen"))) {
    QFile::copy(QStringLiteral(TORVALEN_EXECUTABLE), exe_);
    QFile::setPermissions(exe_, QFile::permissions(exe_) | QFileDevice::ExeOwner);
    parts = std::make_unique<service::AgentParts>(env.env(), manager, exe_, false);
}

Installation::~Installation() {
    parts.reset();
    // Nothing of this installation outlives the test, also when it failed.
    for (int round = 0; round < 50; ++round) {
        const QList<pid_t> pids = processesOf(exe_);
        if (pids.isEmpty()) break;
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        QThread::msleep(20);
    }
}

QString Installation::setting(const QString& key) {
    return parts->ctx.settings.SettingRead(QStringLiteral("TORVALEN"), key);
}

void Installation::writeList(const QStringList& lines) {
    QByteArray data;
    for (const QString& line : lines)
        data += '"' + line.toUtf8() + "\"\r\n";
    writeFile(path(QStringLiteral("Torvalen.unc")), data);
}

}  // namespace torvalen::test
