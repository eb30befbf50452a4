#include "nights/trend.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
constexpr double kDaysAYear = 365.25;

double yearsBetween(const QDate &from, const QDate &to)
{
    return double(from.daysTo(to)) / kDaysAYear;
}

// The k-th smallest (from 0) of `values`, reordering them.
double kth(std::vector<float> &values, qsizetype k)
{
    k = std::clamp<qsizetype>(k, 0, qsizetype(values.size()) - 1);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[size_t(k)];
}

double medianOf(std::vector<float> &values)
{
    const qsizetype n = qsizetype(values.size());
    const double upper = kth(values, n / 2);
    return n % 2 ? upper : (upper + kth(values, n / 2 - 1)) / 2;
}

QString signedFigure(double value, int decimals)
{
    return (value > 0 ? QStringLiteral("+") : QString()) + QString::number(value, 'f', decimals);
}

QString trendLine(const Trend &t)
{
    return QStringLiteral("%1 mpsas a year (95 %: %2 to %3)")
        .arg(signedFigure(t.perYear, 3), signedFigure(t.low, 3), signedFigure(t.high, 3));
}

QJsonObject trendObject(const Trend &t)
{
    const auto round = [](double value) { return std::round(value * 10000) / 10000; };
    return {{"nights", t.nights},
            {"from", t.from.toString(Qt::ISODate)},
            {"to", t.to.toString(Qt::ISODate)},
            {"mpsas_per_year", round(t.perYear)},
            {"low_mpsas_per_year", round(t.low)},
            {"high_mpsas_per_year", round(t.high)},
            {"uncertainty_mpsas_per_year", round(t.uncertainty())},
            {"brightening_percent_per_year", std::round(brighteningPercent(t.perYear) * 100) / 100}};
}
} // namespace

double Trend::at(const QDate &date) const
{
    return atFrom + perYear * yearsBetween(from, date);
}

std::optional<Trend> theilSen(const QList<std::pair<QDate, double>> &points)
{
    const qsizetype n = points.size();
    if (n < kTrendLeastNights)
        return std::nullopt;
    Trend trend;
    trend.nights = n;
    trend.from = std::min_element(points.begin(), points.end())->first;
    trend.to = std::max_element(points.begin(), points.end())->first;
    if (trend.from.daysTo(trend.to) < kTrendLeastDays)
        return std::nullopt;
    std::vector<double> years;
    years.reserve(size_t(n));
    for (const auto &[date, value] : points)
        years.push_back(yearsBetween(trend.from, date));
    std::vector<float> slopes;
    slopes.reserve(size_t(n * (n - 1) / 2));
    for (qsizetype i = 0; i < n; ++i)
        for (qsizetype j = i + 1; j < n; ++j)
            if (years[size_t(j)] != years[size_t(i)])
                slopes.push_back(float((points[j].second - points[i].second) / (years[size_t(j)] - years[size_t(i)])));
    const qsizetype pairs = qsizetype(slopes.size());
    trend.perYear = medianOf(slopes);
    // Sen's interval: the slopes C/2 ranks either side of the middle, C
    // from the spread of Kendall's S with no ties.
    const double spreadOfS = std::sqrt(double(n) * double(n - 1) * double(2 * n + 5) / 18.0);
    const double c = 1.96 * spreadOfS;
    trend.low = kth(slopes, qsizetype(std::floor((double(pairs) - c) / 2.0)) - 1);
    trend.high = kth(slopes, qsizetype(std::ceil((double(pairs) + c) / 2.0)));
    std::vector<float> offsets;
    offsets.reserve(size_t(n));
    for (qsizetype i = 0; i < n; ++i)
        offsets.push_back(float(points[i].second - trend.perYear * years[size_t(i)]));
    trend.atFrom = medianOf(offsets);
    return trend;
}

double brighteningPercent(double mpsasPerYear)
{
    return (std::pow(10.0, -0.4 * mpsasPerYear) - 1.0) * 100.0;
}

