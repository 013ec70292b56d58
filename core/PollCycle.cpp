#include "core/PollCycle.h"

#include <QElapsedTimer>
#include <QSet>
#include <memory>
#include <vector>

#include "core/AgentContext.h"
#include "core/StatusDocument.h"
#include "platform/LocalVolumes.h"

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
    if (running_ || ctx_.env.stopRequested()) return;
    running_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{running_};

    AgentContext::PollState& poll = ctx_.poll;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int n = 0; poll.IsServingPage && n < kMaxServingWaits && !ctx_.env.stopRequested(); ++n)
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
    int next = 1;       // the first entry not started yet
    int sharesOut = 0;  // shares started and not taken yet
    QStringList batch;
    std::vector<int> batchIndex;
    QList<ResourceReading> readings;
    QStringList reasonLines;
    QSet<QString> measured;
    QString xml = statusdoc::prolog();
    qsizetype estimate = xml.size() + 16;
    for (const ResourceEntry& e : entries)
        estimate += e.UNC.isEmpty() ? 0 : 256 + e.UNC.size() + e.Description.size();
    xml.reserve(estimate);
    // Results that are ready are not waited for, so the cycle lets pending events run itself
    // every few milliseconds: the status page keeps answering during a long cycle.
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    for (int i = 1; i <= last; ++i) {
        if (sinceEvents.elapsed() >= kEventsEveryMs) {
            ctx_.env.processEvents();
            sinceEvents.restart();
        }
        // Measurements go to the probe in batches, refilled when half of the window is taken.
        if (next <= i || (next <= last && next - i < kMeasureWindow / 2)) {
            batch.clear();
            batchIndex.clear();
            for (; next <= last && next < i + kMeasureWindow; ++next) {
                const QString& unc = entries[static_cast<size_t>(next)].UNC;
                if (unc.isEmpty()) continue;
                if (platform::isSharePath(unc)) {
                    if (sharesOut >= kSharesInFlight) break;
                    ++sharesOut;
                }
                batch << unc;
                batchIndex.push_back(next);
            }
            std::vector<std::shared_ptr<PendingMeasurement>> started = ctx_.probe.start(batch);
            for (size_t k = 0; k < started.size(); ++k)
                pending[static_cast<size_t>(batchIndex[k])] = std::move(started[k]);
        }
        const ResourceEntry& e = entries[static_cast<size_t>(i)];
        if (!e.UNC.isEmpty()) {
            const Measurement m = ctx_.probe.wait(*pending[static_cast<size_t>(i)]);
            const qint32 cur = m.freeMB();
            pending[static_cast<size_t>(i)].reset();
            if (ctx_.env.stopRequested()) {
                // The process is stopping: the cycle is dropped, its results (every pending
                // measurement reads as failed now) neither stored nor mailed.
                poll.IsPolling = false;
                return;
            }
            if (platform::isSharePath(e.UNC)) --sharesOut;
            if (const int at = table.indexOfMeasured(i, e.UNC); at > 0) table[at].CurrentMB = cur;
            // Equality is an alert, and so is a failed measurement (-1) for any level >= -1.
            const bool inAlert = e.AlertLevel >= cur;
            statusdoc::appendResource(xml, e.UNC, e.Description, cur, e.AlertLevel, inAlert);
            const QString subject = e.Description.isEmpty() ? e.UNC
                                                            : e.UNC + QLatin1String(" (") +
                                                                  e.Description + QLatin1Char(')');
            if (inAlert) AddAlertLine(ctx_, subject);
            readings.append({e.UNC, e.Description, e.AlertLevel, cur, m.space.freeToCaller,
                             m.space.totalBytes, m.error, inAlert});
            measured.insert(e.UNC);
            const QString line = reasons_.note(e.UNC, subject, m.error, cur);
            if (!line.isEmpty()) reasonLines << line;
        }
        if (i <= table.count()) ctx_.setup.RefreshGridRow(i);
    }
    xml += statusdoc::epilog();
    xml.squeeze();  // kept until the next cycle: without the room left by the estimate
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

    if (ctx_.xmlStatus)
        ctx_.xmlStatus->setStatus(poll.AlertText.isEmpty() ? poll.StatusXml : QString());
    if (ctx_.alertMail) {
        const qint64 at = ctx_.env.clock().now().toMSecsSinceEpoch();
        const AlertMailLink::Outcome sent = ctx_.alertMail->CycleEnded(report.resources);
        if (sent == AlertMailLink::Outcome::Sent || sent == AlertMailLink::Outcome::Failed) {
            report.alertMailMs = at;
            report.alertMailOk = sent == AlertMailLink::Outcome::Sent;
            ++report.generation;
        }
    }
    poll.AlertText.clear();
    emit cycleFinished();
}

}  // namespace torvalen::core
