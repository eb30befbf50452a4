// velmora monitor: readings of one or many meters, each on its own
// schedule, into CSV and SQLite and through the outboxes to PostgreSQL and
// MQTT.

#include "commands.h"

#include "cliout.h"
#include "csvsink.h"
#include "fleetconfig.h"
#include "fleetreading.h"
#include "meterhealth.h"
#include "metricsserver.h"
#include "metricstext.h"
#include "monitorplan.h"
#include "mqttsink.h"
#include "outbox.h"
#include "pgsink.h"
#include "reading.h"
#include "servicenotify.h"
#include "signalwait.h"
#include "sqlitesink.h"
#include "stopsignal.h"
#include "version.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace cli {

namespace {
QString isoLocal(const QDateTime &when)
{
    return isoWithOffset(when.toLocalTime());
}

// One meter of a monitored network: read on its own schedule by its own
// coroutine, so that a meter that is slow or away delays no other.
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

struct MonitoredMeter {
    FleetMeter meter;
    std::unique_ptr<MeterSession> link;
    std::optional<qint32> serial;
    qint64 asked = 0;
    qint64 lost = 0;
    SlotCounts tally;
    // Its health: told when it changes, not at every slot.
    MeterHealth health;
    qint64 missedWhenAnswering = 0; // tally.missed() when it last became answering
    bool lastTaken = true;
    bool reading = false; // its coroutine has not ended
    qint64 phaseMs = 0;   // its slots' offset from the run's start
};

struct MonitorRun {
    QList<ReadingSink *> sinks; // those with an outbox first: a reading is in them before it is anywhere else
    // The readings taken in the last few milliseconds: committed to the
    // outboxes in one transaction each, then written to the other sinks, so
    // the disk syncs a batch, not a reading.
    QList<FleetReading> taken;
    QTimer batchEnd;
    StopSignal stop{true};                          // SIGHUP reopens the --out file
    QString fatal;                                  // an error the run ended on
    bool refused = false;                           // a server refused for good
    QDeadlineTimer stopBy{QDeadlineTimer::Forever}; // set when the run begins to end
    qint64 intervalMs = 0;
    qint64 count = -1;
    bool several = false;
    LatenessHistogram lateness;          // of every reading taken, against its slot
    std::function<void()> healthChanged; // after any meter's health changed
};

// A stop signal gives the whole run this long to end, whatever a meter or
// a server does; what is not delivered by then waits in the outboxes.
constexpr qint64 kStopWithinMs = 8000;
// How long a reading taken may wait for others to share its outboxes'
// transaction: the meters' slots are spread apart, so without it each
// reading would be a transaction of its own.
constexpr int kBatchMs = 50;
// How often systemd is told the one-line status.
constexpr int kServiceStatusMs = 5000;
// The most a meter's slots are set after the one before it.
constexpr double kOpeningSpacingMs = 5;
// How much of it a meter's exchange in progress may take.
constexpr qint64 kReadersEndWithinMs = 2500;

// A change of a meter's health: one line on standard error, and to the
// sinks (the broker keeps it as the meter's retained health).
void tellHealth(MonitorRun &run, MonitoredMeter &m, const HealthChange &change)
{
    if (change.to == HealthState::Answering) {
        const qint64 missed = m.tally.missed() - m.missedWhenAnswering;
        m.missedWhenAnswering = m.tally.missed();
        if (change.from != HealthState::Starting)
            err() << "velmora monitor: meter " << m.meter.name << ": answering again since " << isoLocal(change.since)
                  << " (was " << healthName(change.from) << ", " << missed << (missed == 1 ? " slot" : " slots")
                  << " missed)\n"
                  << Qt::flush;
    } else {
        err() << "velmora monitor: meter " << m.meter.name << ": " << healthName(change.to) << " since "
              << isoLocal(change.since) << ": " << change.reason << "\n"
              << Qt::flush;
    }
    const QByteArray json = healthJson(m.meter.name, m.health);
    for (ReadingSink *sink : run.sinks)
        sink->meterHealth(m.meter.name, json);
    if (run.healthChanged)
        run.healthChanged();
}

using Meters = std::vector<std::unique_ptr<MonitoredMeter>>;

// The run as Prometheus metrics, made at each scrape.
QByteArray metricsOf(MonitorRun &run, const Meters &meters)
{
    MetricsText t;
    const auto seconds = [](const QDateTime &when) { return double(when.toMSecsSinceEpoch()) / 1000; };
    const auto meterFamily = [&](const char *name, const char *type, const QString &help, auto value) {
        t.family(QString::fromLatin1(name), type, help);
        for (const auto &m : meters)
            if (const std::optional<double> v = value(*m))
                t.sample(QString::fromLatin1(name), {{QStringLiteral("meter"), m->meter.name}}, *v);
    };
    t.family(QStringLiteral("velmora_build_info"), "gauge", QStringLiteral("The program's version as a label; 1."));
    t.sample(QStringLiteral("velmora_build_info"), {{QStringLiteral("version"), QStringLiteral(VELMORA_VERSION)}}, 1);
    t.family(QStringLiteral("velmora_meter_health"), "gauge",
             QStringLiteral("1 for the meter's health state now (starting, answering, silent, unreadable, stuck, "
                            "daylight), 0 for the others."));
    for (const auto &m : meters)
        for (const HealthState state : {HealthState::Starting, HealthState::Answering, HealthState::Silent,
                                        HealthState::Unreadable, HealthState::Stuck, HealthState::Daylight})
            t.sample(QStringLiteral("velmora_meter_health"),
                     {{QStringLiteral("meter"), m->meter.name}, {QStringLiteral("state"), healthName(state)}},
                     m->health.state() == state ? 1 : 0);
    meterFamily("velmora_meter_health_since_timestamp_seconds", "gauge",
                QStringLiteral("When the meter's health state began (Unix time)."),
                [&](const MonitoredMeter &m) -> std::optional<double> {
                    return m.health.since().isValid() ? std::optional(seconds(m.health.since())) : std::nullopt;
                });
    meterFamily("velmora_meter_last_reading_timestamp_seconds", "gauge",
                QStringLiteral("When the meter's last reading was taken (Unix time)."),
                [&](const MonitoredMeter &m) -> std::optional<double> {
                    const QDateTime &at = m.health.lastReadingAt();
                    return at.isValid() ? std::optional(seconds(at)) : std::nullopt;
                });
    meterFamily("velmora_meter_readings_total", "counter", QStringLiteral("Readings taken of the meter."),
                [](const MonitoredMeter &m) { return std::optional(double(m.tally.read)); });
    meterFamily("velmora_meter_slots_total", "counter", QStringLiteral("Slots due: times the meter was to be read."),
                [](const MonitoredMeter &m) { return std::optional(double(m.tally.due)); });
    t.family(QStringLiteral("velmora_meter_slots_missed_total"), "counter",
             QStringLiteral("Slots that gave no reading, by reason: no_answer, not_a_reading, late (passed while an "
                            "exchange before it still waited)."));
    for (const auto &m : meters)
        for (const auto &[reason, count] :
             {std::pair{"no_answer", m->tally.noAnswer}, std::pair{"not_a_reading", m->tally.unreadable},
              std::pair{"late", m->tally.late}})
            t.sample(QStringLiteral("velmora_meter_slots_missed_total"),
                     {{QStringLiteral("meter"), m->meter.name}, {QStringLiteral("reason"), QLatin1String(reason)}},
                     double(count));
    meterFamily("velmora_meter_sky_brightness_mpsas", "gauge",
                QStringLiteral("The meter's latest sky brightness, magnitudes per square arc second."),
                [](const MonitoredMeter &m) -> std::optional<double> {
                    return m.health.lastReading() ? std::optional(m.health.lastReading()->mpsas) : std::nullopt;
                });
    meterFamily("velmora_meter_temperature_celsius", "gauge", QStringLiteral("The meter's latest temperature."),
                [](const MonitoredMeter &m) -> std::optional<double> {
                    return m.health.lastReading() ? std::optional(m.health.lastReading()->temperatureC) : std::nullopt;
                });
    QList<DeliveryStatus> targets;
    for (ReadingSink *sink : run.sinks)
        if (const auto status = sink->deliveryStatus())
            targets << *status;
    const auto targetFamily = [&](const char *name, const char *type, const QString &help, auto value) {
        t.family(QString::fromLatin1(name), type, help);
        for (const DeliveryStatus &target : targets)
            if (const std::optional<double> v = value(target))
                t.sample(QString::fromLatin1(name), {{QStringLiteral("target"), target.target}}, *v);
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    targetFamily("velmora_target_up", "gauge", QStringLiteral("1 while the target's server is connected."),
                 [](const DeliveryStatus &d) { return std::optional(d.connected ? 1.0 : 0.0); });
    targetFamily("velmora_outbox_readings", "gauge",
                 QStringLiteral("Readings waiting in the target's outbox (-1 when it cannot be read)."),
                 [](const DeliveryStatus &d) { return std::optional(double(d.waiting)); });
    targetFamily("velmora_outbox_oldest_timestamp_seconds", "gauge",
                 QStringLiteral("When the oldest reading waiting for the target was taken (Unix time)."),
                 [&](const DeliveryStatus &d) -> std::optional<double> {
                     return d.oldest.isValid() ? std::optional(seconds(d.oldest)) : std::nullopt;
                 });
    targetFamily("velmora_outbox_oldest_age_seconds", "gauge",
                 QStringLiteral("How long the oldest reading has waited for the target; 0 when none waits."),
                 [&](const DeliveryStatus &d) {
                     return std::optional(d.oldest.isValid() ? double(d.oldest.msecsTo(now)) / 1000 : 0.0);
                 });
    targetFamily("velmora_delivered_readings_total", "counter",
                 QStringLiteral("Readings the target acknowledged in this run."),
                 [](const DeliveryStatus &d) { return std::optional(double(d.delivered)); });
    targetFamily("velmora_delivery_errors_total", "counter",
                 QStringLiteral("Failed attempts to reach or write to the target."),
                 [](const DeliveryStatus &d) { return std::optional(double(d.errors)); });
    run.lateness.write(t, QStringLiteral("velmora_reading_lateness_seconds"),
                       QStringLiteral("How long after its slot each reading was taken."));
    return t.text();
}

QCoro::Task<> readMeter(MonitorRun &run, MonitoredMeter &m)
{
    m.reading = true;
    try {
        if (m.phaseMs > 0)
            co_await run.stop.wait(m.phaseMs);
        QElapsedTimer clock;
        clock.start();
        for (qint64 slot = 0; run.count < 0 || m.asked < run.count; ++slot) {
            // Readings keep to the interval from the start, whatever each took;
            // slots missed while the meter did not answer are skipped, not made up at once.
            if (m.asked > 0) {
                const qint64 next =
                    std::max(slot, clock.elapsed() / run.intervalMs + (clock.elapsed() % run.intervalMs ? 1 : 0));
                // Slots that passed while an exchange still waited are missed, and counted.
                qint64 passed = next - slot;
                if (run.count >= 0)
                    passed = std::min(passed, run.count - m.asked);
                m.tally.due += passed;
                m.tally.late += passed;
                m.asked += passed;
                m.lost += passed;
                slot = next;
                if (run.count >= 0 && m.asked >= run.count)
                    break;
                const qint64 wait = slot * run.intervalMs - clock.elapsed();
                if (wait > 0 && !run.stop.raised())
                    co_await run.stop.wait(wait);
            }
            if (run.stop.raised())
                break;
            ++m.asked;
            ++m.tally.due;
            const QDateTime when = QDateTime::currentDateTime();
            const qint64 lateMs = std::max<qint64>(0, clock.elapsed() - slot * run.intervalMs);
            // The serial number the rows carry, from the version answer: asked
            // for until it comes, but not again of a meter that is not answering.
            if (!m.serial && (m.asked == 1 || m.lastTaken)) {
                const auto version = co_await m.link->ask(QStringLiteral("ix"));
                if (const VersionAnswer parsed = parseVersion(version.value_or(QString())); parsed.valid)
                    m.serial = parsed.serial;
            }
            const auto answer = co_await m.link->ask(QStringLiteral("rx"));
            const auto values = parseReading(answer.value_or(QString()));
            m.lastTaken = values.has_value();
            for (ReadingSink *sink : run.sinks)
                sink->meterAnswered(m.meter.name, values.has_value());
            if (!values) {
                ++m.lost;
                ++(answer ? m.tally.unreadable : m.tally.noAnswer);
            } else {
                ++m.tally.read;
            }
            SlotOutcome outcome{when, values, answer.has_value(), answer ? *answer : m.link->whyUnanswered()};
            if (const auto change = m.health.observe(outcome))
                tellHealth(run, m, *change);
            if (!values)
                continue; // the link is opened again for the next reading
            run.lateness.observe(double(lateMs) / 1000);
            run.taken.append(FleetReading{m.meter.name, m.serial, when, *values});
            if (!run.batchEnd.isActive())
                run.batchEnd.start();
        }
    } catch (const OperationAbandoned &) {
        // The run ended while this meter's exchange was still waiting.
    }
    m.reading = false;
}

// The readings of the pass into every sink, in order; a failure ends the run.
void deliverTaken(MonitorRun &run)
{
    const QList<FleetReading> readings = std::exchange(run.taken, {});
    if (readings.isEmpty() || !run.fatal.isEmpty())
        return;
    for (ReadingSink *sink : run.sinks) {
        if (const QString failure = sink->addAll(readings); !failure.isEmpty()) {
            run.fatal = failure;
            run.stop.stopNow();
            return;
        }
    }
}

} // namespace

QCoro::Task<int> monitor(Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    MonitorArguments arguments;
    arguments.config = p.value("config");
    arguments.hosts = p.values("host");
    arguments.serials = p.values("serial");
    for (const char *name : {"every", "count", "timeout"})
        if (p.isSet(name))
            arguments.given.insert(QString::fromLatin1(name), p.value(name));
    for (const QString &name : MonitorArguments::settingNames())
        if (p.isSet(name))
            arguments.given.insert(name, p.value(name));
    arguments.timeoutMs = call.timeoutMs;
    const auto planned = planMonitor(arguments);
    if (const auto *error = std::get_if<QString>(&planned))
        co_return usageError(call.name, *error);
    const MonitorPlan &plan = std::get<MonitorPlan>(planned);
    const FleetSettings &fleet = plan.fleet;

    // A reader of standard output that goes away ends the run in order
    // (what waits for a server stays in its outbox), not by SIGPIPE.
    CliOutput::keepRunningOnBrokenPipe();
    MonitorRun run;
    const SinkEvents events{[](const QString &line) { err() << "velmora monitor: " << line << "\n"
                                                            << Qt::flush; },
                            [&run](const QString &why) {
                                if (run.fatal.isEmpty()) {
                                    run.fatal = why;
                                    run.refused = true;
                                }
                                run.stop.stopNow();
                            }};
    // The servers' outboxes first: a second monitor on the same target, or
    // a missing driver, stops the run before any meter is read.
    const QString outboxFolder = fleet.spoolDir.isEmpty() ? defaultOutboxFolder() : fleet.spoolDir;
    QStringList outboxesInUse;
    std::unique_ptr<PgSink> pg;
    if (!fleet.pg.isEmpty()) {
        pg = std::make_unique<PgSink>(fleet.pg, plan.table, events);
        if (const QString error = pg->start(outboxFolder); !error.isEmpty()) {
            err() << "velmora monitor: " << error << "\n";
            co_return pg->outbox().held() ? UsageError : FileError;
        }
        outboxesInUse << pg->outbox().path();
        run.sinks.append(pg.get());
    }
    std::unique_ptr<MqttSink> broker;
    if (!fleet.mqtt.isEmpty()) {
        broker = std::make_unique<MqttSink>(plan.mqtt, events);
        if (const QString error = broker->start(outboxFolder); !error.isEmpty()) {
            err() << "velmora monitor: " << error << "\n";
            co_return broker->outbox().held() ? UsageError : FileError;
        }
        outboxesInUse << broker->outbox().path();
        run.sinks.append(broker.get());
    }
    for (const QString &line : readingsLeftElsewhere(outboxFolder, outboxesInUse))
        err() << "velmora monitor: " << line << "\n" << Qt::flush;

    // CSV (standard output unless --out names a file) and SQLite.
    CsvSink csv;
    if (const QString error = csv.open(fleet.out,
                                       [](const QByteArray &row) {
                                           out() << row << Qt::flush;
                                           const QString failure = outputFailure();
                                           return failure.isEmpty() ? failure
                                                                    : "cannot write to standard output: " + failure;
                                       });
        !error.isEmpty()) {
        err() << "velmora monitor: " << error << "\n";
        co_return FileError;
    }
    SqliteSink sqlite;
    if (!fleet.db.isEmpty()) {
        if (const QString error = sqlite.open(fleet.db); !error.isEmpty()) {
            err() << "velmora monitor: cannot use the database " << fleet.db << ": " << error << "\n";
            co_return FileError;
        }
        // Its rows go after each pass of the event loop: a failure then ends the run as add's would.
        sqlite.setFailure([&run](const QString &why) {
            if (run.fatal.isEmpty())
                run.fatal = why;
            run.stop.stopNow();
        });
        run.sinks.append(&sqlite);
    }
    run.sinks.append(&csv);

    run.intervalMs = plan.intervalMs;
    run.count = plan.count;
    run.several = fleet.meters.size() > 1;
    Meters meters;
    // The meters' slots are spread a few milliseconds apart (over no more
    // than the interval): a network read all in the same instant would hold
    // a connection and its buffers open for every meter at once, and keep
    // the last meters of each round waiting behind the first.
    const double spacingMs =
        std::min(kOpeningSpacingMs, double(plan.intervalMs) / double(std::max<qsizetype>(1, fleet.meters.size())));
    for (const FleetMeter &meter : fleet.meters) {
        auto monitored = std::make_unique<MonitoredMeter>();
        monitored->meter = meter;
        monitored->health = MeterHealth(plan.health, plan.sites.at(meters.size()));
        monitored->phaseMs = std::llround(spacingMs * double(meters.size()));
        monitored->link = std::make_unique<MeterSession>(meter.settings, plan.timeoutMs);
        meters.push_back(std::move(monitored));
    }
    run.batchEnd.setSingleShot(true);
    run.batchEnd.setTimerType(Qt::PreciseTimer);
    run.batchEnd.setInterval(kBatchMs);
    QObject::connect(&run.batchEnd, &QTimer::timeout, &run.stop, [&run] { deliverTaken(run); });
    QObject::connect(&run.stop, &StopSignal::stopped, &run.stop, [&run] {
        if (run.stopBy.isForever())
            run.stopBy = QDeadlineTimer(kStopWithinMs);
    });
    // A rotated --out file is opened again by its name.
    QObject::connect(&run.stop, &StopSignal::reopen, &run.stop, [&run, &csv] {
        if (const QString error = csv.reopen(); !error.isEmpty() && run.fatal.isEmpty()) {
            run.fatal = error;
            run.stop.stopNow();
        }
    });
    MetricsServer metrics([&run, &meters] { return metricsOf(run, meters); });
    if (!plan.metricsHost.isEmpty())
        if (const QString error = metrics.listen(plan.metricsHost, plan.metricsPort); !error.isEmpty()) {
            err() << "velmora monitor: " << error << "\n";
            co_return UsageError;
        }
    std::vector<QCoro::Task<>> readers;
    for (auto &meter : meters)
        readers.push_back(readMeter(run, *meter));
    // Under systemd: ready once every meter is scheduled, a status line now
    // and then, the watchdog pinged while the event loop turns.
    ServiceNotify service;
    const auto statusLine = [&] {
        const qsizetype answering = std::count_if(meters.begin(), meters.end(), [](const auto &m) {
            return m->health.state() == HealthState::Answering || m->health.state() == HealthState::Daylight;
        });
        qint64 waiting = 0;
        for (ReadingSink *sink : run.sinks)
            if (const auto status = sink->deliveryStatus())
                waiting += std::max<qint64>(0, status->waiting);
        return QStringLiteral("%1 of %2 meters answering; %3 waiting")
            .arg(answering)
            .arg(meters.size())
            .arg(waiting == 1 ? QStringLiteral("1 reading") : QStringLiteral("%1 readings").arg(waiting));
    };
    service.ready(statusLine());
    run.healthChanged = [&] { service.status(statusLine()); };
    QTimer serviceStatus;
    QObject::connect(&serviceStatus, &QTimer::timeout, &serviceStatus, [&] { service.status(statusLine()); });
    serviceStatus.start(kServiceStatusMs);
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [&service] { service.watchdog(); });
    if (service.watchdogIntervalMs() > 0)
        watchdog.start(int(std::min<qint64>(service.watchdogIntervalMs(), 3600000)));
    QObject::connect(&run.stop, &StopSignal::stopped, &run.stop, [&service] { service.stopping(); });
    // Once the run is ending, a meter's exchange in progress gets a little
    // time; one still waiting after it is abandoned.
    QObject clock;
    const auto reading = [&] {
        return std::any_of(meters.begin(), meters.end(), [](const auto &m) { return m->reading; });
    };
    while (reading()) {
        if (!run.stopBy.isForever() && run.stopBy.remainingTime() <= kStopWithinMs - kReadersEndWithinMs) {
            for (auto &meter : meters)
                if (meter->reading)
                    endSuspendedOperations(&meter->link->link());
        }
        co_await pauseFor(&clock, 20);
    }
    for (auto &reader : readers)
        co_await reader;
    run.batchEnd.stop();
    deliverTaken(run);

