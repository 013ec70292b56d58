#pragma once

#include <QtGlobal>

namespace torvalen::service {

// The events of the service control component, raised on the event-loop thread. A success
// flag left true lets the request succeed.
class NTServiceEvents {
public:
    virtual ~NTServiceEvents() = default;
    virtual void Service_Start(bool& Success) = 0;     // 12: the manager starts the service
    virtual void Service_Pause(bool& Success) = 0;     // 11: the manager pauses it
    virtual void Service_Continue(bool& Success) = 0;  // 9: the manager continues it
    virtual void Service_Stop() = 0;                   // 13: the manager stops it
    virtual void Service_Control(qint32 Event) = 0;    // 10: any other control code
    virtual void Service_Reload() = 0;                 // the manager asks for a reload
};

}  // namespace torvalen::service
