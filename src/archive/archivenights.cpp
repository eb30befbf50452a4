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
#include <iterator>
#include <limits>
#include <type_traits>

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

// A kept summary's column: its name, with how a night writes it and how it
// is read back into one. Each column is named here alone; the statements
// that write and read the table list them from this.
struct NightColumn {
    const char *name;
    QVariant (*write)(const Archive::Night &night);
    void (*read)(Archive::Night &night, const QVariant &value);
};

QVariant optionalValue(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<double>());
}

template <auto field> NightColumn summaryColumn(const char *name)
{
    using Value = std::remove_cvref_t<decltype(std::declval<NightSummary>().*field)>;
    return {name,
            [](const Archive::Night &night) {
                const Value &value = night.summary.*field;
                if constexpr (std::is_same_v<Value, std::optional<double>>)
                    return optionalValue(value);
                else if constexpr (std::is_same_v<Value, bool>)
                    return QVariant(value ? 1 : 0);
                else if constexpr (std::is_integral_v<Value>)
                    return QVariant(qint64(value));
                else
                    return QVariant(value);
            },
            [](Archive::Night &night, const QVariant &value) {
                Value &into = night.summary.*field;
                if constexpr (std::is_same_v<Value, std::optional<double>>) {
                    if (!value.isNull())
                        into = value.toDouble();
                } else if constexpr (std::is_same_v<Value, bool>) {
                    into = value.toInt() != 0;
                } else if constexpr (std::is_integral_v<Value>) {
                    into = Value(value.toLongLong());
                } else if constexpr (std::is_same_v<Value, QString>) {
                    into = value.toString();
                } else {
                    into = value.toDouble();
                }
            }};
}

// After the serial, which keys each row.
const NightColumn kNightColumns[] = {
    {"evening", [](const Archive::Night &night) { return QVariant(night.evening.toString(Qt::ISODate)); },
     [](Archive::Night &night, const QVariant &value) {
         night.evening = QDate::fromString(value.toString(), Qt::ISODate);
     }},
    summaryColumn<&NightSummary::records>("records"),
    summaryColumn<&NightSummary::darkest>("darkest"),
    summaryColumn<&NightSummary::darkRecords>("dark_records"),
    summaryColumn<&NightSummary::darkMedian>("dark_median"),
    summaryColumn<&NightSummary::limitingMagnitude>("nelm"),
    summaryColumn<&NightSummary::bortle>("bortle"),
    summaryColumn<&NightSummary::coldest>("coldest"),
    summaryColumn<&NightSummary::warmest>("warmest"),
    summaryColumn<&NightSummary::cloudy>("cloudy"),
    {"moon", [](const Archive::Night &night) { return QVariant(night.moonFraction); },
     [](Archive::Night &night, const QVariant &value) { night.moonFraction = value.toDouble(); }},
    summaryColumn<&NightSummary::clearFraction>("clear_fraction"),
    summaryColumn<&NightSummary::clearDarkMedian>("clear_median"),
    summaryColumn<&NightSummary::darkMedianWithoutMilkyWay>("median_without_milky_way"),
    summaryColumn<&NightSummary::clearMedianWithoutMilkyWay>("clear_median_without_milky_way"),
    summaryColumn<&NightSummary::twilight>("twilight"),
    summaryColumn<&NightSummary::skyClockOffset>("sky_clock_offset"),
    summaryColumn<&NightSummary::skyClockUncertainty>("sky_clock_uncertainty"),
    summaryColumn<&NightSummary::readClockOffset>("read_clock_offset")};

// The columns' names, joined for a statement.
QString nightColumnNames()
{
    QStringList names;
    for (const NightColumn &column : kNightColumns)
        names << QLatin1String(column.name);
    return names.join(QStringLiteral(", "));
}

// The bounds of a range of evenings as the table compares them (ISO dates
// as text): an open end below every date or above every one.
QString fromEvening(const QDate &date)
{
    return date.isValid() ? date.toString(Qt::ISODate) : QStringLiteral(""); // empty, not null: NULL compares false
}
QString toEvening(const QDate &date)
{
    return date.isValid() ? date.toString(Qt::ISODate) : QStringLiteral("~"); // '~' sorts after every digit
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
    drop.addBindValue(fromEvening(firstKept));
    drop.addBindValue(toEvening(lastKept));
    bool ok = drop.exec();
    QSqlQuery insert(m_db);
    insert.prepare(QStringLiteral("INSERT OR REPLACE INTO night_summaries (serial, %1) VALUES (?%2)")
                       .arg(nightColumnNames(), QStringLiteral(", ?").repeated(int(std::size(kNightColumns)))));
    for (qsizetype i = 0; ok && i < nights.size(); ++i) {
        insert.addBindValue(serial);
        for (const NightColumn &column : kNightColumns)
            insert.addBindValue(column.write(nights[i]));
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
    query.prepare(QStringLiteral("SELECT %1 FROM night_summaries WHERE serial = ? AND evening >= ? AND evening <= ? "
                                 "ORDER BY evening")
                      .arg(nightColumnNames()));
    query.addBindValue(serial);
    query.addBindValue(fromEvening(from));
    query.addBindValue(toEvening(to));
    if (!query.exec()) {
        if (!readFailed(query))
            fail(QStringLiteral("reading the nights"));
        return std::nullopt;
    }
    while (query.next()) {
        Night night;
        for (int i = 0; i < int(std::size(kNightColumns)); ++i)
            kNightColumns[i].read(night, query.value(i));
        NightSummary &s = night.summary;
        s.night = ::Night{night.evening, 0, 0}.label();
        s.evening = night.evening;
        found << night;
    }
    if (readFailed(query))
        return std::nullopt;
    return found;
}
