#include "monitor/monitorrun.h"

#include "async/signalwait.h"
#include "logger/loggerformat.h"
#include "meter/commands.h"
#include "meter/reading.h"
#include "meter/version.h"
#include "monitor/outbox.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <sys/resource.h>
#include <unistd.h>

namespace {
QString isoLocal(const QDateTime &when)
{
    return fleetLocalIso(when);
}

// A stop signal gives the whole run this long to end, whatever a meter or
// a server does; what is not delivered by then waits in the outboxes.
constexpr qint64 kStopWithinMs = 8000;
// How long a reading taken may wait for others to share its outboxes'
// transaction: the meters' slots are spread apart, so without it each
// reading would be a transaction of its own.
constexpr int kBatchMs = 50;
// A meter's health goes to the sinks again with a reading after this long.
constexpr qint64 kHealthRefreshMs = 60000;
// The most a meter's slots are set after the one before it.
constexpr double kOpeningSpacingMs = 5;
// How much of it a meter's exchange in progress may take.
constexpr qint64 kReadersEndWithinMs = 2500;

// The process's own, by Prometheus's names for them: its processor time,
// memory, descriptors and start, from /proc.
void writeProcessMetrics(MetricsText &t)
{
    QFile statFile(QStringLiteral("/proc/self/stat"));
    const QByteArray stat = statFile.open(QIODevice::ReadOnly) ? statFile.readAll() : QByteArray();
    // The fields after the command's name, which may hold spaces: field 3 on.
    const QList<QByteArray> f = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const double page = double(::sysconf(_SC_PAGESIZE));
    double bootTime = 0;
    QFile system(QStringLiteral("/proc/stat"));
    if (system.open(QIODevice::ReadOnly))
        for (const QByteArray &line : system.readAll().split('\n'))
            if (line.startsWith("btime "))
                bootTime = line.mid(6).trimmed().toDouble();
    const auto one = [&](const char *name, const char *type, const char *help, double value) {
        t.family(QString::fromLatin1(name), type, QString::fromLatin1(help));
        t.sample(QString::fromLatin1(name), {}, value);
    };
    if (f.size() > 21) {
        one("process_cpu_seconds_total", "counter", "User and system processor time spent, seconds.",
            (f[11].toDouble() + f[12].toDouble()) / ticks);
        one("process_start_time_seconds", "gauge", "When the process started (Unix time).",
            bootTime + f[19].toDouble() / ticks);
        one("process_virtual_memory_bytes", "gauge", "Virtual memory size, bytes.", f[20].toDouble());
        one("process_resident_memory_bytes", "gauge", "Resident memory size, bytes.", f[21].toDouble() * page);
    }
    const int open = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    one("process_open_fds", "gauge", "Open file descriptors.", open);
    struct rlimit limit {
    };
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        one("process_max_fds", "gauge", "The most file descriptors the process may open.",
            limit.rlim_cur == RLIM_INFINITY ? -1 : double(limit.rlim_cur));
}
} // namespace

MonitorRun::MonitorRun(const MonitorPlan &plan, Say say)
    : m_say(std::move(say)), m_intervalMs(plan.intervalMs), m_count(plan.count), m_fillMs(plan.fillMs),
      m_timeoutMs(plan.timeoutMs)
{
    m_siteLat = plan.fleet.lat;
    m_siteLon = plan.fleet.lon;
    m_clock.start();
    // The meters' slots are spread a few milliseconds apart (over no more
    // than the interval): a network read all in the same instant would hold
    // a connection and its buffers open for every meter at once, and keep
    // the last meters of each round waiting behind the first.
    const QList<FleetMeter> &fleet = plan.fleet.meters;
    const double spacingMs =
        std::min(kOpeningSpacingMs, double(plan.intervalMs) / double(std::max<qsizetype>(1, fleet.size())));
    for (const FleetMeter &meter : fleet) {
        auto monitored = std::make_unique<MonitoredMeter>();
        monitored->meter = meter;
        monitored->health = MeterHealth(plan.health, plan.sites.at(m_meters.size()));
        monitored->phaseMs = std::llround(spacingMs * double(m_meters.size()));
        monitored->link = std::make_unique<MeterAsk>(meter.settings, plan.timeoutMs);
        if (const std::optional<Site> &site = plan.sites.at(m_meters.size()))
            monitored->safety.emplace(*site, plan.safety, plan.intervalMs);
        m_meters.push_back(std::move(monitored));
    }
    m_batchEnd.setSingleShot(true);
    m_batchEnd.setTimerType(Qt::PreciseTimer);
    m_batchEnd.setInterval(kBatchMs);
    QObject::connect(&m_batchEnd, &QTimer::timeout, &m_stop, [this] { deliverTaken(); });
    QObject::connect(&m_stop, &StopSignal::stopped, &m_stop, [this] {
        if (m_stopBy.isForever())
            m_stopBy = QDeadlineTimer(kStopWithinMs);
    });
}

