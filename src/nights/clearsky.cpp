/*
 * Judges the sky from how much brightness readings scatter. judgeSky takes the scatter about the
 * mean in a window moving over the dark readings; eveningTwilight takes it about a straight line
 * fitted by fitSkyLine, since the sky is then changing of itself. The records must be in time
 * order, for the window and the binary search both rely on it.
 */
#include "nights/clearsky.h"

#include <algorithm>
#include <cmath>

QList<SkyState> judgeSky(const QList<NightRecord> &records, qsizetype first, qsizetype count, const NightSky &sky)
{
    QList<SkyState> states(count, SkyState::Unknown);
    // The dark readings, and a window over them that moves with the reading judged.
    QList<qsizetype> dark;
    for (qsizetype i = first; i < first + count; ++i)
        if (sky.isDark(records[i].utc))
            dark << i;
    // Both ends only move forward, so each dark reading is added to the sums once and taken out at
    // most once, however many windows it belongs to.
    qsizetype from = 0, to = 0; // the window: dark[from] to dark[to - 1]
    double sum = 0, squares = 0;
    for (qsizetype d = 0; d < dark.size(); ++d) {
        const qint64 at = records[dark[d]].utc;
        while (to < dark.size() && records[dark[to]].utc <= at + kClearHalfWindowMs) {
            const double v = records[dark[to++]].mpsas;
            sum += v;
            squares += v * v;
        }
        // Stops at the judged reading at the latest, which lies within its own window, so `from`
        // never passes `to`.
        while (records[dark[from]].utc < at - kClearHalfWindowMs) {
            const double v = records[dark[from++]].mpsas;
            sum -= v;
            squares -= v * v;
        }
        const qsizetype n = to - from;
        if (n < kClearLeastReadings)
            continue;
        const double mean = sum / double(n);
        // Rounding can bring the difference slightly below zero, which the square root could not
        // take. Readings of 21.0, 21.2 and 21.4 have a variance of 0.04 and a spread of 0.2:
        // cloudy.
        const double variance = std::max(0.0, (squares - double(n) * mean * mean) / double(n - 1));
        states[dark[d] - first] = std::sqrt(variance) <= kClearSpreadMpsas ? SkyState::Clear : SkyState::Cloudy;
    }
    return states;
}

std::optional<SkyLine> fitSkyLine(const QList<std::pair<qint64, double>> &readings)
{
    const qsizetype n = readings.size();
    if (n < kClearLeastReadings)
        return std::nullopt;
    SkyLine line;
    line.origin = readings.first().first;
    double st = 0, sv = 0;
    for (const auto &[utc, mpsas] : readings) {
        st += double(utc - line.origin) / 60000.0;
        sv += mpsas;
    }
    const double meanT = st / double(n), meanV = sv / double(n);
    double stt = 0, stv = 0;
    for (const auto &[utc, mpsas] : readings) {
        const double t = double(utc - line.origin) / 60000.0 - meanT;
        stt += t * t;
        stv += t * (mpsas - meanV);
    }
    // All readings at one instant leave no slope to find, and the division below would be by zero.
    if (stt <= 0)
        return std::nullopt;
    // Readings of 10, 11 and 12 at minutes 0, 1 and 2 give stv 2 and stt 2: a slope of 1 a minute,
    // 10 at the origin and no spread.
    line.perMinute = stv / stt;
    line.atOrigin = meanV - line.perMinute * meanT;
    double squares = 0;
    for (const auto &[utc, mpsas] : readings) {
        const double residual = mpsas - line.at(utc);
        squares += residual * residual;
    }
    line.spread = n > 2 ? std::sqrt(squares / double(n - 2)) : 0;
    return line;
}

std::optional<double> eveningTwilight(const QList<NightRecord> &records, qsizetype first, qsizetype count,
                                      const NightSky &sky)
{
    if (!sky.measuredTwilight.dusk || sky.moonAbove(*sky.measuredTwilight.dusk))
        return std::nullopt;
    const qint64 moment = *sky.measuredTwilight.dusk;
    const auto begin =
        std::lower_bound(records.begin() + first, records.begin() + first + count, moment - kTwilightHalfWindowMs,
                         [](const NightRecord &r, qint64 utc) { return r.utc < utc; });
    QList<std::pair<qint64, double>> near;
    bool before = false, after = false;
    for (auto r = begin; r != records.begin() + first + count && r->utc <= moment + kTwilightHalfWindowMs; ++r) {
        near << std::pair{r->utc, double(r->mpsas)};
        // A reading exactly at the moment counts for both sides.
        before = before || r->utc <= moment;
        after = after || r->utc >= moment;
    }
    const std::optional<SkyLine> line = fitSkyLine(near);
    // Readings on one side only would make the value an extrapolation of the line, so they are
    // refused however steady.
    if (!before || !after || !line || !line->steady())
        return std::nullopt;
    return line->at(moment);
}
