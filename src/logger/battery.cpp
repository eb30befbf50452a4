/*
 * Turns the controls' texts into an average current draw, then into a running time and an end
 * date. The draw is worked out one way for trigger item 1 and another way for items 2 to 7; both
 * paths meet where the capacity is divided by the current.
 */
#include "logger/battery.h"

#include "meter/answerfields.h"
#include "meter/numbertext.h"

#include <QLocale>

#include <array>
#include <cmath>

using namespace battery;

namespace {
// Minutes between measurements for the fixed modes 3 to 7; the hourly mode counts 50.
constexpr std::array<qint32, 8> kFixedMinutes = {0, 0, 0, 5, 10, 15, 30, 50};
} // namespace

double roundHalfToEven(double hours)
{
    const double floor = std::floor(hours);
    const double fraction = hours - floor;
    if (fraction > 0.5)
        return floor + 1;
    if (fraction < 0.5)
        return floor;
    // An exact half ends here: 2.5 becomes 2 and 3.5 becomes 4.
    return std::fmod(floor, 2) == 0 ? floor : floor + 1;
}

std::optional<BatteryEstimate> estimateBatteryLife(const QString &capacityText, int triggerItem,
                                                   const QString &secondsText, const QString &minutesText,
                                                   const QDateTime &now)
{
    if (triggerItem < 0 || triggerItem > 7)
        return std::nullopt;
    const QStringList LStrings = answerFields(capacityText, u' ');
    if (triggerItem == 0 || LStrings.isEmpty())
        return BatteryEstimate{kNotApplicable, kNotApplicable};
    const double BatteryCapacity = toInt32(LStrings.first(), 0);

    double IAverage = 0;
    if (triggerItem == 1) {
        const double s = toDecimal(secondsText, 1);
        // Held within 1 to 5, so the quotient below runs from 5 down to 1.
        const double w = s <= 1 ? 1 : s >= 5 ? 5 : s;
        const double TMeasure = kMeasureSeconds / w;
        IAverage = TMeasure * IMeasure + IWake;
    } else {
        // Fewer than one minute between measurements cannot be; it counts as one.
        const qint32 NMinutes = triggerItem == 2 ? std::max(toInt32(minutesText, 1), 1) : kFixedMinutes[triggerItem];
        // Widened to 64 bits because a large minutes entry times 60 would overflow 32 bits. At 50
        // minutes this is 5 / 3000, about 0.00167.
        const double TMeasure = kMeasureSeconds / (qint64(NMinutes) * 60);
        const double TQuiescent = 1 - (TMeasure + TWake);
        IAverage = (TQuiescent * IQuiescent + TWake * IWake) + TMeasure * IMeasure;
    }
    // Amperes times 1000 are milliamperes, to match a capacity in mAh: 1000 mAh at 0.065 A last
    // about 15.4 hours.
    const double TBattery = BatteryCapacity / (IAverage * 1000);

    // Hours are added on the calendar, as a wall clock counts them.
    const QDateTime wallClock(now.date(), now.time(), Qt::UTC);
    // Only the end time takes rounded hours; the duration text is formatted from the unrounded
    // figure.
    const QDateTime end = wallClock.addSecs(qint64(roundHalfToEven(TBattery)) * 3600);
    const QString format =
        triggerItem == 1 ? QStringLiteral("yy-MM-dd ddd HH:mm:ss") : QStringLiteral("yyyy-MM-dd ddd HH:mm:ss");
    return BatteryEstimate{QString::asprintf("%.0fhours, or %.0fdays, or %.1f months", TBattery,
                                             TBattery / kHoursPerDay, TBattery / kHoursPerMonth),
                           QLocale::c().toString(end, format)};
}
