#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The battery life estimator: how long a battery-powered logger runs under a
// trigger mode, from a fixed model of its current draw.
namespace battery {
constexpr double IQuiescent = 6.0E-7; // amperes while asleep
constexpr double IWake = 1.0E-2;      // amperes while awake
constexpr double IMeasure = 5.5E-2;   // amperes while measuring
constexpr double TWake = 5.0E-2;      // share of the interval spent awake
constexpr double kMeasureSeconds = 5;
constexpr double kHoursPerDay = 24;
constexpr double kHoursPerMonth = 744; // 31 days
} // namespace battery

struct BatteryEstimate {
    QString duration; // "%.0fhours, or %.0fdays, or %.1f months", or "Not applicable"
    QString until;    // the end time, or "Not applicable"
};

inline const QString kNotApplicable = QStringLiteral("Not applicable");

// The estimate from the controls' texts: the capacity text (its first word,
// in mAh), the selected trigger item (-1 for none), the seconds and minutes
// boxes, and the current local time. Nothing (the boxes keep their text)
// for no selection or an item above 7.
std::optional<BatteryEstimate> estimateBatteryLife(const QString &capacityText, int triggerItem,
                                                   const QString &secondsText, const QString &minutesText,
                                                   const QDateTime &now);

// Whole hours, a half going to the even neighbour.
double roundHalfToEven(double hours);
