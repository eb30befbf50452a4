#pragma once

#include "link/meterask.h"
#include "monitor/alpacaserver.h"
#include "monitor/batchwriter.h"
#include "monitor/deliveredstate.h"
#include "monitor/journal.h"
#include "monitor/loggerfill.h"
#include "monitor/meterhealth.h"
#include "monitor/metricsserver.h"
#include "monitor/metricstext.h"
#include "monitor/monitorplan.h"
#include "monitor/readingsink.h"
#include "monitor/stopsignal.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What became of a meter's slots: each one due is read or missed, for a reason.
struct SlotCounts {
    qint64 due = 0;
    qint64 read = 0;
    qint64 noAnswer = 0;   // the meter did not answer
    qint64 unreadable = 0; // it answered something that is no reading
    qint64 late = 0;       // passed while an exchange before it still waited
    qint64 missed() const { return noAnswer + unreadable + late; }
    SlotCounts &operator+=(const SlotCounts &o)
    {
        due += o.due, read += o.read, noAnswer += o.noAnswer, unreadable += o.unreadable, late += o.late;
        return *this;
    }
    // "12 due, 8 read, 4 missed (3 no answer, 1 late)"
    QString text() const
    {
        QStringList why;
        if (noAnswer)
            why << QStringLiteral("%1 no answer").arg(noAnswer);
        if (unreadable)
            why << QStringLiteral("%1 not a reading").arg(unreadable);
        if (late)
            why << QStringLiteral("%1 late").arg(late);
        return QStringLiteral("%1 due, %2 read, %3 missed").arg(due).arg(read).arg(missed()) +
               (why.isEmpty() ? QString() : QStringLiteral(" (") + why.join(QStringLiteral(", ")) + u')');
    }
};

// One meter of a monitored network: read on its own schedule by its own
// coroutine, so that a meter that is slow or away delays no other.
struct MonitoredMeter {
    FleetMeter meter;
    std::unique_ptr<MeterAsk> link;
    std::optional<qint32> serial;
    SlotCounts tally;
    // Its health: told when it changes, not at every slot.
    MeterHealth health;
    qint64 missedWhenAnswering = 0; // tally.missed() when it last became answering
    bool lastTaken = true;
    bool reading = false;             // its coroutine has not ended
    qint64 phaseMs = 0;               // its slots' offset from the run's start
    std::optional<RoofSafety> safety; // with a site: whether a roof may open by its sky
    qint64 healthSentMs = 0;          // when its health went to the sinks last (monotonic)
    // Its logger, for a meter that logs: the gaps in its readings wait for
    // a fill, one fill at a time, between its slots.
    std::optional<qint32> model;
    qint64 exchangeMs = 0;    // how long its last reading took
    qint64 newestTakenMs = 0; // when its newest reading was taken (ms UTC)
    qint64 stateKeptMs = 0;   // the newest handed to the state file
    qint64 missFromMs = 0;    // the reading before the slots missed since (0: none missed)
    qint64 resumedMs = 0;     // the first reading after them
    bool fillChecked = false; // the last run's newest looked at
    QList<ReadingGap> gaps;   // waiting for the next fill
    std::unique_ptr<LoggerFill> fill;
    qint64 filled = 0;             // records filled from its logger
    qint64 gapWaitingSinceMs = -1; // since when (monotonic) a gap waits for its fill; -1: none
    bool logs() const { return serial && model && hasDataLogger(*model); }
};

// A run of velmora monitor: every meter of the plan read on its own
// schedule, the readings of a few milliseconds committed to the sinks
// together (those with an outbox first), each meter's health told when it
// changes. A stop signal, a count reached or a failure ends it, and every
// sink then delivers what it can in the time left.
class MonitorRun
{
public:
    // `say` takes each line the run tells (a meter's health), without the
    // program's name, with how much it matters and the meter it is about
    // (empty: none).
    using Say = std::function<void(LinePriority, const QString &, const QString &meter)>;
    MonitorRun(const MonitorPlan &plan, Say say);
    ~MonitorRun();
    MonitorRun(const MonitorRun &) = delete;
    MonitorRun &operator=(const MonitorRun &) = delete;

