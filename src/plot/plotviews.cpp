/*
 * Turns the scene's records into chart lines, twilight bands and legend entries, or into the grid
 * of a year. A chart view's build() picks a time range and the legend's nights and hands them to
 * buildWith(), which sets the axes, the legend, the twilight and the lines in that order. The
 * order matters: refresh() and updateTwilight() read the legend's entries, and refresh() also the
 * time axis's range. Overlaid nights are moved onto one noon-to-noon axis, while the timeline
 * keeps plain wall time; lines, twilight, moon and picking must agree on which of the two is in
 * use.
 */
#include "plot/plotviews.h"

#include "plot/nightchartview.h"
#include "plot/nightlegend.h"
#include "plot/plotchart.h"
#include "plot/yearpictureview.h"
#include "widgets/nightvision.h"

#include <QCategoryAxis>
#include <QChart>
#include <QCheckBox>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace {
constexpr qint64 kHourMs = 3600 * 1000LL;

// A colour a night, far apart from its neighbours' (steps of the golden
// angle), or a red of its own in night vision.
QColor nightColour(qsizetype index)
{
    return NightVision::instance().line(index);
}

// The record nearest (x, y) among `count` records from `first`, by the
// share of each axis's span; its time as drawn is its wall time less `shift`.
void considerNearest(const QList<NightRecord> &records, qsizetype first, qsizetype count, qint64 shift, double x,
                     double y, double timeSpan, double skySpan, const NightRecord *&best, double &bestDistance)
{
    const auto begin = records.begin() + first, end = begin + count;
    // The binary search needs the records in rising wall time. It leaves two candidates, the first
    // record at or after x and the one before it, so a record further off in time is not
    // considered even if its brightness fits better.
    auto at =
        std::lower_bound(begin, end, x, [shift](const NightRecord &r, double v) { return double(r.wall - shift) < v; });
    // At the start of the run there is no earlier record, so the same one is tried twice, which
    // does no harm; an empty run gives only its end, which is skipped.
    for (auto it : {at - (at != begin ? 1 : 0), at}) {
        if (it == end)
            continue;
        // Dividing by the spans makes hours and magnitudes comparable: on an axis of 12 hours by 6
        // magnitudes, one hour off counts as much as half a magnitude. `best` and `bestDistance`
        // carry over between calls, so several nights can compete.
        const double dx = (double(it->wall - shift) - x) / timeSpan;
        const double dy = (double(it->mpsas) - y) / skySpan;
        if (const double d = dx * dx + dy * dy; d < bestDistance)
            bestDistance = d, best = &*it;
    }
}
} // namespace

QStringList fillLegend(const PlotScene &scene, const QList<qsizetype> &nights)
{
    QList<LegendEntry> entries;
    QStringList labels, texts;
    // There may be fewer skies than nights, or none without a site; such a night gets its label
    // without the moon. A moon fraction of 0.534 reads as 53%.
    for (qsizetype i : nights) {
        entries << LegendEntry{i, nightColour(i), true};
        labels << scene.nights[i].label();
        texts << labels.last() + (i < scene.skies.size()
                                      ? QStringLiteral(" (moon %1%)").arg(qRound(scene.skies[i].moonFraction * 100))
                                      : QString());
    }
    // The bare labels go along with the texts because draws() asks the legend about a night by its
    // label, without the moon's share.
    scene.legend.setEntries(entries, labels, texts);
    return texts;
}

double PlotView::xOfInstant(qint64 utc, const Night &) const
{
    // Needs a clock: updateTwilight() and refresh() test for one before anything here is called.
    return double(m_scene.clock->wallOf(utc));
}

bool PlotView::draws(qsizetype) const
{
    return true;
}

const NightRecord *PlotView::nearest(double x, double y) const
{
    const NightRecord *best = nullptr;
    double bestDistance = std::numeric_limits<double>::max();
    const QValueAxis &sky = *m_scene.chart.skyAxis();
    const QCategoryAxis &time = *m_scene.chart.timeAxis();
    // The records count as one run with no shift, since x is plain wall time unless a view
    // overrides this.
    considerNearest(m_scene.data.records, 0, m_scene.data.records.size(), 0, x, y, time.max() - time.min(),
                    sky.max() - sky.min(), best, bestDistance);
    return best;
}

