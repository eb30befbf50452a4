// What the archive's records become on their way out and back in: the
// nights' bounds, the export formats, a record as the meter answered it.
#include "archive/archive.h"

#include "nights/skyclock.h"

#include <QDateTime>
#include <QLocale>

// Turns archive records into export and plot text, converts them to and from the form a meter
// answers in, and words what is known of a meter's clock. exportText chooses between the described
// columns and plain retrieval lines, while archivedPlotRecords builds its own lines from an
// archive it opens itself. Both rely on recordAnswerOf to hand stored records to functions that
// expect a meter's answer. A stored utc, where there is one, decides a record's time together with
// its offset; otherwise the text the meter wrote is used. A night starts at noon of its evening's
// date, so the hours after midnight stay with the evening before.
QDateTime nightStart(const QDate &evening, const QTimeZone &zone)
{
    return wallDateTime(evening, QTime(12, 0), zone);
}

// Adds the day of the next morning: "2024-03-31" becomes "2024-03-31/01". Text that is no ISO date
// comes back unchanged.
QString nightText(const QString &evening)
{
    const QDate date = QDate::fromString(evening, Qt::ISODate);
    return date.isValid() ? evening + u'/' + date.addDays(1).toString(QStringLiteral("dd")) : evening;
}

namespace {
// A record's time as the archive read it (the instant, at the offset its
// clock had); records that do not carry one are read in `clock`.
QDateTime recordInstant(const Archive::Record &record, WallClock &clock)
{
    // utc has to be tested first, because archivedInstant gives an invalid time for a record
    // without one.
    return record.utc ? archivedInstant(record) : recordDateTime(FixDate(record.meterTime), clock);
}

// Writes the "#" lines, the column header, then one row for each record. The order of the fields
// in a row must stay in step with kDescribedHeader and with the "columns" text.
QByteArray describedText(const QList<Archive::Record> &records, const ExportDescription &about)
{
    // Without a site, local_time is given in the zone of the computer that runs the export.
    const QTimeZone zone = about.site ? about.site->zone() : QTimeZone::systemTimeZone();
    QByteArray text;
    text.reserve(records.size() * 110 + 1500);
    const auto key = [&text](const char *name, const QString &value) {
        text += QByteArray("# ") + name + ": " + value.toUtf8() + '\n';
    };
    key("records of", QStringLiteral("an NBX sky brightness meter's data logger"));
    key("meter serial", QString::number(about.serial));
    key("meter model", QString::number(about.model));
    if (about.site) {
        if (!about.site->name.isEmpty())
            key("site", about.site->name);
        key("site latitude", QString::number(about.site->latitude, 'f', 5));
        key("site longitude", QString::number(about.site->longitude, 'f', 5));
        key("site elevation m", QString::number(about.site->elevation, 'f', 0));
    } else {
        key("site", QStringLiteral("none set (no sun or moon altitude)"));
    }
    key("site time zone", QString::fromUtf8(zone.id()));
    key("meter clock time zone", QString::fromUtf8(about.clock.id()));
    if (!about.clockMeasured.isEmpty())
        key(kMeasuredKey, measurementsText(about.clockMeasured));
    key("program", about.program);
    key("columns",
        QStringLiteral("record: its number in the meter's store, from 1; utc: its time in UTC, ISO 8601; "
                       "local_time: the site's time with its offset; mpsas: sky brightness, magnitudes per square "
                       "arcsecond; temperature_c: the meter's temperature, degrees C; battery_v: the battery, volts; "
                       "sun_altitude_deg, moon_altitude_deg: their altitude at the site, degrees; "
                       "moon_illumination: the moon's illuminated fraction, 0 to 1; meter_time: the time the "
                       "meter's clock wrote, with the offset it was read at"));
    text += kDescribedHeader.toLatin1() + '\n';
    WallClock clock(about.clock);
    for (const Archive::Record &record : records) {
        const QDateTime when = recordInstant(record, clock);
        // Stored numbers start at 0 and the exported ones at 1, as the "columns" line says.
        text += QByteArray::number(record.number + 1) + ',';
        if (when.isValid()) {
            const qint64 utc = when.toMSecsSinceEpoch();
            text += when.toUTC().toString(Qt::ISODate).toLatin1() + ',' +
                    isoWithOffset(when.toTimeZone(zone)).toLatin1() + ',';
            text += QByteArray::number(record.mpsas, 'f', 2) + ',' + QByteArray::number(record.temperature, 'f', 1) +
                    ',' + QByteArray::number(recordAnswerOf(record).volts(), 'f', 2) + ',';
            // The battery field already ended in a comma. Without a site one more is added here
            // and another comes before the illumination, which leaves both altitudes empty and the
            // later columns in place.
            if (about.site)
                text += QByteArray::number(sunAltitude(*about.site, utc), 'f', 2) + ',' +
                        QByteArray::number(moonAltitude(*about.site, utc), 'f', 2);
            else
                text += ',';
            text += ',' + QByteArray::number(moonIllumination(utc), 'f', 3);
            // The time the meter's clock wrote, at the offset it was read at.
            const auto written = recordWallTime(FixDate(record.meterTime));
            // The meter's own digits can be shown only when the record has a utc, and so an offset
            // to go with them, and its text parses. Otherwise the instant worked out above is
            // written.
            text +=
                ',' + (written && record.utc
                           ? isoWithOffset(QDateTime(written->first, written->second, Qt::OffsetFromUTC, record.offset))
                           : isoWithOffset(when))
                          .toLatin1();
        } else {
            // A date the meter wrote that is no date: the reading is kept, with no time.
            text += ",," + QByteArray::number(record.mpsas, 'f', 2) + ',' +
                    QByteArray::number(record.temperature, 'f', 1) + ',' +
                    QByteArray::number(recordAnswerOf(record).volts(), 'f', 2) + ",,,,";
        }
        // Both branches put nine commas in a row, so it has ten fields with or without a time. An
        // undated row has utc and local_time empty and ends in four empty fields.
        text += '\n';
    }
    return text;
}
} // namespace

