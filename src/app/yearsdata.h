#pragma once

#include "nights/nightsky.h"
#include "nights/skystats.h"
#include "nights/trend.h"
#include "plot/yearswindow.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

// The archive's nights of one meter or of several side by side, as the
// years view and --report --years draw them.
struct YearsRead {
    QStringList meters; // "meter 9", one a serial
    QList<YearNight> nights;
    SkyTrend trend; // of a single meter
    QString error;  // the archive could not be read
};
YearsRead readYears(const QString &path, const QList<qint32> &serials, const std::optional<Site> &site);
// The meters' every record, read at once, and what they say all together.
SkyStats readSkyStats(const QString &path, const QList<qint32> &serials, const Site &site, QString *error,
                      const std::atomic<bool> *cancel = nullptr);
