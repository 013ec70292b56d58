#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include "core/Links.h"
#include "platform/ServiceManager.h"

namespace torvalen::service {

class NTServiceEvents;
class ServiceMain;

// The service control component: it connects the process to the service manager, installs
// and removes the service and turns the manager's requests into events (NTServiceEvents).
// Members are addressed by number:
//   properties 1 account (text, kept only), 2 controls accepted (1 stop, 2 pause and continue),
//   5 display name, 6 interactive (kept only), 7 password (kept in memory only),
//   9 service name, 10 start type (2 automatic);
//   methods 11 install, 14 remove, 16 connect;
//   events 12 start, 11 pause, 9 continue, 13 stop, 10 any other control code; a reload
//   request (kControlParamChange) raises Service_Reload.
// The service process reports start-pending until the start event has been handled, then
// running (4), paused (7) and stop-pending (3); `finish` reports stopped when it ends.
class NTService : public QObject, public core::ServiceControlLink {
    Q_OBJECT
public:
    // `imageFile`: the program the installed service runs (this executable).
    NTService(platform::ServiceManager& manager, ServiceMain& operations, QString imageFile,
              QObject* parent = nullptr);

    void setEvents(NTServiceEvents* events) { events_ = events; }
    // Marks this process as started to be the service (`--service`): connect then also makes
    // a process that the manager did not start the service, run by hand in the foreground.
    void setServiceProcess(bool serviceProcess) { serviceProcess_ = serviceProcess; }
    bool serviceProcess() const { return serviceProcess_; }

    void setProperty(int dispId, const QVariant& value) override;
    QVariant property(int dispId) const override;
    bool ServiceInstalled(const QString& name) override;

    // Calls a method by number (11, 14, 16); the result is the manager's code, 87 for an
    // unknown number.
    qint32 Call(int dispId);
    // 11: registers the service (name 9, display name 5, start type 10, image `imageFile`).
    qint32 Install();
    // 14: removes the service.
    qint32 Remove();
    // 16: connects the process as the service. Returns at once; on success the start event
    // follows from the event loop. A process the manager did not start, and that is not the
    // service process run by hand, is not connected (1063).
    qint32 Connect();

    bool isConnected() const { return connected_; }
    bool isForeground() const { return connected_ && manager_.isForeground(); }
    qint32 connectResult() const { return connectResult_; }
    // Reports the service stopped when the process ends after having been the service.
    void finish();

private:
    void raiseStart();
    void onControl(quint32 code);
    quint32 controlsAccepted() const;

    platform::ServiceManager& manager_;
    ServiceMain& operations_;
    QString imageFile_;
    NTServiceEvents* events_ = nullptr;
    QHash<int, QVariant> properties_;
    bool serviceProcess_ = false;
    bool connected_ = false;
    bool started_ = false;
    bool stopping_ = false;
    qint32 connectResult_ = -1;
};

}  // namespace torvalen::service
