#include "archive/archive.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <atomic>
#include <limits>

namespace {
// The tables of each schema version, in order: an archive at version n runs
// the steps after n. Version 1: meters, epochs and records. Version 2: when
// an erase through this program ended an epoch. Version 3: the nights'
// summaries, and what they were made from. Version 4: the zone a meter's
// clock runs in (none: the computer's). Version 5: each record's instant,
// seconds since 1970 UTC (none when the meter's date is no date), so that
// nights are cut at the site's noon whatever zone the meter's clock ran in.
// Version 6: each night's clear fraction, clear dark median and dark median
// without the Milky Way overhead. Version 7: each night's clear median
// without the Milky Way, and its evening twilight. After 6 and 7 the kept
// summaries are made again, with the new figures, when next asked for.
// Version 8: the meter's clock as measured at syncs and sets, and whether
// each record's time is uncertain (its offset is local_time's). Version 9:
// what steps moved records already filed (clock_history); every record is
// read again by what its store shows of the clock; each night's clock
// offset by its twilight (the summaries made again).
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
    {QStringLiteral("ALTER TABLE records ADD COLUMN utc INTEGER"),
     QStringLiteral("UPDATE records SET utc = CAST(strftime('%s', local_time) AS INTEGER) WHERE local_time <> ''")},
    {QStringLiteral("ALTER TABLE night_summaries ADD COLUMN clear_fraction REAL"),
     QStringLiteral("ALTER TABLE night_summaries ADD COLUMN clear_median REAL"),
     QStringLiteral("ALTER TABLE night_summaries ADD COLUMN median_without_milky_way REAL"),
     QStringLiteral("DELETE FROM night_summary_state")},
    {QStringLiteral("ALTER TABLE night_summaries ADD COLUMN clear_median_without_milky_way REAL"),
     QStringLiteral("ALTER TABLE night_summaries ADD COLUMN twilight REAL"),
     QStringLiteral("DELETE FROM night_summary_state")},
    {QStringLiteral("CREATE TABLE clock_readings (serial INTEGER NOT NULL, utc_ms INTEGER NOT NULL, "
                    "wall_ms INTEGER NOT NULL, set_by_program INTEGER NOT NULL, records INTEGER, epoch INTEGER, "
                    "PRIMARY KEY (serial, utc_ms)) WITHOUT ROWID"),
     QStringLiteral("ALTER TABLE records ADD COLUMN clock_uncertain INTEGER NOT NULL DEFAULT 0")},
    {QStringLiteral("CREATE TABLE clock_history (serial INTEGER NOT NULL, at TEXT NOT NULL, records INTEGER NOT NULL, "
                    "first_utc INTEGER NOT NULL, last_utc INTEGER NOT NULL, shift_s INTEGER NOT NULL, "
                    "why TEXT NOT NULL)"),
     QStringLiteral("ALTER TABLE night_summaries ADD COLUMN sky_clock_offset REAL"),
     QStringLiteral("ALTER TABLE night_summaries ADD COLUMN sky_clock_uncertainty REAL"),
     QStringLiteral("ALTER TABLE night_summaries ADD COLUMN read_clock_offset REAL"),
     QStringLiteral("ALTER TABLE clock_readings ADD COLUMN by_sky INTEGER NOT NULL DEFAULT 0"),
     QStringLiteral("DELETE FROM night_summary_state")},
};
// The version from which records are read again, by the rules of now, when
// an archive is brought up to it.
constexpr int kReadAgainAt = 9;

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

