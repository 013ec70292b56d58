#include "core/PollCycle.h"

#include <QElapsedTimer>
#include <QSet>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/AgentContext.h"
#include "core/ShareSchedule.h"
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

QString daysText(double seconds) {
    return QString::number(seconds / 86400.0, 'f', 1);
}

void PollCycle::loadForecasts() {
    if (forecastsLoaded_) return;
    forecastsLoaded_ = true;
    const QString path =
        ctx_.env.stateFolder() + QLatin1Char('/') + QLatin1String(ForecastTable::kFileName);
    QByteArray bytes;
    platform::FileStore& files = ctx_.env.files();
    constexpr qint64 kMaxFileSize = 64LL * 1024 * 1024;  // a larger file is refused unread
    const platform::PlatformError e = files.readAll(path, &bytes, kMaxFileSize);
    if (e.refused) {
        // Neither read nor replaced: the saves are refused the same way, and not said again.
        ctx_.LogStatus(QStringLiteral("WARNING ") + e.message);
        forecastSaveFailing_ = true;
        return;
    }
    if (!e.ok()) return;  // none yet, or unreadable: start afresh
    if (forecasts_.load(bytes)) return;
    // Kept aside for whoever wants to look (renamed: its owner and mode stay); the next save
    // makes a new file.
    const QString aside = path + QStringLiteral(".corrupt");
    const bool kept = files.setAside(path, aside, true).ok();
    ctx_.LogStatus(QStringLiteral("WARNING The forecast file ") + path +
                   QStringLiteral(" cannot be read") +
                   (kept ? QStringLiteral("; it is kept as ") + aside : QString()) +
                   QStringLiteral(". The forecasts start afresh."));
}

void PollCycle::saveForecasts() {
    const QString path =
        ctx_.env.stateFolder() + QLatin1Char('/') + QLatin1String(ForecastTable::kFileName);
    const platform::PlatformError e =
        ctx_.env.files().writeAtomically(path, forecasts_.save(), 0644);
    if (e.ok()) {
        if (forecastSaveFailing_)
            ctx_.LogStatus(QStringLiteral("The forecasts are saved to ") + path +
                           QStringLiteral(" again."));
        forecastSaveFailing_ = false;
        return;
    }
    if (forecastSaveFailing_) return;
    forecastSaveFailing_ = true;
    if (e.refused) {
        ctx_.LogStatus(QStringLiteral("WARNING ") + e.message);
        return;
    }
    ctx_.LogStatus(QStringLiteral("ERROR save[%1] %2: the forecasts cannot be saved to ")
                       .arg(e.code)
                       .arg(e.message) +
                   path +
                   QStringLiteral(". They are kept in memory and saved again at every poll "
                                  "cycle; until then a restart starts them afresh."));
}

QString PollCycle::historyFolder(const QString& stateFolder) {
    return stateFolder + QStringLiteral("/history");
}