void ChartPlotView::buildWith(const QList<qsizetype> &legendNights, double from, double to)
{
    PlotChart &chart = m_scene.chart;
    m_scene.chartView.setMarked(std::nullopt, nullptr);
    chart.lines().clear();
    // Any zoom of the view before is undone first, so that the ranges set below start from the
    // kept ones.
    chart.resetZoom();
    chart.moonAxis()->setVisible(bool(m_scene.site) && !m_scene.skies.isEmpty());
    chart.fitValues(m_scene.data.records, darkRecords(m_scene));
    // An empty range, as the timeline passes when there are no records, leaves the time axis as it
    // is.
    if (from < to)
        chart.timeAxis()->setRange(from, to);
    // Must come after the value and time ranges are set: it keeps whatever the axes have at this
    // moment.
    chart.keepHome();
    fillLegend(m_scene, legendNights);
    m_scene.legend.setVisible(overlaid() && !m_scene.nights.isEmpty());
    updateTwilight();
    refresh();
}

void ChartPlotView::updateTwilight()
{
    QList<TwilightBand> bands;
    // Overlaid, every night shown adds its own twilight.
    const QList<LegendEntry> &entries = m_scene.legend.entries();
    // Counted before the bands are made, as their strength at the end depends on how many nights
    // overlap.
    const qsizetype shown = std::count_if(entries.begin(), entries.end(), [](const LegendEntry &e) { return e.shown; });
    if (m_scene.site && m_scene.clock) {
        for (qsizetype i = 0; i < m_scene.skies.size() && i < m_scene.nights.size(); ++i) {
            if (overlaid()) {
                const auto entry =
                    std::find_if(entries.begin(), entries.end(), [i](const LegendEntry &e) { return e.night == i; });
                // A night without a legend entry is older than the newest ones overlaid, so it
                // adds no twilight, just like one switched off.
                if (entry == entries.end() || !entry->shown)
                    continue;
            }
            const NightSky &sky = m_scene.skies[i];
            const Night &night = m_scene.nights[i];
            const NightSky::Crossing *levels[] = {&sky.sunset, &sky.civil, &sky.nautical, &sky.astronomical};
            for (int level = 0; level < 4; ++level) {
                // Below this altitude from dusk to dawn; a night that never gets there has none.
                const auto &c = *levels[level];
                // One crossing is enough: the missing end is taken from the start or end of the
                // sky's own span. Sunset is level 0 and astronomical twilight level 3, the order
                // of `levels`.
                if (c.dusk || c.dawn)
                    bands << TwilightBand{xOfInstant(c.dusk.value_or(sky.from), night),
                                          xOfInstant(c.dawn.value_or(sky.to), night), level};
            }
            // The Milky Way overhead, while the sky is dark enough to see it.
            const qint64 duskEnd = sky.nautical.dusk.value_or(sky.from), dawnStart = sky.nautical.dawn.value_or(sky.to);
            // Each stretch is cut to the time between nautical dusk and dawn. One from 21:00 to
            // 01:00 with dusk at 22:30 becomes 22:30 to 01:00; one that ends before dusk is
            // dropped.
            for (const auto &[from, to] : sky.milkyWay)
                if (std::min(to, dawnStart) > std::max(from, duskEnd))
                    bands << TwilightBand{xOfInstant(std::max(from, duskEnd), night),
                                          xOfInstant(std::min(to, dawnStart), night), kMilkyWayBand};
        }
    }
    // Overlaid bands share the strength: 4 nights shown get 7 each, and from 5 nights on it stays
    // at 5. Counting at least one night avoids a division by zero when the legend has none
    // switched on.
    m_scene.chartView.setTwilight(bands, overlaid() ? std::max(5, int(28 / std::max<qsizetype>(1, shown))) : 28);
}

