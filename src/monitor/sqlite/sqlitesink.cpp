/*
 * Stores readings in an SQLite table without holding up the thread that delivers them. Added rows
 * gather in a list on the sink's side; a zero-length timer hands them as one batch to a writer
 * object on a second thread, which inserts them and posts the result back. At most one batch is
 * under way, and its completion sends off the next. The first error is kept and stops further
 * batches. open must come before any rows are flushed, and finish drains what is left.
 */
#include "monitor/sqlite/sqlitesink.h"

#include "async/signalwait.h"
#include "logger/loggerformat.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

// The file's side, on the sink's thread: its own connection, a batch a
// transaction.
class SqliteWriter : public QObject
{
public:
    ~SqliteWriter() override { close(); }
    QString open(const QString &file)
    {
        // A Qt database connection may only be used from the thread that created it, so it is
        // added here, on the writer's thread, and not in a constructor run by the sink.
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("monitor"));
        m_db.setDatabaseName(file);
        if (!m_db.open())
            return m_db.databaseName() + QStringLiteral(": ") + m_db.lastError().text();
        QSqlQuery query(m_db);
        if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
            !query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
            !query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS readings (utc TEXT NOT NULL, local TEXT NOT NULL, "
                                       "mpsas REAL, frequency_hz INTEGER, counter INTEGER, period_s REAL, "
                                       "temperature_c REAL, meter TEXT, serial INTEGER, source TEXT)")))
            return query.lastError().text();
        // A file written before rows named their meter, or their source, gains the columns.
        QStringList columns;
        if (!query.exec(QStringLiteral("PRAGMA table_info(readings)")))
            return query.lastError().text();
        while (query.next())
            columns << query.value(1).toString();
        // The word before the first space is the name looked for: "meter TEXT" is added only if
        // there is no column meter. The added columns allow NULL, which is what the older rows
        // then hold.
        for (const char *column : {"meter TEXT", "serial INTEGER", "source TEXT"})
            if (!columns.contains(QString::fromLatin1(column).section(u' ', 0, 0)) &&
                !query.exec(QStringLiteral("ALTER TABLE readings ADD COLUMN ") + QLatin1String(column)))
                return query.lastError().text();
        return {};
    }
    QString write(const QList<FleetReading> &rows)
    {
        if (!m_db.transaction())
            return QStringLiteral("cannot write to the database ") + m_db.databaseName() + QStringLiteral(": ") +
                   m_db.lastError().text();
        QSqlQuery query(m_db);
        query.prepare(QStringLiteral("INSERT INTO readings (utc, local, mpsas, frequency_hz, counter, period_s, "
                                     "temperature_c, meter, serial, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        for (const FleetReading &r : rows) {
            // A row whose source is not Reading stores NULL for frequency, counter and period.
            // Values are bound by position, so their order must match the column list of the
            // INSERT.
            const bool read = r.source == ReadingSource::Reading;
            for (const QVariant &value :
                 {QVariant(isoWithOffset(r.when.toUTC())), QVariant(fleetLocalIso(r.when)), QVariant(r.values.mpsas),
                  read ? QVariant(r.values.frequencyHz) : QVariant(), read ? QVariant(r.values.counter) : QVariant(),
                  read ? QVariant(r.values.periodS) : QVariant(), QVariant(r.values.temperatureC), QVariant(r.meter),
                  r.serial ? QVariant(*r.serial) : QVariant(), QVariant(readingSourceName(r.source))})
                query.addBindValue(value);
            if (!query.exec()) {
                const QString error = query.lastError().text();
                // The whole batch is undone: if row 3 of 5 fails, none of the 5 is stored.
                m_db.rollback();
                return QStringLiteral("cannot write to the database ") + m_db.databaseName() + QStringLiteral(": ") +
                       error;
            }
        }
        if (!m_db.commit()) {
            // Read before the rollback, which would replace the text if it failed too.
            const QString error = m_db.lastError().text();
            m_db.rollback();
            return QStringLiteral("cannot write to the database ") + m_db.databaseName() + QStringLiteral(": ") + error;
        }
        return {};
    }
    void close()
    {
        if (!m_db.isValid())
            return;
        m_db.close();
        // removeDatabase expects no QSqlDatabase object to refer to the connection any more, so
        // the member is cleared first.
        m_db = {};
        QSqlDatabase::removeDatabase(QStringLiteral("monitor"));
    }

private:
    QSqlDatabase m_db;
};

SqliteSink::SqliteSink()
{
    m_flush.setSingleShot(true);
    m_flush.setInterval(0);
    connect(&m_flush, &QTimer::timeout, this, &SqliteSink::flush);
}

SqliteSink::~SqliteSink()
{
    if (!m_thread)
        return;
    // Queued behind a batch already handed over, so that batch is written first, and the writer
    // has finished with its pointer to the sink before the sink goes away.
    QMetaObject::invokeMethod(
        m_writer, [writer = m_writer] { writer->close(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

QString SqliteSink::open(const QString &file)
{
    m_thread = std::make_unique<QThread>();
    m_writer = new SqliteWriter;
    m_writer->moveToThread(m_thread.get());
    connect(m_thread.get(), &QThread::finished, m_writer, &QObject::deleteLater);
    m_thread->start();
    QString error;
    // Blocks until the writer has run open, which is what makes capturing the local error by
    // reference valid.
    QMetaObject::invokeMethod(
        m_writer, [writer = m_writer, file, &error] { error = writer->open(file); }, Qt::BlockingQueuedConnection);
    return error;
}

QString SqliteSink::add(const FleetReading &r)
{
    m_pending.append(r);
    if (!m_flush.isActive())
        m_flush.start();
    return {};
}

QString SqliteSink::addAll(const QList<FleetReading> &readings)
{
    m_pending += readings;
    if (!m_flush.isActive())
        m_flush.start();
    return {};
}

// Hands what waits to the writer, unless a batch is being written: the
// rows gather meanwhile and go as the next batch.
void SqliteSink::flush()
{
    // After an error nothing more is sent; rows added later just stay in the list.
    if (m_writing || m_pending.isEmpty() || !m_error.isEmpty())
        return;
    m_writing = true;
    QMetaObject::invokeMethod(
        m_writer,
        [writer = m_writer, sink = this, rows = std::exchange(m_pending, {})] {
            const QString error = writer->write(rows);
            QMetaObject::invokeMethod(
                sink, [sink, error] { sink->onWritten(error); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void SqliteSink::onWritten(const QString &error)
{
    // Cleared before written is emitted, so that a finish woken by the signal sees the batch as
    // done and can send the next one itself.
    m_writing = false;
    if (!error.isEmpty() && m_error.isEmpty()) {
        m_error = error;
        if (m_failed)
            m_failed(error);
    }
    emit written();
    flush();
}

QCoro::Task<QString> SqliteSink::finish(QDeadlineTimer deadline)
{
    m_flush.stop();
    flush();
    // Waiting rows count only while there is no error, since flush would no longer send them and
    // the loop would run to the deadline for nothing.
    while ((m_writing || (!m_pending.isEmpty() && m_error.isEmpty())) && !deadline.hasExpired()) {
        if (!m_writing)
            flush();
        // At least 1 ms, as the remaining time can reach 0 after the loop's check.
        co_await SignalWait(this, &SqliteSink::written,
                            std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
    }
    if (m_error.isEmpty() && (m_writing || !m_pending.isEmpty()))
        co_return QStringLiteral("the database did not take the last %1 readings in time").arg(m_pending.size());
    co_return m_error;
}
