#pragma once

#include "service/DesktopFrontEnd.h"

namespace torvalen::ui {

// The setup program's desktop side: the widget application and the setup window, linked into
// the start-up window so that its decision shows the window.
class SetupProgram : public service::DesktopFrontEnd {
public:
    // A desktop session is named by DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
    bool available() const override;
    // A widget application. When the named session cannot be opened after all, prints one
    // line (the setup program needs a desktop session; how to run the agent instead) and ends
    // the process with code 1 instead of aborting.
    std::unique_ptr<QCoreApplication> createApplication(int& argc, char** argv) override;
    // Creates the setup window hidden: the start-up decision shows it, the service's stop
    // closes it, and its closing ends the program.
    std::unique_ptr<QObject> attach(service::AgentParts& parts) override;
};

}  // namespace torvalen::ui
