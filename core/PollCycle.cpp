#include "core/PollCycle.h"

#include <QElapsedTimer>
#include <QSet>
#include <memory>
#include <vector>

#include "core/AgentContext.h"
#include "core/StatusDocument.h"

namespace torvalen::core {

PollCycle::PollCycle(AgentContext& ctx) : ctx_(ctx) {
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &PollCycle::Tick);
}

void PollCycle::setPollTimerEnabled(bool enabled) {
    if (enabled)
        timer_.start();
    else
        timer_.stop();
}

void PollCycle::Tick() {
    if (running_) return;
    AgentContext::PollState& poll = ctx_.poll;
    if (poll.PollCountdown < 32767) ++poll.PollCountdown;
    if (poll.PollCountdown < ctx_.config.PollInterval) return;
    const bool wasEnabled = timer_.isActive();
    timer_.stop();
    poll.PollCountdown = 0;
    PollAll();
    if (wasEnabled) timer_.start();
}

void AddAlertLine(AgentContext& ctx, const QString& subject) {
    ctx.poll.AlertText +=
        QLatin1String("     ") + subject + QLatin1String(" .............<<<Alert Level>>>\r\n");
}

void PollCycle::PollAll() {
    if (running_) return;
    running_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{running_};

    AgentContext::PollState& poll = ctx_.poll;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int n = 0; poll.IsServingPage && n < kMaxServingWaits; ++n)
        ctx_.probe.YieldBriefly();
    poll.IsPolling = true;
    ctx_.config.ConfigLoad();
    poll.AlertText.clear();

    ResourceTable& table = ctx_.Resources;
    const int last = table.count();
    // Entry 0 never holds a resource; refreshing the grid for it sorts the table, so the
    // entries are processed in the order the grid shows.
    ctx_.setup.RefreshGrid();
    // Event handlers run while measurements are awaited; the cycle works on the entries as
    // they stand now and writes each result back only to the entry it measured.
    std::vector<ResourceEntry> entries;
    entries.reserve(static_cast<size_t>(last) + 1);
    for (int i = 0; i <= last; ++i)
        entries.push_back(table.at(i));

    std::vector<std::shared_ptr<PendingMeasurement>> pending(entries.size());
    QList<ResourceReading> readings;
    QStringList reasonLines;
    QSet<QString> measured;
    int next = 1;
    QString xml = statusdoc::prolog();
    for (int i = 1; i <= last; ++i) {
        for (; next <= last && next < i + kMeasureWindow; ++next) {
            if (!entries[static_cast<size_t>(next)].UNC.isEmpty())
                pending[static_cast<size_t>(next)] =
                    ctx_.probe.start(entries[static_cast<size_t>(next)].UNC);
        }
        const ResourceEntry& e = entries[static_cast<size_t>(i)];
        if (!e.UNC.isEmpty()) {
            platform::VolumeError why = platform::VolumeError::None;
            platform::VolumeSpace space;
            const qint32 cur =
                ctx_.probe.await(*pending[static_cast<size_t>(i)], false, &why, &space);
            pending[static_cast<size_t>(i)].reset();
            if (i <= table.count() && table.at(i).UNC == e.UNC) table[i].CurrentMB = cur;
            xml += statusdoc::resourceHead(e.UNC, e.Description, cur, e.AlertLevel);
            // Equality is an alert, and so is a failed measurement (-1) for any level >= -1.
            const bool inAlert = e.AlertLevel >= cur;
            xml += statusdoc::statusLine(inAlert, cur);
            const QString subject = e.Description.isEmpty() ? e.UNC
                                                            : e.UNC + QLatin1String(" (") +
                                                                  e.Description + QLatin1Char(')');
            if (inAlert) AddAlertLine(ctx_, subject);
            readings.append({e.UNC, e.Description, e.AlertLevel, cur, space.freeToCaller,
                             space.totalBytes, why, inAlert});
            measured.insert(e.UNC);
            const QString line = reasons_.note(e.UNC, subject, why, cur);
            if (!line.isEmpty()) reasonLines << line;
            xml += statusdoc::resourceEnd();
        }
        if (i <= table.count()) ctx_.setup.RefreshGridRow(i);
    }
    xml += statusdoc::epilog();
    poll.StatusXml = xml;
    poll.IsPolling = false;

    reasons_.keepOnly(measured);
    CycleReport& report = ctx_.lastCycle;
    report.resources = std::move(readings);
    report.endedMs = ctx_.env.clock().now().toMSecsSinceEpoch();
    report.durationMs = elapsed.elapsed();
    ++report.generation;
    for (const QString& line : std::as_const(reasonLines))
        ctx_.LogStatus(line);

    if (!poll.AlertText.isEmpty()) {
        if (ctx_.xmlStatus) ctx_.xmlStatus->setStatus(QString());
        if (ctx_.alertMail) {
            const qint64 at = ctx_.env.clock().now().toMSecsSinceEpoch();
            const AlertMailLink::Outcome sent = ctx_.alertMail->SendAlertMail();
            if (sent != AlertMailLink::Outcome::Disabled) {
                report.alertMailMs = at;
                report.alertMailOk = sent == AlertMailLink::Outcome::Sent;
                ++report.generation;
            }
        } else {
            poll.AlertText.clear();
        }
    } else if (ctx_.xmlStatus) {
        ctx_.xmlStatus->setStatus(poll.StatusXml);
    }
    emit cycleFinished();
}

}  // namespace torvalen::core
