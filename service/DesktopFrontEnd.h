#pragma once

#include <QCoreApplication>
#include <memory>

namespace torvalen::service {

class AgentParts;

// The desktop side of the program (the setup windows), linked in by the entry point. The
// service library does not depend on it: without one, the start-up window's stand-in tells
// how to run the agent instead.
class DesktopFrontEnd {
public:
    virtual ~DesktopFrontEnd() = default;

    // True when this process may show windows: a desktop session is reachable.
    virtual bool available() const = 0;
    // The application object of a process that may show windows. Null when the desktop
    // cannot be opened after all; the caller then goes on without windows.
    virtual std::unique_ptr<QCoreApplication> createApplication(int& argc, char** argv) = 0;
    // Links the setup window into the process before its start-up decision runs. Returns the
    // object that owns the windows; the caller destroys it before the parts and the
    // application object.
    virtual std::unique_ptr<QObject> attach(AgentParts& parts) = 0;
};

}  // namespace torvalen::service
