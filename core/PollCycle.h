#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <memory>

#include "core/Forecast.h"
#include "core/History.h"
#include "core/Links.h"
#include "core/MeasurementReasons.h"

namespace torvalen::core {

class AgentContext;

// The poll timer and the poll cycle.
//
// The timer ticks once a second while enabled; every PollInterval ticks it runs a cycle, with
// the timer stopped, so the interval runs from the end of one cycle to the start of the next.
// The timer starts disabled: the status page server enables it once its listener is up.
//
// A cycle (PollAll) reloads the configuration, measures every resource, stores CurrentMB,
// builds the status document and the alert lines and, at its end, either hands the document
// to the XML status port or closes that port, then hands the cycle's readings to the alert
// mail (which sends the alert mail when it is due, and a recovery notice). Local measurements are
// handed to the probe in batches, a bounded window ahead of the entry being processed; shares are
// started as ShareSchedule allows (a bounded number at once, a server's first path alone, none
// more of a server that has timed out); the results are taken strictly in table order. Pending
// events are processed while it waits; a cycle never starts inside another one. A cycle that finds
// the process stopping (Env::stopRequested) ends at once without storing, publishing or mailing
// anything.
//
// Each cycle also replaces AgentContext::lastCycle (at its end, before the XML port and the
// mail are served) and reports through LogStatus when a resource starts failing, fails for a
// new reason, or is measured again (see MeasurementReasons).
//
// Days to full and inodes: every measurement is noted in the forecast table (ForecastHours,
// kept in the state folder's forecast.state, replaced at the end of every cycle). With
// ForecastAlertDays set, a resource whose forecast falls under it gets one WARNING line (and one
// information line when it rises above again or has no forecast any more) and a line in the
// alert mail after the alert lines; with InodeAlertPercent set, a resource whose free inodes are
// at or below that share is in alert as if its megabytes were low, with its own alert line.
// While either is set the status document carries the forecast and the inodes.
//
// History: with History on (the default), every cycle's readings go to the history store in the
// state folder's "history" folder, written on a thread of its own (see HistoryStore).
class PollCycle : public QObject, public PollTimerLink {
    Q_OBJECT
public:
    // Measurements started ahead of the entry being processed.
    static constexpr int kMeasureWindow = 256;
    // Shares measured at once.
    static constexpr int kSharesInFlight = 16;
    // A cycle lets pending events run at least this often.
    static constexpr int kEventsEveryMs = 10;
    // A page being built holds a cycle back at most this many brief waits.
    static constexpr int kMaxServingWaits = 100;
    // The event log lines of one kind a cycle writes (a resource that cannot be measured, per
    // reason; measured again; a forecast warning or its end); one more line counts the rest.
    static constexpr int kMaxLinesOfAKind = 100;

    explicit PollCycle(AgentContext& ctx);

    // One second of the poll timer: counts PollCountdown up and runs a cycle when it reaches
    // PollInterval. Ignored while a cycle runs.
    void Tick();
    // Runs one cycle now; returns when it has ended (alert mail included). Ignored when called
    // while a cycle runs.
    void PollAll();
    bool isCycleRunning() const { return running_; }

    void setPollTimerEnabled(bool enabled) override;
    bool pollTimerEnabled() const { return timer_.isActive(); }

    ForecastTable& forecasts() { return forecasts_; }
    // The history writer, made at the first cycle with History on; null before and while off.
    HistoryStore* history() { return history_.get(); }
    // The state folder's history folder.
    static QString historyFolder(const QString& stateFolder);

signals:
    // A cycle has ended (after the XML port was updated and the alert mail sent).
    void cycleFinished();

private:
    AgentContext& ctx_;
    QTimer timer_;
    bool running_ = false;
    MeasurementReasons reasons_;

    // Loads the forecast file once (a file that cannot be parsed is kept aside), and saves it.
    void loadForecasts();
    void saveForecasts();
    ForecastTable forecasts_;
    bool forecastsLoaded_ = false;
    bool forecastSaveFailing_ = false;
    // Resources whose forecast is under ForecastAlertDays, as last reported.
    QSet<QString> forecastUnder_;
    // Hands the cycle's readings to the history writer (a thread of its own).
    void recordHistory(const CycleReport& report);
    std::unique_ptr<HistoryStore> history_;
};

// " .............<<<Full in 2.5 days>>>" lines: the days to full with one decimal.
QString daysText(double seconds);

// Adds the alert line of one resource to AlertText: five spaces, the subject and the marker
// " .............<<<Alert Level>>>", then CR LF. The subject is the resource's path, followed by
// " (" + description + ")" when it has a description.
void AddAlertLine(AgentContext& ctx, const QString& subject);

}  // namespace torvalen::core
