#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cmath>
#include <limits>

// What a site's readings say taken all together, beyond a night at a time:
// how its dark readings fall (clear and cloudy skies make two humps) and
// how much of its sky the moon makes.

// The readings of one meter (or of every meter of a file), named.
struct NamedRecords {
    QString name;
    QList<NightRecord> records; // in time order
};

// Dark readings (the sun below -18 degrees, the moon down) counted by
// brightness, 0.1 mpsas a step from 15 to 23 mpsas; readings beyond either
// end are counted in its step.
struct DarkHistogram {
    static constexpr double kLow = 15.0, kHigh = 23.0, kStep = 0.1;
    static constexpr int kBins = 80;
    struct Series {
        QString name; // "2025", "meter 9"
        QList<qint64> counts;
        qint64 total = 0;
        // The share of the series' readings in a step, percent.
        double share(int bin) const { return total ? 100.0 * double(counts[bin]) / double(total) : 0.0; }
    };
    QList<Series> series;
    static double binMiddle(int bin) { return kLow + (bin + 0.5) * kStep; }
};

// The median brightness of the readings taken with the sun below -18
// degrees, by the moon's illuminated fraction (ten steps of 10 %, across)
// and its altitude (the moon down, then ten steps of 9 degrees up to 90).
struct MoonSky {
    static constexpr int kPhases = 10, kAltitudes = 11; // row 0: the moon down
    QString name;
    QList<float> medians; // row by row from the moon down; NaN: no reading
    QList<qint64> counts;
    float at(int phase, int altitude) const { return medians[qsizetype(altitude) * kPhases + phase]; }
    qint64 countAt(int phase, int altitude) const { return counts[qsizetype(altitude) * kPhases + phase]; }
    double low = std::numeric_limits<double>::quiet_NaN(), high = std::numeric_limits<double>::quiet_NaN();
    // "moon 40–50 %, 18–27° up: 19.82 mpsas (214 readings)".
    QString cellText(int phase, int altitude) const;
};

struct SkyStats {
    DarkHistogram histogram;
    QList<MoonSky> moon; // a meter each (of `metersApart`), or one
};

// The statistics of the readings at the site: with one set of readings a
// histogram series for each year (by the nights' evenings) and one moon
// picture; with several, a series and a picture a set (a network's sites
// side by side). Stops early, with what it has, when `cancel` is set.
SkyStats skyStats(const QList<NamedRecords> &sets, const Site &site, const std::atomic<bool> *cancel = nullptr);
