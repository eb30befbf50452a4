#include "nights/skyclock.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {
constexpr qint64 kSkyMinuteMs = 60 * 1000;
// Records further apart than this do not show where the sky crossed a level.
constexpr qint64 kLongestStepMs = 15 * kSkyMinuteMs;
// The stretch either side of a crossing that must be clear.
constexpr qint64 kClearAroundMs = 15 * kSkyMinuteMs;
// A clear twilight follows a smooth curve within this (mpsas, root mean
// square about a parabola over the stretch); clouds do not.
constexpr double kClearWithin = 0.08;
// How far the rough instants (by the offset the records were read at) may
// put the sun from where it was: an hour's error moves it by some 15 degrees.
constexpr double kRoughHighestSun = 10;
constexpr double kRoughLowestSun = -30;

double middleOf(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Whether the sky around records i and i + 1 changed one way (`rising`:
// darkening, the evening's) on a smooth curve, as a clear twilight does.
bool clearAround(const QList<SkyRecord> &r, qsizetype i, bool rising)
{
    qsizetype from = i, to = i + 1;
    while (from > 0 && r[i].wall - r[from - 1].wall <= kClearAroundMs)
        --from;
    while (to + 1 < r.size() && r[to + 1].wall - r[i + 1].wall <= kClearAroundMs)
        ++to;
    if (to - from < 4)
        return false;
    for (qsizetype k = from + 1; k <= to; ++k) {
        const double step = r[k].mpsas - r[k - 1].mpsas;
        if ((rising ? step <= 0 : step >= 0) || r[k].wall - r[k - 1].wall > kLongestStepMs)
            return false;
    }
    // A parabola through the stretch, by least squares (minutes from its middle).
    const qint64 middle = r[i].wall;
    double s[5] = {0, 0, 0, 0, 0}, t[3] = {0, 0, 0};
    for (qsizetype k = from; k <= to; ++k) {
        const double x = double(r[k].wall - middle) / kSkyMinuteMs, y = r[k].mpsas;
        double p = 1;
        for (int j = 0; j < 5; ++j, p *= x) {
            s[j] += p;
            if (j < 3)
                t[j] += p * y;
        }
    }
    // The normal equations, 3 by 3, by Cramer's rule.
    const auto det = [](double a, double b, double c, double d, double e, double f, double g, double h, double k) {
        return a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
    };
    const double d = det(s[0], s[1], s[2], s[1], s[2], s[3], s[2], s[3], s[4]);
    if (std::abs(d) < 1e-12)
        return false;
    const double c0 = det(t[0], s[1], s[2], t[1], s[2], s[3], t[2], s[3], s[4]) / d;
    const double c1 = det(s[0], t[0], s[2], s[1], t[1], s[3], s[2], t[2], s[4]) / d;
    const double c2 = det(s[0], s[1], t[0], s[1], s[2], t[1], s[2], s[3], t[2]) / d;
    double squares = 0;
    for (qsizetype k = from; k <= to; ++k) {
        const double x = double(r[k].wall - middle) / kSkyMinuteMs;
        const double residual = r[k].mpsas - (c0 + c1 * x + c2 * x * x);
        squares += residual * residual;
    }
    return std::sqrt(squares / double(to - from + 1)) <= kClearWithin;
}

// Whether the moon's light at `utc` reaches a twentieth of a sky of
// `level` mpsas: a full moon high up makes a sky of some 18 mpsas alone,
// fainter as less of it is lit and as it stands lower.
bool moonlit(SiteAlmanac &almanac, qint64 utc, double level)
{
    const double altitude = almanac.moonAltitude(utc);
    if (altitude <= -0.5)
        return false;
    const double lit = moonIllumination(utc) * std::sin(std::max(altitude, 0.5) * M_PI / 180);
    const double moonSky = 18.0 - 2.5 * std::log10(std::max(lit, 1e-6));
    return level > moonSky - 3.25;
}

// Where, between records i and i + 1, the sky passed `level` (wall time).
qint64 crossingWall(const QList<SkyRecord> &r, qsizetype i, double level)
{
    const double share = (level - r[i].mpsas) / (r[i + 1].mpsas - r[i].mpsas);
    return r[i].wall + qint64(std::llround(share * double(r[i + 1].wall - r[i].wall)));
}

} // namespace

namespace {
// The offsets that each level's crossings in the evening and the morning
// give, the sun roughly placed by `rough` (ms).
QList<double> levelOffsets(const QList<SkyRecord> &night, SiteAlmanac &almanac, double rough,
                           const std::function<QList<double>(const QList<double> &sun, qsizetype lowest)> &levelsOf)
{
    const qsizetype n = night.size();
    QList<double> sun;
    for (const SkyRecord &r : night)
        sun << almanac.sunAltitude(r.wall - qint64(rough));
    const qsizetype lowest = std::min_element(sun.begin(), sun.end()) - sun.begin();
    if (lowest == 0 || lowest == n - 1)
        return {};
    const auto roughOk = [&](qsizetype i) { return sun[i] <= kRoughHighestSun && sun[i] >= kRoughLowestSun; };
    QList<double> offsets;
    for (const double level : levelsOf(sun, lowest)) {
        std::optional<qint64> evening, morning;
        for (qsizetype i = 0; i + 1 <= lowest && !evening; ++i)
            if (night[i].mpsas < level && night[i + 1].mpsas >= level && roughOk(i) &&
                night[i + 1].wall - night[i].wall <= kLongestStepMs && clearAround(night, i, true))
                evening = crossingWall(night, i, level);
        for (qsizetype i = n - 2; i >= lowest && !morning; --i)
            if (night[i].mpsas >= level && night[i + 1].mpsas < level && roughOk(i + 1) &&
                night[i + 1].wall - night[i].wall <= kLongestStepMs && clearAround(night, i, false))
                morning = crossingWall(night, i, level);
        if (!evening || !morning || *morning <= *evening)
            continue;
        // The moon's light, which is not the same at both ends, must be
        // far fainter than the twilight there.
        if (moonlit(almanac, *evening - qint64(rough), level) || moonlit(almanac, *morning - qint64(rough), level))
            continue;
        // The offset at which the sun stood as low at both crossings.
        const auto unequal = [&](double offset) {
            return almanac.sunAltitude(*evening - qint64(offset)) - almanac.sunAltitude(*morning - qint64(offset));
        };
        double offset = rough;
        for (int step = 0; step < 12; ++step) {
            const double g = unequal(offset);
            const double slope = (unequal(offset + 30000) - unequal(offset - 30000)) / 60000;
            if (!(slope > 0))
                break;
            const double change = g / slope;
            offset -= std::clamp(change, -2 * 3600e3, 2 * 3600e3);
            if (std::abs(change) < 50) {
                offsets << offset / 1000;
                break;
            }
        }
    }
    return offsets;
}
} // namespace

std::optional<SkyClock> skyClockOffset(const QList<SkyRecord> &night, SiteAlmanac &almanac)
{
    if (night.size() < 12)
        return std::nullopt;
    // The offset the records were read at places the sun roughly.
    QList<double> read, brightness;
    for (const SkyRecord &r : night) {
        read << double(r.wall - r.utc);
        brightness << r.mpsas;
    }
    const double rough = middleOf(read);
    // First by levels of the night's own: from 8.5 to 2 mpsas brighter than
    // its dark sky, where a clear twilight's brightness is the sun's; then,
    // the sun placed by what they gave, at the sun's depths between -6.5 and
    // -14.5 degrees, half a degree apart.
    std::sort(brightness.begin(), brightness.end());
    const double dark = brightness[brightness.size() * 9 / 10];
    QList<double> offsets = levelOffsets(night, almanac, rough, [dark](const QList<double> &, qsizetype) {
        QList<double> levels;
        for (double below = 8.5; below >= 2; below -= 0.5)
            levels << dark - below;
        return levels;
    });
    if (offsets.size() >= 3) {
        const QList<double> placed = levelOffsets(
            night, almanac, middleOf(offsets) * 1000, [&night](const QList<double> &sun, qsizetype lowest) {
                QList<double> levels;
                for (double depth = kSkyClockHighestSun - 0.5; depth >= kSkyClockLowestSun + 0.5; depth -= 0.5)
                    for (qsizetype i = 0; i + 1 <= lowest; ++i)
                        if (sun[i] >= depth && sun[i + 1] < depth) {
                            const double share = (sun[i] - depth) / (sun[i] - sun[i + 1]);
                            levels << night[i].mpsas + share * (night[i + 1].mpsas - night[i].mpsas);
                            break;
                        }
                return levels;
            });
        if (placed.size() >= 3)
            offsets = placed;
    }
    if (offsets.size() < 3)
        return std::nullopt;
    // The levels of one night share its clouds and haze: their spread,
    // not its fraction, is the night's uncertainty.
    const double middle = middleOf(offsets);
    double squares = 0;
    for (const double o : std::as_const(offsets))
        squares += (o - middle) * (o - middle);
    const double spread = std::sqrt(squares / double(offsets.size() - 1));
    return SkyClock{middle, std::max(20.0, spread), int(offsets.size())};
}

std::optional<SkyClock> combinedSkyClock(const QList<SkyClock> &nights)
{
    if (nights.isEmpty())
        return std::nullopt;
    double weights = 0, sum = 0;
    int levels = 0;
    for (const SkyClock &night : nights) {
        const double w = 1 / (night.uncertaintyS * night.uncertaintyS);
        weights += w;
        sum += w * night.offsetS;
        levels += night.levels;
    }
    const double mean = sum / weights;
    double chi = 0;
    for (const SkyClock &night : nights)
        chi += std::pow((night.offsetS - mean) / night.uncertaintyS, 2);
    const double scatter = nights.size() > 1 ? std::max(1.0, std::sqrt(chi / double(nights.size() - 1))) : 1.0;
    return SkyClock{mean, scatter / std::sqrt(weights), levels};
}
