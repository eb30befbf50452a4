#include "monitor/postgresql/pgsink.h"

#include "async/timescale.h"

#include "async/signalwait.h"

#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <libpq-fe.h>

#include <array>
#include <optional>

#include <cmath>
#include <pwd.h>
#include <unistd.h>

namespace {
constexpr int kPgBatch = 5000;   // rows a transaction (one statement)
constexpr int kPgFlushMs = 1000; // rows wait at most this long for their batch
constexpr int kPgLongestPauseMs = 30000;
constexpr int kPgStatementMs = 5000; // a locked table or a stuck server is an outage
} // namespace

QString pgUser(const QString &conninfo)
{
    static const QRegularExpression user(QStringLiteral(R"((?:^|\s)user\s*=\s*'?([^'\s]+))"));
    if (const auto match = user.match(conninfo); match.hasMatch())
        return match.captured(1);
    if (const QString env = qEnvironmentVariable("PGUSER"); !env.isEmpty())
        return env;
    if (const passwd *me = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(me->pw_name);
    return {};
}

PgFailure classifyPgFailure(const QString &driverText, const QString &sqlState, const QString &user,
                            const QString &table)
{
    // The server's words, without libpq's preamble, the severity, or the
    // state code the driver appends.
    QString text = driverText.simplified();
    for (const QString &severity : {QStringLiteral("FATAL: "), QStringLiteral("ERROR: ")})
        if (const qsizetype at = text.indexOf(severity); at >= 0) {
            text = text.mid(at + severity.size());
            break;
        }
    static const QRegularExpression stateSuffix(QStringLiteral(R"(\s*\(([0-9A-Z]{5})?\)$)"));
    text.remove(stateSuffix);
    QString who = user;
    static const QRegularExpression forUser(QStringLiteral(R"re(for user "([^"]+)")re"));
    if (const auto match = forUser.match(text); match.hasMatch())
        who = match.captured(1);
    const QString refused = QStringLiteral("PostgreSQL refused user ") + who + QStringLiteral(": ");
    static const QRegularExpression noDatabase(QStringLiteral(R"re(database "([^"]+)" does not exist)re"));
    static const QRegularExpression noRole(QStringLiteral(R"re(role "([^"]+)" does not exist)re"));
    if (text.contains(QStringLiteral("password authentication failed")))
        return {true, refused + QStringLiteral("password authentication failed; check the password in ~/.pgpass or "
                                               "PGPASSWORD")};
    if (text.contains(QStringLiteral("no password supplied")))
        return {true, refused + QStringLiteral("the server asks for a password and none was given; put it in "
                                               "~/.pgpass or PGPASSWORD")};
    if (text.contains(QStringLiteral("no pg_hba.conf entry")))
        return {true, refused + text +
                          QStringLiteral("; the server's pg_hba.conf must let this host, user and "
                                         "database in")};
    if (text.contains(QStringLiteral("authentication failed")))
        return {true, refused + text};
    // A certificate that does not verify (sslmode=verify-ca or verify-full)
    // does not mend by waiting: a server that is not the one named, or a
    // wrong root certificate.
    for (const char *tls : {"certificate verify failed", "does not match host name", "root certificate file",
                            "server does not support SSL", "SSL error"})
        if (text.contains(QLatin1String(tls), Qt::CaseInsensitive))
            return {true, QStringLiteral("PostgreSQL: the TLS connection cannot be trusted: ") + text +
                              QStringLiteral("; check sslmode and sslrootcert in --pg")};
    if (const auto match = noDatabase.match(text); match.hasMatch())
        return {true, QStringLiteral("PostgreSQL has no database ") + match.captured(1) +
                          QStringLiteral("; name an existing one with dbname= in --pg")};
    if (const auto match = noRole.match(text); match.hasMatch())
        return {true, QStringLiteral("PostgreSQL has no user ") + match.captured(1) +
                          QStringLiteral("; name an existing one with user= in --pg")};
    if (sqlState == QStringLiteral("42501") || text.contains(QStringLiteral("permission denied")))
        return {true, refused + text + QStringLiteral("; grant it INSERT on the table ") + table +
                          QStringLiteral(" (or, for a new table, CREATE on the schema)")};
    // The table dropped while the monitor runs: it is made again on the next
    // connection, as at the start (an outage, not a refusal).
    if (sqlState == QStringLiteral("42P01"))
        return {false, QStringLiteral("PostgreSQL: the table ") + table +
                           QStringLiteral(" is gone; it is made again when the server is next reached")};
    // Authentication, a missing database or schema, a statement the server
    // cannot take as it stands: waiting does not mend them.
    static const QStringList permanentClasses{"28", "3D", "3F", "42", "0L", "0P"};
    if (permanentClasses.contains(sqlState.left(2)))
        return {true, QStringLiteral("PostgreSQL: ") + text};
    return {false, QStringLiteral("PostgreSQL: ") + text};
}

// A PostgreSQL array literal of texts: {"a","b\\"c"}, NULL for none.
QString textArray(const QStringList &values, const QList<bool> &isNull = {})
{
    QString text;
    text.reserve(values.size() * 12 + 2);
    text += u'{';
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += u',';
        if (i < isNull.size() && isNull[i]) {
            text += QStringLiteral("NULL");
            continue;
        }
        text += u'"';
        for (const QChar c : values[i]) {
            if (c == u'"' || c == u'\\')
                text += u'\\';
            text += c;
        }
        text += u'"';
    }
    text += u'}';
    return text;
}

QString number(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 17) : QStringLiteral("NaN");
}

// The readings as the columns' arrays, in the order of kPgColumns; a
// table made before readings said their source gets the first eight. A
// logger record has no frequency, counter or period: NULL there.
constexpr int kPgColumnCount = 9;
const char *const kPgColumns = "meter, serial, taken_at, mpsas, frequency_hz, counter, period_s, temperature_c, source";
// A reading's values in the order of kPgColumns, as PostgreSQL reads
// them; none for NULL. Every way of sending rows takes them from here.
using PgRow = std::array<std::optional<QString>, kPgColumnCount>;
PgRow pgRow(const FleetReading &r)
{
    const bool read = r.source == ReadingSource::Reading;
    return {r.meter,
            r.serial ? std::optional(QString::number(*r.serial)) : std::nullopt,
            r.when.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z',
            number(r.values.mpsas),
            read ? std::optional(QString::number(r.values.frequencyHz)) : std::nullopt,
            read ? std::optional(QString::number(r.values.counter)) : std::nullopt,
            read ? std::optional(number(r.values.periodS)) : std::nullopt,
            number(r.values.temperatureC),
            readingSourceName(r.source)};
}

QStringList pgArrays(const QList<FleetReading> &readings, bool withSource)
{
    QStringList columns[kPgColumnCount];
    QList<bool> isNull[kPgColumnCount];
    for (const FleetReading &r : readings) {
        const PgRow row = pgRow(r);
        for (int c = 0; c < kPgColumnCount; ++c) {
            columns[c] << row[size_t(c)].value_or(QString());
            isNull[c] << !row[size_t(c)].has_value();
        }
    }
    QStringList arrays;
    for (int c = 0; c < (withSource ? kPgColumnCount : kPgColumnCount - 1); ++c)
        arrays << textArray(columns[c], isNull[c]);
    return arrays;
}

// The readings as COPY's text format: a line a row, the columns apart by
// tabs, NULL as \N, a backslash, tab or line end in a value escaped.
QByteArray pgCopyText(const QList<FleetReading> &readings, bool withSource)
{
    QByteArray text;
    text.reserve(readings.size() * 96);
    const int columns = withSource ? kPgColumnCount : kPgColumnCount - 1;
    for (const FleetReading &r : readings) {
        const PgRow row = pgRow(r);
        for (int c = 0; c < columns; ++c) {
            if (c > 0)
                text += '\t';
            if (!row[size_t(c)]) {
                text += "\\N";
                continue;
            }
            for (const char ch : row[size_t(c)]->toUtf8()) {
                switch (ch) {
                case '\\':
                    text += "\\\\";
                    break;
                case '\t':
                    text += "\\t";
                    break;
                case '\n':
                    text += "\\n";
                    break;
                case '\r':
                    text += "\\r";
                    break;
                default:
                    text += ch;
                }
            }
        }
        text += '\n';
    }
    return text;
}

struct PgOutcome {
    qint64 lastId = 0;
    int rows = 0;
    bool ok = false;
    PgFailure failure;
};

// The driver's side, on its own thread: one batch at a time, in one
// transaction, on a connection opened when needed.
class PgWorker : public QObject
{
public:
    PgWorker(QString conninfo, QString table)
        : m_conninfo(std::move(conninfo)), m_table(std::move(table)), m_user(pgUser(m_conninfo)),
          m_connection(QStringLiteral("monitor-pg"))
    {}
    PgOutcome deliver(const QList<Outbox::Row> &rows)
    {
        PgOutcome outcome;
        outcome.lastId = rows.isEmpty() ? 0 : rows.last().id;
        outcome.rows = int(rows.size());
        if (!m_db.isOpen() && !connectNow(outcome.failure))
            return outcome;
        QList<FleetReading> readings;
        readings.reserve(rows.size());
        for (const Outbox::Row &row : rows)
            if (const auto reading = fleetReadingFromJson(row.payload))
                readings.append(*reading);
        if (!m_db.transaction())
            return failed(outcome, m_db.lastError());
        // COPY first: the server's own bulk path, several times the rows a
        // second of any INSERT. COPY knows no ON CONFLICT, so a batch that
        // was stored before (sent again after its COMMIT's answer was lost)
        // fails it on the primary key, and goes again as the INSERT below,
        // which passes over the rows already there.
        if (!readings.isEmpty()) {
            const CopyResult copied = copy(readings);
            if (copied == CopyResult::Done) {
                if (!m_db.commit())
                    return failed(outcome, m_db.lastError());
                outcome.ok = true;
                return outcome;
            }
            m_db.rollback();
            if (copied == CopyResult::Failed)
                return failed(outcome, m_copyError);
            if (!m_db.transaction())
                return failed(outcome, m_db.lastError());
        }
        if (!readings.isEmpty()) {
            // The whole batch in one statement of eight array parameters,
            // whatever its size: one round trip and one parse, where a row
            // of placeholders each made the server and the driver work per
            // value. A batch sent again (its COMMIT's answer lost, or the
            // run killed before the outbox forgot it) is not stored twice.
            // (Preparing takes the table's lock too: a locked table times out here.)
            QSqlQuery query(m_db);
            const QString columns = QLatin1String(kPgColumns);
            if (!query.prepare(QStringLiteral("INSERT INTO ") + m_table + QStringLiteral(" (") +
                               (m_withSource ? columns : columns.section(QStringLiteral(", source"), 0, 0)) +
                               QStringLiteral(") SELECT * FROM unnest(?::text[], ?::integer[], ?::timestamptz[], "
                                              "?::double precision[], ?::integer[], ?::integer[], "
                                              "?::double precision[], ?::double precision[]") +
                               (m_withSource ? QStringLiteral(", ?::text[]") : QString()) +
                               QStringLiteral(") ON CONFLICT DO NOTHING"))) {
                const QSqlError error = query.lastError();
                m_db.rollback();
                return failed(outcome, error);
            }
            for (const QString &column : pgArrays(readings, m_withSource))
                query.addBindValue(column);
            if (!query.exec()) {
                const QSqlError error = query.lastError();
                m_db.rollback();
                return failed(outcome, error);
            }
        }
        if (!m_db.commit())
            return failed(outcome, m_db.lastError());
        outcome.ok = true;
        return outcome;
    }
    void close()
    {
        if (!m_db.isValid())
            return;
        m_db.close();
        m_db = {};
        QSqlDatabase::removeDatabase(m_connection);
    }

private:
    bool connectNow(PgFailure &failure)
    {
        if (!m_db.isValid()) {
            m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
            QString options = m_conninfo;
            if (!options.contains(QStringLiteral("connect_timeout")))
                options += QStringLiteral(" connect_timeout=5");
            m_db.setConnectOptions(options);
        }
        if (!m_db.open()) {
            failure = classify(m_db.lastError());
            m_db.close();
            return false;
        }
        QSqlQuery query(m_db);
        // The server's notices are not for the user; no statement waits
        // longer than a few seconds (a locked table is an outage).
        if (!query.exec(QStringLiteral("SET client_min_messages TO warning")) ||
            !query.exec(QStringLiteral("SET statement_timeout = %1").arg(kPgStatementMs)) ||
            !query.exec(QStringLiteral("SELECT current_user, to_regclass('%1') IS NOT NULL").arg(m_table)) ||
            !query.next()) {
            failure = classify(query.lastError());
            m_db.close();
            return false;
        }
        m_user = query.value(0).toString();
        // Created only when missing: a role that may only INSERT into it works.
        const bool existed = query.value(1).toBool();
        if (!existed && !query.exec(PgSink::createTable(m_table))) {
            failure = classify(query.lastError());
            m_db.close();
            return false;
        }
        // A table made before rows said their source gets the column when
        // the role may add it; otherwise its rows go in without it.
        m_withSource = true;
        if (existed) {
            if (!query.exec(QStringLiteral("SELECT count(*) FILTER (WHERE attname = 'source'), count(*) FILTER "
                                           "(WHERE attname = ANY(string_to_array('%2', ', '))) FROM pg_attribute "
                                           "WHERE attrelid = to_regclass('%1') AND NOT attisdropped")
                                .arg(m_table, QString::fromLatin1(kPgColumns))) ||
                !query.next()) {
                failure = classify(query.lastError());
                m_db.close();
                return false;
            }
            // Only a table of the readings' own columns is altered.
            if (query.value(0).toInt() == 0 && query.value(1).toInt() == kPgColumnCount - 1) {
                QSqlQuery alter(m_db);
                m_withSource = alter.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN IF NOT EXISTS source text NOT "
                                                         "NULL DEFAULT 'reading'")
                                              .arg(m_table));
            }
        }
        return true;
    }
    enum class CopyResult { Done, StoredBefore, Failed };
    // The readings by COPY into the table, in the transaction begun; on a
    // failure its error is in m_copyError.
    CopyResult copy(const QList<FleetReading> &readings)
    {
        const QVariant handle = m_db.driver()->handle();
        // The driver names its type after libpq's struct (pg_conn*) or its
        // typedef (PGconn*), as its version has it.
        if (!handle.isValid() ||
            (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0)) {
            m_copyError = QSqlError(QStringLiteral("no connection to COPY on"), {}, QSqlError::ConnectionError);
            return CopyResult::Failed;
        }
        PGconn *connection = *static_cast<PGconn *const *>(handle.constData());
        const QString columns = QLatin1String(kPgColumns);
        const QByteArray statement = (QStringLiteral("COPY ") + m_table + QStringLiteral(" (") +
                                      (m_withSource ? columns : columns.section(QStringLiteral(", source"), 0, 0)) +
                                      QStringLiteral(") FROM STDIN"))
                                         .toUtf8();
        const auto error = [this, connection](PGresult *result) {
            const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
            const QString code = QString::fromLatin1(state ? state : "");
            m_copyError = QSqlError(QString::fromUtf8(PQerrorMessage(connection)),
                                    QString::fromUtf8(result ? PQresultErrorMessage(result) : ""),
                                    QSqlError::StatementError, code);
            return code == QLatin1String("23505") ? CopyResult::StoredBefore : CopyResult::Failed;
        };
        PGresult *started = PQexec(connection, statement.constData());
        if (PQresultStatus(started) != PGRES_COPY_IN) {
            const CopyResult why = error(started);
            PQclear(started);
            return why;
        }
        PQclear(started);
        const QByteArray rows = pgCopyText(readings, m_withSource);
        const bool sent = PQputCopyData(connection, rows.constData(), int(rows.size())) == 1 &&
                          PQputCopyEnd(connection, nullptr) == 1;
        CopyResult result = CopyResult::Done;
        while (PGresult *answer = PQgetResult(connection)) {
            if (result == CopyResult::Done && PQresultStatus(answer) != PGRES_COMMAND_OK)
                result = error(answer);
            PQclear(answer);
        }
        if (!sent && result == CopyResult::Done)
            result = error(nullptr);
        return result;
    }

    PgFailure classify(const QSqlError &error) const
    {
        const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
        return classifyPgFailure(text, error.nativeErrorCode(), m_user, m_table);
    }
    PgOutcome &failed(PgOutcome &outcome, const QSqlError &error)
    {
        outcome.failure = classify(error);
        m_db.close(); // opened afresh for the next try
        return outcome;
    }

    QString m_conninfo;
    QString m_table;
    QString m_user;
    QString m_connection;
    QSqlDatabase m_db;
    bool m_withSource = true; // the table has the source column
    QSqlError m_copyError;
};

QString PgSink::createTable(const QString &table)
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                          "meter text NOT NULL, serial integer, taken_at timestamptz NOT NULL, "
                          "mpsas double precision, frequency_hz integer, counter integer, "
                          "period_s double precision, temperature_c double precision, "
                          "source text NOT NULL DEFAULT 'reading', PRIMARY KEY (meter, taken_at))")
        .arg(table);
}

PgSink::PgSink(QString conninfo, QString table, SinkEvents events)
    : m_conninfo(std::move(conninfo)), m_table(std::move(table)), m_events(std::move(events))
{
    m_tick.setInterval(kPgFlushMs);
    connect(&m_tick, &QTimer::timeout, this, &PgSink::pump);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &PgSink::pump);
    m_askAgain.setSingleShot(true);
    connect(&m_askAgain, &QTimer::timeout, this, &PgSink::pump);
}

PgSink::~PgSink()
{
    if (!m_thread)
        return;
    if (m_abandoned) {
        // Still inside a call of the driver; the process ends without it.
        (void)m_thread.release();
        return;
    }
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

QString PgSink::start(const QString &folder)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return QStringLiteral("the QPSQL driver is not installed: apt install libqt6sql6-psql");
    if (const QString error = m_outbox.open(folder, QStringLiteral("postgresql"), target(m_conninfo, m_table),
                                            QStringLiteral("PostgreSQL (") + m_conninfo.simplified() +
                                                QStringLiteral(", table ") + m_table + u')');
        !error.isEmpty())
        return error;
    if (!m_outbox.damage().isEmpty())
        m_events.report(QStringLiteral("PostgreSQL: ") + m_outbox.damage());
    if (!m_outbox.foreign().isEmpty())
        m_events.report(QStringLiteral("PostgreSQL: ") + m_outbox.foreign());
    m_outbox.setNotice([this](const QString &line) { m_events.report(QStringLiteral("PostgreSQL: ") + line); });
    m_thread = std::make_unique<QThread>();
    m_worker = new PgWorker(m_conninfo, m_table);
    m_worker->moveToThread(m_thread.get());
    connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    m_tick.start();
    pump(); // what a previous run left goes first
    return {};
}

QString PgSink::add(const FleetReading &reading)
{
    if (const QString error = m_outbox.append(fleetJson(reading)); !error.isEmpty())
        return error;
    if (++m_added >= kPgBatch)
        pump();
    return {};
}

QString PgSink::addAll(const QList<FleetReading> &readings)
{
    if (const QString error = m_outbox.appendReadings(readings); !error.isEmpty())
        return error;
    m_added += int(readings.size());
    if (m_added >= kPgBatch)
        pump();
    return {};
}

BatchWritten PgSink::writeBatch(const QList<FleetReading> &readings)
{
    bool replaced = false;
    const QString error = m_outbox.appendOnWriter(readings, &replaced);
    return {error, replaced};
}

void PgSink::taken(const QList<FleetReading> &readings)
{
    m_added += int(readings.size());
    if (m_added >= kPgBatch)
        pump();
}

// Hands the oldest rows to the worker, unless a batch is on its way, the
// server is being waited for, or it refused for good.
void PgSink::pump()
{
    if (m_busy || m_failed || m_retry.isActive() || m_askAgain.isActive())
        return;
    QString error;
    const QList<Outbox::Row> rows = m_outbox.next(0, kPgBatch, &error);
    if (!error.isEmpty()) {
        failOutbox(error);
        return;
    }
    if (rows.isEmpty()) {
        emit delivered();
        return;
    }
    m_busy = true;
    m_added = 0;
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker, sink = this, rows] {
            const PgOutcome outcome = worker->deliver(rows);
            QMetaObject::invokeMethod(
                sink, [sink, outcome] { sink->onOutcome(outcome); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void PgSink::onOutcome(const PgOutcome &outcome)
{
    m_busy = false;
    if (outcome.ok) {
        m_deliveredCount += outcome.rows;
        // Committed: only now do the rows leave the outbox.
        if (const QString error = m_outbox.removeUpTo(outcome.lastId); !error.isEmpty()) {
            failOutbox(error);
            return;
        }
        if (m_down || !m_refused.isEmpty())
            m_events.report(QStringLiteral("PostgreSQL: connected again"));
        m_down = false;
        m_refused.clear();
        m_pauseMs = 0;
        emit delivered();
        // A full batch: more may wait (a backlog), and goes at once.
        if (outcome.rows == kPgBatch || m_added >= kPgBatch)
            pump();
        return;
    }
    ++m_errorCount;
    if (outcome.failure.permanent) {
        // Only this sink stops; it asks again now and then, as a server's
        // password or rights may be mended while the monitor runs.
        m_refused = outcome.failure.message;
        m_events.refused(m_refused);
        if (!m_finishing)
            m_askAgain.start(scaledMs(kRefusedRetryMs));
        emit delivered();
        return;
    }
    if (!m_down)
        m_events.report(outcome.failure.message + QStringLiteral("; readings wait in ") + m_outbox.path() +
                        QStringLiteral(" and are sent later"));
    m_down = true;
    m_pauseMs = m_pauseMs == 0 ? 1000 : std::min(2 * m_pauseMs, kPgLongestPauseMs);
    if (!m_finishing)
        m_retry.start(m_pauseMs);
    emit delivered();
}

std::optional<DeliveryStatus> PgSink::deliveryStatus()
{
    DeliveryStatus status = m_outbox.status(QStringLiteral("postgresql"));
    status.delivered = m_deliveredCount;
    status.errors = m_errorCount;
    status.connected = !m_down && !m_failed && m_refused.isEmpty();
    status.refused = m_refused;
    return status;
}

QCoro::Task<QString> PgSink::finish(QDeadlineTimer deadline)
{
    m_finishing = true;
    m_tick.stop();
    // What the outbox holds goes while the server takes it and time allows.
    while (!deadline.hasExpired()) {
        if (m_busy) {
            co_await SignalWait(this, &PgSink::delivered,
                                std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
            continue;
        }
        if (m_failed || m_down || !m_refused.isEmpty() || m_outbox.count() <= 0)
            break;
        pump();
    }
    m_abandoned = m_busy;
    co_return m_outbox.endOfRun(QStringLiteral("PostgreSQL"), m_events.report);
}

void PgSink::failOutbox(const QString &error)
{
    if (m_failed)
        return;
    m_failed = true;
    m_events.fail(Outbox::failureText(error));
    emit delivered();
}
