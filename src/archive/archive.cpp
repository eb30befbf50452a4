#include "archive.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <atomic>

namespace {
// The tables of each schema version, in order: an archive at version n runs
// the steps after n. Version 1: meters, epochs and records. Version 2: when
// an erase through this program ended an epoch. Version 3: the nights'
// summaries, and what they were made from. Version 4: the zone a meter's
// clock runs in (none: the computer's).
const QList<QStringList> kMigrations = {
    {QStringLiteral("CREATE TABLE meters (serial INTEGER PRIMARY KEY, model INTEGER NOT NULL, "
                    "first_seen TEXT NOT NULL, last_seen TEXT NOT NULL)"),
     QStringLiteral("CREATE TABLE epochs (id INTEGER PRIMARY KEY, serial INTEGER NOT NULL REFERENCES meters(serial), "
                    "started_at TEXT NOT NULL)"),
     QStringLiteral("CREATE TABLE records (epoch INTEGER NOT NULL REFERENCES epochs(id), number INTEGER NOT NULL, "
                    "meter_time TEXT NOT NULL, local_time TEXT NOT NULL, mpsas REAL NOT NULL, "
                    "temperature_c REAL NOT NULL, voltage_count REAL NOT NULL, battery_v REAL NOT NULL, "
                    "fetched_at INTEGER NOT NULL, PRIMARY KEY (epoch, number)) WITHOUT ROWID")},
    {QStringLiteral("ALTER TABLE epochs ADD COLUMN erased_at TEXT")},
    {QStringLiteral("CREATE TABLE night_summaries (serial INTEGER NOT NULL, evening TEXT NOT NULL, "
                    "records INTEGER NOT NULL, darkest REAL NOT NULL, dark_records INTEGER NOT NULL, "
                    "dark_median REAL, nelm REAL, bortle TEXT, coldest REAL NOT NULL, "
                    "warmest REAL NOT NULL, cloudy INTEGER NOT NULL, moon REAL NOT NULL, "
                    "PRIMARY KEY (serial, evening)) WITHOUT ROWID"),
     QStringLiteral("CREATE TABLE night_summary_state (serial INTEGER PRIMARY KEY, site TEXT NOT NULL, "
                    "records INTEGER NOT NULL, fetched INTEGER NOT NULL)")},
    {QStringLiteral("ALTER TABLE meters ADD COLUMN clock_zone TEXT")},
};

std::atomic<int> connections = 0; // archives are opened on the pool's threads too
} // namespace

QString Archive::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/velmora/archive.sqlite");
}

Archive::Archive() : m_connection(QStringLiteral("archive-%1").arg(++connections)) {}

Archive::~Archive()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
}

bool Archive::fail(const QString &what)
{
    m_error = what;
    return false;
}

bool Archive::exec(const QString &statement)
{
    QSqlQuery query(m_db);
    return query.exec(statement) || fail(query.lastError().text() + QStringLiteral(" [") + statement + u']');
}

