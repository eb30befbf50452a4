// The archive's nights: a summary a night, made once from the records and
// kept beside them, so that years of records open at once.
#include "archive/archive.h"

#include "nights/nightdata.h"
#include "nights/skyclock.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <limits>

namespace {
// What the kept summaries were made for: the site's place and zone.
QString siteKey(const std::optional<Site> &site)
{
    if (!site)
        return QStringLiteral("none");
    return QStringLiteral("%1,%2,%3")
        .arg(site->latitude, 0, 'f', 6)
        .arg(site->longitude, 0, 'f', 6)
        .arg(QString::fromUtf8(site->zone().id()));
}

// A kept summary's columns, in the order each is written and read.
const QStringList kNightColumns = {QStringLiteral("serial"),
                                   QStringLiteral("evening"),
                                   QStringLiteral("records"),
                                   QStringLiteral("darkest"),
                                   QStringLiteral("dark_records"),
                                   QStringLiteral("dark_median"),
                                   QStringLiteral("nelm"),
                                   QStringLiteral("bortle"),
                                   QStringLiteral("coldest"),
                                   QStringLiteral("warmest"),
                                   QStringLiteral("cloudy"),
                                   QStringLiteral("moon"),
                                   QStringLiteral("clear_fraction"),
                                   QStringLiteral("clear_median"),
                                   QStringLiteral("median_without_milky_way"),
                                   QStringLiteral("clear_median_without_milky_way"),
                                   QStringLiteral("twilight"),
                                   QStringLiteral("sky_clock_offset"),
                                   QStringLiteral("sky_clock_uncertainty"),
                                   QStringLiteral("read_clock_offset")};

QVariant optionalValue(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<double>());
}

} // namespace

