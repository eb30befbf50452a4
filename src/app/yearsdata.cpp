/*
 * Gathers what the archive holds of the given meters, in two ways. readYears flattens the nights'
 * summaries into one list, and readSkyStats parses the records themselves and reckons over all the
 * meters together. The first reports failure inside its result, the second through the error
 * pointer.
 */
#include "app/yearsdata.h"

#include "archive/archive.h"
#include "nights/nightsummary.h"

YearsRead readYears(const QString &path, const QList<qint32> &serials, const std::optional<Site> &site)
{
    Archive archive;
    if (!archive.open(path))
        return {{}, {}, {}, archive.error()};
    YearsRead read;
    QList<NightSummary> summaries;
    for (qsizetype m = 0; m < serials.size(); ++m) {
        const auto nights = archive.nights(serials[m], site);
        // One meter that fails drops the nights already gathered from the others.
        if (!nights)
            return {{}, {}, {}, archive.error()};
        read.meters << QStringLiteral("meter %1").arg(serials[m]);
        for (const Archive::Night &night : *nights) {
            // The last field is the meter's index in read.meters: for serials 9 and 12, a night of
            // 12 carries 1.
            read.nights << YearNight{night.evening, night.summary.darkMedian, night.moonFraction, night.summary.cloudy,
                                     int(m)};
            summaries << night.summary;
        }
    }
    if (serials.size() == 1)
        read.trend = skyTrend(summaries);
    return read;
}

SkyStats readSkyStats(const QString &path, const QList<qint32> &serials, const Site &site, QString *error,
                      const std::atomic<bool> *cancel)
{
    QList<NamedRecords> sets;
    const QDateTime from(QDate(1970, 1, 2), QTime(0, 0), Qt::UTC), to(QDate(9999, 1, 1), QTime(0, 0), Qt::UTC);
    for (const qint32 serial : serials) {
        // A cancelled read returns empty stats and leaves error untouched, so the caller must
        // check its own flag.
        if (cancel && *cancel)
            return {};
        const PlotRecords read = archivedPlotRecords(path, serial, from, to);
        if (!read.error.isEmpty()) {
            *error = read.error;
            return {};
        }
        NightFileReader reader(read.clock, site.zone());
        reader.feed(read.text);
        sets << NamedRecords{QStringLiteral("meter %1").arg(serial), reader.finish().records};
    }
    return skyStats(sets, site, cancel);
}
