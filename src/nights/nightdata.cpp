/*
 * Turns text files of timed meter records into one time-ordered list, then cuts that list into
 * nights and makes axis labels for a plot. readNightFiles drives a NightFileReader: nextFile, then
 * feed until the file ends, and finish once after the last file. Inside, feed joins pieces into
 * lines, line and monitorLine parse them, and add settles the wall-clock time and drops records
 * dated too early. Meter indexes, time order and repeats wait for finish, because they depend on
 * all the files together. splitNights and uncertainEvenings then refer to the finished records by
 * index.
 */
#include "nights/nightdata.h"

#include "nights/calendarticks.h"

#include <QSet>

#include "meter/meterclock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <charconv>
#include <cmath>

namespace {
// What makes two records of one meter and one second the same record.
struct RecordValues {
    // Volts take no part: a file without a battery column leaves them 0, and its records must
    // still match those of a file that has one.
    quint16 meter = 0;
    float mpsas = 0;
    float temperature = 0;
    bool operator==(const RecordValues &) const = default;
};
// Stands in the namespace of RecordValues so that QSet finds it by argument-dependent lookup, also
// for the pairs that carry a record number.
size_t qHash(const RecordValues &v, size_t seed = 0)
{
    // Equal floats hash alike (0 and -0 too); NaN equals nothing, whatever its hash.
    return qHashMulti(seed, v.meter, v.mpsas == 0 ? 0.0f : v.mpsas, v.temperature == 0 ? 0.0f : v.temperature);
}
} // namespace