bool Archive::readFailed(const QSqlQuery &query)
{
    const QSqlError error = query.lastError();
    if (!error.isValid())
        return false;
    // SQLITE_CORRUPT and SQLITE_NOTADB: the file is damaged; anything else
    // (a lock, a full disk) is a read that failed.
    const QString code = error.nativeErrorCode();
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    const bool damage = code == QLatin1String("11") || code == QLatin1String("26") ||
                        text.contains(QLatin1String("malformed")) || text.contains(QLatin1String("not a database"));
    if (m_readProblem.isEmpty())
        m_readProblem = damage ? kArchiveDamaged.arg(text) : QStringLiteral("the archive could not be read: ") + text;
    m_error = m_readProblem;
    return true;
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
        // Taking the file alone waits (SQLite's busy time-out) until the
        // others let go of it; the journal mode's own pragma does not wait.
        if (attempt > 0) {
            QSqlQuery wait(m_db);
            if (wait.exec(QStringLiteral("BEGIN EXCLUSIVE")))
                wait.exec(QStringLiteral("COMMIT"));
        }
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

bool Archive::open(const QString &file, Access access)
{
    // A file this user cannot write is read as it is: what would write to
    // it says so (kArchiveReadOnly).
    m_path = file;
    m_readOnly = access == Access::ReadOnly || (QFileInfo(file).exists() && !QFileInfo(file).isWritable());
    if (!m_readOnly && !QDir().mkpath(QFileInfo(file).absolutePath()))
        return fail(QStringLiteral("cannot make the folder ") + QFileInfo(file).absolutePath());
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(file);
    // Two processes making one new archive at once: the other's first
    // write may hold the file for a moment.
    m_db.setConnectOptions(m_readOnly ? QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000")
                                      : QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!m_db.open())
        return fail(m_db.lastError().text());
    QSqlQuery version(m_db);
    if (m_readOnly && !version.exec(QStringLiteral("PRAGMA user_version"))) {
        // A file in a folder this user cannot write, with no other reader
        // at it: read as it lies.
        version = QSqlQuery();
        m_db.close();
        m_db.setDatabaseName(QStringLiteral("file:") + QFileInfo(file).absoluteFilePath() +
                             QStringLiteral("?immutable=1"));
        m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
        if (!m_db.open())
            return fail(m_db.lastError().text());
        version = QSqlQuery(m_db);
    }
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next()) {
        readFailed(version);
        return fail(m_readProblem.isEmpty() ? version.lastError().text() : m_readProblem);
    }
    const int found = version.value(0).toInt();
    version.finish();
    if (found > kSchemaVersion)
        return fail(QStringLiteral("the archive is of a newer version (%1) than this program knows").arg(found));
    if (m_readOnly) {
        if (found < kSchemaVersion) {
            // An older version's archive is brought up to date once, by a
            // connection of its own, where it can be; read as it lies it cannot.
            if (!QFileInfo(file).isWritable())
                return fail(QStringLiteral("the archive is of an older version (%1) and read-only here: a command "
                                           "that writes to it (velmora logger sync) brings it up to date")
                                .arg(found));
            m_db.close();
            {
                Archive upgrade;
                if (!upgrade.open(file))
                    return fail(upgrade.error());
                m_moves = upgrade.takeMoves();
            }
            if (!m_db.open())
                return fail(m_db.lastError().text());
        }
        return keepSummariesHere();
    }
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
            // An older version's times read again by today's rules, in the
            // same step: what moves is kept and told.
            if (done && step == kReadAgainAt && found > 0)
                done = rereadEveryMeter();
        }
        if (!done || !exec(QStringLiteral("COMMIT"))) {
            const QString why = m_error;
            exec(QStringLiteral("ROLLBACK"));
            return fail(why);
        }
    }
    return true;
}

bool Archive::rereadEveryMeter()
{
    QSqlQuery meters(m_db);
    if (!meters.exec(QStringLiteral("SELECT serial FROM meters ORDER BY serial")))
        return fail(meters.lastError().text());
    QList<qint32> serials;
    while (meters.next())
        serials << meters.value(0).toInt();
    if (meters.lastError().isValid())
        return fail(meters.lastError().text());
    for (const qint32 serial : std::as_const(serials))
        if (!rereadTimes(serial, std::numeric_limits<qint64>::min(),
                         QStringLiteral("read again by this version's rules")))
            return false;
    return true;
}

