#pragma once

#include "meter/wallclock.h"

#include <QList>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <limits>
#include <optional>

// A meter's clock as it runs: set once from a computer's local time, then
// on its own, with no zone, no summer time, and a drift of its own. Each
// time the program reads the clock ("Lcx") or sets it, it keeps the meter's
// wall-clock time beside this computer's UTC: a measurement. Records are
// read at the offset the clock had when they were logged (MeterClockReader).

// This computer's clock, milliseconds since 1970 UTC. Tests put another in
// its place (a night in July in December).
qint64 computerUtcMs();
void setComputerClock(std::function<qint64()> clock); // none: the system's again

// One reading of the meter's clock against this computer's.
struct ClockMeasurement {
    qint64 utc = 0;   // this computer's clock, milliseconds since 1970 UTC
    qint64 wall = 0;  // the meter's clock, wall-clock milliseconds (wallclock.h)
    bool set = false; // the program set the clock to `wall` at `utc`
    // With a set: how many records the meter's store held then (-1: not
    // known), those numbered from it on were logged after the set. It
    // tells apart a record logged just after a set that put the clock back
    // from one logged just before.
    qint32 records = -1;
    // The clock's offset from UTC, seconds, to the nearest quarter hour.
    int offset() const;
    // What is left: positive when the clock is fast, negative when slow.
    qint64 driftMs() const;
    // Whether the clock is at an offset a zone can have (within 14 hours
    // of UTC); one that is not was never set, or lost its time, and says
    // nothing of how its records are to be read.
    bool atAnOffset() const;
    bool operator==(const ClockMeasurement &) const = default;
};

// Whether the clock's offset changed between two measurements with no set
// through the program at the later (it was set elsewhere, when nobody
// knows): the records logged between them are uncertain.
bool changedElsewhere(const ClockMeasurement &before, const ClockMeasurement &after);

// A span between two measurements where the clock's offset changed with no
// set through the program: the records logged in it have uncertain times.
struct UncertainSpan {
    qint64 from = 0, to = 0;   // ms since 1970 UTC: the two measurements
    int before = 0, after = 0; // the offsets, seconds
};
// The spans of `measurements` (in time order).
QList<UncertainSpan> uncertainSpans(const QList<ClockMeasurement> &measurements);

// Drift is corrected only from this on: below it, a record's time is the
// one its clock wrote, read at its offset.
constexpr qint64 kDriftCorrectedFromMs = 5000;
// From this on the clock is said to need setting.
constexpr qint64 kDriftWarnedFromMs = 60000;

// "UTC+01:00", "UTC-03:00", "UTC+05:45".
QString utcOffsetText(int offsetSeconds);
// "42 s slow", "7 s fast", "on time" (within half a second, the half
// included); a clock at no offset a zone can have, by days: "1009 days slow".
QString driftText(qint64 driftMs);
// What the clock does, as the Data Logging page and velmora logger status
// say it: "meter clock: UTC+01:00, 42 s slow; this computer: UTC+02:00";
// a clock at no such offset: "meter clock: 1009 days slow; this computer: ...".
QString meterClockText(const ClockMeasurement &measured, int computerOffset);
// The warning with its remedy (`remedy`: "Set corrects it.") when the
// clock's offset is not this computer's or it is a minute or more off:
// "Warning: not this computer's offset, 95 s slow. Set corrects it."; empty
// when all is well.
QString meterClockWarning(const ClockMeasurement &measured, int computerOffset, const QString &remedy);

// Measurements as a line of text and back, for files that carry the
// records' clock with them (the described export): each "UTC WALL read",
// "UTC WALL set" or "UTC WALL set N" (N: the store's count at the set),
// both times ISO 8601 to the millisecond, UTC's ending in Z, the meter's
// wall-clock time with no offset; "; " between them. Nothing when the text
// is not such a line.
QString measurementsText(const QList<ClockMeasurement> &measurements);
// The "# key: value" line of a file that carries them.
inline constexpr char kMeasuredKey[] = "meter clock measurements";
std::optional<QList<ClockMeasurement>> measurementsFromText(const QString &text);

// What setting the clock to this computer's local time at `utc` keeps.
ClockMeasurement clockSetMeasurement(qint64 utc, const QTimeZone &zone = QTimeZone::systemTimeZone());

// How a record's time was read.
struct ClockReading {
    qint64 utc = 0;
    int offset = 0;         // seconds: the offset its clock had
    bool uncertain = false; // its clock's offset changed, at an unknown moment, around it
};

// Reads the times a meter's records carry, in their order (by number within
// a store), by one rule for every path that files them:
// - with no measurement (or a zone the user named for the clock), by the
//   zone's rules, as WallClock does;
// - before the first measurement, at its offset (a clock set before then
//   and left alone ran at it); before a first measurement that is a set, by
//   the zone's rules;
// - between two measurements with one offset, at that offset, the drift
//   corrected linearly between them when it reaches kDriftCorrectedFromMs;
// - up to a set through the program, at the offset before it; after it, at
//   the offset it set;
// - between two measurements whose offsets differ with no set between (the
//   clock was set elsewhere), at the earlier offset up to the first record
//   whose time fits only the later one, then at the later one; every record
//   of such a span is uncertain;
// - after the last measurement, at its offset.
// A record belongs to the span whose end its clock has not reached yet; a
// time that goes back passes a set, as does a record numbered at or above
// the count of the store when the set was made.
class MeterClockReader
{
public:
    explicit MeterClockReader(QTimeZone zone = QTimeZone::systemTimeZone());
    // `measurements` in time order.
    MeterClockReader(QList<ClockMeasurement> measurements, QTimeZone zone);

    // `number`: the record's in its store, for the sets that know the
    // store's count (the caller leaves the count out of sets of another store).
    ClockReading read(qint64 wall, qint32 number = -1);
    // Goes on after a record read before: its wall time and its instant.
    void after(qint64 wall, qint64 utc);

private:
    struct Span {
        const ClockMeasurement *start = nullptr, *end = nullptr;
    };
    Span span(int k) const;
    bool uncertain(int k) const;
    // The wall-clock time the span's clock shows at its end's moment.
    qint64 endWall(int k) const;
    // The reading at the span's first offset, or its second (uncertain spans).
    ClockReading readIn(int k, qint64 wall, bool later);

    QList<ClockMeasurement> m_measured;
    WallClock m_zone;
    int m_span = 0;
    bool m_later = false;
    qint64 m_lastWall = std::numeric_limits<qint64>::min();
    qint64 m_lastUtc = std::numeric_limits<qint64>::min();
};