bool Archive::useWal()
{
    // Two processes making a new archive at once: the switch is refused to
    // the one that finds the other switching; by the next look it is done.
    // (Reading the mode waits for the other's lock.)
    for (int attempt = 0; attempt < 50; ++attempt) {
        QSqlQuery mode(m_db);
        if (mode.exec(QStringLiteral("PRAGMA journal_mode")) && mode.next() &&
            mode.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0)
            return true;
        mode.finish();
        if (mode.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && mode.next() &&
            mode.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return exec(QStringLiteral("PRAGMA journal_mode = WAL"));
}

bool Archive::open(const QString &file)
{
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return fail(QStringLiteral("cannot make the folder ") + QFileInfo(file).absolutePath());
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(file);
    if (!m_db.open())
        return fail(m_db.lastError().text());
    QSqlQuery version(m_db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next())
        return fail(version.lastError().text());
    const int found = version.value(0).toInt();
    version.finish();
    if (found > kSchemaVersion)
        return fail(QStringLiteral("the archive is of a newer version (%1) than this program knows").arg(found));
    // Write-ahead logging: a sync's batches commit quickly, readers (an
    // export, the plot) see whole batches meanwhile, and a cut leaves the
    // file consistent.
    if (!exec(QStringLiteral("PRAGMA foreign_keys = ON")) || !useWal() ||
        !exec(QStringLiteral("PRAGMA synchronous = NORMAL")))
        return false;
    // Each step in one write transaction: an archive is at one version or
    // the next, and a second process opening it at the same moment waits,
    // then finds the step done.
    for (int step = found; step < kSchemaVersion;) {
        if (!exec(QStringLiteral("BEGIN IMMEDIATE")))
            return false;
        QSqlQuery now(m_db);
        if (!now.exec(QStringLiteral("PRAGMA user_version")) || !now.next()) {
            const QString why = now.lastError().text();
            exec(QStringLiteral("ROLLBACK"));
            return fail(why);
        }
        step = now.value(0).toInt();
        now.finish();
        bool done = step >= kSchemaVersion;
        if (!done) {
            for (const QString &statement : kMigrations[step])
                if (!exec(statement)) {
                    exec(QStringLiteral("ROLLBACK"));
                    return false;
                }
            done = exec(QStringLiteral("PRAGMA user_version = %1").arg(++step));
        }
        if (!done || !exec(QStringLiteral("COMMIT"))) {
            const QString why = m_error;
            exec(QStringLiteral("ROLLBACK"));
            return fail(why);
        }
    }
    return true;
}

std::optional<Archive::Epoch> Archive::currentEpoch(qint32 serial)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT id FROM epochs WHERE serial = ? ORDER BY id DESC LIMIT 1"));
    query.addBindValue(serial);
    if (!query.exec() || !query.next())
        return std::nullopt;
    Epoch epoch;
    epoch.id = query.value(0).toLongLong();
    QSqlQuery last(m_db);
    last.prepare(QStringLiteral("SELECT number, meter_time, mpsas, temperature_c, voltage_count FROM records "
                                "WHERE epoch = ? ORDER BY number DESC LIMIT 1"));
    last.addBindValue(epoch.id);
    if (last.exec() && last.next())
        epoch.highest = Record{last.value(0).toInt(), last.value(1).toString(), last.value(2).toDouble(),
                               last.value(3).toDouble(), last.value(4).toDouble()};
    return epoch;
}

std::optional<qint64> Archive::startEpoch(qint32 serial, const QDateTime &now)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO epochs (serial, started_at) VALUES (?, ?)"));
    query.addBindValue(serial);
    query.addBindValue(isoWithOffset(now));
    if (!query.exec()) {
        fail(query.lastError().text());
        return std::nullopt;
    }
    return query.lastInsertId().toLongLong();
}

std::optional<qint64> Archive::epochForStore(qint32 serial, std::optional<qint64> checked, bool matches,
                                             const QDateTime &now, bool *started)
{
    *started = false;
    if (!exec(QStringLiteral("BEGIN IMMEDIATE")))
        return std::nullopt;
    const auto current = currentEpoch(serial);
    std::optional<qint64> epoch;
    if (current && (matches || current->id != checked.value_or(-1))) {
        epoch = current->id;
    } else {
        epoch = startEpoch(serial, now);
        *started = epoch.has_value();
    }
    if (!epoch || !exec(QStringLiteral("COMMIT"))) {
        exec(QStringLiteral("ROLLBACK"));
        *started = false;
        return std::nullopt;
    }
    return epoch;
}

QSet<qint32> Archive::numbers(qint64 epoch)
{
    QSet<qint32> held;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT number FROM records WHERE epoch = ?"));
    query.addBindValue(epoch);
    if (query.exec())
        while (query.next())
            held.insert(query.value(0).toInt());
    return held;
}

std::optional<Archive::Record> Archive::record(qint64 epoch, qint32 number)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral(
        "SELECT number, meter_time, mpsas, temperature_c, voltage_count FROM records WHERE epoch = ? AND number = ?"));
    query.addBindValue(epoch);
    query.addBindValue(number);
    if (!query.exec() || !query.next())
        return std::nullopt;
    return Record{query.value(0).toInt(), query.value(1).toString(), query.value(2).toDouble(),
                  query.value(3).toDouble(), query.value(4).toDouble()};
}

bool Archive::noteMeter(qint32 serial, qint32 model, const QDateTime &now)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO meters (serial, model, first_seen, last_seen) VALUES (?, ?, ?, ?) "
                                 "ON CONFLICT (serial) DO UPDATE SET model = excluded.model, "
                                 "last_seen = excluded.last_seen"));
    for (const QVariant &value :
         {QVariant(serial), QVariant(model), QVariant(isoWithOffset(now)), QVariant(isoWithOffset(now))})
        query.addBindValue(value);
    return query.exec() || fail(query.lastError().text());
}