bool Archive::keepSummariesHere()
{
    // The nights' summaries kept in this connection's own tables, which
    // stand in for the file's of the same names.
    for (const char *table : {"night_summaries", "night_summary_state"}) {
        QSqlQuery schema(m_db);
        schema.prepare(QStringLiteral("SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = ?"));
        schema.addBindValue(QLatin1String(table));
        if (!schema.exec() || !schema.next()) {
            readFailed(schema);
            return fail(m_readProblem.isEmpty() ? QStringLiteral("the archive holds no ") + QLatin1String(table)
                                                : m_readProblem);
        }
        QString create = schema.value(0).toString();
        create.replace(QLatin1String("CREATE TABLE"), QLatin1String("CREATE TEMP TABLE"));
        if (!exec(create) ||
            !exec(QStringLiteral("INSERT INTO temp.%1 SELECT * FROM main.%1").arg(QLatin1String(table))))
            return false;
    }
    return true;
}

namespace {

// The view's records, one at a time in their order, for a range-for.
struct ViewRange {
    const Archive::StoreView &view;
    struct Iterator {
        const Archive::StoreView *view;
        qsizetype i;
        Archive::Record operator*() const { return view->at(i); }
        Iterator &operator++()
        {
            ++i;
            return *this;
        }
        bool operator!=(const Iterator &other) const { return i != other.i; }
    };
    Iterator begin() const { return {&view, 0}; }
    Iterator end() const { return {&view, view.size()}; }
    qsizetype size() const { return view.size(); }
    bool isEmpty() const { return view.isEmpty(); }
};

qint32 firstNumber(const QList<Archive::Record> &records)
{
    return records.first().number;
}
qint32 lastNumber(const QList<Archive::Record> &records)
{
    return records.last().number;
}
qint32 firstNumber(const ViewRange &records)
{
    return records.view.numberAt(0);
}
qint32 lastNumber(const ViewRange &records)
{
    return records.view.numberAt(records.view.size() - 1);
}
} // namespace

bool Archive::noteMeter(qint32 serial, qint32 model, const QDateTime &now)
{
    if (m_readOnly)
        return fail(kArchiveReadOnly);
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
    return namedClockZone(serial).value_or(computerZone());
}

bool Archive::setClockZone(qint32 serial, const QByteArray &zoneId)
{
    return inWriteTransaction([&] { return setClockZoneLocked(serial, zoneId); });
}

bool Archive::setClockZoneLocked(qint32 serial, const QByteArray &zoneId)
{
    const QTimeZone zone = zoneId.isEmpty() ? computerZone() : QTimeZone(zoneId);
    if (!zone.isValid())
        return fail(QStringLiteral("no time zone ") + QString::fromUtf8(zoneId));
    QSqlQuery meter(m_db);
    meter.prepare(QStringLiteral("UPDATE meters SET clock_zone = ? WHERE serial = ?"));
    meter.addBindValue(zoneId.isEmpty() ? QVariant(QMetaType::fromType<QString>())
                                        : QVariant(QString::fromUtf8(zoneId)));
    meter.addBindValue(serial);
    if (!meter.exec())
        return fail(meter.lastError().text());
    if (meter.numRowsAffected() == 0)
        return fail(QStringLiteral("the archive holds no meter %1").arg(serial));
    // Each record's time read anew by the zone (or, set back to the
    // computer's, by what the clock was measured to do); the nights are
    // summarised again.
    return rereadTimes(serial, std::numeric_limits<qint64>::min(),
                       zoneId.isEmpty() ? QStringLiteral("read by the clock's measurements again")
                                        : QStringLiteral("its clock named to run in ") + QString::fromUtf8(zoneId)) &&
           dropSummaries(serial);
}