ExportDescription exportDescription(Archive &archive, qint32 serial, const std::optional<Site> &site,
                                    const QString &program)
{
    // The model starts at 0 and stays so if the archive lists no meter with this serial.
    ExportDescription about{serial, 0, site, program, archive.clockZone(serial)};
    for (const Archive::MeterSummary &meter : archive.meters())
        if (meter.serial == serial)
            about.model = meter.model;
    // A set's store count goes with the newest store's records.
    if (!archive.namedClockZone(serial)) {
        // Reached only when no zone was named for the meter's clock. Otherwise clockMeasured stays
        // empty and describedText leaves its line out.
        const auto epoch = archive.currentEpoch(serial);
        about.clockMeasured = archive.clockMeasurements(serial, epoch ? epoch->id : 0);
    }
    return about;
}

QByteArray exportText(const QList<Archive::Record> &records, ExportFormat format, const ExportDescription &about)
{
    // Only this format uses `about`; the plain lines carry no description.
    if (format == ExportFormat::Iso)
        return describedText(records, about);
    QByteArray text;
    text.reserve(records.size() * 56);
    for (const Archive::Record &record : records)
        text += retrievalLine(record.number, recordAnswerOf(record)).toLatin1() + '\n';
    return text;
}

QDateTime archivedInstant(const Archive::Record &record)
{
    return record.utc ? QDateTime::fromSecsSinceEpoch(*record.utc, Qt::OffsetFromUTC, record.offset) : QDateTime();
}

Archive::Record archiveRecord(qint32 number, const RecordAnswer &answer)
{
    // Sets no utc or offset, so the result has no instant yet. A missing reading is stored as 0,
    // and recordAnswerOf later gives it back as a reading of 0.
    return {number, answer.meterDate, answer.reading.value_or(0), answer.temperature, answer.voltageCount};
}

// Numbers are not compared, since the kept one is copied to the other side. The caller must pair
// the two by number first, as storeEpoch does.
bool sameRecord(const Archive::Record &kept, const RecordAnswer &read)
{
    const Archive::Record now = archiveRecord(kept.number, read);
    // qFuzzyCompare works relative to the smaller value, so 0 would match nothing but an exact 0.
    // Adding 1 to both sides lets values that differ only by rounding near zero count as equal.
    return now.meterTime == kept.meterTime && qFuzzyCompare(1 + now.mpsas, 1 + kept.mpsas) &&
           qFuzzyCompare(1 + now.temperature, 1 + kept.temperature) &&
           qFuzzyCompare(1 + now.voltageCount, 1 + kept.voltageCount);
}

RecordAnswer recordAnswerOf(const Archive::Record &record)
{
    RecordAnswer answer;
    answer.meterDate = record.meterTime;
    answer.date = FixDate(record.meterTime);
    answer.reading = record.mpsas;
    // Two decimals, so a reading of 21.5 becomes "21.50".
    answer.readingText = QString::asprintf("%1.2f", record.mpsas);
    answer.temperature = record.temperature;
    answer.voltageCount = record.voltageCount;
    return answer;
}

// Opens an archive of its own from the path, which closes when the function returns. If opening
// fails, only the error in the third place is filled.
PlotRecords archivedPlotRecords(const QString &path, qint32 serial, const QDateTime &from, const QDateTime &to)
{
    Archive archive;
    if (!archive.open(path))
        return {{}, {}, archive.error()};
    // Each record at the instant the archive read it, in ISO 8601 with the
    // offset its clock had: the plot reads the archive's times, not the zone's.
    const QList<Archive::Record> records = archive.records(serial, from, to);
    QByteArray text;
    text.reserve(records.size() * 64);
    // The clock's measurements, that the plot tells the nights whose times are uncertain.
    if (const auto spans = archive.uncertainSpans(serial); !spans.isEmpty())
        text += QByteArray("# ") + kMeasuredKey + ": " + measurementsText(archive.clockMeasurements(serial)).toUtf8() +
                '\n';
    // One text may mix both kinds of line, since the choice is made for each record by whether it
    // has a utc.
    for (const Archive::Record &record : records) {
        const RecordAnswer answer = recordAnswerOf(record);
        text += (record.utc ? retrievalIsoLine(record.number, answer, archivedInstant(record))
                            : retrievalLine(record.number, answer))
                    .toLatin1() +
                '\n';
    }
    return {text, archive.clockZone(serial), {}};
}

