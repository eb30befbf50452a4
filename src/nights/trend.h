#pragma once

#include "nights/nightsummary.h"

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cmath>
#include <optional>

// The slope of a figure over the years, resistant to a few odd nights:
// the median of the slopes between every two nights (Theil and Sen), its
// 95 % interval from the ranks of those slopes (Sen 1968), and the line
// through the median of what is left.
struct Trend {
    qsizetype nights = 0;
    QDate from, to;
    double perYear = 0;       // mpsas a year
    double low = 0, high = 0; // the 95 % interval of perYear
    double atFrom = 0;        // the line's value at `from`
    double uncertainty() const { return (high - low) / 2; }
    double at(const QDate &date) const;
};
constexpr int kTrendLeastNights = 10;
constexpr int kTrendLeastDays = 180;
// Nothing with fewer than kTrendLeastNights points or spanning less than
// kTrendLeastDays.
std::optional<Trend> theilSen(const QList<std::pair<QDate, double>> &points);

// A change in mpsas a year as the sky's brightness in percent a year:
// positive when the sky grows brighter (mpsas falling).
double brighteningPercent(double mpsasPerYear);
// "the sky 4.8 % a year brighter" (or darker).
QString brightnessWords(double mpsasPerYear);

// What the years say of a meter's sky: the trend of its clear nights' sky
// (each clear night's clear median without the Milky Way; dark readings
// have the moon down), and the ageing check, the same of the evening
// twilight. When the twilight's interval leaves out 0 the meter drifts:
// the sky's own trend is the sky's less the twilight's, their
// uncertainties added in quadrature. A drift under kAgeingLeastPerYear is
// taken for none: the sky's own share of twilight is that small.
constexpr double kAgeingLeastPerYear = 0.005;
struct SkyTrend {
    std::optional<Trend> sky, twilight;
    bool ageing() const
    {
        return twilight && (twilight->low > 0 || twilight->high < 0) &&
               std::abs(twilight->perYear) >= kAgeingLeastPerYear;
    }
    std::optional<double> corrected() const;
    double correctedUncertainty() const;
};
SkyTrend skyTrend(const QList<NightSummary> &nights);

// As velmora nights --trend prints it, and as its JSON.
QString trendText(const SkyTrend &trend);
QJsonObject trendJson(const SkyTrend &trend);
