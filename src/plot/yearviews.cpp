/*
 * Sorts night records into a year's grid of cells and paints such grids, and a moon grid made
 * elsewhere, through a QPainter. yearGrid takes each record through clockTime and nightSlot to a
 * night and a ten-minute slot, then adds it to a mean (hourglass) or a count (jellyfish) and
 * settles the value range. paintYearGrid turns cells into colours through scaleOf, which reads
 * that range and gamma, so the grid must be complete before it is painted. The cells and the
 * colour bar share cellColour and therefore agree. writePicture runs any such drawing into an SVG
 * or a PNG.
 */
#include "plot/yearviews.h"

#include "nights/skystats.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QSvgGenerator>

#include <algorithm>
#include <vector>

namespace {
constexpr qint64 kMinuteMs = 60000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kNightStartMs = kYearNightStartHour * kHourMs;
constexpr qint64 kSlotMs = 10 * kMinuteMs;

const QDate kEpochDay(1970, 1, 1);

// Rounds towards minus infinity for a positive b, where C++ division rounds towards zero:
// floorDiv(-1, 10) is -1, not 0. Times before 1970 thus fall on the right day.
qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

// A record's time on the clock the hours are read on, and where that
// clock's night begins (milliseconds into its day).
qint64 clockTime(const NightRecord &r, const YearGridOptions &o)
{
    switch (o.hours) {
    case YearHours::Local:
        return r.wall;
    case YearHours::Standard:
        // The offset is constant, so these hours don't jump when local clocks change; the offset
        // is in seconds, the times in milliseconds.
        return r.utc + qint64(o.standardOffsetSeconds) * 1000;
    case YearHours::Utc:
        return r.utc;
    }
    return r.wall;
}
qint64 nightStartMs(const YearGridOptions &o)
{
    // In UTC the night begins at the same instant as it does in standard time, so the start moves
    // back by the offset. It can become negative, or pass 24 hours, for large offsets; nightSlot
    // and slotTime both allow for that.
    return o.hours == YearHours::Utc ? kNightStartMs - qint64(o.standardOffsetSeconds) * 1000 : kNightStartMs;
}

// The day number (days since 1970) of a time's night, by its evening, and
// the ten-minute step of the night it falls in (-1: outside the night).
std::pair<qint64, int> nightSlot(qint64 time, qint64 start = kNightStartMs)
{
    // Taking off the start first puts the hours before it with the previous day's night: one
    // millisecond before the start still gives the day before.
    const qint64 day = floorDiv(time - start, kDayMs);
    // Between 0 and a day less a millisecond, since floorDiv rounded down; 25 minutes into the
    // night gives slot 2.
    const qint64 since = time - day * kDayMs - start;
    const int slot = since < kYearNightSlots * kSlotMs ? int(since / kSlotMs) : -1;
    return {day, slot};
}

QDate seasonStart(int year, YearSeason season)
{
    return QDate(year, season == YearSeason::JulyToJune ? 7 : 1, 1);
}
// The year a night is filed under, matching seasonStart: with July to June, an evening in March
// 2020 belongs to 2019, one in July 2020 to 2020.
int seasonOf(QDate evening, YearSeason season)
{
    return season == YearSeason::JulyToJune && evening.month() < 7 ? evening.year() - 1 : evening.year();
}

QString slotTime(int slot, const YearGridOptions &o)
{
    // The remainder is taken twice because the first can be negative when the night starts before
    // midnight UTC: -30 minutes becomes 1410, shown as 23:30.
    const qint64 minutes = ((nightStartMs(o) / kMinuteMs + slot * 10) % (24 * 60) + 24 * 60) % (24 * 60);
    return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

// Where t (0 to 1) lies on the colour scale: for the hourglass, 0 the
// brightest sky, pale yellow, 1 the darkest, deep blue to black; in night
// vision, dim reds only.
QRgb skyColour(double t, bool night)
{
    t = std::clamp(t, 0.0, 1.0);
    if (night)
        return qRgb(int(130 * (1 - t) + 20), 0, 0);
    // By day the scale runs from (255, 235, 90) at t = 0 to about (0, 0, 36) at t = 1. Green falls
    // faster than red, so the middle passes through warm tones, while the sine lifts blue there.
    const double r = 255 * std::pow(1 - t, 1.2), g = 235 * std::pow(1 - t, 1.6), b = 90 + 90 * std::sin(t * M_PI);
    return qRgb(int(r), int(g), int(std::min(255.0, b * (1 - t * 0.6))));
}

// For the jellyfish, 0 the fewest readings in a cell, 1 the most.
QRgb densityColour(double t, bool night)
{
    t = std::clamp(t, 0.0, 1.0);
    if (night)
        return qRgb(int(40 + 140 * t), 0, 0);
    // Red is full from t = 0.625 and green only begins at about 0.31, so the scale goes from blue
    // through red to yellow.
    return qRgb(int(255 * std::min(1.0, t * 1.6)), int(255 * std::clamp(t * 1.6 - 0.5, 0.0, 1.0)),
                int(120 * (1 - t) + 60));
}

// Where a cell's value lies on its grid's colour scale (logarithmic for
// counts: a few readings must still show beside thousands).
double scaleOf(const YearGrid &grid, double v)
{
    const double lo = grid.valueLow, hi = grid.valueHigh;
    // Also true when either end is NaN. A grid whose filled cells all hold one value gets the
    // middle colour, and neither formula below divides by zero.
    if (!(hi > lo))
        return 0.5;
    // Gamma bends the even scale so that the median cell comes out at half way; see the end of
    // yearGrid.
    if (grid.kind == YearViewKind::Hourglass)
        return std::pow(std::clamp((v - lo) / (hi - lo), 0.0, 1.0), grid.gamma);
    // Needs lo above zero, which holds because yearGrid leaves empty cells out of the range. With
    // counts from 1 to 1000, a cell of 10 lies a third of the way up.
    return std::log(v / lo) / std::log(hi / lo);
}

QRgb cellColour(const YearGrid &grid, double v, bool night)
{
    return grid.kind == YearViewKind::Hourglass ? skyColour(scaleOf(grid, v), night)
                                                : densityColour(scaleOf(grid, v), night);
}

// The jellyfish's range from the year's readings: from the 1st in a
// thousand brightest to the 1st in a thousand darkest, in whole mpsas, at
// least three of them; finer steps when the range is narrow.
void chooseJellyfishRange(YearGrid &grid, std::vector<float> values)
{
    double low = 16.0, high = 23.0;
    if (!values.empty()) {
        const auto quantile = [&values](double q) {
            // The index is rounded down and stays inside the vector: for 10001 values the two
            // quantiles are those at 10 and 9990 in sorted order.
            const auto at = values.begin() + qsizetype(q * double(values.size() - 1));
            std::nth_element(values.begin(), at, values.end());
            return double(*at);
        };
        low = std::floor(quantile(0.001));
        high = std::ceil(quantile(0.999));
        // A narrow range is widened towards the bright side only, so the dark end stays where the
        // readings put it.
        if (high - low < 3)
            low = high - 3;
    }
    grid.high = high;
    grid.step = 0.05;
    // Coarsens only while there would be more than 200 rows: a range of 7 keeps 0.05 (140 rows),
    // 12 takes 0.1 (120 rows), 25 passes 0.1 (250) and settles on 0.2 (125). Each step divides a
    // whole mpsas evenly, so the rows fill the range exactly.
    for (const double step : {0.1, 0.2, 0.25, 0.5})
        if ((high - low) / grid.step > 200)
            grid.step = step;
    grid.rows = int(std::lround((high - low) / grid.step));
}
} // namespace

QString yearHoursWords(const YearGridOptions &options)
{
    switch (options.hours) {
    case YearHours::Local:
        return QStringLiteral("local time");
    case YearHours::Standard: {
        // The sign is written separately, so the minutes are taken without it: -12600 seconds
        // gives 210 minutes and "UTC-03:30".
        const int minutes = std::abs(options.standardOffsetSeconds) / 60;
        return QStringLiteral("standard time (UTC%1%2:%3)")
            .arg(QChar(options.standardOffsetSeconds < 0 ? u'-' : u'+'))
            .arg(minutes / 60, 2, 10, QChar(u'0'))
            .arg(minutes % 60, 2, 10, QChar(u'0'));
    }
    case YearHours::Utc:
        return QStringLiteral("UTC");
    }
    return {};
}

// A season across two calendar years names both, the second by two digits: 2019/20, and 1999/00 at
// the century's turn.
QString YearGrid::yearWords() const
{
    return options.season == YearSeason::JulyToJune
               ? QStringLiteral("%1/%2").arg(year).arg((year + 1) % 100, 2, 10, QChar(u'0'))
               : QString::number(year);
}

QString YearGrid::cellText(int column, int row) const
{
    // The axes swap between the kinds: the hourglass has nights as columns and slots as rows, the
    // jellyfish has slots as columns and brightness as rows.
    if (kind == YearViewKind::Hourglass) {
        const float v = at(column, row);
        return QStringLiteral("%1 %2: %3")
            .arg(first.addDays(column).toString(Qt::ISODate), slotTime(row, options),
                 std::isnan(v) ? QStringLiteral("no reading") : QStringLiteral("%1 mpsas").arg(double(v), 0, 'f', 2));
    }
    // Row 0 is the darkest, so a row's upper edge falls as its number grows: with high 23 and step
    // 0.05, row 10 covers 22.45 to 22.50.
    const double top = high - step * row;
    return QStringLiteral("%1, %2 to %3 mpsas: %4 readings")
        .arg(slotTime(column, options))
        .arg(top - step, 0, 'f', 2)
        .arg(top, 0, 'f', 2)
        .arg(qint64(at(column, row)));
}

// The two kinds mark an empty cell differently: a mean has no neutral number and uses NaN, a count
// is simply zero.
bool YearGrid::filled(int column, int row) const
{
    const float value = at(column, row);
    return kind == YearViewKind::Hourglass ? !std::isnan(value) : value > 0;
}

// The cell of the last column that holds anything, or nothing for an empty grid. In a jellyfish
// that column is the latest time of night with readings, not a date.
std::optional<QPoint> YearGrid::lastNight() const
{
    for (int column = columns - 1; column >= 0; --column) {
        std::optional<int> best;
        for (int row = 0; row < rows; ++row) {
            if (!filled(column, row))
                continue;
            // The jellyfish takes the column's fullest cell, the hourglass the one nearest the
            // middle of the night. Both comparisons are strict, so a tie keeps the upper row.
            const bool better =
                !best || (kind == YearViewKind::Jellyfish ? at(column, row) > at(column, *best)
                                                          : std::abs(row - rows / 2) < std::abs(*best - rows / 2));
            if (better)
                best = row;
        }
        if (best)
            return QPoint(column, *best);
    }
    return std::nullopt;
}

YearGrid yearGrid(YearViewKind kind, const QList<NightRecord> &records, int year, const YearGridOptions &options)
{
    YearGrid grid;
    grid.kind = kind;
    grid.year = year;
    grid.options = options;
    grid.first = seasonStart(year, options.season);
    const qint64 first = kEpochDay.daysTo(grid.first);
    // 365 or 366, by the season's own February: the season from July 2019 has 366 days, that from
    // July 2020 has 365.
    const qint64 days = grid.first.daysTo(grid.first.addYears(1));
    const qint64 start = nightStartMs(options);
    const bool hourglass = kind == YearViewKind::Hourglass;
    // Records are in time order: the year's lie together, within a day of
    // their instants whatever the clock.
    const auto from = std::lower_bound(records.begin(), records.end(), first * kDayMs + start - kDayMs,
                                       [](const NightRecord &r, qint64 utc) { return r.utc < utc; });
    const qint64 past = (first + days) * kDayMs + start + kDayMs;
    // Each record of the year's nights: its column (the night) and slot.
    struct Placed {
        // Points into the caller's records, so it must not outlive this call.
        const NightRecord *record;
        int column, slot;
    };
    std::vector<Placed> placed;
    for (auto r = from; r != records.end() && r->utc < past; ++r) {
        const auto [day, slot] = nightSlot(clockTime(*r, options), start);
        if (slot >= 0 && day >= first && day - first < days)
            placed.push_back({&*r, int(day - first), slot});
    }
    grid.records = qsizetype(placed.size());
    if (hourglass) {
        grid.columns = int(days);
        grid.rows = kYearNightSlots;
    } else {
        // The brightness range depends on the year's readings, so they are all collected before
        // the number of rows is known; this is why placing and adding up are two passes.
        std::vector<float> values;
        values.reserve(placed.size());
        for (const Placed &p : placed)
            values.push_back(p.record->mpsas);
        chooseJellyfishRange(grid, std::move(values));
        grid.columns = kYearNightSlots;
    }
    // Zero is the starting point for both the hourglass's sums and the jellyfish's counts. Cells
    // are stored row by row, at row * columns + column.
    grid.values.fill(0.0f, qsizetype(grid.columns) * grid.rows);
    QList<int> counts(hourglass ? grid.values.size() : 0, 0);
    for (const Placed &p : placed) {
        if (hourglass) {
            const qsizetype cell = qsizetype(p.slot) * grid.columns + p.column;
            grid.values[cell] += p.record->mpsas;
            ++counts[cell];
            continue;
        }
        const double mpsas = p.record->mpsas;
        // Counts rows down from the dark end: 22.47 with high 23 and step 0.05 gives 10.6, so row
        // 10, the row cellText describes as 22.45 to 22.50.
        const int row = int(std::floor((grid.high - mpsas) / grid.step));
        // Readings beyond the range are counted for the footer and still added, to the edge row
        // the clamp gives them. One exactly at the low end computes a row past the last and is
        // clamped too, but not counted as clipped; the tolerance allows for rounding.
        if (mpsas > grid.high)
            ++grid.clippedDark;
        else if (mpsas < grid.low() - 1e-6)
            ++grid.clippedBright;
        grid.values[qsizetype(std::clamp(row, 0, grid.rows - 1)) * grid.columns + p.slot] += 1;
    }
    for (qsizetype i = 0; i < grid.values.size(); ++i) {
        float &v = grid.values[i];
        // The sums become means here; empty cells turn into NaN and are then left out of the
        // range.
        if (hourglass)
            v = counts[i] ? v / float(counts[i]) : std::numeric_limits<float>::quiet_NaN();
        if (hourglass ? std::isnan(v) : v <= 0)
            continue;
        // Written as a negated comparison because one with NaN is false: a bound that is still NaN
        // takes the first filled value.
        if (!(double(v) >= grid.valueLow))
            grid.valueLow = v;
        if (!(double(v) <= grid.valueHigh))
            grid.valueHigh = v;
    }
    if (hourglass && grid.valueHigh > grid.valueLow) {
        // The median mean half way up the colours: a year's twilights and
        // daylight take most of the range but few of the cells; the night's
        // shades get the rest.
        std::vector<float> means;
        for (float v : std::as_const(grid.values))
            if (!std::isnan(v))
                means.push_back(v);
        // The range has a width here, so there are at least two means and the middle exists. With
        // an even number it is the upper of the two middle ones.
        const auto middle = means.begin() + qsizetype(means.size() / 2);
        std::nth_element(means.begin(), middle, means.end());
        const double share = (double(*middle) - grid.valueLow) / (grid.valueHigh - grid.valueLow);
        // Solves share^gamma = 0.5. Means from 10 to 20 with a median of 18 give a share of 0.8
        // and a gamma of about 3.1. A share near 0 or 1 would bend the scale to an extreme, and at
        // 1 the logarithm is zero, so the gamma is then left as it was.
        if (share > 0.02 && share < 0.98)
            grid.gamma = std::clamp(std::log(0.5) / std::log(share), 0.25, 12.0);
    }
    return grid;
}

// The years that have records, in rising order; years without any are left out. Needs the records
// in time order, since it reads the first and last and searches between them.
QList<int> recordYears(const QList<NightRecord> &records, YearSeason season)
{
    QList<int> years;
    if (records.isEmpty())
        return years;
    const auto eveningOf = [](const NightRecord &r) {
        // Days are cut at noon on the wall clock, so the hours after midnight count to the evening
        // before: 03:00 on 1 January 2020 belongs to 31 December 2019.
        return kEpochDay.addDays(floorDiv(r.wall - kDayMs / 2, kDayMs));
    };
    const int firstYear = seasonOf(eveningOf(records.first()), season);
    const int lastYear = seasonOf(eveningOf(records.last()), season);
    for (int year = firstYear; year <= lastYear; ++year) {
        const qint64 begin = kEpochDay.daysTo(seasonStart(year, season)) * kDayMs + kDayMs / 2;
        const auto at = std::lower_bound(records.begin(), records.end(), begin,
                                         [](const NightRecord &r, qint64 wall) { return r.wall < wall; });
        // The first record at or after the year's start may lie in a later year: with records in
        // 2018 and 2020 only, the search for 2019 finds one of 2020 and the year is skipped.
        if (at != records.end() && seasonOf(eveningOf(*at), season) == year)
            years << year;
    }
    return years;
}

// The texts for the colour bar's ends, both empty when no cell is filled; paintYearGrid takes an
// empty one to mean that no bar is drawn.
std::pair<QString, QString> colourBarLabels(const YearGrid &grid)
{
    if (std::isnan(grid.valueLow))
        return {};
    if (grid.kind == YearViewKind::Hourglass)
        return {QString::number(grid.valueLow, 'f', 2), QString::number(grid.valueHigh, 'f', 2)};
    return {QString::number(qint64(grid.valueLow)), QString::number(qint64(grid.valueHigh))};
}

namespace {
QColor pictureBackground(bool nightVision)
{
    return nightVision ? QColor(0, 0, 0) : QColor(250, 250, 250);
}

// A picture's ink, its ground filled.
QColor beginPicture(QPainter &painter, const QRect &area, bool nightVision)
{
    const QColor text = nightVision ? QColor(190, 40, 40) : QColor(30, 30, 30);
    painter.fillRect(area, pictureBackground(nightVision));
    painter.setPen(text);
    return text;
}

// A colour bar, its high end at the top, named by its unit above it and
// its ends' values beside them; `colourAt` gives the colour a way up it
// (0 the bottom, 1 the top).
void drawColourBar(QPainter &painter, const QRect &bar, int right, const QString &unit, const QString &low,
                   const QString &high, const std::function<QRgb(double)> &colourAt)
{
    const int line = painter.fontMetrics().height();
    QImage ramp(1, 256, QImage::Format_RGB32);
    // Image rows run downwards, so row 0 takes the colour for 1 and row 255 that for 0. The
    // one-pixel-wide ramp is then stretched over the bar.
    for (int y = 0; y < 256; ++y)
        ramp.setPixel(0, y, colourAt(1.0 - y / 255.0));
    painter.drawImage(bar, ramp);
    painter.drawRect(bar.adjusted(0, 0, -1, -1));
    const int x = bar.right() + 6;
    painter.drawText(QRect(x, bar.top() - line - 2, right - x, line), Qt::AlignLeft | Qt::AlignBottom, unit);
    painter.drawText(QRect(x, bar.top(), right - x, line), Qt::AlignLeft | Qt::AlignTop, high);
    painter.drawText(QRect(x, bar.bottom() - line, right - x, line), Qt::AlignLeft | Qt::AlignBottom, low);
}
} // namespace

void paintYearGrid(QPainter &painter, const QRect &area, const YearGrid &grid, bool nightVision,
                   const std::optional<QPoint> &cursor)
{
    const QColor text = beginPicture(painter, area, nightVision);
    const QColor background = pictureBackground(nightVision);
    const QFontMetrics metrics = painter.fontMetrics();
    const int line = metrics.height();
    const bool hourglass = grid.kind == YearViewKind::Hourglass;
    const auto [lowLabel, highLabel] = colourBarLabels(grid);
    const QString unit = hourglass ? QStringLiteral("mpsas") : QStringLiteral("readings");
    // The colour bar to the right of the grid: its ends the grid's range.
    const int barWidth = 14;
    const int labels = std::max(
        {metrics.horizontalAdvance(lowLabel), metrics.horizontalAdvance(highLabel), metrics.horizontalAdvance(unit)});
    // Room is kept for the hour labels on the left, the title above, the colour bar and its texts
    // on the right, and the axis labels and footer below. An area too small for a plot is left
    // with its ground only.
    const QRect plot = area.adjusted(metrics.horizontalAdvance(QStringLiteral("00:00")) + 14, line * 2 + 8,
                                     -(barWidth + labels + 24), -(line * 2 + 10));
    if (grid.columns == 0 || plot.width() < 10 || plot.height() < 10)
        return;
    const QString hours = yearHoursWords(grid.options);
    painter.drawText(QRect(area.left(), area.top() + 2, area.width(), line), Qt::AlignCenter,
                     hourglass ? QStringLiteral("Hourglass of %1: mean brightness, the nights across, the hours down")
                                     .arg(grid.yearWords())
                               : QStringLiteral("Jellyfish of %1: readings by hour and brightness, darker sky higher")
                                     .arg(grid.yearWords()));
    // One pixel a cell, stretched over the plot in one go, instead of a rectangle for each of many
    // thousand cells.
    QImage image(grid.columns, grid.rows, QImage::Format_RGB32);
    for (int row = 0; row < grid.rows; ++row) {
        auto *pixels = reinterpret_cast<QRgb *>(image.scanLine(row));
        for (int column = 0; column < grid.columns; ++column)
            pixels[column] =
                grid.filled(column, row) ? cellColour(grid, grid.at(column, row), nightVision) : background.rgb();
    }
    painter.drawImage(plot, image);
    painter.setPen(text);
    painter.drawRect(plot.adjusted(0, 0, -1, -1));

    if (!lowLabel.isEmpty()) {
        const QRect bar(plot.right() + 12, plot.top(), barWidth, plot.height());
        // Gives the value at a height on the bar, the inverse of the marks' formula below. The
        // hourglass's values rise evenly and its colours are bent by gamma; the jellyfish's rise
        // by equal factors, so half way between 1 and 400 stands 20.
        drawColourBar(painter, bar, area.right(), unit, lowLabel, highLabel, [&](double t) {
            const double v = hourglass ? grid.valueLow + t * (grid.valueHigh - grid.valueLow)
                                       : grid.valueLow * std::pow(grid.valueHigh / grid.valueLow, t);
            return cellColour(grid, v, nightVision);
        });
        const int x = bar.right() + 6;
        // Round values between the ends, where they stand on the bar.
        QList<double> marks;
        if (hourglass) {
            // Whole mpsas for the hourglass, only even ones over a range wider than 8; powers of
            // ten for the jellyfish. Every mark lies below the high end and not below the low one,
            // so the range divided by further down is never zero.
            const int every = grid.valueHigh - grid.valueLow > 8 ? 2 : 1;
            for (int m = int(std::ceil(grid.valueLow)); m < grid.valueHigh; ++m)
                if (m % every == 0)
                    marks << m;
        } else {
            for (double m = 10; m < grid.valueHigh; m *= 10)
                if (m > grid.valueLow)
                    marks << m;
        }
        for (const double m : std::as_const(marks)) {
            const double t = hourglass ? (m - grid.valueLow) / (grid.valueHigh - grid.valueLow)
                                       : std::log(m / grid.valueLow) / std::log(grid.valueHigh / grid.valueLow);
            const int y = bar.bottom() - int(t * bar.height());
            if (y - line < bar.top() + line || y + line > bar.bottom() - line / 2)
                continue; // it would meet an end's label
            painter.drawLine(bar.right() + 1, y, bar.right() + 4, y);
            painter.drawText(QRect(x, y - line / 2, area.right() - x, line), Qt::AlignLeft | Qt::AlignVCenter,
                             QString::number(m, 'f', 0));
        }
    }
    // The hours: down the hourglass, across the jellyfish.
    const auto hourAt = [&](int slot) {
        return hourglass ? plot.top() + plot.height() * slot / kYearNightSlots
                         : plot.left() + plot.width() * slot / kYearNightSlots;
    };
    // Twelve slots are two hours. The loop includes the slot just past the last, whose place is
    // the plot's far edge.
    for (int slot = 0; slot <= kYearNightSlots; slot += 12) {
        const int at = hourAt(slot);
        const QString label = slotTime(slot, grid.options);
        if (hourglass)
            painter.drawText(QRect(area.left(), at - line / 2, plot.left() - area.left() - 6, line),
                             Qt::AlignRight | Qt::AlignVCenter, label);
        else
            painter.drawText(QRect(at - 30, plot.bottom() + 4, 60, line), Qt::AlignCenter, label);
    }
    if (hourglass) {
        for (int month = 0; month < 12; ++month) {
            const QDate day = grid.first.addMonths(month);
            // Placed by days, not by twelfths, so the ticks meet the columns of the months' first
            // nights although months differ in length.
            const int x = plot.left() + int(double(plot.width()) * grid.first.daysTo(day) / double(grid.columns));
            painter.drawLine(x, plot.bottom(), x, plot.bottom() + 4);
            painter.drawText(QRect(x, plot.bottom() + 4, plot.width() / 12, line), Qt::AlignCenter,
                             QLocale::c().monthName(day.month(), QLocale::ShortFormat));
        }
    } else {
        const int every = grid.high - grid.low() > 12 ? 2 : 1;
        for (int mpsas = int(std::ceil(grid.low())); mpsas <= int(grid.high); ++mpsas) {
            if (mpsas % every != 0)
                continue;
            // The same direction as the rows, dark at the top: over 16 to 23 on a plot 350 pixels
            // high, 20 stands 150 pixels down.
            const int y = plot.top() + int(plot.height() * (grid.high - mpsas) / (grid.high - grid.low()));
            painter.drawText(QRect(area.left(), y - line / 2, plot.left() - area.left() - 6, line),
                             Qt::AlignRight | Qt::AlignVCenter, QString::number(mpsas));
        }
    }
    QString footer = QStringLiteral("%1 readings; %2")
                         .arg(grid.records)
                         .arg(hourglass ? hours + QStringLiteral(" down, months across")
                                        : hours + QStringLiteral(" across, mpsas up"));
    if (grid.clippedBright > 0)
        footer += QStringLiteral("; %1 brighter than %2 on the bottom row").arg(grid.clippedBright).arg(grid.low());
    if (grid.clippedDark > 0)
        footer += QStringLiteral("; %1 darker than %2 on the top row").arg(grid.clippedDark).arg(grid.high);
    painter.drawText(QRect(area.left(), area.bottom() - line, area.width(), line), Qt::AlignCenter, footer);
    if (cursor) {
        const double cw = double(plot.width()) / grid.columns, ch = double(plot.height()) / grid.rows;
        // A column may be only a pixel or two wide, so the frame is drawn around at least three
        // pixels and two outside them. It comes last to lie over everything else.
        const QRectF cell(plot.left() + cursor->x() * cw, plot.top() + cursor->y() * ch, std::max(cw, 3.0),
                          std::max(ch, 3.0));
        painter.setPen(QPen(nightVision ? QColor(255, 80, 80) : QColor(0, 160, 255), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(cell.adjusted(-2, -2, 2, 2));
    }
}

void paintMoonSky(QPainter &painter, const QRect &area, const MoonSky &moon, bool nightVision)
{
    const QColor text = beginPicture(painter, area, nightVision);
    const QFontMetrics metrics = painter.fontMetrics();
    const int line = metrics.height();
    const QString lowLabel = std::isnan(moon.low) ? QString() : QString::number(moon.low, 'f', 2);
    const QString highLabel = std::isnan(moon.high) ? QString() : QString::number(moon.high, 'f', 2);
    const int labels =
        std::max({metrics.horizontalAdvance(highLabel), metrics.horizontalAdvance(QStringLiteral("mpsas"))});
    const QRect plot = area.adjusted(metrics.horizontalAdvance(QStringLiteral("down")) + 14, line * 2 + 8,
                                     -(14 + labels + 24), -(line * 2 + 10));
    // The name, and what the cells hold where the width allows.
    const QString title =
        QStringLiteral("%1: median brightness by the moon's phase and altitude, the sun below -18°").arg(moon.name);
    painter.drawText(QRect(area.left(), area.top() + 2, area.width(), line), Qt::AlignCenter,
                     metrics.horizontalAdvance(title) <= area.width() ? title : moon.name);
    if (plot.width() < 20 || plot.height() < 20)
        return;
    const double cw = double(plot.width()) / MoonSky::kPhases, ch = double(plot.height()) / MoonSky::kAltitudes;
    const auto colourOf = [&](double v) {
        // An even scale without gamma, so the colour bar below can pass its height straight to
        // skyColour. A single value for all cells gets the middle colour.
        const double t = moon.high > moon.low ? (v - moon.low) / (moon.high - moon.low) : 0.5;
        return QColor(skyColour(t, nightVision));
    };
    for (int altitude = 0; altitude < MoonSky::kAltitudes; ++altitude)
        for (int phase = 0; phase < MoonSky::kPhases; ++phase) {
            // Altitude rows count from the bottom up. QRect::bottom() is the last pixel inside the
            // plot, hence the + 1 to reach its edge.
            const QRectF cell(plot.left() + phase * cw, plot.bottom() + 1 - (altitude + 1) * ch, cw, ch);
            const float v = moon.at(phase, altitude);
            if (std::isnan(v))
                continue;
            const QColor colour = colourOf(v);
            painter.fillRect(cell, colour);
            // The number is written only where a cell has room for it; its ink is chosen against
            // the cell's colour, dark on light and light on dark.
            if (cw >= metrics.horizontalAdvance(QStringLiteral("00.00")) + 4 && ch >= line) {
                painter.setPen(nightVision ? QColor(0, 0, 0) : colour.lightness() > 140 ? Qt::black : Qt::white);
                if (nightVision && colour.red() < 120)
                    painter.setPen(QColor(200, 60, 60));
                painter.drawText(cell, Qt::AlignCenter, QString::number(double(v), 'f', 2));
            }
        }
    // The cells' numbers changed the pen, so the ink is restored for the frame and labels.
    painter.setPen(text);
    painter.drawRect(plot.adjusted(0, 0, -1, -1));
    for (int phase = 0; phase <= MoonSky::kPhases; phase += 2) {
        const int x = plot.left() + int(phase * cw);
        painter.drawText(QRect(x - 30, plot.bottom() + 4, 60, line), Qt::AlignCenter, QString::number(phase * 10));
    }
    // The moon down in the bottom row; above it, the altitudes at the rows' edges.
    const auto rowLabel = [&](double y, const QString &label) {
        painter.drawText(QRect(area.left(), int(y) - line / 2, plot.left() - area.left() - 6, line),
                         Qt::AlignRight | Qt::AlignVCenter, label);
    };
    rowLabel(plot.bottom() + 1 - 0.5 * ch, QStringLiteral("down"));
    // Row 0 is the moon below the horizon, so edge 1 is 0° and each row above spans 9°: row 3 runs
    // from 18° to 27°. Rows lower than two lines of text get every second label.
    for (int edge = 1; edge <= MoonSky::kAltitudes; edge += ch >= 2 * line ? 1 : 2)
        rowLabel(plot.bottom() + 1 - edge * ch, QStringLiteral("%1°").arg((edge - 1) * 9));
    const QString footer = QStringLiteral("the moon's illuminated fraction across (%), its altitude up");
    painter.drawText(QRect(area.left(), area.bottom() - line, area.width(), line), Qt::AlignCenter,
                     metrics.horizontalAdvance(footer) <= area.width()
                         ? footer
                         : QStringLiteral("moon lit (%) across, altitude up"));
    if (!lowLabel.isEmpty()) {
        drawColourBar(painter, QRect(plot.right() + 12, plot.top(), 14, plot.height()), area.right(),
                      QStringLiteral("mpsas"), lowLabel, highLabel,
                      [nightVision](double t) { return skyColour(t, nightVision); });
    }
}

// Runs `draw` on a painter for the chosen format; false when painting can't begin or end, or the
// PNG can't be saved. A new QImage has undefined pixels, so `draw` must fill the whole size.
bool writePicture(QIODevice *device, bool svg, QSize size, const QString &title,
                  const std::function<void(QPainter &)> &draw)
{
    QSvgGenerator generator;
    QImage image(size, QImage::Format_RGB32);
    if (svg) {
        generator.setOutputDevice(device);
        generator.setSize(size);
        generator.setViewBox(QRect(QPoint(0, 0), size));
        generator.setTitle(title);
        // As a screen and a PNG have it: a picture recorded for the screen
        // is drawn at its own size, fonts in points come out as on screen.
        generator.setResolution(96);
    }
    // Declared after the generator and the image, so that it is destroyed before the device it
    // paints on, also on the early return.
    QPainter painter;
    if (!(svg ? painter.begin(&generator) : painter.begin(&image)))
        return false;
    draw(painter);
    // Painting must end before the image is saved, and ending is also what completes the SVG; a
    // failed end skips the saving.
    return painter.end() && (svg || image.save(device, "PNG"));
}