    // A sink, in the order they take a reading.
    void addSink(ReadingSink *sink) { m_sinks.append(sink); }
    const QList<ReadingSink *> &sinks() const { return m_sinks; }
    // Ends the run with an error: a file or an outbox that cannot be
    // written, a server that refused for good (`refused`). The first is kept.
    void fail(const QString &why, bool refused = false);
    // A server refused its sink for good: said once a reason, shown in the
    // status line and the metrics while it lasts; the run goes on.
    void refused(const QString &why);
    const QString &fatal() const { return m_fatal; }
    bool refused() const { return m_refused; }
    StopSignal &stop() { return m_stop; }
    // Called after any meter's health changed.
    void setHealthChanged(std::function<void()> changed) { m_healthChanged = std::move(changed); }

    // Where the newest reading delivered of each logging meter is kept
    // between runs, to fill what a stop missed from its logger (before run()).
    void setStateFolder(const QString &folder);
    // Opens the output files again by their names (on the writer's thread,
    // between batches); an error ends the run.
    void reopenFiles();
    // The writer's thread is still in a write it could not end in time.
    bool abandoned() const { return m_abandoned; }

    // Reads until every meter has its count or the run is stopped; `started`
    // is called once every meter is scheduled. Then the sinks finish.
    QCoro::Task<> run(std::function<void()> started = {});

    // The run as Prometheus metrics.
    QByteArray metrics();
    // The roof's safety document of the meter named, now; for a meter it
    // does not know or one without a site, a closed roof's, with why (404).
    MetricsServer::SafetyDocument safety(const QString &meter) const;
    // Meter `number` (in the plan's order) as ASCOM Alpaca's devices show
    // it; with `judged`, the roof's verdict now too.
    AlpacaMeter alpacaMeter(int number, bool judged) const;
    // "28 of 30 meters answering; 0 readings waiting"
    QString statusLine();
    const std::vector<std::unique_ptr<MonitoredMeter>> &meters() const { return m_meters; }
    bool several() const { return m_meters.size() > 1; }

private:
    QCoro::Task<> readMeter(MonitoredMeter &m);
    // A step of the meter's fill in what is left of its slot.
    QCoro::Task<> fillBetweenSlots(MonitoredMeter &m, const QElapsedTimer &clock, qint64 slotEndsMs);
    void filledFrom(MonitoredMeter &m, const LoggerFill &fill);
    QHash<QString, qint64> stateUpdates();
    void sendHealth(MonitoredMeter &m);
    void tellHealth(MonitoredMeter &m, const HealthChange &change);
    void deliverTaken();

    Say m_say;
    QList<ReadingSink *> m_sinks;
    std::vector<std::unique_ptr<MonitoredMeter>> m_meters;
    // The readings taken in the last few milliseconds: committed to the
    // outboxes in one transaction each, then written to the other sinks, so
    // the disk syncs a batch, not a reading.
    QList<FleetReading> m_taken;
    QTimer m_batchEnd;
    StopSignal m_stop{true}; // SIGHUP asks for the output files to be opened again
    QString m_fatal;
    QSet<QString> m_refusals; // what servers refused, each said once
    QElapsedTimer m_clock;    // since the run began: when health was last sent
    bool m_refused = false;
    QDeadlineTimer m_stopBy{QDeadlineTimer::Forever}; // set when the run begins to end
    qint64 m_intervalMs = 0;
    qint64 m_count = -1;
    LatenessHistogram m_lateness; // of every reading taken, against its slot
    qint64 m_fillMs = 0;
    QString m_siteLat, m_siteLon; // the shared site, for the meters' info
    int m_timeoutMs = 0;
    QString m_stateFile;                // empty: gaps are not filled
    QHash<QString, qint64> m_delivered; // the last run's newest, by DeliveredState::key
    DeliveredState m_state;             // used on the writer's thread
    QString m_stateError;               // said once
    BatchWriter m_writer;
    bool m_writing = false; // a batch is with the writer
    bool m_abandoned = false;
    std::function<void()> m_healthChanged;
};
