/*
 * Places axis ticks on true calendar boundaries. The length of the span picks the unit, then steps
 * of that unit are tried from the finest up until the ticks are few enough. An empty or reversed
 * span gives no ticks and no format.
 */
#include "nights/calendarticks.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

CalendarTicks calendarTicks(qint64 fromMs, qint64 toMs, int most, const QTimeZone &zone)
{
    CalendarTicks result;
    if (toMs <= fromMs)
        return result;
    most = std::max(1, most);
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(fromMs, zone),
                    to = QDateTime::fromMSecsSinceEpoch(toMs, zone);
    const qint64 days = from.daysTo(to);
    enum Unit { Days, Months, Years };
    // 15 March to 20 June is 97 days, so months: with `most` 2, step 1 gives April, May and June,
    // one too many, and step 2 gives May alone.
    const Unit unit = days > 3 * 365 ? Years : days > 90 ? Months : Days;
    result.format = unit == Years    ? QStringLiteral("yyyy")
                    : unit == Months ? QStringLiteral("MMM yyyy")
                                     : QStringLiteral("d MMM");
    const QList<int> steps = unit == Years    ? QList<int>{1, 2, 5, 10, 20, 50, 100}
                             : unit == Months ? QList<int>{1, 2, 3, 6, 12}
                                              : QList<int>{1, 2, 7, 14, 28};
    // The first boundary at or after the span's start.
    const QDate start = from.date();
    QDate first = unit == Years    ? QDate(start.year(), 1, 1)
                  : unit == Months ? QDate(start.year(), start.month(), 1)
                                   : start;
    // The boundary found may lie before the span; a span starting exactly at midnight keeps its
    // first day.
    if (QDateTime(first, QTime(0, 0), zone) < from)
        first = unit == Years ? first.addYears(1) : unit == Months ? first.addMonths(1) : first.addDays(1);
    const auto next = [&](const QDate &d, int step) {
        return unit == Years ? d.addYears(step) : unit == Months ? d.addMonths(step) : d.addDays(step);
    };
    for (const int step : steps) {
        // Years and months on multiples of the step, so the labels are round.
        QDate d = first;
        if (unit == Years)
            while (d.year() % step != 0)
                d = d.addYears(1);
        // Counted from January: step 3 allows January, April, July and October, so a February
        // start moves to April.
        if (unit == Months)
            while ((d.month() - 1) % step != 0)
                d = d.addMonths(1);
        QList<CalendarTick> ticks;
        for (; QDateTime(d, QTime(0, 0), zone) <= to; d = next(d, step))
            ticks.append(
                {QDateTime(d, QTime(0, 0), zone).toMSecsSinceEpoch(), QLocale::c().toString(d, result.format)});
        // The coarsest step is taken even when it leaves more than `most` ticks.
        if (ticks.size() <= most || step == steps.last()) {
            result.ticks = ticks;
            break;
        }
    }
    return result;
}