MonitorRun::~MonitorRun()
{
    if (m_abandoned)
        m_writer.abandon();
    else
        m_writer.stop();
}

void MonitorRun::setStateFolder(const QString &folder)
{
    if (m_fillMs <= 0)
        return;
    QString problem = QDir().mkpath(folder) ? outboxFolderProblem(folder) : QStringLiteral("cannot make ") + folder;
    const QString file = DeliveredState::fileIn(folder);
    if (problem.isEmpty())
        problem = outboxFileProblem(file);
    if (problem.isEmpty()) {
        DeliveredState state;
        problem = state.open(file);
        if (problem.isEmpty())
            m_delivered = state.load(&problem);
    }
    if (!problem.isEmpty()) {
        m_say(LinePriority::Warning,
              problem + QStringLiteral("; what a stop misses is not filled from the meters' loggers"), {});
        return;
    }
    m_stateFile = file;
}

void MonitorRun::reopenFiles()
{
    auto error = std::make_shared<QString>();
    m_writer.post(
        [this, error] {
            for (ReadingSink *sink : std::as_const(m_sinks))
                if (const QString failure = sink->reopen(); !failure.isEmpty() && error->isEmpty())
                    *error = failure;
        },
        [this, error] {
            if (!error->isEmpty())
                fail(*error);
            else if (stderrIsJournal()) // for the service's log
                m_say(LinePriority::Notice, QStringLiteral("reloaded: the output files opened again by their names"),
                      {});
        });
}

void MonitorRun::fail(const QString &why, bool refused)
{
    if (m_fatal.isEmpty()) {
        m_fatal = why;
        m_refused = refused;
    }
    m_stop.stopNow();
}

void MonitorRun::refused(const QString &why)
{
    if (m_refusals.contains(why))
        return;
    m_refusals.insert(why);
    m_say(LinePriority::Error,
          why + QStringLiteral("; its readings wait in its outbox and it is asked again every %1 minutes, while the "
                               "other sinks go on")
                    .arg(kRefusedRetryMs / 60000),
          {});
    if (m_healthChanged)
        m_healthChanged();
}

// A change of a meter's health: one line on standard error, and to the
// sinks (the broker keeps it as the meter's retained health).
void MonitorRun::tellHealth(MonitoredMeter &m, const HealthChange &change)
{
    if (change.to == HealthState::Answering) {
        const qint64 missed = m.tally.missed() - m.missedWhenAnswering;
        m.missedWhenAnswering = m.tally.missed();
        if (change.from != HealthState::Starting)
            m_say(LinePriority::Notice,
                  QStringLiteral("meter %1: answering again since %2 (was %3, %4 %5 missed)")
                      .arg(m.meter.name, isoLocal(change.since), healthName(change.from))
                      .arg(missed)
                      .arg(missed == 1 ? QStringLiteral("slot") : QStringLiteral("slots")),
                  m.meter.name);
    } else {
        // Daylight is the meter doing its job; the others need a look.
        m_say(change.to == HealthState::Daylight ? LinePriority::Info : LinePriority::Warning,
              QStringLiteral("meter %1: %2 since %3: %4")
                  .arg(m.meter.name, healthName(change.to), isoLocal(change.since), change.reason),
              m.meter.name);
    }
    sendHealth(m);
    if (m_healthChanged)
        m_healthChanged();
}

