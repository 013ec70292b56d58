#pragma once

#include <QSet>

#include "core/Configuration.h"
#include "core/CycleReport.h"
#include "core/FreeSpaceProbe.h"
#include "core/Links.h"
#include "core/MountWatch.h"
#include "core/PollCycle.h"
#include "core/Registry.h"
#include "core/ResourceTable.h"
#include "core/SettingsStore.h"
#include "core/SetupModel.h"
#include "platform/Env.h"

namespace torvalen::core {

// The process-wide state of the agent and the links to the parts built on the core.
// One instance per process (tests make as many as they like), used from the event-loop thread.
class AgentContext {
public:
    explicit AgentContext(platform::Env& env);
    AgentContext(const AgentContext&) = delete;
    AgentContext& operator=(const AgentContext&) = delete;

    platform::Env& env;
    Registry registry;
    SettingsStore settings;
    ResourceTable Resources;
    FreeSpaceProbe probe;
    bool IsInteractive = false;
    Configuration config;
    SetupModel setup;

    // Poll state: the countdown, the re-entry flags, the status document of the last cycle and
    // the alert lines of the current one.
    struct PollState {
        qint16 PollCountdown = 0;
        bool IsPolling = false;
        bool IsServingPage = false;
        QByteArray StatusXml;  // UTF-8, as it is served: shared by the XML port and the page
        QString AlertText;
        // The alert mail's lines about days to full (after AlertText), and the resources in
        // alert for their inodes alone (the status page highlights them); both empty while the
        // settings are off.
        QString ForecastText;
        QSet<QString> InodeAlerts;
    } poll;

    // What the last complete poll cycle found, for the metrics endpoint.
    CycleReport lastCycle;

    // The poll timer and the poll cycle; installed as `pollTimer`.
    PollCycle pollCycle;
    // The mounted file systems WatchMounts adds to the table.
    MountWatch mounts;

    // Installed by the layers above; each may stay null.
    StatusLog* statusLog = nullptr;
    MailSettingsLink* mailSettings = nullptr;
    ServiceControlLink* serviceControl = nullptr;
    PollTimerLink* pollTimer = nullptr;
    NetPortLink* netPort = nullptr;
    AlertMailLink* alertMail = nullptr;
    StatusServersLink* statusServers = nullptr;
    XmlStatusLink* xmlStatus = nullptr;
    MailContactLink* mailContact = nullptr;

    // Reports through the activity log; without one, straight to the event log.
    void LogStatus(const QString& text);

    // The event type and id of a reported line: an error entry (2) when it contains "error",
    // a warning (3) when it contains "warning", else information (1); case-insensitive.
    struct EventKind {
        platform::EventType type;
        int id;
    };
    static EventKind eventKindOf(const QString& text);
};

}  // namespace torvalen::core