bool Archive::addRecords(qint64 epoch, const QList<Record> &records, const QDateTime &fetched, qint64 *added)
{
    if (added)
        *added = 0;
    if (records.isEmpty())
        return true;
    // A write transaction from its start: the reads that place the records
    // see what another process filed before, not a snapshot it has outdated.
    const bool filed = inWriteTransaction([&] { return insertRecords(epoch, records, fetched, added); });
    if (!filed && added)
        *added = 0;
    return filed;
}

bool Archive::insertRecords(qint64 epoch, const QList<Record> &records, const QDateTime &fetched, qint64 *added)
{
    // Records are read in their order, so a record's time follows the one
    // before it (filed by an earlier batch, perhaps).
    const auto byNumber = [](const Record &a, const Record &b) { return a.number < b.number; };
    if (std::is_sorted(records.begin(), records.end(), byNumber))
        return insertOrdered(epoch, records, fetched, added);
    QList<Record> ordered = records;
    std::stable_sort(ordered.begin(), ordered.end(), byNumber);
    return insertOrdered(epoch, ordered, fetched, added);
}

bool Archive::insertRecords(qint64 epoch, const StoreView &records, const QDateTime &fetched, qint64 *added)
{
    return insertOrdered(epoch, ViewRange{records}, fetched, added);
}

template <typename Ordered>
bool Archive::insertOrdered(qint64 epoch, const Ordered &ordered, const QDateTime &fetched, qint64 *added)
{
    QSqlQuery owner(m_db);
    owner.prepare(QStringLiteral("SELECT serial FROM epochs WHERE id = ?"));
    owner.addBindValue(epoch);
    if (!owner.exec() || !owner.next())
        return fail(QStringLiteral("no epoch %1 in the archive").arg(epoch));
    QList<std::pair<qint32, qint64>> walls;
    walls.reserve(ordered.size());
    for (const Record &record : ordered)
        if (const auto wall = recordWallTime(FixDate(record.meterTime)))
            walls.append({record.number, wallMsOf(wall->first, wall->second)});
    MeterClockReader clock = clockReader(owner.value(0).toInt(), epoch, walls);
    walls = {};
    owner.finish();
    if (!ordered.isEmpty())
        resumeReader(clock, epoch, firstNumber(ordered));
    // A record already filed stays as it was filed: a second sync of the
    // same store at the same moment adds nothing, and counts nothing.
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT OR IGNORE INTO records (epoch, number, meter_time, local_time, mpsas, "
                                 "temperature_c, voltage_count, battery_v, fetched_at, utc, clock_uncertain) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    const qint64 fetchedAt = fetched.toSecsSinceEpoch(); // seconds since 1970 UTC: a record's row stays small
    qint64 filedHere = 0;
    for (const Record &record : ordered) {
        const RecordAnswer answer = recordAnswerOf(record);
        const RecordTime time = readRecordTime(answer.date, clock, record.number);
        for (const QVariant &value :
             {QVariant(epoch), QVariant(record.number), QVariant(record.meterTime), QVariant(time.localTime),
              QVariant(record.mpsas), QVariant(record.temperature), QVariant(record.voltageCount),
              QVariant(answer.volts()), QVariant(fetchedAt), time.utcValue(), QVariant(int(time.reading.uncertain))})
            query.addBindValue(value);
        if (!query.exec())
            return fail(query.lastError().text());
        filedHere += query.numRowsAffected();
    }
    if (added)
        *added += filedHere;
    if (!ordered.isEmpty())
        noteFiled(epoch, filedHere, lastNumber(ordered));
    return true;
}

bool Archive::inWriteTransaction(const std::function<bool()> &work)
{
    m_error.clear();
    if (m_readOnly)
        return fail(kArchiveReadOnly);
    if (!exec(QStringLiteral("BEGIN IMMEDIATE")))
        return false;
    if (!work()) {
        const QString why = m_error;
        exec(QStringLiteral("ROLLBACK"));
        return fail(why);
    }
    if (!exec(QStringLiteral("COMMIT"))) {
        const QString why = m_error;
        exec(QStringLiteral("ROLLBACK"));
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
    if (!query.exec() || !query.next()) {
        readFailed(query);
        return 0;
    }
    return query.value(0).toLongLong();
}

QList<Archive::MeterSummary> Archive::meters(const QTimeZone &nights)
{
    QList<MeterSummary> found;
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral(
            "SELECT m.serial, m.model, m.first_seen, m.last_seen, "
            "(SELECT COUNT(*) FROM epochs e WHERE e.serial = m.serial), "
            "(SELECT COUNT(*) FROM records r JOIN epochs e ON r.epoch = e.id WHERE e.serial = m.serial), "
            "(SELECT MIN(r.utc) FROM records r JOIN epochs e ON r.epoch = e.id WHERE e.serial = m.serial), "
            "(SELECT MAX(r.utc) FROM records r JOIN epochs e ON r.epoch = e.id WHERE e.serial = m.serial) "
            "FROM meters m ORDER BY m.serial"))) {
        readFailed(query);
        return found;
    }
    // A night is named by its evening: a record before noon at the site
    // belongs to the night before.
    const auto local = [&nights](const QVariant &utc) {
        return utc.isNull() ? QDateTime() : QDateTime::fromSecsSinceEpoch(utc.toLongLong(), nights);
    };
    const auto evening = [](const QDateTime &when) {
        return when.isValid() ? when.addSecs(-12 * 3600).date().toString(Qt::ISODate) : QString();
    };
    while (query.next()) {
        const QDateTime first = local(query.value(6)), last = local(query.value(7));
        found << MeterSummary{query.value(0).toInt(),
                              query.value(1).toInt(),
                              query.value(2).toString(),
                              query.value(3).toString(),
                              query.value(4).toInt(),
                              query.value(5).toLongLong(),
                              evening(first),
                              evening(last),
                              last.isValid() ? last.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) : QString()};
    }
    readFailed(query);
    return found;
}