// The meter's health to the sinks (the broker's retained message): at each
// change, and with a reading at most once a minute, so that its
// last_reading stays current.
void MonitorRun::sendHealth(MonitoredMeter &m)
{
    m.healthSentMs = m_clock.elapsed();
    const QByteArray json = healthJson(m.meter.name, m.health);
    for (ReadingSink *sink : m_sinks)
        sink->meterHealth(m.meter.name, json);
}

// The run as Prometheus metrics, made at each scrape.
QByteArray MonitorRun::metrics()
{
    MetricsText t;
    const auto seconds = [](const QDateTime &when) { return double(when.toMSecsSinceEpoch()) / 1000; };
    const auto meterFamily = [&](const char *name, const char *type, const QString &help, auto value) {
        t.family(QString::fromLatin1(name), type, help);
        for (const auto &m : m_meters)
            if (const std::optional<double> v = value(*m))
                t.sample(QString::fromLatin1(name), {{QStringLiteral("meter"), m->meter.name}}, *v);
    };
    t.family(QStringLiteral("velmora_build_info"), "gauge", QStringLiteral("The program's version as a label; 1."));
    t.sample(QStringLiteral("velmora_build_info"), {{QStringLiteral("version"), QStringLiteral(VELMORA_VERSION)}}, 1);
    t.family(QStringLiteral("velmora_meter_health"), "gauge",
             QStringLiteral("1 for the meter's health state now (starting, answering, silent, unreadable, stuck, "
                            "daylight), 0 for the others."));
    for (const auto &m : m_meters)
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
                QStringLiteral("When the meter's last reading was taken (Unix time; 0: never)."),
                [&](const MonitoredMeter &m) -> std::optional<double> {
                    // 0 for a meter never read: an alert on its age fires for it too.
                    const QDateTime &at = m.health.lastReadingAt();
                    return std::optional(at.isValid() ? seconds(at) : 0.0);
                });
    meterFamily("velmora_meter_readings_total", "counter", QStringLiteral("Readings taken of the meter."),
                [](const MonitoredMeter &m) { return std::optional(double(m.tally.read)); });
    meterFamily("velmora_meter_filled_records_total", "counter",
                QStringLiteral("Records of the meter's logger delivered to fill gaps in its readings."),
                [](const MonitoredMeter &m) { return std::optional(double(m.filled)); });
    meterFamily("velmora_meter_fill_waiting_seconds", "gauge",
                QStringLiteral("How long a gap in the meter's readings has waited to be filled from its logger; 0 "
                               "when none waits."),
                [&](const MonitoredMeter &m) {
                    return std::optional(
                        m.gapWaitingSinceMs < 0 ? 0.0 : double(m_clock.elapsed() - m.gapWaitingSinceMs) / 1000);
                });
    t.family(QStringLiteral("velmora_meter_info"), "gauge",
             QStringLiteral("The meter as the monitor knows it, as labels (serial and model from its version "
                            "answer, empty until it gave one; its site); 1."));
    for (std::size_t i = 0; i < m_meters.size(); ++i) {
        const MonitoredMeter &m = *m_meters[i];
        t.sample(QStringLiteral("velmora_meter_info"),
                 {{QStringLiteral("meter"), m.meter.name},
                  {QStringLiteral("serial"), m.serial ? QString::number(*m.serial) : QString()},
                  {QStringLiteral("model"), m.model ? QString::number(*m.model) : QString()},
                  {QStringLiteral("lat"), m.meter.lat.isEmpty() ? m_siteLat : m.meter.lat},
                  {QStringLiteral("lon"), m.meter.lon.isEmpty() ? m_siteLon : m.meter.lon}},
                 1);
    }
    meterFamily("velmora_meter_roof_open_ok", "gauge",
                QStringLiteral("1 while the roof may open by the meter's sky (its /safety/ document's open_ok), 0 "
                               "otherwise; only for a meter with a site."),
                [&](const MonitoredMeter &m) -> std::optional<double> {
                    if (!m.safety)
                        return std::nullopt;
                    return m.safety->judge(QDateTime::currentMSecsSinceEpoch()).openOk ? 1.0 : 0.0;
                });
    meterFamily("velmora_meter_slots_total", "counter", QStringLiteral("Slots due: times the meter was to be read."),
                [](const MonitoredMeter &m) { return std::optional(double(m.tally.due)); });
    t.family(QStringLiteral("velmora_meter_slots_missed_total"), "counter",
             QStringLiteral("Slots that gave no reading, by reason: no_answer, not_a_reading, late (passed while an "
                            "exchange before it still waited)."));
    for (const auto &m : m_meters)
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
    for (ReadingSink *sink : m_sinks)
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
    targetFamily("velmora_target_refused", "gauge",
                 QStringLiteral("1 while the target's server refuses it for good (a password, a database, a right)."),
                 [](const DeliveryStatus &d) { return std::optional(d.refused.isEmpty() ? 0.0 : 1.0); });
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
    targetFamily("velmora_outbox_bytes", "gauge", QStringLiteral("The target's outbox on disk, with its WAL."),
                 [](const DeliveryStatus &d) { return std::optional(double(d.bytes)); });
    targetFamily("velmora_delivered_readings_total", "counter",
                 QStringLiteral("Readings the target acknowledged in this run."),
                 [](const DeliveryStatus &d) { return std::optional(double(d.delivered)); });
    targetFamily("velmora_delivery_errors_total", "counter",
                 QStringLiteral("Failed attempts to reach or write to the target."),
                 [](const DeliveryStatus &d) { return std::optional(double(d.errors)); });
    m_lateness.write(t, QStringLiteral("velmora_reading_lateness_seconds"),
                     QStringLiteral("How long after its slot each reading was taken."));
    writeProcessMetrics(t);
    return t.text();
}

