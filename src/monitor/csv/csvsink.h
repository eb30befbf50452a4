#pragma once

#include "monitor/readingsink.h"
#include "monitor/sinkkind.h"

#include <QFile>

#include <functional>

// The sink of CSV rows: its setting.
const SinkKind &csvSinkKind();

// CSV rows on standard output ("-") or appended to a file, each written
// whole as it is taken (on the run's writer thread, in its batches).
class CsvSink : public ReadingSink
{
public:
    // Opens the file (writing the header when it is new); an error otherwise.
    QString open(const QString &target, const std::function<QString(const QByteArray &)> &toStdout);
    QString add(const FleetReading &reading) override;
    // The batch's rows in one write: a slow disk is waited for once a batch.
    BatchWritten writeBatch(const QList<FleetReading> &readings) override;
    QCoro::Task<QString> finish(QDeadlineTimer deadline) override;
    // Opens the file again by its name (a rotated log's new file gets the
    // header); nothing for standard output. An error as open gives it.
    QString reopen() override;

private:
    QString m_target;
    QFile m_file;
    std::function<QString(const QByteArray &)> m_stdout;
    bool m_withSource = true; // the file's header has the source column
};
