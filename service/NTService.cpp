/*
 * Implements the numbered-member service control. Properties are kept in a hash keyed by number,
 * and methods dispatch by number to the service manager. Connecting schedules the start event for
 * the event loop. After the start, the manager's control codes become NTServiceEvents calls and
 * status reports, with started_ and stopping_ deciding which codes are acted on.
 */
#include "service/NTService.h"

#include <QCoreApplication>
#include <QTimer>

#include "platform/SystemErrors.h"
#include "service/NTServiceEvents.h"
#include "service/ServiceMain.h"

namespace torvalen::service {

using namespace platform;

NTService::NTService(ServiceManager& manager, ServiceMain& operations, QString imageFile,
                     QObject* parent)
    : QObject(parent),
      manager_(manager),
      operations_(operations),
      imageFile_(std::move(imageFile)) {}

// Converts each known property to its type. Properties 2 and 10 are stored only when the value is
// an integer in the 16-bit signed range; otherwise the previous value stays.
void NTService::setProperty(int dispId, const QVariant& value) {
    switch (dispId) {
        case 1:
        case 5:
        case 7:
        case 9:
            properties_[dispId] = value.toString();
            break;
        case 6:
            properties_[dispId] = value.toBool();
            break;
        case 2:
        case 10: {
            bool ok = false;
            const int n = value.toInt(&ok);
            if (ok && n >= -32768 && n <= 32767) properties_[dispId] = n;
            break;
        }
        default:
            break;  // unknown members are ignored, as failed property settings are
    }
}

QVariant NTService::property(int dispId) const {
    return properties_.value(dispId);
}

bool NTService::ServiceInstalled(const QString& name) {
    return operations_.ServiceInstalled(name);
}

qint32 NTService::Call(int dispId) {
    switch (dispId) {
        case 11:
            return Install();
        case 14:
            return Remove();
        case 16:
            return Connect();
        default:
            return syserr::kInvalidParameter;
    }
}

qint32 NTService::Install() {
    const QVariant start = properties_.value(10);
    // The start type is 2 (automatic) when property 10 was never set.
    const quint32 startType = start.isValid() ? static_cast<quint32>(start.toInt()) : 2u;
    return manager_.install(property(9).toString(), property(5).toString(), imageFile_, startType);
}

qint32 NTService::Remove() {
    return manager_.remove(property(9).toString());
}

qint32 NTService::Connect() {
    // A connect after a successful one returns 0 without calling the manager again.
    if (connected_) return 0;
    connectResult_ = manager_.connect(property(9).toString(), serviceProcess_);
    if (connectResult_ != 0) return connectResult_;
    connected_ = true;
    // The start event follows once the caller has returned to the event loop.
    QTimer::singleShot(0, this, [this] { raiseStart(); });
    return 0;
}

quint32 NTService::controlsAccepted() const {
    const QVariant v = properties_.value(2);
    // Only the stop and pause-continue bits of property 2 are passed on; when it is unset, only
    // stop is accepted.
    return v.isValid() ? (static_cast<quint32>(v.toInt()) & (kAcceptStop | kAcceptPauseContinue))
                       : kAcceptStop;
}

void NTService::raiseStart() {
    bool success = true;
    // With no events object the start succeeds. With one, the handler must set the flag back to
    // true, or the service stops and the event loop exits with 1.
    if (events_) {
        success = false;
        events_->Service_Start(success);
    }
    if (!success) {
        // The service did not start: it ends at once.
        stopping_ = true;
        manager_.setStatus(kServiceStopped, 0);
        QCoreApplication::exit(1);
        return;
    }
    started_ = true;
    manager_.setStatus(kServiceRunning, controlsAccepted());
    manager_.listen([this](quint32 code) { onControl(code); });
}

void NTService::onControl(quint32 code) {
    // Codes that arrive before the start, or after stopping has begun, are dropped.
    if (stopping_ || !started_) return;
    if (code == kControlStop) {
        stopping_ = true;
        manager_.setStatus(kServiceStopPending, 0);
        // Without a handler the event loop ends at once with 0; with one, ending the process is
        // left to the handler.
        if (events_)
            events_->Service_Stop();
        else
            QCoreApplication::exit(0);
        return;
    }
    if (code == kControlParamChange) {
        if (events_) events_->Service_Reload();
        return;
    }
    if (code == kControlPause || code == kControlContinue) {
        bool success = false;
        if (events_) {
            if (code == kControlPause)
                events_->Service_Pause(success);
            else
                events_->Service_Continue(success);
        }
        // The status changes only when the handler reports success, and not if a stop began inside
        // the handler.
        if (success && !stopping_) {
            manager_.setStatus(code == kControlPause ? kServicePaused : kServiceRunning,
                               controlsAccepted());
        }
        return;
    }
    if (events_) events_->Service_Control(static_cast<qint32>(code));
}

void NTService::finish() {
    // Does nothing if the process never connected, and clears connected_ so a second call reports
    // nothing.
    if (!connected_) return;
    manager_.setStatus(kServiceStopped, 0);
    connected_ = false;
}

}  // namespace torvalen::service