namespace {
// "7 min fast", "90 s slow", "on time": minutes from two on.
QString skyDriftText(double seconds)
{
    // Rounded before the limits are applied, so 29.6 s counts as 30 and is told as a drift, and
    // 119.6 s is told as 2 min.
    const qint64 whole = std::llround(std::abs(seconds));
    if (whole < 30)
        return QStringLiteral("on time");
    const QString way = seconds < 0 ? QStringLiteral("slow") : QStringLiteral("fast");
    if (whole < 120)
        return QStringLiteral("%1 s %2").arg(whole).arg(way);
    // Halves round away from zero: 150 s is told as 3 min.
    return QStringLiteral("%1 min %2").arg(std::llround(double(whole) / 60)).arg(way);
}

// An offset of the sky's, seconds, to the minute: "UTC+01:07".
QString skyOffsetText(double seconds)
{
    // Rounds to whole minutes but hands over seconds: 4010 becomes 4020, shown as UTC+01:07.
    return utcOffsetText(int(std::llround(seconds / 60) * 60));
}
} // namespace

QString skyClockText(const QList<Archive::Night> &nights)
{
    QList<SkyClock> told;
    // Goes back from the end of the list and stops at 30 usable nights. Nights that lack the
    // offset or its uncertainty are passed over and do not count towards the 30.
    for (auto night = nights.crbegin(); night != nights.crend() && told.size() < 30; ++night)
        if (night->summary.skyClockOffset && night->summary.skyClockUncertainty)
            told << SkyClock{*night->summary.skyClockOffset, *night->summary.skyClockUncertainty, 1};
    const auto clock = combinedSkyClock(told);
    if (!clock)
        return {};
    // Splits the offset into the nearest quarter hour, shown as the zone, and a rest, shown as
    // drift. 7620 s is 7200 plus 420, told as 7 min fast at UTC+02:00. The drift is therefore at
    // most 450 s; a clock further off shows the next quarter hour instead.
    const int offset = int(std::llround(clock->offsetS / 900) * 900);
    return QStringLiteral("clock %1 by the sky, %2 %3 (%4)")
        .arg(skyDriftText(clock->offsetS - offset))
        .arg(told.size())
        .arg(told.size() == 1 ? QStringLiteral("night") : QStringLiteral("nights"), utcOffsetText(offset));
}

QList<std::pair<QDate, QString>> skyDisagreements(const QList<Archive::Night> &nights)
{
    QList<std::pair<QDate, QString>> found;
    for (const Archive::Night &night : nights) {
        const NightSummary &s = night.summary;
        // Both offsets must be known, and a difference equal to the limit is not reported. The raw
        // seconds are compared, while the message shows them rounded to the minute.
        if (s.skyClockOffset && s.readClockOffset && std::abs(*s.skyClockOffset - *s.readClockOffset) > kSkyDisagreesS)
            found.append({night.evening,
                          QStringLiteral("%1: the sky says %2, the records were read at %3")
                              .arg(s.night, skyOffsetText(*s.skyClockOffset), skyOffsetText(*s.readClockOffset))});
    }
    return found;
}

QString shiftText(qint64 seconds)
{
    // Uses the true minus sign, U+2212, not a hyphen, so code that searches or parses this text
    // must expect it. A shift of 0 reads "+0 s".
    const QString sign = seconds < 0 ? QStringLiteral("\u2212") : QStringLiteral("+");
    const qint64 whole = std::llabs(seconds);
    if (whole < 60)
        return sign + QStringLiteral("%1 s").arg(whole);
    // Seconds left over are cut off, not rounded: 3725 s reads "+1 h 2 min", and an even 3600 s
    // just "+1 h".
    const qint64 hours = whole / 3600, minutes = whole % 3600 / 60;
    QStringList parts;
    if (hours > 0)
        parts << QStringLiteral("%1 h").arg(hours);
    if (minutes > 0 || hours == 0)
        parts << QStringLiteral("%1 min").arg(minutes);
    return sign + parts.join(u' ');
}

QString clockMoveText(const Archive::ClockMove &move, const QTimeZone &zone)
{
    // The day depends on the zone: one instant can fall on different dates in two zones, so both
    // ends of the move are read in the same one.
    const auto day = [&zone](qint64 utc) {
        return QDateTime::fromSecsSinceEpoch(utc, zone).date().toString(Qt::ISODate);
    };
    const QString from = day(move.from), to = day(move.to);
    // The last four texts go in through a single arg call, which fills its places in one pass. A
    // percent sign with a digit inside move.why therefore stays as it is and is not taken for a
    // place to fill.
    return QStringLiteral("meter %1: %2 %3 re-read, %4, by %5: %6")
        .arg(move.serial)
        .arg(move.records)
        .arg(move.records == 1 ? QStringLiteral("record") : QStringLiteral("records"),
             from == to ? from : from + QStringLiteral(" to ") + to, shiftText(move.shift), move.why);
}
