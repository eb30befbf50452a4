/*
 * Sums up sets of meter records in two ways: a histogram of the readings taken in the dark, and
 * for each set a grid of median brightness by the moon's phase and altitude. skyStats() splits
 * each set into nights, computes the sky of each night once and sorts its readings into both. A
 * single set gets one histogram series per year, several sets get one series each. The helpers
 * above it choose the bin, the moon's altitude and the median.
 */
#include "nights/skystats.h"

#include <algorithm>
#include <vector>

namespace {
// Readings beyond either end of the scale are counted in the first or last bin, so none is lost
// from the total.
int histogramBin(float mpsas)
{
    const int bin = int(std::floor((double(mpsas) - DarkHistogram::kLow) / DarkHistogram::kStep));
    return std::clamp(bin, 0, DarkHistogram::kBins - 1);
}

// The moon's altitude at an instant, from the night's path (every ten
// minutes), taken on the straight line between its two nearest points.
std::optional<double> moonAltitude(const NightSky &sky, qint64 utc)
{
    const QList<QPointF> &path = sky.moonPath;
    const auto after =
        std::lower_bound(path.begin(), path.end(), double(utc), [](const QPointF &p, double t) { return p.x() < t; });
    // The path must be in time order. Nothing is extrapolated: an instant past the last point, or
    // at or before the first, has no altitude.
    if (after == path.begin() || after == path.end())
        return std::nullopt;
    const QPointF a = *(after - 1), b = *after;
    // Between points of 20° and 22° ten minutes apart, four minutes in gives 20 + 2 * 4 / 10 =
    // 20.8°.
    return a.y() + (b.y() - a.y()) * (double(utc) - a.x()) / (b.x() - a.x());
}

bool sunBelowAstronomical(const NightSky &sky, qint64 utc)
{
    const NightSky::Crossing &c = sky.astronomical;
    // With only one of the crossings known, the night's own start or end stands in for the other.
    if (!c.dusk && !c.dawn)
        return false;
    return utc >= c.dusk.value_or(sky.from) && utc <= c.dawn.value_or(sky.to);
}

// Reorders the values and needs at least one. For 5, 1, 4, 2 the middle is 4 and the largest
// before it 2, giving 3.
float median(std::vector<float> &values)
{
    const auto middle = values.begin() + qsizetype(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2)
        return *middle;
    const float below = *std::max_element(values.begin(), middle);
    return (below + *middle) / 2;
}
} // namespace

QString MoonSky::cellText(int phase, int altitude) const
{
    // Row 0 is the moon down, so row 3 reads 18–27°; this must match the rows skyStats() fills.
    const QString moon = altitude == 0 ? QStringLiteral("the moon down")
                                       : QStringLiteral("%1–%2° up").arg((altitude - 1) * 9).arg(altitude * 9);
    const float v = at(phase, altitude);
    return QStringLiteral("moon %1–%2 %, %3: %4")
        .arg(phase * 10)
        .arg(phase * 10 + 10)
        .arg(moon,
             std::isnan(v)
                 ? QStringLiteral("no reading")
                 : QStringLiteral("%1 mpsas (%2 readings)").arg(double(v), 0, 'f', 2).arg(countAt(phase, altitude)));
}

SkyStats skyStats(const QList<NamedRecords> &sets, const Site &site, const std::atomic<bool> *cancel)
{
    SkyStats stats;
    const bool byYear = sets.size() == 1;
    QHash<int, qsizetype> yearSeries;
    // Gives an index, not a reference, because a later append may move the series in memory.
    const auto seriesOf = [&](const QString &name) {
        DarkHistogram::Series series;
        series.name = name;
        series.counts.fill(0, DarkHistogram::kBins);
        stats.histogram.series << series;
        return stats.histogram.series.size() - 1;
    };
    for (const NamedRecords &set : sets) {
        const qsizetype meterSeries = byYear ? -1 : seriesOf(set.name);
        std::vector<std::vector<float>> cells(size_t(MoonSky::kPhases * MoonSky::kAltitudes));
        for (const Night &night : splitNights(set.records)) {
            // A cancelled run returns what it has: the current set has no moon grid yet and the
            // series are unsorted.
            if (cancel && *cancel)
                return stats;
            const NightSky sky = nightSky(site, night.evening);
            // A full moon's fraction of 1 would land one past the last phase, hence the clamp.
            const int phase = std::clamp(int(sky.moonFraction * MoonSky::kPhases), 0, MoonSky::kPhases - 1);
            qsizetype series = meterSeries;
            if (byYear) {
                // The evening's year counts for the whole night, so readings after midnight on New
                // Year stay in the old year.
                const auto found = yearSeries.constFind(night.evening.year());
                series = found != yearSeries.cend()
                             ? *found
                             : yearSeries[night.evening.year()] = seriesOf(QString::number(night.evening.year()));
            }
            DarkHistogram::Series &counted = stats.histogram.series[series];
            for (qsizetype i = night.first; i < night.first + night.count; ++i) {
                const NightRecord &r = set.records[i];
                if (sky.isDark(r.utc)) {
                    ++counted.counts[histogramBin(r.mpsas)];
                    ++counted.total;
                }
                if (!sunBelowAstronomical(sky, r.utc))
                    continue;
                const std::optional<double> altitude = moonAltitude(sky, r.utc);
                if (!altitude)
                    continue;
                // 20° gives int(2.2) + 1 = row 3; exactly 0° is already row 1.
                const int row = *altitude < 0 ? 0 : std::clamp(int(*altitude / 9.0) + 1, 1, MoonSky::kAltitudes - 1);
                cells[size_t(row * MoonSky::kPhases + phase)].push_back(r.mpsas);
            }
        }
        MoonSky moon;
        moon.name = set.name;
        for (std::vector<float> &cell : cells) {
            moon.counts << qint64(cell.size());
            moon.medians << (cell.empty() ? std::numeric_limits<float>::quiet_NaN() : median(cell));
            if (const float v = moon.medians.last(); !std::isnan(v)) {
                // The negated test also holds when the bound is NaN, so the first median then
                // replaces it.
                if (!(double(v) >= moon.low))
                    moon.low = v;
                if (!(double(v) <= moon.high))
                    moon.high = v;
            }
        }
        stats.moon << moon;
    }
    // Sorted only now, since yearSeries holds positions in this list.
    if (byYear)
        std::sort(stats.histogram.series.begin(), stats.histogram.series.end(),
                  [](const auto &a, const auto &b) { return a.name < b.name; });
    return stats;
}
