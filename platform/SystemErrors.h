#pragma once

#include <QString>
#include <QtGlobal>

// The Windows system error codes the service layer reports, so that callers and logs see the
// numbers administrators know from the service control manager.
namespace torvalen::platform::syserr {

inline constexpr qint32 kFileNotFound = 2;                // the service program does not exist
inline constexpr qint32 kAccessDenied = 5;                // no rights on the state or the process
inline constexpr qint32 kInvalidHandle = 6;               // a key or service that is not open
inline constexpr qint32 kWriteFault = 29;                 // the hive could not be written
inline constexpr qint32 kInvalidParameter = 87;           // a control code outside every range
inline constexpr qint32 kDiskFull = 112;                  // no room for the hive or the state
inline constexpr qint32 kInvalidName = 123;               // a service name that cannot be a file
inline constexpr qint32 kBadExeFormat = 193;              // the service program cannot be run
inline constexpr qint32 kInvalidServiceControl = 1052;    // control not accepted by the service
inline constexpr qint32 kServiceRequestTimeout = 1053;    // the service process did not come up
inline constexpr qint32 kServiceAlreadyRunning = 1056;    // start while not stopped
inline constexpr qint32 kServiceDisabled = 1058;          // start type 4
inline constexpr qint32 kServiceDoesNotExist = 1060;      // not installed
inline constexpr qint32 kServiceCannotAcceptCtrl = 1061;  // start or stop pending
inline constexpr qint32 kServiceNotActive = 1062;         // control of a stopped service
inline constexpr qint32 kFailedServiceControllerConnect = 1063;  // not started as the service
inline constexpr qint32 kServiceExists = 1073;                   // install of an installed service

// The system's one-line message for a code, in the program's own words; empty for a code the
// system does not know.
QString systemErrorMessage(qint32 code);

}  // namespace torvalen::platform::syserr
