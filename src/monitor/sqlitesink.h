#pragma once

#include "readingsink.h"

#include <QList>
#include <QSqlDatabase>
#include <QTimer>

// Rows into an SQLite file: table `readings`. The rows of one pass of the
// event loop go in one transaction, written after the pass, in WAL with
// NORMAL syncing (as the outboxes: durable against a killed process): the
// meters' schedule never waits for one sync of the disk a reading.
class SqliteSink : public ReadingSink
{
public:
    SqliteSink();
    ~SqliteSink() override;
    QString open(const QString &file);
    QString add(const FleetReading &reading) override;
    QCoro::Task<QString> finish(QDeadlineTimer deadline) override;
    // Writes the rows waiting now; an error that ends the run.
    QString flush();
    void setFailure(std::function<void(const QString &)> failed) { m_failed = std::move(failed); }

private:
    QSqlDatabase m_db;
    QList<FleetReading> m_pending;
    QTimer m_flush;
    std::function<void(const QString &)> m_failed;
};