QCoro::Task<> MonitorRun::readMeter(MonitoredMeter &m)
{
    m.reading = true;
    try {
        if (m.phaseMs > 0)
            co_await m_stop.wait(m.phaseMs);
        QElapsedTimer clock;
        clock.start();
        for (qint64 slot = 0; m_count < 0 || m.tally.due < m_count; ++slot) {
            // Readings keep to the interval from the start, whatever each took;
            // slots missed while the meter did not answer are skipped, not made up at once.
            if (m.tally.due > 0) {
                const qint64 next =
                    std::max(slot, clock.elapsed() / m_intervalMs + (clock.elapsed() % m_intervalMs ? 1 : 0));
                // Slots that passed while an exchange still waited are missed, and counted.
                qint64 passed = next - slot;
                if (m_count >= 0)
                    passed = std::min(passed, m_count - m.tally.due);
                m.tally.due += passed;
                m.tally.late += passed;
                slot = next;
                if (m_count >= 0 && m.tally.due >= m_count)
                    break;
                const qint64 wait = slot * m_intervalMs - clock.elapsed();
                if (wait > 0 && !m_stop.raised())
                    co_await m_stop.wait(wait);
            }
            if (m_stop.raised())
                break;
            ++m.tally.due;
            const QDateTime when = QDateTime::currentDateTimeUtc();
            const qint64 lateMs = std::max<qint64>(0, clock.elapsed() - slot * m_intervalMs);
            // The serial number the rows carry, from the version answer: asked
            // for until it comes, but not again of a meter that is not answering.
            if (!m.serial && (m.tally.due == 1 || m.lastTaken)) {
                const auto version = co_await m.link->ask(MeterCommand::Version);
                if (const VersionAnswer parsed = parseVersion(version.value_or(QString())); parsed.valid) {
                    m.serial = parsed.serial;
                    m.model = parsed.model;
                }
            }
            const qint64 askedAt = clock.elapsed();
            const auto answer = co_await m.link->ask(MeterCommand::Reading);
            m.exchangeMs = clock.elapsed() - askedAt;
            const auto values = takenReading(answer.value_or(QString()));
            m.lastTaken = values.has_value();
            for (ReadingSink *sink : m_sinks)
                sink->meterAnswered(m.meter.name, values.has_value());
            if (!values) {
                ++(answer ? m.tally.unreadable : m.tally.noAnswer);
            } else {
                ++m.tally.read;
            }
            if (m.safety)
                m.safety->observe(when.toMSecsSinceEpoch(),
                                  values ? std::optional(values->mpsas) : std::optional<double>());
            SlotOutcome outcome{when, values, answer.has_value(), answer ? *answer : m.link->whyUnanswered()};
            bool answeredAgain = false;
            if (const auto change = m.health.observe(outcome)) {
                tellHealth(m, *change);
                answeredAgain = change->to == HealthState::Answering &&
                                (change->from == HealthState::Silent || change->from == HealthState::Unreadable);
            }
            if (!values) {
                // Where a silent stretch began: the reading before it.
                if (m.missFromMs == 0 && m.newestTakenMs > 0)
                    m.missFromMs = m.newestTakenMs, m.resumedMs = 0;
                continue; // the link is opened again for the next reading
            }
            m_lateness.observe(double(lateMs) / 1000);
            if (m_clock.elapsed() - m.healthSentMs >= kHealthRefreshMs)
                sendHealth(m);
            // A gap in a logging meter's readings, since the last run or
            // over a silent stretch, is filled from its logger.
            // The stretch runs from the reading before it to the first after
            // it, though the meter is told answering again only a few
            // readings on; a stretch too short to change its health is not
            // filled.
            const qint64 takenMs = when.toMSecsSinceEpoch();
            if (m.missFromMs > 0 && m.resumedMs == 0)
                m.resumedMs = takenMs;
            const bool stretchEnded = answeredAgain && m.missFromMs > 0;
            const ReadingGap stretch{m.missFromMs, m.resumedMs};
            if (answeredAgain || m.health.state() == HealthState::Answering)
                m.missFromMs = 0;
            if (!m_stateFile.isEmpty() && m.logs()) {
                if (!std::exchange(m.fillChecked, true)) {
                    const qint64 before = m_delivered.value(DeliveredState::key(m.meter.name, *m.serial), 0);
                    if (before > 0 && before < takenMs)
                        m.gaps.append(ReadingGap{before, takenMs});
                } else if (stretchEnded) {
                    m.gaps.append(stretch);
                }
            }
            m.newestTakenMs = std::max(m.newestTakenMs, takenMs);
            m_taken.append(FleetReading{m.meter.name, m.serial, when, *values});
            if (!m_batchEnd.isActive())
                m_batchEnd.start();
            if (!m.gaps.isEmpty() && m.gapWaitingSinceMs < 0)
                m.gapWaitingSinceMs = m_clock.elapsed();
            if (!m.fill && !m.gaps.isEmpty())
                m.fill = std::make_unique<LoggerFill>(m.link->link(), m_timeoutMs, std::exchange(m.gaps, {}), m_fillMs);
            if (m.fill)
                co_await fillBetweenSlots(m, clock, (slot + 1) * m_intervalMs);
        }
    } catch (const OperationAbandoned &) {
        // The run ended while this meter's exchange was still waiting.
    }
    m.reading = false;
}