    // Every sink delivers what it can in the time left, all at once.
    const QDeadlineTimer deadline = run.stopBy.isForever() ? QDeadlineTimer(kStopWithinMs) : run.stopBy;
    std::vector<QCoro::Task<QString>> finishing;
    for (ReadingSink *sink : run.sinks)
        finishing.push_back(sink->finish(deadline));
    for (auto &finished : finishing)
        if (const QString error = co_await finished; !error.isEmpty() && run.fatal.isEmpty())
            run.fatal = error;
    int code = Success;
    if (!run.fatal.isEmpty()) {
        err() << "velmora monitor: " << run.fatal << "\n";
        if (!outputFailure().isEmpty())
            noteOutputFailureTold();
        code = FileError;
    } else {
        // With --count, success only when every reading asked for was taken.
        qint64 asked = 0;
        qint64 lost = 0;
        SlotCounts total;
        for (const auto &meter : meters) {
            asked += meter->asked;
            lost += meter->lost;
            total += meter->tally;
        }
        // Every slot accounted for: each meter that missed some, then all.
        if (total.missed() > 0) {
            if (run.several)
                for (const auto &meter : meters)
                    if (meter->tally.missed() > 0)
                        err() << "velmora monitor: meter " << meter->meter.name << ": slots " << meter->tally.text()
                              << "\n";
            err() << "velmora monitor: slots " << total.text() << "\n";
        }
        if (plan.count > 0 && lost > 0) {
            err() << lost << " of " << asked << (asked == 1 ? " reading lost\n" : " readings lost\n");
            code = NoAnswer;
        } else {
            // An orderly stop is a success whatever the meters did: their
            // trouble was told as it came, and the slots counted above.
            code = Success;
        }
    }
    if (std::any_of(run.sinks.begin(), run.sinks.end(), [](const ReadingSink *s) { return s->abandoned(); })) {
        // A server's call is still in progress on its thread and cannot be
        // interrupted: the process ends without it. What it was sending is
        // still in the outbox.
        out() << Qt::flush;
        err() << "velmora monitor: a server did not answer in time; what it was sent is still in its outbox\n"
              << Qt::flush;
        std::_Exit(code);
    }
    co_return code;
}

} // namespace cli
