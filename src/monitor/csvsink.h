#pragma once

#include "readingsink.h"

#include <QFile>

#include <functional>

// CSV rows on standard output ("-") or appended to a file, each written
// whole as it is taken.
class CsvSink : public ReadingSink
{
public:
    // Opens the file (writing the header when it is new); an error otherwise.
    QString open(const QString &target, const std::function<QString(const QByteArray &)> &toStdout);
    QString add(const FleetReading &reading) override;
    QCoro::Task<QString> finish(QDeadlineTimer deadline) override;

private:
    QFile m_file;
    std::function<QString(const QByteArray &)> m_stdout;
};
