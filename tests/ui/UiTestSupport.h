#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>

#include "platform/LinuxServiceManager.h"
#include "service/AgentParts.h"
#include "support/TestSupport.h"

namespace torvalen::test {

// Processes events until `done` holds or `ms` have passed; true when it held.
bool waitUntil(const std::function<bool()>& done, int ms = 5000);

// What a message box showed, and the button the test pressed in it.
struct SeenBox {
    bool shown = false;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Answers the next message box that opens (within five seconds) with `button` and records
// it in `seen`, which must outlive the box.
void answerNextBox(QMessageBox::StandardButton button, SeenBox* seen);

// Runs `step` once the next modal dialog of type T is open (within five seconds).
template <typename T>
void whenModalOpen(std::function<void(T&)> step) {
    auto attempts = std::make_shared<int>(0);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [attempts, poll, step] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            step(*dialog);
            *poll = nullptr;  // breaks the cycle
            return;
        }
        if (++*attempts < 500) QTimer::singleShot(10, *poll);
    };
    QTimer::singleShot(0, *poll);
}

// A whole agent in a temporary installation folder with a copy of the built executable, as
// the setup program sees it: hive, list file and event log in that folder, the service layer
// working on them. The event log is also kept in memory (`env.events`).
class Installation {
public:
    Installation();
    ~Installation();

    QString folder() const { return env.folder(); }
    QString path(const QString& name) const { return env.path(name); }
    QString executable() const { return exe_; }
    QByteArray listFile() const { return readFile(path(QStringLiteral("Torvalen.unc"))); }
    QString setting(const QString& key);
    // Writes the list file as the lines given (each quoted and CR LF terminated).
    void writeList(const QStringList& lines);

    TestEnv env;
    platform::LinuxServiceManager manager;
    std::unique_ptr<service::AgentParts> parts;

private:
    QString exe_;
};

}  // namespace torvalen::test
