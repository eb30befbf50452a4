#include "meter/wallclock.h"

#include <optional>

namespace {
constexpr qint64 kHourMs = 3600 * 1000LL;
constexpr qint64 kDayMs = 24 * kHourMs;
constexpr qint64 kUnixJulianDay = 2440588;
// Every zone's offset lies within 14 hours of UTC, so the instant of a wall
// time lies within 14 hours of it; the offsets 18 hours either side are the
// ones before and after any change that can touch it.
constexpr qint64 kReach = 18 * kHourMs;

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

int offsetAt(const QTimeZone &zone, qint64 utc)
{
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utc, QTimeZone::utc()));
}

// The instants a wall time has near a change: one, or two where the zone
// repeats it (earlier first). A time the zone skips has none of its own and
// takes the offset before the gap.
struct Readings {
    WallInstant first;
    std::optional<WallInstant> second;
};

Readings readingsNearChange(qint64 wall, const QTimeZone &zone, int before, int after)
{
    const WallInstant early{wall - before * 1000LL, before}, late{wall - after * 1000LL, after};
    const bool earlyHolds = offsetAt(zone, early.utc) == before;
    const bool lateHolds = offsetAt(zone, late.utc) == after;
    if (earlyHolds && lateHolds && early.utc != late.utc)
        return early.utc < late.utc ? Readings{early, late} : Readings{late, early};
    if (lateHolds && !earlyHolds)
        return {late, std::nullopt};
    return {early, std::nullopt}; // before the change, or in its gap
}
} // namespace

qint64 wallMsOf(const QDate &date, const QTime &time)
{
    return (date.toJulianDay() - kUnixJulianDay) * kDayMs + time.msecsSinceStartOfDay();
}

QDateTime wallDateTime(const QDate &date, const QTime &time, const QTimeZone &zone)
{
    return WallClock(zone).dateTimeOf(date, time);
}

WallClock::WallClock(QTimeZone zone) : m_zone(std::move(zone)) {}

WallInstant WallClock::read(qint64 wall)
{
    const qint64 hour = floorDiv(wall, kHourMs);
    if (hour != m_steadyHour) {
        const int before = offsetAt(m_zone, hour * kHourMs - kReach);
        const int after = offsetAt(m_zone, (hour + 1) * kHourMs + kReach);
        if (before == after) {
            m_steadyHour = hour;
            m_steadyOffset = before;
        } else {
            // A change within reach: each time of this hour on its own.
            const Readings found =
                readingsNearChange(wall, m_zone, offsetAt(m_zone, wall - kReach), offsetAt(m_zone, wall + kReach));
            WallInstant chosen = found.first;
            if (found.second && m_last > found.first.utc && m_last <= found.second->utc)
                chosen = *found.second;
            m_last = chosen.utc;
            return chosen;
        }
    }
    const WallInstant steady{wall - m_steadyOffset * 1000LL, m_steadyOffset};
    m_last = steady.utc;
    return steady;
}

QDateTime WallClock::dateTimeOf(const QDate &date, const QTime &time)
{
    if (!date.isValid() || !time.isValid())
        return {};
    const WallInstant at = read(wallMsOf(date, time));
    return QDateTime(date, time, Qt::OffsetFromUTC, at.offset);
}
