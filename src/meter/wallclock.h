#pragma once

#include <QDateTime>
#include <QTimeZone>

#include <limits>

// A meter's clock knows no zone and no summer time: it writes wall-clock
// times, and every one of them is a moment that happened. Reading one in a
// zone therefore always gives an instant:
// - a time the zone skips (the spring change, 02:30 in Vienna on the last
//   Sunday of March) is read with the offset in force before the gap, as a
//   clock that did not change would have shown it;
// - a time the zone has twice (the autumn change) is the first of the two,
//   unless the records that came before it were already past the first:
//   `WallClock` reads a run of times in their order and gives a time that
//   went back into the repeated hour its second offset.
// Wall-clock times are milliseconds since 1970 as if the zone were UTC.

// The instant of `wall` in `zone`, and the offset (seconds) it was read at.
struct WallInstant {
    qint64 utc = 0;
    int offset = 0;
};

// The same as a QDateTime that keeps the wall-clock time and its offset
// (its text shows the time the meter wrote: "2026-03-29T02:30:00+01:00").
QDateTime wallDateTime(const QDate &date, const QTime &time, const QTimeZone &zone);

// Wall-clock milliseconds of a date and time, and back.
qint64 wallMsOf(const QDate &date, const QTime &time);

// Reads wall-clock times in order (records by number), remembering the zone
// an hour at a time where no change is near. A time in an hour the zone
// repeats takes the earliest of its instants that is not before the last
// one read, so both runs of a repeated hour keep their order and their two
// offsets.
class WallClock
{
public:
    explicit WallClock(QTimeZone zone = QTimeZone::systemTimeZone());
    WallInstant read(qint64 wall);
    qint64 utcOf(qint64 wall) { return read(wall).utc; }
    QDateTime dateTimeOf(const QDate &date, const QTime &time);
    // Starts a new run: the next time read has nothing before it.
    void restart() { m_last = std::numeric_limits<qint64>::min(); }
    // What came before the next time read (a run continued from elsewhere).
    void after(qint64 utc) { m_last = utc; }
    const QTimeZone &zone() const { return m_zone; }

private:
    QTimeZone m_zone;
    qint64 m_last = std::numeric_limits<qint64>::min();
    // An hour of wall-clock time with no change within a day of it, and its offset.
    qint64 m_steadyHour = std::numeric_limits<qint64>::min();
    int m_steadyOffset = 0;
};
