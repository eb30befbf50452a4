/*
 * Turns a reading into a CSV row or a JSON object, and the JSON back into a reading. Both writers
 * take their local time from fleetLocalIso, which keeps the zone offset of the last hour asked
 * for, and both leave out frequency, counter and period for a logger record. On the way back the
 * instant comes from "ms" alone, so the two time strings in the JSON are not parsed.
 */
#include "readings/fleetreading.h"

#include "logger/loggerformat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <limits>

// The column order has to match the order in which fleetCsvRow joins its fields; the source comes
// last so that dropping it shifts no other column.
const char *const kFleetCsvHeader = "utc,local,mpsas,frequency_hz,counter,period_s,temperature_c,meter,serial,source";
const char *const kFleetCsvHeaderWithoutSource =
    "utc,local,mpsas,frequency_hz,counter,period_s,temperature_c,meter,serial";

QString readingSourceName(ReadingSource source)
{
    return source == ReadingSource::Logger ? QStringLiteral("logger") : QStringLiteral("reading");
}

QString fleetLocalIso(const QDateTime &when)
{
    // The system zone's offset, asked once an hour of readings: converting
    // to local time through the C library looks at /etc/localtime at every
    // call, eight times a reading with every sink on.
    thread_local qint64 hour = std::numeric_limits<qint64>::min();
    thread_local int offset = 0;
    const qint64 ms = when.toMSecsSinceEpoch();
    // Rounds down, where plain division rounds towards zero: ms = -1 gives 0 - 1 = -1. Otherwise
    // the hours on both sides of 1970 would share number 0 and one offset.
    const qint64 at = ms / 3600000 - (ms % 3600000 < 0 ? 1 : 0);
    // The starting value lies far below any quotient of ms, so a thread's first call asks for the
    // offset.
    if (at != hour) {
        hour = at;
        offset = QTimeZone::systemTimeZone().offsetFromUtc(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    return isoWithOffset(QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offset));
}

QByteArray fleetCsvRow(const FleetReading &r, bool withSource)
{
    const ReadingValues &v = r.values;
    const bool read = r.source == ReadingSource::Reading;
    // Empty fields keep their commas, so a logger record reads "21.30,,,,8.5" from brightness to
    // temperature and later columns stay in place. QString::number ignores the locale, so no
    // decimal comma can split a field.
    return (isoWithOffset(r.when.toUTC()) + u',' + fleetLocalIso(r.when) + u',' + QString::number(v.mpsas, 'f', 2) +
            u',' + (read ? QString::number(v.frequencyHz) : QString()) + u',' +
            (read ? QString::number(v.counter) : QString()) + u',' +
            (read ? QString::number(v.periodS, 'f', 3) : QString()) + u',' + QString::number(v.temperatureC, 'f', 1) +
            u',' + r.meter + u',' + (r.serial ? QString::number(*r.serial) : QString()) +
            (withSource ? u',' + readingSourceName(r.source) : QString()))
               .toUtf8() +
           '\n';
}

QByteArray fleetJson(const FleetReading &r)
{
    QJsonObject object{{"meter", r.meter},
                       {"utc", isoWithOffset(r.when.toUTC())},
                       {"local", fleetLocalIso(r.when)},
                       {"ms", r.when.toMSecsSinceEpoch()},
                       {"mpsas", r.values.mpsas},
                       {"temperature_c", r.values.temperatureC},
                       {"source", readingSourceName(r.source)}};
    if (r.source == ReadingSource::Reading) {
        object.insert("frequency_hz", r.values.frequencyHz);
        object.insert("counter", r.values.counter);
        object.insert("period_s", r.values.periodS);
    }
    // Left out rather than written as 0, so that reading it back gives an empty serial again.
    if (r.serial)
        object.insert("serial", *r.serial);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<FleetReading> fleetReadingFromJson(const QByteArray &json)
{
    // Text that does not parse gives an empty object, which the next check turns into nullopt.
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    if (!o.contains("meter") || !o.contains("ms"))
        return std::nullopt;
    FleetReading r;
    r.meter = o.value("meter").toString();
    if (o.contains("serial"))
        r.serial = o.value("serial").toInt();
    // A double holds whole numbers exactly up to 2^53, far above present-day milliseconds, so the
    // instant survives the round trip.
    r.when = QDateTime::fromMSecsSinceEpoch(qint64(o.value("ms").toDouble()), QTimeZone::utc());
    r.values.mpsas = o.value("mpsas").toDouble();
    // Missing keys give 0: a logger record comes back with zero frequency, counter and period, and
    // only its source tells these from measured values.
    r.values.frequencyHz = o.value("frequency_hz").toInt();
    r.values.counter = o.value("counter").toInt();
    r.values.periodS = o.value("period_s").toDouble();
    r.values.temperatureC = o.value("temperature_c").toDouble();
    // Rows of earlier versions, without the field, are readings.
    r.source = o.value("source").toString() == QLatin1String("logger") ? ReadingSource::Logger : ReadingSource::Reading;
    return r;
}