QList<Archive::Record> Archive::records(qint32 serial, const QDate &from, const QDate &to, const QTimeZone &nights)
{
    return records(serial, from.isValid() ? nightStart(from, nights) : QDateTime(),
                   to.isValid() ? nightStart(to.addDays(1), nights) : QDateTime());
}

QList<Archive::Record> Archive::records(qint32 serial, const QDateTime &from, const QDateTime &to)
{
    QList<Record> found;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    // By the instant each record was logged: nights are the site's, whatever
    // zone the meter's clock ran in. An open start takes in records whose
    // time could not be read too.
    query.prepare(
        QStringLiteral("SELECT r.number, r.meter_time, r.mpsas, r.temperature_c, r.voltage_count, r.utc, "
                       "r.local_time, r.clock_uncertain FROM records r "
                       "JOIN epochs e ON r.epoch = e.id WHERE e.serial = ? AND (r.utc >= ? OR (? AND r.utc IS NULL)) "
                       "AND (r.utc < ? OR ?) ORDER BY e.id, r.number"));
    for (const QVariant &value :
         {QVariant(serial), QVariant(from.isValid() ? from.toSecsSinceEpoch() : std::numeric_limits<qint64>::min()),
          QVariant(from.isValid() ? 0 : 1), QVariant(to.isValid() ? to.toSecsSinceEpoch() : 0),
          QVariant(to.isValid() ? 0 : 1)})
        query.addBindValue(value);
    if (query.exec())
        while (query.next())
            found << Record{query.value(0).toInt(),
                            query.value(1).toString(),
                            query.value(2).toDouble(),
                            query.value(3).toDouble(),
                            query.value(4).toDouble(),
                            query.value(5).isNull() ? std::nullopt : std::optional(query.value(5).toLongLong()),
                            isoOffset(query.value(6).toString()),
                            query.value(7).toBool()};
    readFailed(query);
    return found;
}
