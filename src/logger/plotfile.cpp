#include "plotfile.h"

#include "numbertext.h"

#include <cmath>
#include <optional>

namespace {
std::optional<PlotRecord> readLine(const QString &text)
{
    const QStringList fields = text.split(u',');
    if (fields.size() != 5)
        return std::nullopt;
    PlotRecord record;
    record.number = toInt32(fields[0], -1);
    // "24-03-15 Fri 13:45:07": the day's name is not needed.
    const QString &date = fields[1];
    const QDate day = QDate::fromString(date.left(8), QStringLiteral("yy-MM-dd")).addYears(100);
    const QTime time = QTime::fromString(date.mid(13), QStringLiteral("HH:mm:ss"));
    const double nan = std::nan("");
    record.mpsas = toDecimal(fields[2], nan);
    record.temperature = toDecimal(fields[3], nan);
    record.volts = toDecimal(fields[4], nan);
    if (record.number < 1 || date.size() != 21 || !day.isValid() || !time.isValid() || std::isnan(record.mpsas) ||
        std::isnan(record.temperature) || std::isnan(record.volts))
        return std::nullopt;
    record.when = QDateTime(day, time);
    record.text = text;
    return record;
}
} // namespace

PlotFile readRetrievalFile(const QByteArray &content)
{
    PlotFile file;
    int lineNumber = 0;
    for (QByteArray line : content.split('\n')) {
        ++lineNumber;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        if (auto record = readLine(QString::fromLatin1(line))) {
            record->line = lineNumber;
            file.records << *record;
        } else {
            file.badLines << lineNumber;
        }
    }
    return file;
}

QList<PlotRun> nights(const QList<PlotRecord> &records, qint64 gapSeconds)
{
    QList<PlotRun> runs;
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (runs.isEmpty() || qAbs(records[i - 1].when.secsTo(records[i].when)) > gapSeconds)
            runs << PlotRun{i, 0};
        ++runs.last().count;
    }
    return runs;
}