void PollCycle::recordHistory(const CycleReport& report) {
    if (!history_) {
        history_ =
            std::make_unique<HistoryStore>(historyFolder(ctx_.env.stateFolder()), 0644, 0755);
        connect(history_.get(), &HistoryStore::report, this,
                [this](const QString& line) { ctx_.LogStatus(line); });
    }
    std::vector<HistorySample> samples;
    samples.reserve(size_t(report.resources.size()));
    const qint64 now = report.endedMs / 1000;
    for (const ResourceReading& r : report.resources)
        samples.push_back({r.unc, now, r.error, r.freeBytes, r.totalBytes, r.inodes, r.inodesFree});
    history_->submit(std::move(samples));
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
    poll.ForecastText.clear();
    const Configuration& config = ctx_.config;
    forecasts_.setWindowHours(config.ForecastHours);
    if (forecasts_.enabled())
        loadForecasts();
    else
        forecastsLoaded_ = false;  // turned on again: the file is read again
    // The document carries days to full and inodes only while one of their alerts is set.
    const bool extras = config.ForecastAlertDays > 0 || config.InodeAlertPercent > 0;
    const double forecastAlertSeconds = double(config.ForecastAlertDays) * 86400.0;
    if (config.ForecastAlertDays <= 0) forecastUnder_.clear();
    QSet<QString> inodeAlerts;

    ResourceTable& table = ctx_.Resources;
    const int last = table.count();
    // Entry 0 never holds a resource; refreshing the grid for it sorts the table, so the
    // entries are processed in the order the grid shows.
    ctx_.setup.RefreshGrid();
    // Event handlers run while measurements are awaited; the cycle works on the entries as
    // they stand now and writes each result back only to the entry it measured.
    // Only what the cycle reads of each entry is copied, and the texts are shared with the
    // table: a cycle over a long list holds about half of what a copy of the records would.
    struct CycleEntry {
        QString UNC;
        QString Description;
        qint32 AlertLevel = 0;
        bool Discovered = false;
    };
    std::vector<CycleEntry> entries;
    entries.reserve(static_cast<size_t>(last) + 1);
    for (int i = 0; i <= last; ++i) {
        const ResourceEntry& e = table.at(i);
        entries.push_back({e.UNC, e.Description, e.AlertLevel, e.Discovered});
    }

    std::vector<std::shared_ptr<PendingMeasurement>> pending(entries.size());
    // Local paths are started in batches a window ahead of the entry being processed; shares
    // as their servers allow (see ShareSchedule), never holding up the local paths.
    ShareSchedule shares(kSharesInFlight);
    QStringList servers;
    {
        QSet<QString> seen;
        for (int i = 1; i <= last; ++i) {
            const QString& unc = entries[static_cast<size_t>(i)].UNC;
            if (!platform::isSharePath(unc)) continue;
            const QString server = platform::shareServer(unc);
            shares.add(i, server);
            if (!seen.contains(server)) {
                seen.insert(server);
                servers << server;
            }
        }
    }
    // The share servers are looked at all at once, on a thread of their own, before any of
    // their shares is measured: a server that does not answer costs the cycle one time-out
    // however many there are, and takes no helper. Local paths are measured meanwhile.
    struct ServerCheck {
        std::atomic<bool> done{false}, cancel{false};
        QHash<QString, bool> answers;
        std::thread thread;
        ~ServerCheck() {
            cancel = true;
            if (thread.joinable()) thread.join();
        }
    } check;
    bool checkTaken = servers.isEmpty();
    if (!checkTaken) {
        platform::Volumes* volumes = &ctx_.env.volumes();
        const int timeoutMs = ctx_.probe.timeoutMs();
        check.thread = std::thread([&check, volumes, servers, timeoutMs] {
            check.answers = volumes->checkServers(servers, timeoutMs, &check.cancel);
            check.done = true;
        });
    }
    std::vector<int> sharesRunning;  // started, outcome not known yet
    std::vector<char> shareKnown(entries.size(), 0);
    int nextLocal = 1;  // the first entry not looked at for the local window yet
    QStringList batch;
    std::vector<int> batchIndex;
    auto startBatch = [&] {
        std::vector<std::shared_ptr<PendingMeasurement>> started = ctx_.probe.start(batch);
        for (size_t k = 0; k < started.size(); ++k)
            pending[static_cast<size_t>(batchIndex[k])] = std::move(started[k]);
        batch.clear();
        batchIndex.clear();
    };
    // Notes the outcomes of running shares, then starts what their servers now allow.
    auto serveShares = [&] {
        if (!checkTaken) {
            if (!check.done) return;
            shares.serversChecked(check.answers);
            checkTaken = true;
        }
        for (size_t k = 0; k < sharesRunning.size();) {
            const int at = sharesRunning[k];
            const std::optional<Measurement> m =
                ctx_.probe.result(*pending[static_cast<size_t>(at)]);
            if (!m) {
                ++k;
                continue;
            }
            shares.finished(at, m->error == platform::VolumeError::TimedOut);
            shareKnown[static_cast<size_t>(at)] = 1;
            sharesRunning[k] = sharesRunning.back();
            sharesRunning.pop_back();
        }
        for (const int at : shares.startable()) {
            batch << entries[static_cast<size_t>(at)].UNC;
            batchIndex.push_back(at);
            sharesRunning.push_back(at);
        }
        if (!batch.isEmpty()) startBatch();
    };
    QList<ResourceReading> readings;
    readings.reserve(last);
    // The cycle's lines for the event log, each with its kind: a forecast warning or its end, a
    // resource measured again, or one that cannot be measured, per reason.
    QStringList reasonLines;
    std::vector<int> reasonKinds;
    enum : int { kForecastUnder, kForecastOver, kMeasuredAgain, kCannotMeasure };
    QSet<QString> measured;
    // The document is written in UTF-8 as it goes: the form it is kept and served in.
    QByteArray xml = statusdoc::prolog().toUtf8();
    QString element;
    qsizetype estimate = xml.size() + 16;
    for (const CycleEntry& e : entries)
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
        // Local measurements go to the probe in batches, refilled when half of the window is
        // taken.
        if (nextLocal <= i || (nextLocal <= last && nextLocal - i < kMeasureWindow / 2)) {
            for (; nextLocal <= last && nextLocal < i + kMeasureWindow; ++nextLocal) {
                const QString& unc = entries[static_cast<size_t>(nextLocal)].UNC;
                if (unc.isEmpty() || platform::isSharePath(unc)) continue;
                batch << unc;
                batchIndex.push_back(nextLocal);
            }
            if (!batch.isEmpty()) startBatch();
        }
        const CycleEntry& e = entries[static_cast<size_t>(i)];
        if (!e.UNC.isEmpty()) {
            const bool share = platform::isSharePath(e.UNC);
            const size_t idx = static_cast<size_t>(i);
            Measurement m;
            for (;;) {
                serveShares();
                if (ctx_.env.stopRequested()) break;
                if (share && shares.skipped(i)) {
                    m.error = platform::VolumeError::TimedOut;  // its server did not answer
                    break;
                }
                if (pending[idx] && (!share || shareKnown[idx])) {
                    if (const std::optional<Measurement> r = ctx_.probe.result(*pending[idx])) {
                        m = *r;
                        break;
                    }
                }
                ctx_.probe.waitForProgress(kEventsEveryMs);
                sinceEvents.restart();
            }
            const qint32 cur = m.freeMB();
            pending[idx].reset();
            if (ctx_.env.stopRequested()) {
                // The process is stopping: the cycle is dropped, its results (every pending
                // measurement reads as failed now) neither stored nor mailed.
                poll.IsPolling = false;
                return;
            }
            // A discovered mount's default alert level may be a percentage of its size, which
            // this measurement gives.
            const qint32 alertLevel =
                e.Discovered ? ctx_.mounts.alertLevelFor(e.UNC, m.ok() ? m.totalMB() : -1)
                             : e.AlertLevel;
            if (const int at = table.indexOfMeasured(i, e.UNC); at > 0) {
                table.setCurrentMB(at, cur);
                if (e.Discovered) table.setDiscoveredAlertLevel(at, alertLevel);
            }
            // Equality is an alert, and so is a failed measurement (-1) for any level >= -1.
            const bool lowSpace = alertLevel >= cur;
            const double full = forecasts_.note(e.UNC, ctx_.env.clock().now().toMSecsSinceEpoch(),
                                                m.ok(), m.space.freeToCaller, m.space.totalBytes);
            const quint64 inodes = m.ok() ? m.space.inodes : 0;
            const quint64 inodesFree = m.ok() ? m.space.inodesFree : 0;
            const bool inodeAlert =
                !lowSpace && config.InodeAlertPercent > 0 && inodes > 0 &&
                double(inodesFree) * 100.0 <= double(inodes) * double(config.InodeAlertPercent);
            const bool inAlert = lowSpace || inodeAlert;
            const statusdoc::Extras extra{full, inodes, inodesFree};
            statusdoc::appendResource(xml, element, e.UNC, e.Description, cur, alertLevel, inAlert,
                                      extras ? &extra : nullptr, e.Discovered);
            const QString subject = e.Description.isEmpty() ? e.UNC
                                                            : e.UNC + QLatin1String(" (") +
                                                                  e.Description + QLatin1Char(')');
            if (lowSpace) AddAlertLine(ctx_, subject);
            if (inodeAlert) {
                poll.AlertText += QLatin1String("     ") + subject +
                                  QLatin1String(" .............<<<Inode Alert Level>>>\r\n");
                inodeAlerts.insert(e.UNC);
            }
            if (config.ForecastAlertDays > 0) {
                const bool under = full >= 0 && full < forecastAlertSeconds;
                if (under) {
                    poll.ForecastText += QLatin1String("     ") + subject +
                                         QLatin1String(" .............<<<Full in ") +
                                         daysText(full) + QLatin1String(" days>>>\r\n");
                    if (!forecastUnder_.contains(e.UNC)) {
                        forecastUnder_.insert(e.UNC);
                        reasonKinds.push_back(kForecastUnder);
                        reasonLines << QStringLiteral(
                                           "WARNING: resource %1 will be full in %2 "
                                           "days (ForecastAlertDays %3)")
                                           .arg(subject, daysText(full),
                                                QString::number(config.ForecastAlertDays));
                    }
                } else if (forecastUnder_.remove(e.UNC)) {
                    // Information entry: no word that would make it a warning.
                    reasonKinds.push_back(kForecastOver);
                    reasonLines << QStringLiteral(
                                       "Resource %1 is no longer forecast to be full "
                                       "within %2 days")
                                       .arg(subject, QString::number(config.ForecastAlertDays));
                }
            }
            readings.append({e.UNC, e.Description, alertLevel, cur, m.space.freeToCaller,
                             m.space.totalBytes, m.error, inAlert, full, inodes, inodesFree,
                             inodeAlert, e.Discovered});
            measured.insert(e.UNC);
            const QString line = reasons_.note(e.UNC, subject, m.error, cur);
            if (!line.isEmpty()) {
                reasonKinds.push_back(m.ok() ? kMeasuredAgain : kCannotMeasure + int(m.error));
                reasonLines << line;
            }
        }
        if (i <= table.count()) ctx_.setup.RefreshGridRow(i);
    }
    xml += statusdoc::epilog().toUtf8();
    // A document whose bytes are those of the last one keeps the bytes the servers share.
    if (xml != poll.StatusXml) {
        xml.squeeze();  // kept until the next cycle: without the room left by the estimate
        poll.StatusXml = std::move(xml);
    }
    poll.InodeAlerts = std::move(inodeAlerts);
    poll.IsPolling = false;

    reasons_.keepOnly(measured);
    for (auto it = forecastUnder_.begin(); it != forecastUnder_.end();)
        it = measured.contains(*it) ? std::next(it) : forecastUnder_.erase(it);
    if (forecasts_.enabled()) {
        forecasts_.endCycle();
        saveForecasts();
    }
    CycleReport& report = ctx_.lastCycle;
    report.resources = std::move(readings);
    report.endedMs = ctx_.env.clock().now().toMSecsSinceEpoch();
    report.durationMs = elapsed.elapsed();
    ++report.generation;
    if (config.History)
        recordHistory(report);
    else
        history_.reset();
    // Pending events run between the lines as in the measuring loop. Of each kind the first
    // kMaxLinesOfAKind are written and one line after them counts the rest: the first cycle over
    // a large list that fails does not write a line for every resource.
    std::map<int, int> ofKind;
    for (const int kind : reasonKinds)
        ++ofKind[kind];
    std::map<int, int> written;
    for (qsizetype k = 0; k < reasonLines.size(); ++k) {
        if (sinceEvents.elapsed() >= kEventsEveryMs) {
            ctx_.env.processEvents();
            sinceEvents.restart();
        }
        if (ctx_.env.stopRequested()) return;  // the stop ends the cycle's remaining work
        const int kind = reasonKinds[size_t(k)];
        const int n = ++written[kind];
        if (n > kMaxLinesOfAKind) continue;
        ctx_.LogStatus(reasonLines[k]);
        if (n == kMaxLinesOfAKind && ofKind[kind] > n) {
            const bool warning = reasonLines[k].startsWith(QLatin1String("WARNING"));
            ctx_.LogStatus((warning ? QStringLiteral("WARNING: ") : QString()) +
                           QStringLiteral("\u2026 and %1 more like it").arg(ofKind[kind] - n));
        }
    }
    ctx_.env.processEvents();
    sinceEvents.restart();
    if (ctx_.env.stopRequested()) return;

    if (ctx_.xmlStatus)
        ctx_.xmlStatus->setStatus(poll.AlertText.isEmpty() ? poll.StatusXml : QByteArray());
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
    poll.ForecastText.clear();
    emit cycleFinished();
}

}  // namespace torvalen::core