QTimeZone Archive::clockZone(qint32 serial)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT clock_zone FROM meters WHERE serial = ?"));
    query.addBindValue(serial);
    if (query.exec() && query.next() && !query.value(0).isNull()) {
        const QTimeZone zone(query.value(0).toString().toUtf8());
        if (zone.isValid())
            return zone;
    }
    return computerZone();
}

bool Archive::setClockZone(qint32 serial, const QByteArray &zoneId)
{
    const QTimeZone zone = zoneId.isEmpty() ? computerZone() : QTimeZone(zoneId);
    if (!zone.isValid())
        return fail(QStringLiteral("no time zone ") + QString::fromUtf8(zoneId));
    if (!exec(QStringLiteral("BEGIN IMMEDIATE")))
        return false;
    const auto abandon = [this](const QString &why) {
        exec(QStringLiteral("ROLLBACK"));
        return fail(why);
    };
    QSqlQuery meter(m_db);
    meter.prepare(QStringLiteral("UPDATE meters SET clock_zone = ? WHERE serial = ?"));
    meter.addBindValue(zoneId.isEmpty() ? QVariant(QMetaType::fromType<QString>())
                                        : QVariant(QString::fromUtf8(zoneId)));
    meter.addBindValue(serial);
    if (!meter.exec())
        return abandon(meter.lastError().text());
    if (meter.numRowsAffected() == 0)
        return abandon(QStringLiteral("the archive holds no meter %1").arg(serial));
    // Each record's time with the offset of the zone its clock ran in; the
    // nights are summarised again.
    QSqlQuery rows(m_db);
    rows.prepare(QStringLiteral("SELECT r.epoch, r.number, r.meter_time FROM records r JOIN epochs e "
                                "ON r.epoch = e.id WHERE e.serial = ?"));
    rows.addBindValue(serial);
    if (!rows.exec())
        return abandon(rows.lastError().text());
    QSqlQuery update(m_db);
    update.prepare(QStringLiteral("UPDATE records SET local_time = ? WHERE epoch = ? AND number = ?"));
    while (rows.next()) {
        update.addBindValue(recordIsoTime(FixDate(rows.value(2).toString()), zone));
        update.addBindValue(rows.value(0));
        update.addBindValue(rows.value(1));
        if (!update.exec())
            return abandon(update.lastError().text());
    }
    for (const char *table : {"night_summaries", "night_summary_state"}) {
        QSqlQuery drop(m_db);
        if (!drop.exec(QStringLiteral("DELETE FROM %1 WHERE serial = %2").arg(QLatin1String(table)).arg(serial)))
            return abandon(drop.lastError().text());
    }
    return exec(QStringLiteral("COMMIT"));
}

bool Archive::addRecords(qint64 epoch, const QList<Record> &records, const QDateTime &fetched)
{
    if (records.isEmpty())
        return true;
    QSqlQuery owner(m_db);
    owner.prepare(QStringLiteral("SELECT serial FROM epochs WHERE id = ?"));
    owner.addBindValue(epoch);
    const QTimeZone clock = owner.exec() && owner.next() ? clockZone(owner.value(0).toInt()) : computerZone();
    owner.finish();
    if (!m_db.transaction())
        return fail(m_db.lastError().text());
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    const qint64 fetchedAt = fetched.toSecsSinceEpoch(); // seconds since 1970 UTC: a record's row stays small
    for (const Record &record : records) {
        const RecordAnswer answer = recordAnswerOf(record);
        for (const QVariant &value :
             {QVariant(epoch), QVariant(record.number), QVariant(record.meterTime),
              QVariant(recordIsoTime(answer.date, clock)), QVariant(record.mpsas), QVariant(record.temperature),
              QVariant(record.voltageCount), QVariant(answer.volts()), QVariant(fetchedAt)})
            query.addBindValue(value);
        if (!query.exec()) {
            const QString why = query.lastError().text();
            m_db.rollback();
            return fail(why);
        }
    }
    if (!m_db.commit()) {
        const QString why = m_db.lastError().text();
        m_db.rollback();
        return fail(why);
    }
    return true;
}

qint64 Archive::recordCount(qint32 serial)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM records JOIN epochs ON records.epoch = epochs.id "
                                 "WHERE epochs.serial = ?"));
    query.addBindValue(serial);
    return query.exec() && query.next() ? query.value(0).toLongLong() : 0;
}

