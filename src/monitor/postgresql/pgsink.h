#pragma once

#include "monitor/outbox.h"
#include "monitor/readingsink.h"
#include "monitor/sinkkind.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <memory>

class PgWorker;
struct PgOutcome;

// Rows into PostgreSQL through QtSql's QPSQL driver. Each reading is first
// committed to the target's outbox; a worker thread (the driver's calls
// block) sends the oldest rows in one transaction at a time, and they leave
// the outbox only after its COMMIT. A server that is away is tried again
// after 1 s, doubling to 30 s; a refusal that waiting will not mend (a
// password, a database, a privilege) ends the run.
class PgSink : public QObject, public ReadingSink
{
    Q_OBJECT

public:
    PgSink(QString conninfo, QString table, SinkEvents events);
    ~PgSink() override;
    // The driver and the outbox in `folder`; an error when either is
    // missing or the outbox is held by another monitor.
    QString start(const QString &folder);
    Outbox &outbox() { return m_outbox; }

    QString add(const FleetReading &reading) override;
    QString addAll(const QList<FleetReading> &readings) override;
    BatchWritten writeBatch(const QList<FleetReading> &readings) override;
    void taken(const QList<FleetReading> &readings) override;
    void closeWriter() override { m_outbox.closeWriter(); }
    QCoro::Task<QString> finish(QDeadlineTimer deadline) override;
    bool abandoned() const override { return m_abandoned; }
    std::optional<DeliveryStatus> deliveryStatus() override;

    // The table's definition, as created when missing.
    static QString createTable(const QString &table);
    // What identifies the target: its outbox is named from it.
    static QString target(const QString &conninfo, const QString &table);

signals:
    void delivered();

private:
    void pump();
    void failOutbox(const QString &error);
    void onOutcome(const PgOutcome &outcome);

    QString m_conninfo;
    QString m_table;
    SinkEvents m_events;
    Outbox m_outbox;
    std::unique_ptr<QThread> m_thread;
    PgWorker *m_worker = nullptr;
    QTimer m_tick;     // rows wait at most this long for their batch
    QTimer m_retry;    // the pause after a failed attempt
    QTimer m_askAgain; // the longer pause after a refusal for good
    QString m_refused; // why the server refuses, while it does
    int m_pauseMs = 0;
    int m_added = 0; // rows added since the last batch was sent
    bool m_busy = false;
    bool m_down = false;
    bool m_failed = false; // its outbox cannot be used
    bool m_finishing = false;
    bool m_abandoned = false;
    qint64 m_deliveredCount = 0;
    qint64 m_errorCount = 0;
};

// The connection string the driver is given for `given` (--pg): as it is,
// or a postgresql:// URI as libpq's keywords; the usage error when it holds
// a password in any form (they belong in ~/.pgpass or PGPASSWORD) or is
// not one.
QString pgConninfoOf(const QString &given, QString *conninfo);

// The sink of a PostgreSQL table: its settings and its outboxes.
const SinkKind &postgresqlSinkKind();

// The user PostgreSQL is asked to take `conninfo` as: its user=, else
// PGUSER, else the user running this.
QString pgUser(const QString &conninfo);
// Whether a failure of the driver is one that waiting will not mend, and
// the line that tells the user what to do about it.
struct PgFailure {
    bool permanent = false;
    QString message;
};
PgFailure classifyPgFailure(const QString &driverText, const QString &sqlState, const QString &user,
                            const QString &table);