void ChartPlotView::refresh()
{
    PlotChart &chart = m_scene.chart;
    chart.relabel(!overlaid());
    QList<PlotLine> &drawn = chart.lines();
    drawn.clear();
    // The list is already emptied, so announcing the change here takes the old lines off the
    // chart.
    if (!m_scene.clock) {
        chart.linesChanged();
        return;
    }
    const double from = chart.timeAxis()->min(), to = chart.timeAxis()->max();
    // The floor of 50 keeps the thinning usable, and the division by `columns` below valid, while
    // the plot area has little or no width.
    const int columns = std::max(50, int(chart.chart()->plotArea().width()));
    const bool voltage = m_scene.showVoltage.isChecked();
    const bool temperature = m_scene.showTemperature.isChecked();
    const auto &records = m_scene.data.records;
    const auto add = [&drawn](QValueAxis *axis, const QColor &colour, qreal width, Qt::PenStyle style,
                              QList<QPointF> points, bool dots = false) {
        QPen pen(colour, width);
        pen.setStyle(style);
        drawn << PlotLine{axis, pen, std::move(points), dots};
    };
    // In night vision the nights' reds are few: the lines differ in dash and weight too.
    const bool night = NightVision::instance().isOn();
    const auto nightStyle = [night](qsizetype index, Qt::PenStyle style) {
        constexpr Qt::PenStyle kStyles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine,
                                            Qt::DashDotDotLine};
        // Only solid lines vary, so the temperature stays dotted. The styles repeat after five
        // nights: index 7 gets the third, the dotted one.
        return night && style == Qt::SolidLine ? kStyles[index % 5] : style;
    };
    const QList<LegendEntry> &entries = m_scene.legend.entries();
    // The moon first, the sky last: the sky's lines stay on top.
    addMoon(drawn, from, to);
    const std::tuple<float NightRecord::*, QValueAxis *, qreal, int> quantities[] = {
        {&NightRecord::volts, chart.voltageAxis(), 1, 140},
        {&NightRecord::temperature, chart.temperatureAxis(), 1, -140},
        {&NightRecord::mpsas, chart.skyAxis(), 2, 100}};
    for (const auto &[field, axis, width, shade] : quantities) {
        if ((field == &NightRecord::volts && !voltage) || (field == &NightRecord::temperature && !temperature))
            continue;
        const Qt::PenStyle style = field == &NightRecord::temperature ? Qt::DotLine : Qt::SolidLine;
        const auto tone = [shade = shade](QColor c) {
            // The sign of `shade` picks the direction: 140 darkens the battery's line, -140
            // lightens the temperature's, and 100 leaves the sky's colour as it is.
            return shade > 100 ? c.darker(shade) : shade < 0 ? c.lighter(-shade) : c;
        };
        const bool dots = dotted() && field == &NightRecord::mpsas;
        // addPieces() captures this by reference, so it has to be set before each call.
        qreal lineWidth = width;
        // Pieces of line between gaps wider than `gap` that show as more
        // than four pixels.
        const auto addPieces = [&, axis = axis](const QColor &colour, const QList<QPointF> &points, double gap,
                                                Qt::PenStyle pieceStyle) {
            // Thinned points can lie further apart than the readings did, so the gap is at least
            // four columns of time: with 24 hours over 800 columns, 7.2 minutes. An infinite gap
            // stays infinite and the line is not broken.
            gap = std::max(gap, 4 * (to - from) / columns);
            QList<QPointF> piece;
            for (const QPointF &p : points) {
                if (!piece.isEmpty() && p.x() - piece.last().x() > gap) {
                    add(axis, colour, lineWidth, pieceStyle, piece, dots);
                    piece.clear();
                }
                piece << p;
            }
            // The last piece has no gap after it to close it, so it is added here.
            add(axis, colour, lineWidth, pieceStyle, piece, dots);
        };
        // The highlighted night last, on top; the others grey beneath it.
        const std::optional<qsizetype> highlight =
            overlaid() && m_scene.highlight &&
                    std::any_of(entries.begin(), entries.end(),
                                [&](const LegendEntry &e) { return e.shown && e.night == *m_scene.highlight; })
                ? m_scene.highlight
                : std::nullopt;
        QList<LegendEntry> order = entries;
        // Stable, so the other nights keep the legend's order; with no highlight the test holds
        // for each entry and nothing moves.
        std::stable_partition(order.begin(), order.end(),
                              [&](const LegendEntry &e) { return !highlight || e.night != *highlight; });
        const QColor grey = night ? QColor(90, 0, 0) : QColor(175, 175, 175);
        for (const LegendEntry &entry : std::as_const(order)) {
            if (!entry.shown)
                continue;
            const bool greyed = highlight && entry.night != *highlight;
            // For the sky, with a width of 2, the highlighted night gets 3.5 and the greyed ones
            // 1.
            lineWidth = greyed ? 1 : highlight ? width + 1.5 : width;
            const Night &n = m_scene.nights[entry.night];
            // The same shift as in NightsPlotView's xOfInstant() and nearest(): change one and the
            // twilight, the moon or the record picked no longer match the lines.
            const qint64 shift = nightNoon(n.evening) - 12 * kHourMs;
            // Live readings break where one went unanswered.
            addPieces(greyed ? grey : tone(entry.colour),
                      decimate(
                          n.count, [&](qsizetype i) { return double(records[n.first + i].wall - shift); },
                          [&, field = field](qsizetype i) { return double(records[n.first + i].*field); }, from, to,
                          columns),
                      m_scene.gapMs > 0 ? double(m_scene.gapMs) : std::numeric_limits<double>::infinity(),
                      nightStyle(entry.night, style));
        }
        // The loop leaves the width of its last night behind. Below, the three-hour gap gives way
        // to the four-column floor once 800 columns show more than 600 hours.
        lineWidth = width;
        // One after another, the daytime between nights stays empty.
        if (!overlaid())
            addPieces(tone(nightColour(0)),
                      decimate(
                          records.size(), [&](qsizetype i) { return double(records[i].wall); },
                          [&, field = field](qsizetype i) { return double(records[i].*field); }, from, to, columns),
                      3.0 * kHourMs, style);
    }
    chart.linesChanged();
    m_scene.chartView.viewport()->update();
}

