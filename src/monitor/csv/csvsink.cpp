#include "monitor/csv/csvsink.h"

#include "output/outputfile.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <unistd.h>

QString CsvSink::open(const QString &target, const std::function<QString(const QByteArray &)> &toStdout)
{
    const QByteArray header = QByteArray(kFleetCsvHeader) + '\n';
    if (target.isEmpty() || target == "-") {
        m_stdout = toStdout;
        return m_stdout(header);
    }
    m_target = target;
    m_file.setFileName(target);
    const QFileInfo info(m_file);
    const bool fresh = !info.exists() || info.size() == 0;
    m_withSource = true;
    if (!fresh && info.isFile()) {
        // Rows are only added under their own header; a file begun before
        // rows said their source keeps its columns.
        QFile existing(target);
        const QByteArray first = existing.open(QIODevice::ReadOnly) ? existing.readLine() : header;
        m_withSource = first != QByteArray(kFleetCsvHeaderWithoutSource) + '\n';
        if (first != header && m_withSource)
            return target + QStringLiteral(": its first line is not the header ") + QLatin1String(kFleetCsvHeader) +
                   QStringLiteral("; name a new file");
    }
    // Appended to when it is a file; a device or a pipe is just written.
    const QIODevice::OpenMode mode =
        info.isFile() || !info.exists() ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly;
    if (!m_file.open(mode | QIODevice::Unbuffered))
        return QStringLiteral("cannot write ") + target + QStringLiteral(": ") + m_file.errorString();
    if (fresh)
        if (const QString why = appendWhole(m_file.handle(), header); !why.isEmpty())
            return QStringLiteral("cannot write ") + target + QStringLiteral(": ") + why;
    return {};
}

QString CsvSink::reopen()
{
    if (m_stdout || m_target.isEmpty())
        return {};
    m_file.close();
    return open(m_target, {});
}

QString CsvSink::add(const FleetReading &reading)
{
    const QByteArray row = fleetCsvRow(reading, m_withSource);
    if (m_stdout)
        return m_stdout(row);
    // A row goes in whole or not at all: a full disk leaves the file ending
    // with the last whole row, and the system's reason is told.
    if (const QString why = appendWhole(m_file.handle(), row); !why.isEmpty())
        return QStringLiteral("cannot write ") + m_file.fileName() + QStringLiteral(": ") + why;
    return {};
}

BatchWritten CsvSink::writeBatch(const QList<FleetReading> &readings)
{
    QByteArray rows;
    for (const FleetReading &reading : readings)
        rows += fleetCsvRow(reading, m_withSource);
    if (m_stdout)
        return {m_stdout(rows)};
    // The rows go in whole or not at all, as one row does.
    if (const QString why = appendWhole(m_file.handle(), rows); !why.isEmpty())
        return {QStringLiteral("cannot write ") + m_file.fileName() + QStringLiteral(": ") + why};
    return {};
}

QCoro::Task<QString> CsvSink::finish(QDeadlineTimer)
{
    if (m_file.isOpen() && ::fsync(m_file.handle()) != 0 && errno != EINVAL)
        co_return QStringLiteral("cannot sync ") + m_file.fileName() + QStringLiteral(": ") +
            QString::fromLocal8Bit(std::strerror(errno));
    co_return QString();
}
