#pragma once

#include <QList>
#include <QString>
#include <QTimeZone>

// Ticks on a time axis that stand where they say: on the 1st of January
// of a year, the 1st of a month, a day's midnight (in `zone`), as the span
// shown asks, never spread evenly and labelled by whatever date falls
// there. An axis of wall-clock times (wallclock.h) takes UTC.
struct CalendarTick {
    qint64 ms = 0; // since 1970, the boundary's instant
    QString label;
};
struct CalendarTicks {
    QString format; // "yyyy", "MMM yyyy" or "d MMM"
    QList<CalendarTick> ticks;
};
// The boundaries within [fromMs, toMs]: years over a span of more than
// three years, months over more than 90 days, days otherwise; every first,
// second, … of them so that at most `most` stand in the span.
CalendarTicks calendarTicks(qint64 fromMs, qint64 toMs, int most, const QTimeZone &zone = QTimeZone::systemTimeZone());