QString brightnessWords(double mpsasPerYear)
{
    const double percent = brighteningPercent(mpsasPerYear);
    return QStringLiteral("the sky %1 % a year %2")
        .arg(std::abs(percent), 0, 'f', 1)
        .arg(percent >= 0 ? QStringLiteral("brighter") : QStringLiteral("darker"));
}

std::optional<double> SkyTrend::corrected() const
{
    if (!sky || !ageing())
        return std::nullopt;
    return sky->perYear - twilight->perYear;
}

double SkyTrend::correctedUncertainty() const
{
    if (!sky || !twilight)
        return 0;
    return std::hypot(sky->uncertainty(), twilight->uncertainty());
}

SkyTrend skyTrend(const QList<NightSummary> &nights)
{
    QList<std::pair<QDate, double>> sky, twilight;
    for (const NightSummary &n : nights) {
        if (n.clearMedianWithoutMilkyWay && !n.cloudy)
            sky << std::pair{n.evening, *n.clearMedianWithoutMilkyWay};
        if (n.twilight)
            twilight << std::pair{n.evening, *n.twilight};
    }
    return SkyTrend{theilSen(sky), theilSen(twilight)};
}

QString trendText(const SkyTrend &trend)
{
    QString text;
    if (trend.sky) {
        text += QStringLiteral("Sky trend (clear nights, moon down, Milky Way not overhead; %1 nights, %2 to %3):\n"
                               "  %4, %5\n")
                    .arg(trend.sky->nights)
                    .arg(trend.sky->from.toString(Qt::ISODate), trend.sky->to.toString(Qt::ISODate),
                         trendLine(*trend.sky), brightnessWords(trend.sky->perYear));
    } else {
        text += QStringLiteral("Sky trend: too few clear nights (at least %1 over %2 days are needed)\n")
                    .arg(kTrendLeastNights)
                    .arg(kTrendLeastDays);
    }
    if (!trend.twilight) {
        text += QStringLiteral("Ageing check: too few clear evenings measured in twilight (the sun %1° down)\n")
                    .arg(-kTwilightSunAltitude, 0, 'f', 0);
        return text;
    }
    text += QStringLiteral("Ageing check (evening twilight, the sun %1° down; %2 evenings):\n  %3")
                .arg(-kTwilightSunAltitude, 0, 'f', 0)
                .arg(trend.twilight->nights)
                .arg(trendLine(*trend.twilight));
    if (!trend.ageing()) {
        text += QStringLiteral(": no drift beyond its uncertainty; the meter holds its calibration\n");
        return text;
    }
    text += QStringLiteral(": the meter may be ageing, reading %1 % a year %2 light than it did\n")
                .arg(std::abs(brighteningPercent(trend.twilight->perYear)), 0, 'f', 1)
                .arg(trend.twilight->perYear > 0 ? QStringLiteral("less") : QStringLiteral("more"));
    if (const std::optional<double> corrected = trend.corrected())
        text += QStringLiteral("  Sky trend corrected for it: %1 ± %2 mpsas a year (95 %), %3\n")
                    .arg(signedFigure(*corrected, 3))
                    .arg(trend.correctedUncertainty(), 0, 'f', 3)
                    .arg(brightnessWords(*corrected));
    return text;
}

QJsonObject trendJson(const SkyTrend &trend)
{
    QJsonObject o;
    if (trend.sky)
        o["sky"] = trendObject(*trend.sky);
    if (trend.twilight) {
        o["twilight"] = trendObject(*trend.twilight);
        o["ageing"] = trend.ageing();
    }
    if (const std::optional<double> corrected = trend.corrected()) {
        o["corrected_mpsas_per_year"] = std::round(*corrected * 10000) / 10000;
        o["corrected_uncertainty_mpsas_per_year"] = std::round(trend.correctedUncertainty() * 10000) / 10000;
        o["corrected_brightening_percent_per_year"] = std::round(brighteningPercent(*corrected) * 100) / 100;
    }
    return o;
}