std::vector<bool> darkRecords(const PlotScene &scene)
{
    // With a site, the sun 12 degrees down or more (nautical darkness);
    // without one, 22:00 to 04:00 on the wall clock.
    const auto &records = scene.data.records;
    std::vector<bool> dark(size_t(records.size()), false);
    // The sun's rule needs a sky for each night; a load stopped halfway has fewer, and then the
    // clock's hours decide.
    if (scene.site && scene.skies.size() == scene.nights.size()) {
        for (qsizetype n = 0; n < scene.nights.size(); ++n) {
            const Night &night = scene.nights[n];
            const NightSky::Crossing &nautical = scene.skies[n].nautical;
            if (!nautical.dusk && !nautical.dawn)
                continue; // no darkness that night (or no day: the other rule holds then)
            const qint64 from = nautical.dusk.value_or(scene.skies[n].from);
            const qint64 to = nautical.dawn.value_or(scene.skies[n].to);
            for (qsizetype i = night.first; i < night.first + night.count; ++i)
                dark[size_t(i)] = records[i].utc >= from && records[i].utc <= to;
        }
        // One dark record is enough to keep the sun's rule for the whole list. Reaching the loop
        // below from here means the flags are all still false, so it can set each of them anew.
        if (std::find(dark.begin(), dark.end(), true) != dark.end())
            return dark;
    }
    for (qsizetype i = 0; i < records.size(); ++i) {
        // The second remainder brings times before the epoch into the day as well: an hour before
        // it gives 23, not -1.
        const qint64 hour = (records[i].wall % kDayMs + kDayMs) % kDayMs / (3600 * 1000LL);
        dark[size_t(i)] = hour >= 22 || hour < 4;
    }
    return dark;
}

QColor moonColour()
{
    return NightVision::instance().isOn() ? QColor(120, 0, 0, 170) : QColor(110, 110, 110, 150);
}

void NightsPlotView::build()
{
    QList<qsizetype> shown;
    // Of 45 nights, indices 5 to 44 are shown; with 40 or fewer it starts at 0.
    for (qsizetype i = std::max<qsizetype>(0, m_scene.nights.size() - kMostNights); i < m_scene.nights.size(); ++i)
        shown << i;
    buildWith(shown, double(12 * kHourMs), double(36 * kHourMs));
}

double NightsPlotView::xOfInstant(qint64 utc, const Night &night) const
{
    // The evening's noon lands at 12 hours and the next noon at 36, the range build() sets. An
    // instant at 01:30 after midnight lies at 25.5 hours.
    return double(m_scene.clock->wallOf(utc) - nightNoon(night.evening) + 12 * kHourMs);
}

