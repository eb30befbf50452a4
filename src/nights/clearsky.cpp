/*
 * Judges each dark reading by the spread of those around it. Two running sums follow a time window
 * whose ends only move forward, so each dark reading enters and leaves it at most once; this
 * relies on the records being in time order.
 */
#include "nights/clearsky.h"

#include <cmath>

QList<SkyState> judgeSky(const QList<NightRecord> &records, qsizetype first, qsizetype count, const NightSky &sky)
{
    QList<SkyState> states(count, SkyState::Unknown);
    // The dark readings, and a window over them that moves with the reading judged.
    QList<qsizetype> dark;
    for (qsizetype i = first; i < first + count; ++i)
        if (sky.isDark(records[i].utc))
            dark << i;
    qsizetype from = 0, to = 0; // the window: dark[from] to dark[to - 1]
    double sum = 0, squares = 0;
    for (qsizetype d = 0; d < dark.size(); ++d) {
        const qint64 at = records[dark[d]].utc;
        while (to < dark.size() && records[dark[to]].utc <= at + kClearHalfWindowMs) {
            const double v = records[dark[to++]].mpsas;
            sum += v;
            squares += v * v;
        }
        while (records[dark[from]].utc < at - kClearHalfWindowMs) {
            const double v = records[dark[from++]].mpsas;
            sum -= v;
            squares -= v * v;
        }
        const qsizetype n = to - from;
        if (n < kClearLeastReadings)
            continue;
        const double mean = sum / double(n);
        // Sample variance: 21.00, 21.05 and 21.10 have mean 21.05 and variance 0.005 / 2, a spread
        // of 0.05, so clear. The floor at 0 stops rounding from handing sqrt a negative number.
        const double variance = std::max(0.0, (squares - double(n) * mean * mean) / double(n - 1));
        states[dark[d] - first] = std::sqrt(variance) <= kClearSpreadMpsas ? SkyState::Clear : SkyState::Cloudy;
    }
    return states;
}
