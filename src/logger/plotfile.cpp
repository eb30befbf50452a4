/*
 * Reads a retrieved file back into records and splits these into runs wherever the time between
 * neighbours is too long. Each line either parses completely or has its number noted as bad.
 */
#include "plotfile.h"

#include "loggerformat.h"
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
    record.when = recordDateTime(fields[1]);
    const double nan = std::nan("");
    record.mpsas = toDecimal(fields[2], nan);
    record.temperature = toDecimal(fields[3], nan);
    record.volts = toDecimal(fields[4], nan);
    // NaN marks a column that is no number. The header of an ISO file also has five fields, but
    // falls out here because "record" is no number.
    if (record.number < 1 || !record.when.isValid() || std::isnan(record.mpsas) || std::isnan(record.temperature) ||
        std::isnan(record.volts))
        return std::nullopt;
    record.text = text;
    return record;
}
} // namespace

PlotFile readRetrievalFile(const QByteArray &content)
{
    PlotFile file;
    int lineNumber = 0;
    for (QByteArray line : content.split('\n')) {
        // Counted before blank lines are skipped, so the numbers match the file as an editor shows
        // it.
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
        // The empty test guards records[i - 1] at the first record. The absolute value makes a
        // clock set far back start a new run too; a gap of exactly gapSeconds does not.
        if (runs.isEmpty() || qAbs(records[i - 1].when.secsTo(records[i].when)) > gapSeconds)
            runs << PlotRun{i, 0};
        ++runs.last().count;
    }
    return runs;
}