// Asks the meter's logger for what fits before its next slot: each
// exchange only while twice the longest one yet still fits.
QCoro::Task<> MonitorRun::fillBetweenSlots(MonitoredMeter &m, const QElapsedTimer &clock, qint64 slotEndsMs)
{
    qint64 last = clock.elapsed();
    qint64 longest = std::max<qint64>(1, m.exchangeMs);
    const auto room = [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        return !m_stop.raised() && slotEndsMs - now > 2 * longest + 20;
    };
    const bool done = co_await m.fill->step(room);
    if (done) {
        filledFrom(m, *m.fill);
        m.fill.reset();
        if (m.gaps.isEmpty())
            m.gapWaitingSinceMs = -1;
    }
}

// What a fill found goes to the sinks as the readings they are, marked as
// the logger's; the meter's line says how many and from when to when.
void MonitorRun::filledFrom(MonitoredMeter &m, const LoggerFill &fill)
{
    const QList<FilledRecord> &records = fill.records();
    for (const FilledRecord &record : records) {
        ReadingValues values;
        values.mpsas = record.mpsas;
        values.temperatureC = record.temperatureC;
        m_taken.append(FleetReading{m.meter.name, m.serial,
                                    QDateTime::fromMSecsSinceEpoch(record.utcMs, QTimeZone::utc()), values,
                                    ReadingSource::Logger});
    }
    m.filled += records.size();
    if (!records.isEmpty() && !m_batchEnd.isActive())
        m_batchEnd.start();
    const QString store =
        fill.storeBeganInGap() ? QStringLiteral(" (its store holds nothing older: erased since?)") : QString();
    if (records.isEmpty())
        return; // a meter not logging, or nothing logged in the gap
    const auto at = [&](qint64 ms) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
        const bool sameDay = QDateTime::fromMSecsSinceEpoch(records.first().utcMs).date() ==
                             QDateTime::fromMSecsSinceEpoch(records.last().utcMs).date();
        return local.toString(sameDay ? QStringLiteral("HH:mm") : QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    m_say(LinePriority::Info,
          QStringLiteral("meter %1: %2 filled from its logger, %3")
                  .arg(m.meter.name,
                       records.size() == 1 ? QStringLiteral("1 record")
                                           : QStringLiteral("%1 records").arg(records.size()),
                       records.size() == 1
                           ? at(records.first().utcMs)
                           : at(records.first().utcMs) + QStringLiteral(" to ") + at(records.last().utcMs)) +
              store,
          m.meter.name);
}

// The newest reading of each logging meter with no gap waiting before it,
// for the state file.
QHash<QString, qint64> MonitorRun::stateUpdates()
{
    QHash<QString, qint64> newest;
    if (m_stateFile.isEmpty())
        return newest;
    for (const auto &m : m_meters)
        if (m->logs() && m->fillChecked && !m->fill && m->gaps.isEmpty() && m->newestTakenMs > m->stateKeptMs) {
            newest.insert(DeliveredState::key(m->meter.name, *m->serial), m->newestTakenMs);
            m->stateKeptMs = m->newestTakenMs;
        }
    return newest;
}

// The readings of the last few milliseconds into every sink, in order, on
// the writer's thread (what a sink writes to disk there, the rest here
// after it); a failure ends the run. Readings taken while a batch is being
// written go as the next one.
void MonitorRun::deliverTaken()
{
    if (m_writing || m_taken.isEmpty() || !m_fatal.isEmpty())
        return;
    const QList<FleetReading> readings = std::exchange(m_taken, {});
    const QHash<QString, qint64> newest = stateUpdates();
    m_writing = true;
    auto written = std::make_shared<QList<BatchWritten>>();
    auto stateError = std::make_shared<QString>();
    m_writer.post(
        [this, readings, newest, written, stateError] {
            for (ReadingSink *sink : std::as_const(m_sinks)) {
                written->append(sink->writeBatch(readings));
                if (!written->last().error.isEmpty())
                    return;
            }
            // Kept only once every sink has the readings.
            if (!newest.isEmpty() && !m_state.isOpen())
                *stateError = m_state.open(m_stateFile);
            if (stateError->isEmpty())
                *stateError = m_state.keep(newest);
        },
        [this, readings, written, stateError] {
            m_writing = false;
            for (qsizetype i = 0; i < written->size(); ++i) {
                const BatchWritten &w = written->at(i);
                const QString failure = !w.error.isEmpty() ? w.error
                                        : w.onMain         ? m_sinks[i]->addAll(readings)
                                                           : QString();
                if (!failure.isEmpty()) {
                    fail(failure);
                    return;
                }
                if (!w.onMain)
                    m_sinks[i]->taken(readings);
            }
            if (!stateError->isEmpty() && m_stateError.isEmpty()) {
                m_stateError = *stateError;
                m_say(LinePriority::Warning,
                      QStringLiteral("cannot keep the newest readings in %1: %2; a restart may fill less from the "
                                     "meters' loggers")
                          .arg(m_stateFile, *stateError),
                      {});
            }
            if (!m_taken.isEmpty() && !m_batchEnd.isActive())
                m_batchEnd.start();
        });
}

MetricsServer::SafetyDocument MonitorRun::safety(const QString &meter) const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const auto &m : m_meters)
        if (m->meter.name == meter)
            return m->safety ? MetricsServer::SafetyDocument{200, safetyJson(m->safety->judge(now))}
                             : MetricsServer::SafetyDocument{
                                   404, safetyJson({now, false,
                                                    QStringLiteral("the meter has no site (lat and lon): where the "
                                                                   "sun is cannot be known")})};
    return {404, safetyJson({now, false, QStringLiteral("no meter of this name in this monitor")})};
}

