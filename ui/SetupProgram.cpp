#include "ui/SetupProgram.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/avahi/AvahiServiceDiscovery.h"
#include "service/AgentParts.h"
#include "service/frmMain.h"
#include "ui/FormUnits.h"
#include "ui/SMTPSettingsDialog.h"
#include "ui/frmSetup.h"
#include "ui/frmURLBrowser.h"

namespace torvalen::ui {

namespace {

QtMessageHandler previousHandler = nullptr;
// Messages held while the application object is made; shown only when that succeeds.
QList<std::pair<QtMsgType, QString>> heldMessages;

// While the application object is made, a fatal message (the desktop cannot be opened) ends
// the process with our own one line instead of an abort and the toolkit's explanations.
void guardDesktopOpening(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        heldMessages.append({type, message});
        return;
    }
    const QString line =
        service::frmMain::setupWindowUnavailableText(QCoreApplication::applicationFilePath());
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::_Exit(1);
}

}  // namespace

bool SetupProgram::available() const {
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

std::unique_ptr<QCoreApplication> SetupProgram::createApplication(int& argc, char** argv) {
    previousHandler = qInstallMessageHandler(guardDesktopOpening);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (const auto& [type, message] : std::exchange(heldMessages, {}))
        qt_message_output(type, QMessageLogContext(), message);
    QApplication::setWindowIcon(applicationIcon());
    QApplication::setFont(defaultFormFont());
    return app;
}

std::unique_ptr<QObject> SetupProgram::attach(service::AgentParts& parts) {
    auto window = std::make_unique<frmSetup>(parts);
    frmSetup* setup = window.get();
    service::frmMain& form = parts.form;
    form.setShowSetupWindow([setup] { setup->ShowSetupWindow(); });
    form.setCloseOtherWindows([setup] { setup->close(); });
    setup->setOnClosed([&form] { form.endProcess(0); });
    mail::SMTPClient& mail = parts.mail.client();
    setup->setMailSettingsDialog(
        [&mail](QWidget* owner) { SMTPSettingsDialog::Config(mail, owner); });
    // The browser lists the servers of the SMB browse service and those announced by DNS-SD.
    std::shared_ptr<platform::NetworkProvider> network =
        platform::withLocalNetwork(parts.ctx.env.network());
    core::AgentContext& ctx = parts.ctx;
    setup->setResourceBrowser(
        [&ctx, network](QWidget* owner) { frmURLBrowser::showFor(ctx, owner, network.get()); });
    return window;
}

}  // namespace torvalen::ui