namespace {
constexpr qint64 kHourMs = 3600 * 1000LL;
constexpr qint64 kUnixJulianDay = 2440588; // the Julian day of 1970-01-01

// Division that rounds down for negative values too, for a positive `by`. Plain division would put
// -1 ms and +1 ms both in hour 0; here -1 ms falls in hour -1, so times before 1970 keep hours and
// days of equal length.
qint64 floorDiv(qint64 value, qint64 by)
{
    return value / by - (value % by < 0 ? 1 : 0);
}

// Digits at `at`, `width` of them; -1 when they are not all digits.
int digits(QByteArrayView text, qsizetype at, int width)
{
    // Checked first, so the loop never reads past the end and callers may ask for a field that a
    // short text lacks.
    if (at + width > text.size())
        return -1;
    int value = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Wall-clock milliseconds (as if UTC) of a date and time; nothing when it is no such date or time.
std::optional<qint64> wallMs(int year, int month, int day, int hour, int minute, int second)
{
    // A -1 from digits() for the month, day, hour, minute or second fails these ranges, so callers
    // pass those results on unchecked. A leap second (60) is refused as well.
    if (!QDate::isValid(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return std::nullopt;
    const qint64 days = QDate(year, month, day).toJulianDay() - kUnixJulianDay;
    // Example: 1970-01-02 00:00:01 is day 1, so 24 hours, 1440 minutes, and 86400000 + 1000 =
    // 86401000 ms.
    return ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL;
}

std::optional<float> number(QByteArrayView text)
{
    text = text.trimmed();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is cut off before it.
    if (text.startsWith('+'))
        text = text.sliced(1);
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number has to use up the whole text, so "12.3x" is refused. std::from_chars also reads
    // "inf" and "nan"; the finiteness test keeps them out of the records, where a NaN would never
    // equal its own repeat.
    if (error != std::errc() || end != text.data() + text.size() || text.isEmpty() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// "2026-12-14T21:00:00+01:00" (or ...Z, or with milliseconds) as UTC milliseconds.
std::optional<qint64> isoUtc(QByteArrayView when)
{
    // 19 characters of date and time and at least one of zone: a time without its offset is no
    // instant and is refused. This length also makes the fixed positions below readable.
    if (when.size() < 20 || when[4] != '-' || when[7] != '-' || when[10] != 'T' || when[13] != ':' || when[16] != ':')
        return std::nullopt;
    const auto wall = wallMs(digits(when, 0, 4), digits(when, 5, 2), digits(when, 8, 2), digits(when, 11, 2),
                             digits(when, 14, 2), digits(when, 17, 2));
    QByteArrayView zone = when.sliced(19);
    qint64 fraction = 0;
    // A fraction counts only with exactly three digits. With more or fewer, what is left matches
    // neither "Z" nor "+hh:mm", and the whole time is refused.
    if (zone.startsWith('.') && zone.size() >= 4 && digits(zone, 1, 3) >= 0) {
        fraction = digits(zone, 1, 3);
        zone = zone.sliced(4);
    }
    std::optional<qint64> offset;
    if (zone == "Z")
        offset = 0;
    else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digits(zone, 1, 2) >= 0 &&
             digits(zone, 4, 2) >= 0)
        offset = (zone[0] == '-' ? -1 : 1) * (digits(zone, 1, 2) * 60LL + digits(zone, 4, 2)) * 60000LL;
    if (!wall || !offset)
        return std::nullopt;
    // The offset is how far the wall clock is ahead of UTC, so it is subtracted: 21:00 at +01:00
    // is 20:00 UTC.
    return *wall + fraction - *offset;
}

// The wall-clock time an ISO 8601 time was written with, its offset left aside.
std::optional<qint64> isoWall(QByteArrayView when)
{
    // Asks isoUtc as well, so a time has a wall-clock reading only where it also has an instant.
    // The fraction is dropped with the offset: 21:00:00.250+01:00 gives 21:00:00.
    if (when.size() < 19 || when[4] != '-' || when[7] != '-' || when[10] != 'T' || when[13] != ':' || when[16] != ':' ||
        !isoUtc(when))
        return std::nullopt;
    return wallMs(digits(when, 0, 4), digits(when, 5, 2), digits(when, 8, 2), digits(when, 11, 2), digits(when, 14, 2),
                  digits(when, 17, 2));
}

// Splits at every comma, with no quoting: n commas give n + 1 fields, and an empty text gives one
// empty field. The fields are views into `text` and live no longer than it does.
QList<QByteArrayView> splitFields(QByteArrayView text)
{
    QList<QByteArrayView> fields;
    qsizetype at = 0;
    for (;;) {
        const qsizetype comma = text.indexOf(',', at);
        fields << text.sliced(at, (comma < 0 ? text.size() : comma) - at);
        if (comma < 0)
            return fields;
        at = comma + 1;
    }
}

QDate dateOfWall(qint64 wall)
{
    return QDate::fromJulianDay(floorDiv(wall, kDayMs) + kUnixJulianDay);
}
} // namespace

// The zone is copied into m_zone before it is moved into m_wallClock, because members are
// initialised in the order the class declares them. Declaring them the other way round would leave
// m_zone with a moved-from zone.
ZoneClock::ZoneClock(QTimeZone zone) : m_zone(zone), m_wallClock(std::move(zone)) {}

// Asks the zone for its offset at the start of the UTC hour and uses it for every instant of that
// hour, so a run of records within one hour costs one lookup. The initial m_utcHour is a value no
// real hour can have, so the first call always looks up.
qint64 ZoneClock::wallOf(qint64 utc)
{
    const qint64 hour = floorDiv(utc, kHourMs);
    if (hour != m_utcHour) {
        m_utcHour = hour;
        m_utcOffset = m_zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(hour * kHourMs, QTimeZone::utc())) * 1000LL;
    }
    return utc + m_utcOffset;
}

// Depends on the order of calls as well as on `wall`: times have to be passed in the order they
// were written for a repeated hour to be told apart.
qint64 ZoneClock::utcOf(qint64 wall)
{
    return m_wallClock.utcOf(wall);
}

NightFileReader::NightFileReader(QTimeZone fileZone, QTimeZone shown, Wall wall)
    : m_fileClock(std::move(fileZone)), m_shownClock(std::move(shown)), m_wall(wall)
{}

void NightFileReader::feed(QByteArrayView piece)
{
    while (!piece.isEmpty()) {
        const qsizetype end = piece.indexOf('\n');
        if (end < 0) {
            // The line goes on in the next piece, so its start is copied: the caller may reuse its
            // buffer once feed returns. A last line without a newline stays here until nextFile or
            // finish reads it.
            m_partial += piece;
            return;
        }
        if (m_partial.isEmpty()) {
            // A line that lies whole within the piece is parsed in place, without a copy.
            line(piece.first(end));
        } else {
            m_partial += piece.first(end);
            line(m_partial);
            m_partial.clear();
        }
        piece = piece.sliced(end + 1);
    }
}

void NightFileReader::line(QByteArrayView text)
{
    // Counts blank, comment and header lines too, so that the numbers in badLines are those an
    // editor shows.
    ++m_line;
    if (text.endsWith('\r'))
        text.chop(1);
    // A spreadsheet begins its files with a byte-order mark.
    if (m_line == 1 && text.startsWith("\xEF\xBB\xBF"))
        text = text.sliced(3);
    // "# key: value" lines describe the file; they are no records.
    if (text.startsWith('#')) {
        // The key needs at least one character between the '#' and the colon. A line that names
        // the meter clock's zone acts on the records after it, since times are converted as they
        // are read; a zone that is not valid leaves the clock as it was.
        const qsizetype colon = text.indexOf(": ");
        if (colon > 1) {
            const QString key = QString::fromUtf8(text.sliced(1, colon - 1).trimmed());
            const QString value = QString::fromUtf8(text.sliced(colon + 2).trimmed());
            if (!m_data.described.contains(key))
                m_data.described.insert(key, value);
            // The described export's records carry UTC; the meter's clock ran in this zone.
            if (key == QLatin1String("meter clock time zone") && QTimeZone(value.toUtf8()).isValid())
                m_fileClock = ZoneClock(QTimeZone(value.toUtf8()));
        }
        return;
    }
    // Comment lines have returned above without using up the flag, so a header below a block of "#
    // key: value" lines still counts as the first line.
    const bool first = std::exchange(m_firstLine, false);
    if (text.trimmed().isEmpty() || (first && text.startsWith("record,local_time")))
        return;
    // A header that names the columns: velmora monitor's CSV, the described export.
    if (first && (text.startsWith("utc,") || text.startsWith("record,utc,"))) {
        // The slots follow the order of the names compared below, and monitorLine reads them by
        // these numbers: 0 is utc, 1 mpsas, up to 6 for meter_time.
        std::array<int, 7> columns{-1, -1, -1, -1, -1, -1, -1};
        const QList<QByteArrayView> names = splitFields(text);
        for (qsizetype i = 0; i < names.size(); ++i)
            for (size_t c = 0; c < columns.size(); ++c)
                if (names[i].trimmed() ==
                    std::array{"utc", "mpsas", "temperature_c", "meter", "record", "battery_v", "meter_time"}[c])
                    columns[c] = int(i);
        // Without both a time and a reading no record can be made. Such a header falls through to
        // the five-field parser, which counts it as a bad line because its first field is no
        // number.
        if (columns[0] >= 0 && columns[1] >= 0) {
            m_data.utcColumn = true;
            m_monitorColumns = columns;
            m_monitorWidth = names.size();
            return;
        }
    }
    if (m_monitorColumns)
        return monitorLine(text);
    const auto bad = [this] {
        if (m_data.badLines.size() < 10)
            m_data.badLines << m_line;
        ++m_data.badLineCount;
    };
    // Five fields.
    std::array<QByteArrayView, 5> fields;
    qsizetype at = 0;
    for (int i = 0; i < 5; ++i) {
        // The last field runs to the end of the line, extra commas included, so that the test
        // after the loop can refuse a line with more than five fields.
        const qsizetype comma = i < 4 ? text.indexOf(',', at) : text.size();
        if (comma < 0)
            return bad();
        fields[i] = text.sliced(at, comma - at);
        at = comma + 1;
    }
    if (fields[4].contains(','))
        return bad();
    bool ok = false;
    const int recordNumber = QByteArray(fields[0].trimmed().data(), fields[0].trimmed().size()).toInt(&ok);
    const auto mpsas = number(fields[2]), temperature = number(fields[3]), volts = number(fields[4]);
    if (!ok || recordNumber < 1 || !mpsas || !temperature || !volts)
        return bad();

    // The time: "yy-mm-dd ddd hh:nn:ss" in the file's zone, or ISO 8601 with its offset.
    const QByteArrayView when = fields[1].trimmed();
    std::optional<qint64> utc, written;
    // 21 characters with the separators at fixed places, as in "26-12-14 Mon 21:00:00". The
    // weekday is not compared with the date.
    if (when.size() == 21 && when[2] == '-' && when[5] == '-' && when[8] == ' ' && when[12] == ' ' && when[15] == ':' &&
        when[18] == ':') {
        const int year = digits(when, 0, 2);
        written = wallMs(year < 0 ? -1 : 2000 + year, digits(when, 3, 2), digits(when, 6, 2), digits(when, 13, 2),
                         digits(when, 16, 2), digits(when, 19, 2));
        // Called in line order, which m_fileClock needs to tell the two passes of a repeated hour
        // apart.
        if (written)
            utc = m_fileClock.utcOf(*written);
    } else {
        utc = isoUtc(when);
        written = isoWall(when);
    }
    if (!utc || !written)
        return bad();
    // unnamedMeter() enters the file in m_unnamedFiles, so it is called only once the line has
    // proved to be a record.
    add(NightRecord{*utc, *written, *mpsas, *temperature, *volts, recordNumber, unnamedMeter()});
}

void NightFileReader::monitorLine(QByteArrayView text)
{
    const QList<QByteArrayView> fields = splitFields(text);
    const auto &columns = *m_monitorColumns;
    // A line must have as many fields as the header. This keeps the column indexes in range for
    // the rest of the method, and the later fields are read only when it holds.
    const auto utc = fields.size() == m_monitorWidth ? isoUtc(fields[columns[0]].trimmed()) : std::nullopt;
    const auto mpsas = utc ? number(fields[columns[1]]) : std::nullopt;
    // A missing temperature column gives 0, but a column that is there and cannot be read makes
    // the line bad.
    const auto temperature = columns[2] >= 0 && utc ? number(fields[columns[2]]) : std::optional<float>(0);
    if (!utc || !mpsas || !temperature) {
        if (m_data.badLines.size() < 10)
            m_data.badLines << m_line;
        ++m_data.badLineCount;
        return;
    }
    // The number is at first made from the line number and `numbered` is false, so finish does not
    // use it to tell records apart. A record column replaces both below.
    NightRecord record{*utc, 0, *mpsas, *temperature, 0, qint32(m_line - 1), 0, false};
    if (m_wall == Wall::MeterClock) {
        // meter_time is read only when the meter's own clock is wanted; otherwise add works out
        // the wall time from the instant, and an unreadable meter_time does no harm.
        const auto written = columns[6] >= 0 ? isoWall(fields[columns[6]].trimmed()) : std::nullopt;
        if (columns[6] >= 0 && !written) {
            if (m_data.badLines.size() < 10)
                m_data.badLines << m_line;
            ++m_data.badLineCount;
            return;
        }
        record.wall = written ? *written : m_fileClock.wallOf(*utc);
    }
    if (columns[4] >= 0) {
        bool ok = false;
        const QByteArrayView number = fields[columns[4]].trimmed();
        record.number = QByteArray(number.data(), number.size()).toInt(&ok);
        record.numbered = true;
        if (!ok || record.number < 1) {
            if (m_data.badLines.size() < 10)
                m_data.badLines << m_line;
            ++m_data.badLineCount;
            return;
        }
    }
    // Unlike the temperature, a voltage that cannot be read becomes 0 and the record is kept.
    if (columns[5] >= 0)
        record.volts = number(fields[columns[5]]).value_or(0);
    // Comes after every check that can refuse the line, so a bad line adds no name to `meters`.
    if (columns[3] >= 0) {
        const QString name = QString::fromUtf8(fields[columns[3]].trimmed());
        qsizetype index = m_data.meters.indexOf(name);
        if (index < 0) {
            index = m_data.meters.size();
            m_data.meters << name;
        }
        // Capped at 59999, so that a named meter never runs into the numbers from 60000 that mark
        // files without names. Any meters beyond the cap share the last index.
        record.meter = quint16(std::min<qsizetype>(index, kUnnamedMeter - 1));
    } else {
        record.meter = unnamedMeter();
    }
    add(record);
}

// Gives a provisional meter number by file: 60000 for the first nameless file, 60002 for the
// third. finish turns it into a real index. The cap keeps the sum within 16 bits.
quint16 NightFileReader::unnamedMeter()
{
    qsizetype index = m_unnamedFiles.indexOf(m_fileName);
    if (index < 0) {
        index = m_unnamedFiles.size();
        m_unnamedFiles << m_fileName;
    }
    return quint16(kUnnamedMeter + std::min<qsizetype>(index, 65535 - kUnnamedMeter));
}

void NightFileReader::add(NightRecord record)
{
    // The date test uses the wall time that will be stored, not UTC: 2000-12-31 23:30 UTC shown in
    // a zone at +01:00 is 00:30 on 2001-01-01 and is kept.
    const qint64 wall = m_wall == Wall::MeterClock ? record.wall : m_shownClock.wallOf(record.utc);
    if (dateOfWall(wall) < kClockSet) {
        ++m_data.unsetClock;
        return;
    }
    m_data.records.append(record);
    m_data.records.last().wall = wall;
}

// `nights` must come from splitNights on this same data, as their indexes are used on
// data.records. A file without measurements, or with no uncertain span, gives an empty set.
QSet<QDate> uncertainEvenings(const NightData &data, const QList<Night> &nights)
{
    QSet<QDate> evenings;
    const auto measured = measurementsFromText(data.described.value(QLatin1String(kMeasuredKey)));
    if (!measured)
        return evenings;
    const QList<UncertainSpan> spans = uncertainSpans(*measured);
    if (spans.isEmpty())
        return evenings;
    for (const Night &night : nights)
        for (qsizetype i = night.first; i < night.first + night.count; ++i) {
            const qint64 utc = data.records[i].utc;
            // Both ends are left out: a record exactly at the start or end of a span does not make
            // its night uncertain. One record inside is enough, so the search goes on with the
            // next night.
            if (std::any_of(spans.begin(), spans.end(),
                            [utc](const UncertainSpan &span) { return span.from < utc && utc < span.to; })) {
                evenings.insert(night.evening);
                break;
            }
        }
    return evenings;
}

QString linesNotReadText(const NightData &data)
{
    if (data.badLineCount == 0)
        return {};
    QStringList numbers;
    for (const qint64 line : data.badLines)
        numbers << QString::number(line);
    // With 12 bad lines, the count says 12, ten numbers are listed, and ", ..." stands for the
    // other two.
    return QStringLiteral("lines not read: %1 (%2%3)")
        .arg(data.badLineCount)
        .arg(numbers.join(QStringLiteral(", ")),
             data.badLineCount > data.badLines.size() ? QStringLiteral(", ...") : QString());
}

QStringList leftOutLines(const NightData &data)
{
    QStringList lines;
    if (data.badLineCount > 0)
        lines << linesNotReadText(data);
    if (data.unsetClock > 0)
        lines << QStringLiteral("%1 %2 dated before %3 (a clock that was not set) left out")
                     .arg(data.unsetClock)
                     .arg(data.unsetClock == 1 ? QStringLiteral("record") : QStringLiteral("records"))
                     .arg(kClockSet.year());
    if (data.repeated > 0)
        lines << QStringLiteral("%1 %2 read twice (files that overlap) counted once")
                     .arg(data.repeated)
                     .arg(data.repeated == 1 ? QStringLiteral("record") : QStringLiteral("records"));
    return lines;
}

// Meant for data from finish, where `meter` is an index into data.meters, or 0 for every record
// when no file named a meter. The time order is kept.
QList<NightRecord> recordsOfMeter(const NightData &data, quint16 meter)
{
    QList<NightRecord> records;
    for (const NightRecord &record : data.records)
        if (record.meter == meter)
            records << record;
    return records;
}

void NightFileReader::nextFile(const QString &name)
{
    // The rest of the previous file is read before anything is reset, since it still needs that
    // file's name, line count and columns.
    if (!m_partial.isEmpty()) {
        const QByteArray last = std::exchange(m_partial, {});
        line(last);
    }
    m_fileName = name;
    m_line = 0;
    m_monitorColumns.reset();
    m_firstLine = true;
}

NightData NightFileReader::finish()
{
    if (!m_partial.isEmpty()) {
        const QByteArray last = std::exchange(m_partial, {});
        line(last);
    }
    auto &records = m_data.records;
    // Records of files that name no meter: one meter with the rest when no
    // file named any, else a meter each, after the file.
    const qsizetype named = m_data.meters.size();
    // The nameless files follow the named meters in the order they came. With two named meters the
    // first nameless file gets index 2, and "file 1" as its name if it has none.
    if (named > 0)
        for (const QString &file : std::as_const(m_unnamedFiles))
            m_data.meters << (file.isEmpty() ? QStringLiteral("file %1").arg(m_data.meters.size() - named + 1) : file);
    // Has to come before the search for repeats, which compares meters: two dumps without names
    // carry 60000 and 60001, and would never match until both become 0. Where some file names a
    // meter they stay separate, so 60001 becomes 3 after two named ones.
    for (NightRecord &record : records)
        if (record.meter >= kUnnamedMeter)
            record.meter = named > 0 ? quint16(named + record.meter - kUnnamedMeter) : 0;
    const auto byTime = [](const NightRecord &a, const NightRecord &b) { return a.utc < b.utc; };
    // The sort is stable, so of equal times the record read first comes first and is the one kept.
    if (!std::is_sorted(records.begin(), records.end(), byTime))
        std::stable_sort(records.begin(), records.end(), byTime);
    // Overlapping files (two dumps of one store): a meter's record at a time
    // already kept, with the same values (and the same number in the
    // store, where the file gives it), is the same record, counted once;
    // two records the meter stored in one second are two. (Times are to
    // the second: readings of a monitor a fraction of a second apart differ
    // in their values.)
    // The records of one second are looked up by their values, not one by
    // one: a file of many lines at one time reads in linear time.
    qsizetype kept = 0;
    QSet<RecordValues> values, unnumbered; // of the records kept at this second
    QSet<std::pair<RecordValues, qint32>> numbered;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const NightRecord &r = records[i];
        // Kept records are moved forward in the same list, but records[i - 1] still holds its own
        // value: `kept` never passes i, so that place can only have been overwritten with itself.
        if (i == 0 || r.utc != records[i - 1].utc) {
            values.clear();
            unnumbered.clear();
            numbered.clear();
        }
        const RecordValues key{r.meter, r.mpsas, r.temperature};
        // Numbers 7 and 8 with equal values at one time are both kept. A line without a store
        // number and with those values then counts as a repeat, as nothing tells it from them.
        const bool seen =
            r.numbered ? numbered.contains({key, r.number}) || unnumbered.contains(key) : values.contains(key);
        if (seen) {
            ++m_data.repeated;
            continue;
        }
        values.insert(key);
        if (r.numbered)
            numbered.insert({key, r.number});
        else
            unnumbered.insert(key);
        records[kept++] = r;
    }
    records.resize(kept);
    return std::exchange(m_data, {});
}

QString fileTooLargeText(const QString &file, qint64 size)
{
    // The size is rounded up, so a file one byte over the limit reads as 201 MB and not as the 200
    // MB that is allowed.
    return QStringLiteral("Not plotted: %1 is %2 MB; the plot reads files of up to %3 MB.")
        .arg(file)
        .arg((size + 1024 * 1024 - 1) / (1024 * 1024))
        .arg(kPlotFileLimit / (1024 * 1024));
}

// An error at any file returns no data at all, not the files read so far. A cancelled read returns
// with both the data and the error empty, so the caller has to look at its own flag to tell that
// from files without records.
NightFileResult readNightFiles(const QStringList &files, QTimeZone shown, std::atomic<qint64> *done,
                               const std::atomic<bool> *cancel, QTimeZone clock, NightFileReader::Wall wall)
{
    NightFileResult result;
    NightFileReader reader(std::move(clock), std::move(shown), wall);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (const QString &name : files) {
        reader.nextFile(QFileInfo(name).fileName());
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) {
            result.error = QStringLiteral("Cannot read ") + name + QStringLiteral(": ") + file.errorString();
            return result;
        }
        if (file.size() > kPlotFileLimit) {
            result.error = fileTooLargeText(name, file.size());
            return result;
        }
        for (;;) {
            // Looked at before each read of at most 1 MiB, which bounds how much is still read
            // after a cancel.
            if (cancel && cancel->load())
                return result;
            const qint64 got = file.read(buffer.data(), buffer.size());
            if (got < 0) {
                result.error = QStringLiteral("Cannot read ") + name + QStringLiteral(": ") + file.errorString();
                return result;
            }
            if (got == 0)
                break;
            reader.feed(QByteArrayView(buffer.constData(), got));
            // Added to and never set to zero here, so the caller starts the count.
            if (done)
                *done += got;
        }
    }
    result.data = reader.finish();
    return result;
}

QString Night::label() const
{
    // The second day comes from the calendar, so the night of 2026-12-31 reads "2026-12-31/01".
    return evening.toString(Qt::ISODate) + u'/' + evening.addDays(1).toString(QStringLiteral("dd"));
}

qint64 nightNoon(const QDate &evening)
{
    return (evening.toJulianDay() - kUnixJulianDay) * kDayMs + 12 * kHourMs;
}

QList<Night> splitNights(const QList<NightRecord> &records)
{
    QList<Night> nights;
    for (qsizetype i = 0; i < records.size(); ++i) {
        // Taking off 12 hours makes noon the change of date: 03:00 on the 15th becomes 15:00 on
        // the 14th and belongs to that evening, while 12:00 on the 15th becomes midnight and
        // begins the next night. Nights without records get no entry.
        const QDate evening = dateOfWall(records[i].wall - 12 * kHourMs);
        if (nights.isEmpty() || nights.last().evening != evening)
            nights << Night{evening, i, 0};
        ++nights.last().count;
    }
    return nights;
}

QList<TimeLabel> timeLabels(qint64 from, qint64 to, int most, bool withDates)
{
    QList<TimeLabel> labels;
    if (to < from || most < 1)
        return labels;
    constexpr qint64 minute = 60000;
    const qint64 steps[] = {10 * minute, 15 * minute,  30 * minute, kHourMs,     2 * kHourMs,  3 * kHourMs,
                            6 * kHourMs, 12 * kHourMs, kDayMs,      2 * kDayMs,  3 * kDayMs,   7 * kDayMs,
                            14 * kDayMs, 28 * kDayMs,  56 * kDayMs, 91 * kDayMs, 182 * kDayMs, 364 * kDayMs};
    qint64 step = steps[std::size(steps) - 1];
    // The first step that fits is the finest, as the list ascends. From 21:00 to 05:00 with at
    // most 6 labels, one hour would give 9 and two hours give 5, so two hours it is.
    for (qint64 candidate : steps)
        if ((to - from) / candidate + 1 <= most) {
            step = candidate;
            break;
        }
    // Months and years are the calendar's, not 28 or 364 days: their ticks
    // stand on the 1st of a month, of January (the axis is wall-clock time,
    // read as UTC).
    if (step >= 28 * kDayMs) {
        for (const CalendarTick &tick : calendarTicks(from, to, most, QTimeZone::utc()).ticks)
            labels << TimeLabel{tick.ms, tick.label};
        return labels;
    }
    // Days and longer steps start on a Monday for weeks, on the step's own
    // multiple of days otherwise; shorter ones at multiples of the step.
    qint64 at = floorDiv(from, step) * step;
    // Days are counted from a Thursday, so the four days to the first Monday are taken off before
    // rounding and put back after. From 1970-01-10 this gives 01-05, which the loop skips as too
    // early, and the first label is 01-12.
    if (step >= 7 * kDayMs)
        at = floorDiv(from - 4 * kDayMs, step) * step + 4 * kDayMs; // 1970-01-05 was a Monday
    for (; at <= to; at += step) {
        if (at < from)
            continue;
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(at, QTimeZone::utc());
        QString text;
        if (step >= kDayMs)
            // Beside the times of day, days are short: more of them fit.
            text = QLocale::c().toString(when, withDates && step < 91 * kDayMs ? QStringLiteral("MM-dd")
                                                                               : QStringLiteral("yyyy-MM-dd"));
        else if (withDates && floorDiv(at, kDayMs) * kDayMs == at)
            text = QLocale::c().toString(when, QStringLiteral("MM-dd HH:mm"));
        else
            text = QLocale::c().toString(when, QStringLiteral("HH:mm"));
        labels << TimeLabel{at, text};
    }
    return labels;
}

// Takes the first of `steps` that fits, so they should ascend; when none does, the last is doubled
// until it fits. A span of 10 with at most 5 ticks and steps 1 and 2 gives 11, then 6, then 3.5 at
// step 4. `most` must be at least 1, since the count never falls below that.
double roundStep(double span, int most, const QList<double> &steps)
{
    for (double step : steps)
        if (span / step + 1 <= most)
            return step;
    double step = steps.isEmpty() ? 1 : steps.last();
    while (span / step + 1 > most)
        step *= 2;
    return step;
}
