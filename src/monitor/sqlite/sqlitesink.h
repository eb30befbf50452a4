#pragma once

#include "monitor/readingsink.h"
#include "monitor/sinkkind.h"

#include <QList>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <memory>

class SqliteWriter;

// The sink of an SQLite file: its setting.
const SinkKind &sqliteSinkKind();

// Rows into an SQLite file: table `readings`. The rows of one pass of the
// event loop go in one transaction, written on a thread of their own, in
// WAL with NORMAL syncing (as the outboxes: durable against a killed
// process): the meters' schedule never waits for the disk, however slow it
// is or however long another process holds the file.
class SqliteSink : public QObject, public ReadingSink
{
    Q_OBJECT
public:
    SqliteSink();
    ~SqliteSink() override;
    QString open(const QString &file);
    QString add(const FleetReading &reading) override;
    QString addAll(const QList<FleetReading> &readings) override;
    // Writes what waits, within the deadline; an error ends the run.
    QCoro::Task<QString> finish(QDeadlineTimer deadline) override;
    // Told of a write that failed: the run ends on it.
    void setFailure(std::function<void(const QString &)> failed) { m_failed = std::move(failed); }

signals:
    void written();

private:
    void flush();
    void onWritten(const QString &error);

    std::unique_ptr<QThread> m_thread;
    SqliteWriter *m_writer = nullptr;
    QList<FleetReading> m_pending;
    bool m_writing = false;
    QString m_error;
    QTimer m_flush;
    std::function<void(const QString &)> m_failed;
};