AlpacaMeter MonitorRun::alpacaMeter(int number, bool judged) const
{
    const MonitoredMeter &m = *m_meters.at(size_t(number));
    AlpacaMeter meter;
    meter.name = m.meter.name;
    meter.serial = m.serial;
    if (const auto &last = m.health.lastReading()) {
        meter.mpsas = last->mpsas;
        meter.temperatureC = last->temperatureC;
    }
    meter.readAt = m.health.lastReadingAt().toUTC();
    // The roof's verdict, hysteresis and all; without a site it cannot be safe.
    meter.safe = judged && m.safety && m.safety->judge(QDateTime::currentMSecsSinceEpoch()).openOk;
    return meter;
}

QString MonitorRun::statusLine()
{
    const qsizetype answering = std::count_if(m_meters.begin(), m_meters.end(), [](const auto &m) {
        return m->health.state() == HealthState::Answering || m->health.state() == HealthState::Daylight;
    });
    qint64 waiting = 0;
    QStringList refused;
    for (ReadingSink *sink : m_sinks)
        if (const auto status = sink->deliveryStatus()) {
            waiting += std::max<qint64>(0, status->waiting);
            if (!status->refused.isEmpty())
                refused << status->target;
        }
    return QStringLiteral("%1 of %2 meters answering; %3 waiting")
               .arg(answering)
               .arg(m_meters.size())
               .arg(waiting == 1 ? QStringLiteral("1 reading") : QStringLiteral("%1 readings").arg(waiting)) +
           (refused.isEmpty() ? QString() : QStringLiteral("; refused by ") + refused.join(QStringLiteral(", ")));
}

