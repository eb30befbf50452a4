#include "monitor/loggerfill.h"

#include "link/meterlink.h"
#include "meter/wallclock.h"

#include <QDateTime>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {
qint64 secondOf(qint64 ms)
{
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::optional<qint64> wallOf(const RecordAnswer &record)
{
    const auto wall = recordWallTime(record.date);
    if (!wall)
        return std::nullopt;
    return wallMsOf(wall->first, wall->second);
}

int zoneOffsetAt(const QTimeZone &zone, qint64 utcMs)
{
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utcMs, QTimeZone::utc()));
}
} // namespace

QList<FilledRecord> recordsInGaps(const QList<std::pair<qint32, RecordAnswer>> &records,
                                  const std::optional<ClockMeasurement> &measured, const QTimeZone &zone,
                                  const QList<ReadingGap> &gaps, qint64 windowMs)
{
    QList<std::pair<qint32, qint64>> walls; // number, wall-clock ms
    QList<qint64> wallTimes;
    for (const auto &[number, record] : records)
        if (const auto wall = wallOf(record)) {
            walls.append({number, *wall});
            wallTimes << *wall;
        }
    const QList<ClockMeasurement> measurements = measured ? QList{*measured} : QList<ClockMeasurement>();
    const QList<ZoneChange> changes =
        storeEvidence(wallTimes, zone, measured ? QList<qint64>{measured->utc} : QList<qint64>());
    MeterClockReader clock(measurements, zone, changes);
    QList<FilledRecord> filled;
    for (const auto &[number, record] : records) {
        const auto wall = wallOf(record);
        if (!wall || !record.reading)
            continue;
        const qint64 utc = clock.read(*wall, number).utc;
        const qint64 second = secondOf(utc);
        const bool inGap = std::any_of(gaps.begin(), gaps.end(), [&](const ReadingGap &gap) {
            const qint64 from = windowMs > 0 ? std::max(gap.fromMs, gap.untilMs - windowMs) : gap.fromMs;
            return second > secondOf(from) && second < secondOf(gap.untilMs);
        });
        if (inGap)
            filled.append(FilledRecord{number, utc, *record.reading, record.temperature});
    }
    std::sort(filled.begin(), filled.end(),
              [](const FilledRecord &a, const FilledRecord &b) { return a.utcMs < b.utcMs; });
    return filled;
}

LoggerFill::LoggerFill(MeterLink &link, int timeoutMs, QList<ReadingGap> gaps, qint64 windowMs, QTimeZone zone)
    : m_link(link), m_reader(link, timeoutMs), m_gaps(std::move(gaps)), m_windowMs(windowMs), m_zone(std::move(zone))
{
    m_oldestMs = std::numeric_limits<qint64>::max();
    qint64 newest = 0;
    for (const ReadingGap &gap : std::as_const(m_gaps)) {
        m_oldestMs = std::min(m_oldestMs, windowMs > 0 ? std::max(gap.fromMs, gap.untilMs - windowMs) : gap.fromMs);
        newest = std::max(newest, gap.untilMs);
    }
    // A change of the zone between the oldest gap and now may put a record
    // an hour (or half an hour) from where the clock's offset now reads it.
    m_slackMs = std::llabs(zoneOffsetAt(m_zone, m_oldestMs) - zoneOffsetAt(m_zone, newest)) * 1000LL;
    // A logger records once a second at the most: the gaps and that slack
    // cannot hold more. A store that seems to (a clock far off, a count
    // that is no count) is read no further than that.
    m_mostRecords = (newest - m_oldestMs + m_slackMs) / 1000 + 2;
}

std::optional<qint64> LoggerFill::roughInstant(const RecordAnswer &record) const
{
    // By the same reader as the records' instants, before the store's own
    // times are known (the slack covers what they may change).
    const auto wall = wallOf(record);
    if (!wall)
        return std::nullopt;
    MeterClockReader clock = m_measured ? MeterClockReader({*m_measured}, m_zone) : MeterClockReader(m_zone);
    return clock.read(*wall).utc;
}

void LoggerFill::finishUp()
{
    std::reverse(m_records.begin(), m_records.end());
    m_filled = recordsInGaps(m_records, m_measured, m_zone, m_gaps, m_windowMs);
    m_records.clear();
}

QCoro::Task<bool> LoggerFill::step(std::function<bool()> room)
{
    if (!room())
        co_return false;
    const bool held = co_await m_link.OpenComm();
    if (!held)
        co_return false;
    // The link goes back to the slots however the step ends.
    struct Release {
        MeterLink &link;
        ~Release() { link.CloseComm(); }
    } release{m_link};
    if (!m_clockRead) {
        ++m_asked;
        m_measured = co_await m_reader.clock();
        m_clockRead = true;
        // A clock that was never set says nothing of its records' offset.
        if (m_measured && !m_measured->atAnOffset())
            m_measured.reset();
        if (!room())
            co_return false;
    }
    if (!m_count) {
        ++m_asked;
        m_count = co_await m_reader.count();
        if (!m_count)
            co_return false; // asked again at the next step
        m_next = *m_count - 1;
    }
    const qint64 oldestSecond = secondOf(m_oldestMs);
    while (m_next >= 0 && room()) {
        ++m_asked;
        const std::optional<RecordAnswer> record = co_await m_reader.record(m_next);
        if (!record) {
            // Left out, as a retrieval leaves out a record it cannot read;
            // the next is asked for at the next step, a silent meter costing
            // one wait a step.
            --m_next;
            if (++m_silent >= kSilentRecordsToStop) {
                finishUp();
                co_return true;
            }
            co_return false;
        }
        m_silent = 0;
        const std::optional<qint64> rough = roughInstant(*record);
        if (rough && secondOf(*rough + m_slackMs) <= oldestSecond) {
            finishUp();
            co_return true;
        }
        m_records.append({m_next, *record});
        --m_next;
        if (m_records.size() >= m_mostRecords) {
            finishUp();
            co_return true;
        }
    }
    if (m_next < 0) {
        m_storeBegan = true;
        finishUp();
        co_return true;
    }
    co_return false;
}