QList<Archive::MeterSummary> Archive::meters()
{
    QList<MeterSummary> found;
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral(
            "SELECT m.serial, m.model, m.first_seen, m.last_seen, "
            "(SELECT COUNT(*) FROM epochs e WHERE e.serial = m.serial), "
            "(SELECT COUNT(*) FROM records r JOIN epochs e ON r.epoch = e.id WHERE e.serial = m.serial), "
            "(SELECT MIN(date(substr(r.local_time, 1, 19), '-12 hours')) FROM records r JOIN epochs e "
            "ON r.epoch = e.id WHERE e.serial = m.serial AND r.local_time <> ''), "
            "(SELECT MAX(substr(r.local_time, 1, 19)) FROM records r JOIN epochs e ON r.epoch = e.id "
            "WHERE e.serial = m.serial AND r.local_time <> '') "
            "FROM meters m ORDER BY m.serial")))
        return found;
    while (query.next()) {
        const QString last = query.value(7).toString();
        found << MeterSummary{
            query.value(0).toInt(), query.value(1).toInt(), query.value(2).toString(), query.value(3).toString(),
            query.value(4).toInt(), query.value(5).toLongLong(), query.value(6).toString(),
            // The night of the last record: one logged before noon ends the night before.
            QDateTime::fromString(last, Qt::ISODate).addSecs(-12 * 3600).date().toString(Qt::ISODate), last};
    }
    return found;
}

QList<Archive::Record> Archive::records(qint32 serial, const QDate &from, const QDate &to)
{
    return records(serial, from.isValid() ? nightStart(from) : QDateTime(),
                   to.isValid() ? nightStart(to.addDays(1)) : QDateTime());
}

QList<Archive::Record> Archive::records(qint32 serial, const QDateTime &from, const QDateTime &to)
{
    QList<Record> found;
    QSqlQuery query(m_db);
    // Local times are compared as written, without their offsets: the
    // wall-clock time of the night they were logged in.
    query.prepare(
        QStringLiteral("SELECT r.number, r.meter_time, r.mpsas, r.temperature_c, r.voltage_count FROM records r "
                       "JOIN epochs e ON r.epoch = e.id WHERE e.serial = ? AND substr(r.local_time, 1, 19) >= ? "
                       "AND substr(r.local_time, 1, 19) < ? ORDER BY e.id, r.number"));
    // An open start takes in records whose time could not be read too.
    const QString first = from.isValid() ? from.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) : QStringLiteral("");
    const QString last = to.isValid() ? to.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) : QStringLiteral("a");
    for (const QVariant &value : {QVariant(serial), QVariant(first), QVariant(last)})
        query.addBindValue(value);
    if (query.exec())
        while (query.next())
            found << Record{query.value(0).toInt(), query.value(1).toString(), query.value(2).toDouble(),
                            query.value(3).toDouble(), query.value(4).toDouble()};
    return found;
}

qint64 Archive::heldOfStore(qint32 serial, qint32 count, const std::optional<SeenRecord> &seen)
{
    const auto epoch = currentEpoch(serial);
    if (!epoch || count <= 0)
        return 0;
    if (seen) {
        QSqlQuery kept(m_db);
        kept.prepare(QStringLiteral("SELECT meter_time, mpsas, temperature_c, voltage_count FROM records "
                                    "WHERE epoch = ? AND number = ?"));
        kept.addBindValue(epoch->id);
        kept.addBindValue(seen->first);
        if (kept.exec() && kept.next() &&
            !sameRecord(Record{seen->first, kept.value(0).toString(), kept.value(1).toDouble(),
                               kept.value(2).toDouble(), kept.value(3).toDouble()},
                        seen->second))
            return 0;
    }
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM records WHERE epoch = ? AND number < ?"));
    query.addBindValue(epoch->id);
    query.addBindValue(count);
    return query.exec() && query.next() ? query.value(0).toLongLong() : 0;
}

std::optional<qint32> Archive::probeNumber(qint32 serial, qint32 count)
{
    const auto epoch = currentEpoch(serial);
    if (!epoch)
        return std::nullopt;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT MAX(number) FROM records WHERE epoch = ? AND number < ?"));
    query.addBindValue(epoch->id);
    query.addBindValue(count);
    if (!query.exec() || !query.next() || query.value(0).isNull())
        return std::nullopt;
    return query.value(0).toInt();
}

