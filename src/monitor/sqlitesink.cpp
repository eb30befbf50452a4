/*
 * Stores readings in an SQLite table on the caller's own thread, through one named connection.
 * Added rows wait in a list, and a zero-length timer writes them together in a single transaction
 * once control is back in the event loop. A failure met by the timer goes to the callback, while
 * finish returns it to its caller. open must succeed before rows can be written.
 */
#include "sqlitesink.h"

#include "loggerformat.h"

#include <QSqlError>
#include <QSqlQuery>

SqliteSink::SqliteSink()
{
    m_flush.setSingleShot(true);
    m_flush.setInterval(0);
    // m_failed is looked at when the timer fires, so setFailure may be called at any time before
    // that.
    QObject::connect(&m_flush, &QTimer::timeout, [this] {
        if (const QString error = flush(); !error.isEmpty() && m_failed)
            m_failed(error);
    });
}

QString SqliteSink::open(const QString &file)
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("monitor"));
    m_db.setDatabaseName(file);
    if (!m_db.open())
        return m_db.lastError().text();
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
        !query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
        !query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS readings (utc TEXT NOT NULL, local TEXT NOT NULL, "
                                   "mpsas REAL, frequency_hz INTEGER, counter INTEGER, period_s REAL, "
                                   "temperature_c REAL, meter TEXT, serial INTEGER)")))
        return query.lastError().text();
    // A file written before rows named their meter gains the two columns.
    QStringList columns;
    if (!query.exec(QStringLiteral("PRAGMA table_info(readings)")))
        return query.lastError().text();
    while (query.next())
        columns << query.value(1).toString();
    // Only the missing columns are added; the name compared is the word before the space, meter or
    // serial.
    for (const char *column : {"meter TEXT", "serial INTEGER"})
        if (!columns.contains(QString::fromLatin1(column).section(u' ', 0, 0)) &&
            !query.exec(QStringLiteral("ALTER TABLE readings ADD COLUMN ") + QLatin1String(column)))
            return query.lastError().text();
    return {};
}

QString SqliteSink::add(const FleetReading &r)
{
    m_pending.append(r);
    // The first row of a pass starts the timer and later ones join its batch: three calls to add
    // in one pass make one transaction.
    if (!m_flush.isActive())
        m_flush.start();
    return {};
}

QString SqliteSink::flush()
{
    if (m_pending.isEmpty())
        return {};
    // The list is emptied before the write is tried, so a failed batch is not taken up again by
    // the next flush.
    const QList<FleetReading> rows = std::exchange(m_pending, {});
    if (!m_db.transaction())
        return QStringLiteral("cannot write to the database: ") + m_db.lastError().text();
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO readings (utc, local, mpsas, frequency_hz, counter, period_s, "
                                 "temperature_c, meter, serial) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const FleetReading &r : rows) {
        for (const QVariant &value :
             {QVariant(isoWithOffset(r.when.toUTC())), QVariant(isoWithOffset(r.when.toLocalTime())),
              QVariant(r.values.mpsas), QVariant(r.values.frequencyHz), QVariant(r.values.counter),
              QVariant(r.values.periodS), QVariant(r.values.temperatureC), QVariant(r.meter),
              r.serial ? QVariant(*r.serial) : QVariant()})
            query.addBindValue(value);
        if (!query.exec()) {
            const QString error = query.lastError().text();
            // Undoes the rows of this batch inserted before the failing one.
            m_db.rollback();
            return QStringLiteral("cannot write to the database: ") + error;
        }
    }
    if (!m_db.commit()) {
        const QString error = m_db.lastError().text();
        m_db.rollback();
        return QStringLiteral("cannot write to the database: ") + error;
    }
    return {};
}

QCoro::Task<QString> SqliteSink::finish(QDeadlineTimer)
{
    // The rows are written right here, so the timer has nothing left to do.
    m_flush.stop();
    co_return flush();
}

SqliteSink::~SqliteSink()
{
    if (!m_db.isValid())
        return;
    // Must come before the connection is closed; with no rows waiting it does nothing.
    flush();
    m_db.close();
    // The member lets go of the connection before removeDatabase, which expects it to be unused.
    m_db = {};
    QSqlDatabase::removeDatabase(QStringLiteral("monitor"));
}
