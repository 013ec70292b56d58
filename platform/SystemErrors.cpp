/*
 * Turns the Windows-style service error codes of SystemErrors.h into fixed one-line texts in the
 * program's own words.
 */
#include "platform/SystemErrors.h"

namespace torvalen::platform::syserr {

// The texts speak of the service even for general codes such as kFileNotFound and kAccessDenied,
// since the service layer reports them. Zero gives a success text. Any code without a case,
// negative ones included, gives an empty QString, so an empty result means there is no text for
// that code.
QString systemErrorMessage(qint32 code) {
    switch (code) {
        case 0:
            return QStringLiteral("The operation completed.");
        case kFileNotFound:
            return QStringLiteral("The service program file was not found.");
        case kAccessDenied:
            return QStringLiteral("Access to the service was refused.");
        case kInvalidHandle:
            return QStringLiteral("The key or service is not open.");
        case kWriteFault:
            return QStringLiteral("The service settings could not be written.");
        case kDiskFull:
            return QStringLiteral("There is not enough room on the disk.");
        case kInvalidParameter:
            return QStringLiteral("The request carries a value that is not allowed.");
        case kInvalidName:
            return QStringLiteral("The service name is not valid.");
        case kBadExeFormat:
            return QStringLiteral("The service program is not a program this machine can run.");
        case kInvalidServiceControl:
            return QStringLiteral("The service does not accept this control request.");
        case kServiceRequestTimeout:
            return QStringLiteral("The service process did not come up in time.");
        case kServiceAlreadyRunning:
            return QStringLiteral("The service has already been started.");
        case kServiceDisabled:
            return QStringLiteral("The service is disabled and cannot be started.");
        case kServiceDoesNotExist:
            return QStringLiteral("No service of this name is installed.");
        case kServiceCannotAcceptCtrl:
            return QStringLiteral(
                "The service cannot take control requests while it is starting "
                "or stopping.");
        case kServiceNotActive:
            return QStringLiteral("The service is not running.");
        case kFailedServiceControllerConnect:
            return QStringLiteral("This process was not started as the service.");
        case kServiceExists:
            return QStringLiteral("A service of this name is already installed.");
        default:
            return QString();
    }
}

}  // namespace torvalen::platform::syserr