bool Archive::noteErased(qint32 serial, const QDateTime &now)
{
    const auto epoch = currentEpoch(serial);
    if (!epoch)
        return true;
    m_error.clear();
    if (!m_db.transaction())
        return fail(m_db.lastError().text());
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("UPDATE epochs SET erased_at = ? WHERE id = ?"));
    query.addBindValue(isoWithOffset(now));
    query.addBindValue(epoch->id);
    if (!query.exec() || !startEpoch(serial, now) || !m_db.commit()) {
        const QString why = m_error.isEmpty() ? m_db.lastError().text() : m_error;
        m_db.rollback();
        return fail(why.isEmpty() ? query.lastError().text() : why);
    }
    return true;
}

QString archiveHoldsText(qint32 count, qint64 held)
{
    if (count <= 0)
        return {};
    if (held >= count)
        return QStringLiteral("All %1 records are in the archive.").arg(count);
    return QStringLiteral("%1 records are not in the archive yet.").arg(count - held);
}

QDateTime nightStart(const QDate &evening)
{
    return QDateTime(evening, QTime(12, 0));
}

QString nightText(const QString &evening)
{
    const QDate date = QDate::fromString(evening, Qt::ISODate);
    return date.isValid() ? evening + u'/' + date.addDays(1).toString(QStringLiteral("dd")) : evening;
}

namespace {
QByteArray describedText(const QList<Archive::Record> &records, const ExportDescription &about)
{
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
    key("program", about.program);
    key("columns",
        QStringLiteral("record: its number in the meter's store, from 1; utc: its time in UTC, ISO 8601; "
                       "local_time: the site's time with its offset; mpsas: sky brightness, magnitudes per square "
                       "arcsecond; temperature_c: the meter's temperature, degrees C; battery_v: the battery, volts; "
                       "sun_altitude_deg, moon_altitude_deg: their altitude at the site, degrees; "
                       "moon_illumination: the moon's illuminated fraction, 0 to 1"));
    text += kDescribedHeader.toLatin1() + '\n';
    for (const Archive::Record &record : records) {
        const QDateTime when = recordDateTime(FixDate(record.meterTime), about.clock);
        text += QByteArray::number(record.number + 1) + ',';
        if (when.isValid()) {
            const qint64 utc = when.toMSecsSinceEpoch();
            text += when.toUTC().toString(Qt::ISODate).toLatin1() + ',' +
                    isoWithOffset(when.toTimeZone(zone)).toLatin1() + ',';
            text += QByteArray::number(record.mpsas, 'f', 2) + ',' + QByteArray::number(record.temperature, 'f', 1) +
                    ',' + QByteArray::number(recordAnswerOf(record).volts(), 'f', 2) + ',';
            if (about.site)
                text += QByteArray::number(sunAltitude(*about.site, utc), 'f', 2) + ',' +
                        QByteArray::number(moonAltitude(*about.site, utc), 'f', 2);
            else
                text += ',';
            text += ',' + QByteArray::number(moonIllumination(utc), 'f', 3);
        } else {
            // A date the meter wrote that is no date: the reading is kept, with no time.
            text += ",," + QByteArray::number(record.mpsas, 'f', 2) + ',' +
                    QByteArray::number(record.temperature, 'f', 1) + ',' +
                    QByteArray::number(recordAnswerOf(record).volts(), 'f', 2) + ",,,";
        }
        text += '\n';
    }
    return text;
}
} // namespace

QByteArray exportText(const QList<Archive::Record> &records, ExportFormat format, const ExportDescription &about)
{
    if (format == ExportFormat::Iso)
        return describedText(records, about);
    QByteArray text;
    text.reserve(records.size() * 56);
    for (const Archive::Record &record : records)
        text += retrievalLine(record.number, recordAnswerOf(record)).toLatin1() + '\n';
    return text;
}

Archive::Record archiveRecord(qint32 number, const RecordAnswer &answer)
{
    return {number, answer.meterDate, answer.reading.value_or(0), answer.temperature, answer.voltageCount};
}

bool sameRecord(const Archive::Record &kept, const RecordAnswer &read)
{
    const Archive::Record now = archiveRecord(kept.number, read);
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
    answer.readingText = QString::asprintf("%1.2f", record.mpsas);
    answer.temperature = record.temperature;
    answer.voltageCount = record.voltageCount;
    return answer;
}