QCoro::Task<> MonitorRun::run(std::function<void()> started)
{
    std::vector<QCoro::Task<>> readers;
    for (auto &meter : m_meters)
        readers.push_back(readMeter(*meter));
    if (started)
        started();
    // Once the run is ending, a meter's exchange in progress gets a little
    // time; one still waiting after it is abandoned.
    QObject clock;
    const auto reading = [this] {
        return std::any_of(m_meters.begin(), m_meters.end(), [](const auto &m) { return m->reading; });
    };
    while (reading()) {
        if (!m_stopBy.isForever() && m_stopBy.remainingTime() <= kStopWithinMs - kReadersEndWithinMs) {
            for (auto &meter : m_meters)
                if (meter->reading)
                    endSuspendedOperations(&meter->link->link());
        }
        co_await pauseFor(&clock, 20);
    }
    for (auto &reader : readers)
        co_await reader;
    m_batchEnd.stop();

    // What was taken goes to the writer; then what it opened is closed there.
    const QDeadlineTimer deadline = m_stopBy.isForever() ? QDeadlineTimer(kStopWithinMs) : m_stopBy;
    while ((m_writing || (!m_taken.isEmpty() && m_fatal.isEmpty())) && !deadline.hasExpired()) {
        deliverTaken();
        co_await pauseFor(&clock, 5);
    }
    if (m_writing) {
        m_abandoned = true;
        if (m_fatal.isEmpty())
            m_fatal = QStringLiteral("the disk did not take the last readings in time");
        co_return;
    }
    bool closed = false;
    m_writer.post(
        [this] {
            for (ReadingSink *sink : std::as_const(m_sinks))
                sink->closeWriter();
            m_state.close();
        },
        [&closed] { closed = true; });
    while (!closed)
        co_await pauseFor(&clock, 2);
    m_writer.stop();

    // Every sink delivers what it can in the time left, all at once.
    std::vector<QCoro::Task<QString>> finishing;
    for (ReadingSink *sink : m_sinks)
        finishing.push_back(sink->finish(deadline));
    for (auto &finished : finishing) {
        const QString error = co_await finished;
        if (!error.isEmpty() && m_fatal.isEmpty())
            m_fatal = error;
    }
}
