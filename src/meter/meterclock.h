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
    // Not read from the meter but from its night sky: the twilight showed
    // the clock at `wall` at the moment `utc` (nights/skyclock.h).
    bool sky = false;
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

// A change of a zone's offset, and what a meter's store shows its clock did
// there. Most owners press Set after each summer-time change, so their
// store's wall-clock times skip the hour the zone skips and repeat the hour
// it repeats; a clock left alone writes times inside the skipped hour and
// runs on through the repeated one.
struct ZoneChange {
    enum Verdict { Unknown, Followed, Kept };
    qint64 utc = 0;            // ms since 1970 UTC
    int before = 0, after = 0; // the zone's offsets, seconds
    Verdict verdict = Unknown;
    int shift() const { return after - before; }
    bool operator==(const ZoneChange &) const = default;
};

// Whether the clock's offset changed between two measurements with no set
// through the program at the later (it was set elsewhere, when nobody
// knows): the records logged between them are uncertain. Changes of the
// zone the store shows the clock followed account for a difference.
bool changedElsewhere(const ClockMeasurement &before, const ClockMeasurement &after,
                      const QList<ZoneChange> &changes = {});

// A span between two measurements where the clock's offset changed with no
// set through the program: the records logged in it have uncertain times.
struct UncertainSpan {
    qint64 from = 0, to = 0;   // ms since 1970 UTC: the two measurements
    int before = 0, after = 0; // the offsets, seconds
};
// The spans of `measurements` (in time order).
QList<UncertainSpan> uncertainSpans(const QList<ClockMeasurement> &measurements, const QList<ZoneChange> &changes = {});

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
// "UTC WALL set", "UTC WALL set N" (N: the store's count at the set) or
// "UTC WALL sky" (the twilight's),
// both times ISO 8601 to the millisecond, UTC's ending in Z, the meter's
// wall-clock time with no offset; "; " between them, in time order. Nothing
// when the text is not such a line, or goes back in time.
QString measurementsText(const QList<ClockMeasurement> &measurements);
// Whether `m` contradicts measurements `held` (in time order) by more than
// five minutes: the same moment at another time of the clock, the same
// time of the clock at another moment, or a time the clock cannot have
// shown between two of one offset.
bool measurementsDisagree(const QList<ClockMeasurement> &held, const ClockMeasurement &m);
// The "# key: value" line of a file that carries them.
inline constexpr char kMeasuredKey[] = "meter clock measurements";
std::optional<QList<ClockMeasurement>> measurementsFromText(const QString &text);

// What setting the clock to this computer's local time at `utc` keeps.
ClockMeasurement clockSetMeasurement(qint64 utc, const QTimeZone &zone = QTimeZone::systemTimeZone());

// The zone's changes within reach of the wall-clock times of one store (in
// record order), each with what the times show: Followed where the times
// step by the change exactly there (forward over the skipped hour, or back
// into the repeated one, the logging interval kept); Kept where a time lies
// inside the skipped hour, or the times run on without a step across the
// whole repeated hour; Unknown where the store cannot tell (no records
// there, or records too far apart) or shows both.
// `cover`: instants (measurements) whose changes up to the store count too,
// as Unknown where no record lies near them.
QList<ZoneChange> storeEvidence(const QList<qint64> &walls, const QTimeZone &zone, const QList<qint64> &cover = {});
// The changes the store cannot tell of taken as the clock's owner handled
// the nearest one it can (Unknown where it tells of none).
QList<ZoneChange> byHabit(QList<ZoneChange> changes);
// The seconds the followed changes after `fromUtc` up to `toUtc` add to a
// clock's offset (negative going back in time).
int followedShift(const QList<ZoneChange> &changes, qint64 fromUtc, qint64 toUtc);

// How a record's time was read.
// What decided a record's offset: a measurement read at a sync, a set
// through the program, the store's own times at the zone's changes, the
// night sky's twilight, or the zone's rules alone.
enum class ClockSource { Measured, Set, Store, Sky, Zone };
// "measured", "set", "store", "sky", "zone".
QString clockSourceName(ClockSource source);
struct ClockReading {
    qint64 utc = 0;
    int offset = 0;         // seconds: the offset its clock had
    bool uncertain = false; // its clock's offset changed, at an unknown moment, around it
    ClockSource source = ClockSource::Zone;
};

// Reads the times a meter's records carry, in their order (by number within
// a store), by one rule for every path that files them:
// - with no measurement (or a zone the user named for the clock), by the
//   zone's rules, as WallClock does;
// - before the first measurement, at its offset (a clock set before then
//   and left alone ran at it), its drift then unknown and left alone;
//   before a first measurement that is a set, by the zone's rules (each
//   with what the store shows of the zone's changes);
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
    // The same with what the store shows of the zone's changes
    // (storeEvidence): across a change its clock followed, its offset
    // changes with the zone's, across one it kept it stays; without a
    // measurement a clock that kept its offset through a change runs at
    // the zone's standard offset, unless it followed the next change or
    // the one before (then it ran at the zone's offset beside that one).
    MeterClockReader(QList<ClockMeasurement> measurements, QTimeZone zone, QList<ZoneChange> changes);
    const QList<ZoneChange> &changes() const { return m_changes; }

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

    // The offsets, seconds, of the stretches between the zone's changes
    // (stretch j from change j - 1 to change j) of a clock at `offset` at
    // `utc`; without an anchor, the clock's offsets by the store alone.
    QList<int> anchoredOffsets(qint64 utc, int offset) const;
    QList<int> unanchoredOffsets() const;
    int stretchOf(qint64 utc) const;
    // The instant of `wall` on a clock running at `offsets`, less `drift`.
    WallInstant readStretches(const QList<int> &offsets, qint64 wall, qint64 drift) const;
    // The offset, seconds, the span's start would have at `utc`.
    int offsetAt(const ClockMeasurement &anchor, qint64 utc) const;

    QList<ClockMeasurement> m_measured;
    WallClock m_zone;
    QList<ZoneChange> m_changes;
    QList<int> m_unanchored; // none: the zone's rules hold without a measurement
    bool m_followed = false; // a change the clock followed
    bool m_told = false;     // a change the store tells of
    int m_span = 0;
    bool m_later = false;
    qint64 m_lastWall = std::numeric_limits<qint64>::min();
    qint64 m_lastUtc = std::numeric_limits<qint64>::min();
};