bool NightsPlotView::draws(qsizetype index) const
{
    return m_scene.legend.isShown(m_scene.nights[index].label());
}

const NightRecord *NightsPlotView::nearest(double x, double y) const
{
    const NightRecord *best = nullptr;
    double bestDistance = std::numeric_limits<double>::max();
    const QValueAxis &sky = *m_scene.chart.skyAxis();
    const QCategoryAxis &time = *m_scene.chart.timeAxis();
    // The best so far is passed from night to night, so the nearest over the nights shown wins;
    // with none shown the result is null.
    for (const LegendEntry &entry : m_scene.legend.entries())
        if (entry.shown) {
            const Night &night = m_scene.nights[entry.night];
            considerNearest(m_scene.data.records, night.first, night.count, nightNoon(night.evening) - 12 * kHourMs, x,
                            y, time.max() - time.min(), sky.max() - sky.min(), best, bestDistance);
        }
    return best;
}

QString NightsPlotView::statusWords() const
{
    if (m_scene.nights.size() <= kMostNights)
        return {};
    return QStringLiteral(" (the newest %1 overlaid; Timeline shows them all)").arg(kMostNights);
}

void NightsPlotView::addMoon(QList<PlotLine> &drawn, double, double) const
{
    // Each night's moon in its night's colour, fainter than its sky.
    for (const LegendEntry &entry : m_scene.legend.entries()) {
        if (!entry.shown || entry.night >= m_scene.skies.size())
            continue;
        QList<QPointF> path;
        // The path's x is a UTC instant in milliseconds, so it is converted as the twilight is.
        // The whole path is added, whatever range the axis shows.
        for (const QPointF &p : m_scene.skies[entry.night].moonPath)
            path << QPointF(xOfInstant(qint64(p.x()), m_scene.nights[entry.night]), p.y());
        QColor colour = entry.colour;
        // Only the transparency comes from the common moon colour, which differs in night vision.
        colour.setAlpha(moonColour().alpha());
        QPen pen(colour, 1);
        pen.setStyle(Qt::DashLine);
        drawn << PlotLine{m_scene.chart.moonAxis(), pen, std::move(path), false};
    }
}

void TimelinePlotView::build()
{
    const auto &records = m_scene.data.records;
    // With records the range covers at least an hour, so that a single reading still gives the
    // axis a width.
    if (records.isEmpty())
        buildWith({}, 0, 0);
    else
        buildWith({}, double(records.first().wall),
                  double(std::max(records.last().wall, records.first().wall + kHourMs)));
}

void TimelinePlotView::addMoon(QList<PlotLine> &drawn, double from, double to) const
{
    if (!m_scene.site)
        return;
    QList<QPointF> path;
    // The nights' paths are joined into one line. Points up to an hour outside the view are kept,
    // so the line can run on past the edges instead of stopping short of them.
    for (const NightSky &sky : m_scene.skies)
        for (const QPointF &p : sky.moonPath)
            if (const double x = double(m_scene.clock->wallOf(qint64(p.x()))); x >= from - kHourMs && x <= to + kHourMs)
                path << QPointF(x, p.y());
    QPen pen(moonColour(), 1);
    pen.setStyle(Qt::DashLine);
    drawn << PlotLine{m_scene.chart.moonAxis(), pen, std::move(path), false};
}

void YearPlotView::build()
{
    const YearSeason season = m_options(m_year).season;
    const QList<int> years = recordYears(m_scene.data.records, season);
    // The year is the window's own variable, so moving it here changes it there too. A year
    // without records gives way to the last one listed, or to the current year when there are
    // none.
    if (!years.contains(m_year))
        m_year = years.isEmpty() ? QDate::currentDate().year() : years.last();
    // The options are asked for again because the year may just have changed, and they depend on
    // it.
    m_scene.yearView.setGrid(yearGrid(m_kind, m_scene.data.records, m_year, m_options(m_year)));
}

QString YearPlotView::statusWords() const
{
    // Both values come from the grid build() last set, so the words match the picture shown.
    return QStringLiteral("; %1 of them in %2 (Page Up and Page Down change the year, the arrows name a cell)")
        .arg(m_scene.yearView.grid().records)
        .arg(m_scene.yearView.grid().yearWords());
}
