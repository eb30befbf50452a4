#pragma once

#include "meter/wallclock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>

// Records read back from files for the plot and the night summary, kept
// small (a million of them take 32 MB): the instant in UTC and the same as
// wall-clock time of the zone they are shown in.
struct NightRecord {
    qint64 utc = 0;  // milliseconds since 1970 UTC
    qint64 wall = 0; // local wall-clock time, in milliseconds as if it were UTC
    float mpsas = 0;
    float temperature = 0;
    float volts = 0;
    qint32 number = 0;    // as in the file, counting from 1
    quint16 meter = 0;    // of NightData::meters, for files that name their meters
    bool numbered = true; // the number is the meter store's, not a line's
};

// Local wall-clock times <-> UTC in one zone, remembered an hour at a time
// (records come in order, so a file of a million asks the zone a few
// thousand times).
class ZoneClock
{
public:
    explicit ZoneClock(QTimeZone zone = QTimeZone::systemTimeZone());
    // Wall-clock milliseconds (as if UTC) for an instant.
    qint64 wallOf(qint64 utc);
    // The instant of a wall-clock time: every one has one (wallclock.h); read
    // in order, the repeated hour of a change keeps its two offsets.
    qint64 utcOf(qint64 wall);
    const QTimeZone &zone() const { return m_zone; }

private:
    QTimeZone m_zone;
    qint64 m_utcHour = std::numeric_limits<qint64>::min(), m_utcOffset = 0;
    WallClock m_wallClock;
};

// What the files held: the records by time, and what was left out.
struct NightData {
    QList<NightRecord> records; // in time order
    QList<qint64> badLines;     // counting from 1, the first 10 of them
    qint64 badLineCount = 0;
    qint64 unsetClock = 0; // records dated before kClockSet: a meter whose clock was reset
    qint64 repeated = 0;   // records read twice (overlapping files), counted once
    // The meters named by the files (velmora monitor's `meter` column), in
    // the order they came; empty when none was. Where some files name their
    // meters and others do not, each of the others is a meter of its own,
    // named after the file.
    QStringList meters;
    // The "# key: value" lines of the files, the first value of each key.
    QHash<QString, QString> described;
    // A file's header named a utc column: each record's instant is the file's word.
    bool utcColumn = false;
};
// What was left out of files and why, a line each (no line when nothing
// was): lines not read, records of a clock never set, records read twice.
QStringList leftOutLines(const NightData &data);
// "lines not read: N (a, b, ...)": the first numbers kept, empty when none.
QString linesNotReadText(const NightData &data);
// The records of one meter of `data`.
QList<NightRecord> recordsOfMeter(const NightData &data, quint16 meter);
// Records dated before this are taken for a clock that was never set.
inline const QDate kClockSet(2001, 1, 1);

// Reads the lines Retrieve All writes ("N,yy-mm-dd ddd hh:nn:ss,mpsas,°C,V",
// the PC's local time), the ISO format ("N,2026-12-14T21:00:00+01:00,
// mpsas,°C,V" after a header), in any mix, and velmora monitor's CSV (a
// header naming its columns, the time from its utc column, its meters from
// the meter column), a piece at a time. Blank lines and headers are
// skipped; other lines that are not records are counted. A record of a
// meter at a time already read, with the same values, is counted once.
class NightFileReader
{
public:
    // What a record's `wall` holds: the wall-clock time of the zone shown,
    // or the time the meter's clock wrote (Retrieve All's time, the ISO
    // format's time before its offset, the described export's meter_time,
    // else its utc in the meter clock's zone that the file names).
    enum class Wall { Shown, MeterClock };
    // `fileZone` is the zone Retrieve All's local times were written in;
    // `shown` the zone the wall-clock times are for.
    NightFileReader(QTimeZone fileZone, QTimeZone shown, Wall wall = Wall::Shown);
    void feed(QByteArrayView piece);
    // The next piece begins another file: lines are counted from 1 again.
    // `name` names its records' meter when the file names none and others do.
    void nextFile(const QString &name = {});
    // Takes what is left, sorts the records by time and hands them over.
    NightData finish();

private:
    void line(QByteArrayView text);
    void monitorLine(QByteArrayView text);
    void add(NightRecord record);
    quint16 unnamedMeter();
    static constexpr quint16 kUnnamedMeter = 60000;

