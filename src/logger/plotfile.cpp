#include "plotfile.h"

#include "numbertext.h"

#include <QTimeZone>

#include <cmath>
#include <optional>

namespace {
// Two digits at `at`, or -1.
int twoDigits(const QString &text, qsizetype at)
{
    const QChar a = text[at], b = text[at + 1];
    return a.isDigit() && b.isDigit() && a.unicode() < 128 && b.unicode() < 128
               ? (a.unicode() - '0') * 10 + (b.unicode() - '0')
               : -1;
}

// "24-03-15 Fri 13:45:07": the day's name is not needed. Read by position:
// QDate::fromString would cost more than all the rest of a line.
QDateTime recordTime(const QString &date)
{
    if (date.size() != 21 || date[2] != u'-' || date[5] != u'-' || date[8] != u' ' || date[12] != u' ' ||
        date[15] != u':' || date[18] != u':')
        return {};
    const QDate day(2000 + twoDigits(date, 0), twoDigits(date, 3), twoDigits(date, 6));
    const QTime time(twoDigits(date, 13), twoDigits(date, 16), twoDigits(date, 19));
    if (twoDigits(date, 0) < 0 || !day.isValid() || !time.isValid())
        return {};
    // The system zone as a zone object: Qt's plain local time asks the C
    // library again for every date, many times slower for a full store.
    static const QTimeZone local = QTimeZone::systemTimeZone();
    return QDateTime(day, time, local);
}

std::optional<PlotRecord> readLine(const QString &text)
{
    const QStringList fields = text.split(u',');
    if (fields.size() != 5)
        return std::nullopt;
    PlotRecord record;
    record.number = toInt32(fields[0], -1);
    record.when = recordTime(fields[1]);
    const double nan = std::nan("");
    record.mpsas = toDecimal(fields[2], nan);
    record.temperature = toDecimal(fields[3], nan);
    record.volts = toDecimal(fields[4], nan);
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
