#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include "core/Registry.h"
#include "platform/ServiceManager.h"

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::service {

class ActivityLog;

// The error that pause and continue raise when the service manager cannot be opened:
// number 0x80040000 plus the system error code, source the application title.
struct RaisedError {
    qint64 number = 0;
    QString source;
    QString description;
};

// Synchronous operations on the agent's own service through the machine's service manager,
// and the installed test through the service database in the registry. Stateless: every call
// opens what it needs and is complete when it returns.
class ServiceMain {
public:
    ServiceMain(core::AgentContext& ctx, platform::ServiceManager& manager, ActivityLog& log)
        : ctx_(ctx), manager_(manager), log_(log) {}

    // True when the start request was accepted; otherwise logs SystemErrorText of the failure
    // (no prefix) and returns false.
    bool ServiceStart(const QString& name);
    // True when the stop request was delivered; silent on failure.
    bool ServiceStop(const QString& name);
    // The same request: 0 when delivered, else the system error code why not (nothing logged).
    qint32 ServiceStopResult(const QString& name);
    // True when the request was delivered; false without a log line when refused. When the
    // manager cannot be opened nothing is done, false is returned and `raised` (if given)
    // holds the raised error.
    bool ServicePause(const QString& name, RaisedError* raised = nullptr);
    bool ServiceContinue(const QString& name, RaisedError* raised = nullptr);
    // 1 to 7 as the manager reports them; 0 when the service cannot be queried or the state is
    // none of the seven. The name is trimmed for this query.
    qint16 ServiceState(const QString& name);
    // True when the service's "ImagePath" is present and not empty.
    bool ServiceInstalled(const QString& name);

    // The value `valueName` of the key basePath\part1\part2, or `defaultValue` when the key
    // cannot be opened, the value is missing, empty or holds nothing.
    QVariant RegistryValueOrDefault(quint32 root, const QString& basePath, const QString& part1,
                                    const QString& part2, const QString& valueName,
                                    const QVariant& defaultValue);
    // Joins the non-empty parts with backslashes, collapses runs of backslashes to one and
    // turns forward slashes into backslashes.
    static QString JoinKeyPath(const QString& p1, const QString& p2, const QString& p3,
                               const QString& p4);
    // Reads any value of an open key (`key` null: not open, result 6). Result 0 on success,
    // the registry's code when the value cannot be read (value empty), -1 for a type outside
    // 1 to 5. Texts lose one terminating NUL; REG_DWORD and REG_DWORD_BIG_ENDIAN are read as
    // the machine reads 32 bits; REG_BINARY becomes upper-case hex bytes separated by blanks.
    qint32 ReadAnyValue(const core::RegKey* key, const QString& valueName, QVariant* value,
                        quint32* type);

private:
    bool pauseOrContinue(const QString& name, quint32 code, RaisedError* raised);

    core::AgentContext& ctx_;
    platform::ServiceManager& manager_;
    ActivityLog& log_;
};

}  // namespace torvalen::service
