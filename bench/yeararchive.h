#pragma once

#include "archive/archive.h"

#include <QDateTime>
#include <QList>

// The benchmarks' archive of a long stretch: 105,000 records of meter 9,
// five minutes apart through twelve hours a night from 1 January 2025, in
// one epoch. Returns the records' count, or -1 with the archive's error.
inline qsizetype fillYearArchive(Archive &archive)
{
    archive.noteMeter(9, 6, QDateTime::currentDateTime());
    const auto epoch = archive.startEpoch(9, QDateTime::currentDateTime());
    QList<Archive::Record> batch;
    const QDateTime start(QDate(2025, 1, 1), QTime(18, 0));
    for (int n = 0; n < 105000; ++n) {
        const QDateTime when = start.addDays(n / 144).addSecs(300LL * (n % 144));
        const QString meterTime = when.toString(QStringLiteral("yy-MM-dd ")) +
                                  QString::number(when.date().dayOfWeek() % 7 + 1) +
                                  when.toString(QStringLiteral(" HH:mm:ss"));
        batch << Archive::Record{n, meterTime, 20.5, 8.5, 150};
    }
    if (!epoch || !archive.addRecords(*epoch, batch, QDateTime::currentDateTime()))
        return -1;
    return batch.size();
}