bool Archive::summarizeNights(qint32 serial, const std::optional<Site> &site, const QDateTime &from,
                              const QDateTime &to, const QDate &firstKept, const QDate &lastKept)
{
    // The records by the instant each was logged, straight from the
    // archive: the figures are those velmora nights gives for a file of them.
    const QTimeZone zone = site ? site->zone() : QTimeZone::systemTimeZone();
    QList<NightRecord> records;
    QList<qint64> meterWalls;
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral(
            "SELECT r.utc, r.mpsas, r.temperature_c, r.meter_time FROM records r JOIN epochs e "
            "ON r.epoch = e.id WHERE e.serial = ? AND r.utc >= ? AND r.utc < ? ORDER BY e.id, r.number"));
        query.addBindValue(serial);
        query.addBindValue(from.isValid() ? from.toSecsSinceEpoch() : std::numeric_limits<qint64>::min());
        query.addBindValue(to.isValid() ? to.toSecsSinceEpoch() : std::numeric_limits<qint64>::max());
        if (!query.exec())
            return fail(query.lastError().text());
        ZoneClock shown(zone);
        const qint64 clockSet = QDateTime(kClockSet, QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        while (query.next()) {
            NightRecord r;
            r.utc = query.value(0).toLongLong() * 1000;
            r.wall = shown.wallOf(r.utc);
            // As a file of them reads: a clock that was never set is left out.
            if (r.wall < clockSet)
                continue;
            r.mpsas = float(query.value(1).toDouble());
            r.temperature = float(query.value(2).toDouble());
            // The meter clock's own time, for the twilight's witness of it
            // (carried in `number` while the records are sorted).
            const auto wall = recordWallTime(FixDate(query.value(3).toString()));
            r.number = qint32(meterWalls.size());
            meterWalls << (wall ? wallMsOf(wall->first, wall->second) : std::numeric_limits<qint64>::min());
            records << r;
        }
        if (readFailed(query))
            return false;
    }
    const auto byTime = [](const NightRecord &a, const NightRecord &b) { return a.utc < b.utc; };
    if (!std::is_sorted(records.begin(), records.end(), byTime))
        std::stable_sort(records.begin(), records.end(), byTime);
    // The nights in runs of consecutive ones, a run to a processor: the sun's
    // and the moon's places of one night serve the next.
    QList<QList<::Night>> runs;
    for (const ::Night &night : splitNights(records)) {
        if ((firstKept.isValid() && night.evening < firstKept) || (lastKept.isValid() && night.evening > lastKept))
            continue;
        if (runs.isEmpty() || runs.last().size() >= 256)
            runs.append(QList<::Night>());
        runs.last() << night;
    }
    const std::function<QList<Night>(const QList<::Night> &)> summarize = [&](const QList<::Night> &run) {
        QList<Night> kept;
        std::unique_ptr<SiteAlmanac> almanac;
        if (site)
            almanac = std::make_unique<SiteAlmanac>(*site);
        for (const ::Night &night : run) {
            std::optional<NightSky> sky;
            if (site)
                sky = nightSky(*site, night.evening);
            kept << Night{
                night.evening, summarizeNight(records, night, sky ? &*sky : nullptr),
                sky ? sky->moonFraction
                    : moonIllumination(wallDateTime(night.evening.addDays(1), QTime(0, 0), zone).toMSecsSinceEpoch())};
            if (!almanac)
                continue;
            // The night's twilight as its clock's witness, beside the
            // offset its records were read at.
            QList<SkyRecord> clock;
            QList<qint64> read;
            for (qsizetype i = night.first; i < night.first + night.count; ++i)
                if (const qint64 wall = meterWalls[records[i].number]; wall != std::numeric_limits<qint64>::min()) {
                    clock << SkyRecord{wall, records[i].utc, records[i].mpsas};
                    read << wall - records[i].utc;
                }
            // As the twilight shows it: the evening's and the morning's
            // together (a night its clock changed in gives their mean).
            if (read.size() >= 2) {
                const auto middle = [](QList<qint64> half) {
                    std::nth_element(half.begin(), half.begin() + half.size() / 2, half.end());
                    return double(half[half.size() / 2]);
                };
                const qsizetype half = read.size() / 2;
                kept.last().summary.readClockOffset = (middle(read.mid(0, half)) + middle(read.mid(half))) / 2000;
            }
            if (const auto told = skyClockOffset(clock, *almanac)) {
                kept.last().summary.skyClockOffset = told->offsetS;
                kept.last().summary.skyClockUncertainty = told->uncertaintyS;
            }
        }
        return kept;
    };
    QList<Night> nights;
    for (const QList<Night> &run : QtConcurrent::blockingMapped(runs, summarize))
        nights << run;

    // Read only, the connection's own summaries: no lock on the file to take.
    if (!exec(m_readOnly ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")))
        return false;
    QSqlQuery drop(m_db);
    drop.prepare(QStringLiteral("DELETE FROM night_summaries WHERE serial = ? AND evening >= ? AND evening <= ?"));
    drop.addBindValue(serial);
    drop.addBindValue(firstKept.isValid() ? firstKept.toString(Qt::ISODate) : QStringLiteral(""));
    drop.addBindValue(lastKept.isValid() ? lastKept.toString(Qt::ISODate) : QStringLiteral("a"));
    bool ok = drop.exec();
    QSqlQuery insert(m_db);
    insert.prepare(QStringLiteral("INSERT OR REPLACE INTO night_summaries (%1) VALUES (%2)")
                       .arg(kNightColumns.join(QStringLiteral(", ")),
                            QStringList(kNightColumns.size(), QStringLiteral("?")).join(QStringLiteral(", "))));
    for (qsizetype i = 0; ok && i < nights.size(); ++i) {
        const NightSummary &s = nights[i].summary;
        for (const QVariant &value : {QVariant(serial),
                                      QVariant(nights[i].evening.toString(Qt::ISODate)),
                                      QVariant(qint64(s.records)),
                                      QVariant(s.darkest),
                                      QVariant(qint64(s.darkRecords)),
                                      optionalValue(s.darkMedian),
                                      optionalValue(s.limitingMagnitude),
                                      QVariant(s.bortle),
                                      QVariant(s.coldest),
                                      QVariant(s.warmest),
                                      QVariant(s.cloudy ? 1 : 0),
                                      QVariant(nights[i].moonFraction),
                                      optionalValue(s.clearFraction),
                                      optionalValue(s.clearDarkMedian),
                                      optionalValue(s.darkMedianWithoutMilkyWay),
                                      optionalValue(s.clearMedianWithoutMilkyWay),
                                      optionalValue(s.twilight),
                                      optionalValue(s.skyClockOffset),
                                      optionalValue(s.skyClockUncertainty),
                                      optionalValue(s.readClockOffset)})
            insert.addBindValue(value);
        ok = insert.exec();
    }
    if (!ok) {
        m_error = (drop.lastError().type() != QSqlError::NoError ? drop : insert).lastError().text();
        exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return exec(QStringLiteral("COMMIT"));
}

std::optional<QList<Archive::Night>> Archive::nights(qint32 serial, const std::optional<Site> &site, const QDate &from,
                                                     const QDate &to)
{
    const QString key = siteKey(site);
    // What the meter's records are now, and what the kept summaries were made from.
    QSqlQuery now(m_db);
    now.prepare(QStringLiteral("SELECT count(*), coalesce(max(r.fetched_at), 0) FROM records r "
                               "JOIN epochs e ON r.epoch = e.id WHERE e.serial = ?"));
    now.addBindValue(serial);
    if (!now.exec() || !now.next()) {
        if (!readFailed(now))
            fail(QStringLiteral("reading the records"));
        return std::nullopt;
    }
    const qint64 count = now.value(0).toLongLong(), fetched = now.value(1).toLongLong();
    QSqlQuery state(m_db);
    state.prepare(QStringLiteral("SELECT site, records, fetched FROM night_summary_state WHERE serial = ?"));
    state.addBindValue(serial);
    if (!state.exec()) {
        fail(QStringLiteral("reading the nights"));
        return std::nullopt;
    }
    const bool known = state.next();
    const bool sameSite = known && state.value(0).toString() == key;
    const qint64 since = known ? state.value(2).toLongLong() : 0;
    const bool current = sameSite && state.value(1).toLongLong() == count && since == fetched;
    state.finish();

    if (!current) {
        bool made = false;
        if (!sameSite) {
            // Another site (or none kept yet): every night again.
            made = summarizeNights(serial, site, {}, {}, {}, {});
        } else {
            // The nights of the records fetched since, and one on either side
            // (a zone other than the computer's moves a night's ends by hours);
            // read with a day more on either side, so each of them is whole.
            // The records fetched after the kept summaries were made; or, when
            // those came in the same second as the last summarised ones, that
            // second's too.
            QSqlQuery added(m_db);
            added.prepare(
                QStringLiteral("SELECT min(r.utc), max(r.utc), count(*) FROM records r JOIN epochs e "
                               "ON r.epoch = e.id WHERE e.serial = ? AND r.fetched_at > ? AND r.utc IS NOT NULL"));
            for (const qint64 after : {since, since - 1}) {
                added.addBindValue(serial);
                added.addBindValue(after);
                if (!added.exec() || !added.next()) {
                    fail(QStringLiteral("reading the records: ") + added.lastError().text());
                    return std::nullopt;
                }
                if (added.value(2).toLongLong() > 0)
                    break;
            }
            const QTimeZone zone = site ? site->zone() : QTimeZone::systemTimeZone();
            const bool any = !added.value(0).isNull();
            const QDateTime first =
                any ? QDateTime::fromSecsSinceEpoch(added.value(0).toLongLong(), zone) : QDateTime();
            const QDateTime last = any ? QDateTime::fromSecsSinceEpoch(added.value(1).toLongLong(), zone) : QDateTime();
            added.finish();
            if (!first.isValid() || !last.isValid()) {
                made = true; // nothing with a time came: no night changed
            } else {
                // The nights of the records fetched since, and one on either
                // side; read with a day more on either side, so each is whole.
                const QDate firstNight = first.addSecs(-12 * 3600).date().addDays(-1);
                const QDate lastNight = last.addSecs(-12 * 3600).date().addDays(1);
                made = summarizeNights(serial, site, nightStart(firstNight.addDays(-1), zone),
                                       nightStart(lastNight.addDays(2), zone), firstNight, lastNight);
            }
        }
        if (!made)
            return std::nullopt;
        QSqlQuery note(m_db);
        note.prepare(QStringLiteral("INSERT OR REPLACE INTO night_summary_state VALUES (?, ?, ?, ?)"));
        for (const QVariant &value : {QVariant(serial), QVariant(key), QVariant(count), QVariant(fetched)})
            note.addBindValue(value);
        if (!note.exec()) {
            fail(QStringLiteral("keeping the nights"));
            return std::nullopt;
        }
    }

    QList<Night> found;
    QSqlQuery query(m_db);
    // The columns after the serial, by their place in kNightColumns less one.
    query.prepare(QStringLiteral("SELECT %1 FROM night_summaries WHERE serial = ? AND evening >= ? AND evening <= ? "
                                 "ORDER BY evening")
                      .arg(kNightColumns.mid(1).join(QStringLiteral(", "))));
    query.addBindValue(serial);
    query.addBindValue(from.isValid() ? from.toString(Qt::ISODate) : QStringLiteral(""));
    query.addBindValue(to.isValid() ? to.toString(Qt::ISODate) : QStringLiteral("a"));
    if (!query.exec()) {
        if (!readFailed(query))
            fail(QStringLiteral("reading the nights"));
        return std::nullopt;
    }
    while (query.next()) {
        Night night;
        night.evening = QDate::fromString(query.value(0).toString(), Qt::ISODate);
        NightSummary &s = night.summary;
        s.night = ::Night{night.evening, 0, 0}.label();
        s.evening = night.evening;
        s.records = query.value(1).toLongLong();
        s.darkest = query.value(2).toDouble();
        s.darkRecords = query.value(3).toLongLong();
        if (!query.value(4).isNull())
            s.darkMedian = query.value(4).toDouble();
        if (!query.value(5).isNull())
            s.limitingMagnitude = query.value(5).toDouble();
        s.bortle = query.value(6).toString();
        s.coldest = query.value(7).toDouble();
        s.warmest = query.value(8).toDouble();
        s.cloudy = query.value(9).toInt() != 0;
        night.moonFraction = query.value(10).toDouble();
        if (!query.value(11).isNull())
            s.clearFraction = query.value(11).toDouble();
        if (!query.value(12).isNull())
            s.clearDarkMedian = query.value(12).toDouble();
        if (!query.value(13).isNull())
            s.darkMedianWithoutMilkyWay = query.value(13).toDouble();
        if (!query.value(14).isNull())
            s.clearMedianWithoutMilkyWay = query.value(14).toDouble();
        if (!query.value(15).isNull())
            s.twilight = query.value(15).toDouble();
        if (!query.value(16).isNull())
            s.skyClockOffset = query.value(16).toDouble();
        if (!query.value(17).isNull())
            s.skyClockUncertainty = query.value(17).toDouble();
        if (!query.value(18).isNull())
            s.readClockOffset = query.value(18).toDouble();
        found << night;
    }
    if (readFailed(query))
        return std::nullopt;
    return found;
}