    ZoneClock m_fileClock;
    ZoneClock m_shownClock;
    Wall m_wall;
    QByteArray m_partial;
    QString m_fileName;
    // Files that name no meter, by the order they came: their records carry
    // kUnnamedMeter + that index until the end tells whether any file named one.
    QStringList m_unnamedFiles;
    qint64 m_line = 0;
    NightData m_data;
    bool m_firstLine = true; // the next line other than a comment is the file's first
    // The columns of a file whose header names them (velmora monitor's, the
    // described export): utc, mpsas, temperature_c, meter, record, battery_v
    // and meter_time (-1 when absent).
    std::optional<std::array<int, 7>> m_monitorColumns;
    qsizetype m_monitorWidth = 0;
};

// Files larger than this are not plotted.
constexpr qint64 kPlotFileLimit = 200LL * 1024 * 1024;

struct NightFileResult {
    NightData data;
    QString error; // why a file could not be read; the data then holds nothing
};
// Reads files one after another into one set of records; `done` counts the
// bytes read of them all (for a progress bar), `cancel` stops it.
// `clock` is the zone the meter's clock ran in, which Retrieve All's times
// are read in.
NightFileResult readNightFiles(const QStringList &files, QTimeZone shown, std::atomic<qint64> *done = nullptr,
                               const std::atomic<bool> *cancel = nullptr, QTimeZone clock = QTimeZone::systemTimeZone(),
                               NightFileReader::Wall wall = NightFileReader::Wall::Shown);
QString fileTooLargeText(const QString &file, qint64 size);

// A night runs from local noon to the next noon; its records are a run of
// the list.
struct Night {
    QDate evening; // the date of its noon
    qsizetype first = 0;
    qsizetype count = 0;
    QString label() const; // "2026-12-14/15"
};
QList<Night> splitNights(const QList<NightRecord> &records);
// The evenings of the nights that hold a record of a span whose times are
// uncertain, by the clock's measurements the file carries (kMeasuredKey).
QSet<QDate> uncertainEvenings(const NightData &data, const QList<Night> &nights);
// The wall-clock time of a night's noon.
qint64 nightNoon(const QDate &evening);
constexpr qint64 kDayMs = 24 * 3600 * 1000LL;

// Points of a line for drawing: of the points whose x lies in [from, to],
// the lowest and highest of each of `columns` equal slices of the range, in
// the order they come, and the nearest point outside each end so the line
// reaches the edge. Points are given by `count`, `x(i)` (not decreasing)
// and `y(i)`.
template <class X, class Y> QList<QPointF> decimate(qsizetype count, X x, Y y, double from, double to, int columns)
{
    QList<QPointF> points;
    if (count <= 0 || columns < 1 || !(to >= from))
        return points;
    // The first point at or after `from`, and the first after `to`.
    qsizetype low = 0, high = count;
    while (low < high) {
        const qsizetype mid = low + (high - low) / 2;
        (x(mid) < from ? low = mid + 1 : high = mid);
    }
    const qsizetype begin = low;
    high = count;
    while (low < high) {
        const qsizetype mid = low + (high - low) / 2;
        (x(mid) <= to ? low = mid + 1 : high = mid);
    }
    const qsizetype end = low;
    if (begin > 0)
        points << QPointF(x(begin - 1), y(begin - 1));
    if (end - begin <= 2 * qsizetype(columns)) {
        for (qsizetype i = begin; i < end; ++i)
            points << QPointF(x(i), y(i));
    } else {
        const double width = (to - from) / columns;
        qsizetype i = begin;
        while (i < end) {
            const int column = std::min(columns - 1, int((x(i) - from) / width));
            const double columnEnd = from + (column + 1) * width;
            qsizetype lowest = i, highest = i;
            for (++i; i < end && (x(i) < columnEnd || column == columns - 1); ++i) {
                if (y(i) < y(lowest))
                    lowest = i;
                if (y(i) > y(highest))
                    highest = i;
            }
            const qsizetype a = std::min(lowest, highest), b = std::max(lowest, highest);
            points << QPointF(x(a), y(a));
            if (b != a)
                points << QPointF(x(b), y(b));
        }
    }
    if (end < count)
        points << QPointF(x(end), y(end));
    return points;
}

// Round steps for an axis: the labels of time (wall-clock milliseconds) at
// round local times inside [from, to], about `most` of them at most.
struct TimeLabel {
    qint64 at = 0;
    QString text;
};
QList<TimeLabel> timeLabels(qint64 from, qint64 to, int most, bool withDates);
// A round tick interval for values spanning `span` with about `most` ticks.
double roundStep(double span, int most, const QList<double> &steps);
