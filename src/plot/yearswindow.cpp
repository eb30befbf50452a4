/*
 * Shows the dark medians of years of nights, a histogram of dark readings and the moon's effect on
 * three pages, and writes them as pictures. setNights() or setMeters() stores the nights and calls
 * build(), which makes the legend's series and fills YearPointsItem with points; finishBuild()
 * then sets the ranges, the keys and the status line. The hidden date axis holds the range shown:
 * zooming, panning and the cursor change it, and its rangeChanged signal renews the tick labels
 * and repaints the points. Colours are fixed when the series are made, so a change of theme builds
 * them again.
 */
#include "plot/yearswindow.h"

#include "nights/calendarticks.h"

#include "meter/wallclock.h"

#include "output/outputfile.h"
#include "plot/yearviews.h"
#include "widgets/filedialogs.h"
#include "widgets/nightvision.h"

#include <QAction>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QGraphicsItem>
#include <QKeyEvent>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QPicture>
#include <QScatterSeries>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace {
// The moon's illumination in five steps, each its colour: the darker the
// sky the moon leaves, the deeper the colour.
struct MoonStep {
    // The upper end is not part of the step: a fraction of 0.3 belongs to 30–60%. The last step
    // takes whatever the others leave, so build() does not compare its bound.
    double upTo;
    const char *name;
};
// Must stay in rising order, as build() stops at the first bound above the night's fraction.
// moonColour() has to offer a colour for each entry.
constexpr MoonStep kMoonSteps[] = {
    {0.1, "Moon under 10%"}, {0.3, "Moon 10–30%"}, {0.6, "Moon 30–60%"}, {0.9, "Moon 60–90%"}, {1.01, "Moon over 90%"}};

// The step is an index into kMoonSteps, 0 to 4. The day table has five colours, and in night
// vision the red runs from 90 to 250; a step of 5 would read past the table or ask for a red of
// 290.
QColor moonColour(int step)
{
    if (NightVision::instance().isOn())
        return QColor(90 + step * 40, 0, 0);
    // Hues far apart, so that 3-pixel points are told apart: navy, sky blue,
    // green, orange, magenta (the median's line is red, cloudy nights grey).
    static const QColor day[] = {QColor(15, 25, 95), QColor(0, 150, 220), QColor(40, 160, 60), QColor(240, 140, 0),
                                 QColor(190, 50, 190)};
    return day[step];
}

// A meter's colour where several are side by side, the same in every view.
QColor meterColour(qsizetype meter)
{
    // Colours repeat when there are many meters: by day the seventh meter looks like the first, in
    // night vision the fifth does, after reds of 110, 150, 190 and 230.
    static const QColor day[] = {QColor(0, 110, 200),  QColor(220, 90, 0),  QColor(30, 150, 60),
                                 QColor(170, 40, 170), QColor(120, 80, 20), QColor(0, 150, 150)};
    return NightVision::instance().isOn() ? QColor(110 + int(meter % 4) * 40, 0, 0) : day[meter % std::size(day)];
}

// Reaches only the axes the chart has at the time of the call, so axes must be added first;
// buildHistogram() calls this last for that reason.
void themeChart(QChart *chart)
{
    const NightVision &look = NightVision::instance();
    chart->setBackgroundBrush(look.plotBackground());
    chart->legend()->setLabelColor(look.text());
    chart->setTitleBrush(look.text());
    for (QAbstractAxis *axis : chart->axes()) {
        axis->setLabelsColor(look.text());
        axis->setTitleBrush(look.text());
        axis->setGridLineColor(look.grid());
        // The axes' own lines as dim as the grid: in night vision nothing
        // on the screen is brighter than the dim red of the text.
        axis->setLinePenColor(look.grid());
    }
}

// A night is named by its evening, so the point for 5 March stands at 00:00 on 6 March. The
// system's zone is taken at a thread's first call and kept for the later ones.
qint64 msOf(const QDate &evening)
{
    // A night's point stands at its midnight, local time. Through a zone
    // remembered between calls: ten years of nights are placed in well
    // under a millisecond, where asking the C library for each took tens.
    thread_local WallClock local(QTimeZone::systemTimeZone());
    return local.read(wallMsOf(evening.addDays(1), QTime(0, 0))).utc;
}
} // namespace

// The nights' points and the running median, drawn at once over the plot
// area: a chart series a point would take tens of milliseconds to lay out
// for ten years of nights. The series of the chart hold no points; they
// give the legend.
class YearPointsItem : public QGraphicsItem
{
public:
    // One colour and shape shared by many points. A group's place in the list matters:
    // finishBuild() pairs it with the chart's series at the same place, and the cloudy nights are
    // counted as the last group.
    struct Group {
        QColor colour;
        bool triangle = false;
        QList<QPointF> points; // (milliseconds since 1970, mpsas)
    };
    YearPointsItem(QChart *chart, QDateTimeAxis *dates, QValueAxis *sky)
        : QGraphicsItem(chart), m_chart(chart), m_dates(dates), m_sky(sky)
    {
        setZValue(10);
    }
    QRectF boundingRect() const override { return m_chart->plotArea(); }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        const QRectF area = m_chart->plotArea();
        const double x0 = double(m_dates->min().toMSecsSinceEpoch()), x1 = double(m_dates->max().toMSecsSinceEpoch());
        const double y0 = m_sky->min(), y1 = m_sky->max();
        // A range without width would divide by zero in the mapping below. Written as negated
        // comparisons, the test also stops on NaN.
        if (!(x1 > x0) || !(y1 > y0))
            return;
        // Maps milliseconds and mpsas to pixels. Screen y grows downwards, so the height is taken
        // off the bottom edge: with 17 to 22 mpsas over 500 pixels, a night of 18 stands 100
        // pixels above the bottom.
        const auto at = [&](const QPointF &p) {
            return QPointF(area.left() + (p.x() - x0) / (x1 - x0) * area.width(),
                           area.bottom() - (p.y() - y0) / (y1 - y0) * area.height());
        };
        // The loops below do not check a point's brightness, nor a median's dates, so the clip
        // keeps what falls outside the ranges off the axes and the legend.
        painter->setClipRect(area);
        // Without antialiasing: ten years of nights draw in a few milliseconds.
        painter->setRenderHint(QPainter::Antialiasing, false);
        const double radius = 3;
        for (const Group &group : groups) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(group.colour);
            for (const QPointF &p : group.points) {
                if (p.x() < x0 || p.x() > x1)
                    continue;
                const QPointF c = at(p);
                if (group.triangle)
                    painter->drawPolygon(QPolygonF({c + QPointF(0, -radius - 1), c + QPointF(radius + 1, radius),
                                                    c + QPointF(-radius - 1, radius)}));
                else
                    painter->drawEllipse(c, radius, radius);
            }
        }
        painter->setBrush(Qt::NoBrush);
        // Points outside the dates are not skipped here as they are for the dots: the line has to
        // run on to its next point beyond the edge, or it would end short of it.
        for (const auto &[pen, points] : medians) {
            QPolygonF line;
            for (const QPointF &p : points)
                line << at(p);
            painter->setPen(pen);
            painter->drawPolyline(line);
        }
        // Drawn last, as a ring of radius 8 around the dot of radius 3, so that neither other dots
        // nor the medians cover it.
        if (cursor) {
            painter->setRenderHint(QPainter::Antialiasing, true);
            painter->setPen(QPen(cursorColour, 2));
            painter->drawEllipse(at(*cursor), radius + 5, radius + 5);
        }
    }
    // The bounding rectangle follows the chart's plot area, so the scene must be told when that
    // moves. The fields below are plain data that announce nothing; whoever changes them calls
    // this afterwards.
    void changed()
    {
        prepareGeometryChange();
        update();
    }

    QList<Group> groups;
    QList<std::pair<QPen, QList<QPointF>>> medians; // a meter's each
    std::optional<QPointF> cursor;                  // the keyboard's night
    // Goes with the cursor: moveCursor() sets both, and finishBuild() renews the colour after a
    // change of theme.
    QColor cursorColour;

private:
    QChart *m_chart;
    QDateTimeAxis *m_dates;
    QValueAxis *m_sky;
};

// The moon's share of the sky, a picture a meter side by side.
class MoonSkyView : public QWidget
{
public:
    explicit MoonSkyView(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("MoonSkyView"));
        setAccessibleName(QStringLiteral("Median brightness by the moon's phase and altitude"));
        setFocusPolicy(Qt::StrongFocus);
        connect(&NightVision::instance(), &NightVision::changed, this, qOverload<>(&QWidget::update));
    }
    void setMoons(const QList<MoonSky> &moons)
    {
        m_moons = moons;
        QStringList words;
        for (const MoonSky &moon : moons) {
            // The moon down at its darkest phase and at full moon high up:
            // what the moon takes from the site's sky.
            const float dark = moon.at(0, 0), bright = moon.at(MoonSky::kPhases - 1, MoonSky::kAltitudes - 3);
            if (!std::isnan(dark) && !std::isnan(bright))
                words << QStringLiteral("%1: %2 mpsas with the moon down and new, %3 with it full and 54–63° up")
                             .arg(moon.name)
                             .arg(double(dark), 0, 'f', 2)
                             .arg(double(bright), 0, 'f', 2);
        }
        setAccessibleDescription(words.join(QStringLiteral("; ")));
        update();
    }
    // Takes any painter and area, so that the widget, saveImage() and writeReport() draw the same
    // picture at their own sizes.
    void paintOn(QPainter &painter, const QRect &area) const
    {
        if (m_moons.isEmpty()) {
            painter.fillRect(area, NightVision::instance().plotBackground());
            painter.setPen(NightVision::instance().text());
            painter.drawText(area, Qt::AlignCenter,
                             QStringLiteral("No readings with the sun below -18° (a site is needed)"));
            return;
        }
        // Whole pixels a meter: three meters in a width of 1000 get 333 each and start at 0, 333
        // and 666. The empty list has returned above, so this does not divide by zero.
        const int width = area.width() / int(m_moons.size());
        for (qsizetype i = 0; i < m_moons.size(); ++i)
            paintMoonSky(painter, QRect(area.left() + int(i) * width, area.top(), width, area.height()), m_moons[i],
                         NightVision::instance().isOn());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintOn(painter, rect());
    }

private:
    QList<MoonSky> m_moons;
};

YearsWindow::YearsWindow(const QString &title, QWidget *parent) : QMainWindow(parent), m_title(title)
{
    setObjectName(QStringLiteral("YearsWindow"));
    setWindowTitle(QStringLiteral("Sky Over the Years: ") + title);
    resize(960, 560);
    m_chart = new QChart;
    // Beside the chart, a key a line: under it, the keys' words were cut
    // to fit one row.
    m_chart->legend()->setAlignment(Qt::AlignRight);
    // Each key as its series draws: dots, triangles, and the median's line.
    m_chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    m_dates = new QDateTimeAxis(m_chart);
    // The range shown; its ticks, spread evenly, would stand between the
    // dates they name: the calendar's own boundaries are drawn instead.
    m_ticks = new QCategoryAxis(m_chart);
    m_ticks->setTitleText(QStringLiteral("Night"));
    m_ticks->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_sky = new QValueAxis(m_chart);
    m_sky->setTitleText(QStringLiteral("Dark median (mpsas)"));
    m_chart->addAxis(m_dates, Qt::AlignBottom);
    m_chart->addAxis(m_ticks, Qt::AlignBottom);
    m_dates->setVisible(false);
    m_chart->addAxis(m_sky, Qt::AlignLeft);
    m_view = new QChartView(m_chart, this);
    m_view->setObjectName(QStringLiteral("YearsView"));
    m_view->setAccessibleName(QStringLiteral("Dark median of each night over the years"));
    m_view->setAccessibleDescription(QStringLiteral(
        "Drag to zoom; plus and minus zoom, the arrow keys pan, Ctrl+0 shows every night. Click a night to plot it, "
        "or step from night to night with Ctrl+Left and Ctrl+Right and plot it with Enter."));
    m_view->setRubberBand(QChartView::HorizontalRubberBand);
    m_view->setFocusPolicy(Qt::StrongFocus);
    // Two filters, because key presses go to the view, which has the focus, while mouse events go
    // to its viewport.
    m_view->installEventFilter(this);
    m_view->viewport()->installEventFilter(this);
    // A child of the chart, which draws and deletes it. Both axes must exist by now, since the
    // item reads its ranges from them at each paint.
    m_points = new YearPointsItem(m_chart, m_dates, m_sky);
    connect(m_chart, &QChart::plotAreaChanged, this, [this] { m_points->changed(); });
    // The histogram of the dark readings: a line a year, or a meter.
    m_histChart = new QChart;
    m_histChart->legend()->setAlignment(Qt::AlignRight);
    m_histView = new QChartView(m_histChart, this);
    m_histView->setObjectName(QStringLiteral("DarkHistogram"));
    m_histView->setAccessibleName(QStringLiteral("Histogram of the dark readings"));
    m_histView->setRenderHint(QPainter::Antialiasing);
    m_moonView = new MoonSkyView(this);
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(m_view);
    m_pages->addWidget(m_histView);
    m_pages->addWidget(m_moonView);
    setCentralWidget(m_pages);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("YearsStatus"));
    statusBar()->addWidget(m_status, 1);
    auto *tools = addToolBar(QStringLiteral("Years"));
    tools->setObjectName(QStringLiteral("YearsTools"));
    QAction *save = tools->addAction(QStringLiteral("Save &Image…"), this, [this] {
        QFileDialog *dialog = savingFileDialog(this, "SaveYearsImageDialog", QStringLiteral("Save Image"),
                                               QStringLiteral("image"), QStandardPaths::PicturesLocation,
                                               proposedFileName(m_title, {}, {}, QStringLiteral("png")));
        dialog->setNameFilters({QStringLiteral("PNG image (*.png)"), QStringLiteral("SVG image (*.svg)")});
        dialog->setDefaultSuffix(QStringLiteral("png"));
        connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &name) { saveImage(name); });
        dialog->open();
    });
    save->setObjectName(QStringLiteral("SaveYearsImage"));
    save->setShortcut(QKeySequence::Save);
    m_pageChoice = new QComboBox(this);
    m_pageChoice->setObjectName(QStringLiteral("YearsViewChoice"));
    m_pageChoice->setAccessibleName(QStringLiteral("View"));
    // The order here, the order in which m_pages was filled and the values of Page must agree, as
    // one number stands for a page in all three.
    m_pageChoice->addItems({QStringLiteral("Nights over the years"), QStringLiteral("Dark readings (histogram)"),
                            QStringLiteral("Brightness and the moon")});
    // activated comes only from the user's choice, so showPage() can set the box's index without
    // being called again.
    connect(m_pageChoice, &QComboBox::activated, this, [this](int index) { showPage(Page(index)); });
    tools->addWidget(m_pageChoice);
    tools->addAction(NightVision::toggleAction(this));
    // Connected before applyTheme() below, whose build() sets the first range of dates and so gets
    // the first labels drawn.
    connect(m_dates, &QDateTimeAxis::rangeChanged, this, [this] {
        relabel();
        if (m_points)
            m_points->changed();
    });
    connect(&NightVision::instance(), &NightVision::changed, this, &YearsWindow::applyTheme);
    applyTheme();
}

// Gives one point for each full window of nights, and an empty line for fewer than span clear
// nights. With 32 clear nights and a span of 30 there are three points, dated at the 16th, 17th
// and 18th clear night. The span counts nights and not days, so a gap in the record stretches a
// window over more time. The nights must come in order of evening.
QList<QPointF> YearsWindow::runningMedian(const QList<YearNight> &nights, int span)
{
    // Over the clear nights with a dark median, 30 at a time, centred.
    QList<std::pair<qint64, double>> clear;
    for (const YearNight &n : nights)
        if (n.darkMedian && !n.cloudy)
            clear.append({msOf(n.evening), *n.darkMedian});
    QList<QPointF> line;
    if (clear.size() < span)
        return line;
    // A copy of each window is sorted, because clear must keep its order of dates for the next
    // one.
    std::vector<double> window;
    for (qsizetype i = 0; i + span <= clear.size(); ++i) {
        window.clear();
        for (qsizetype j = i; j < i + span; ++j)
            window.push_back(clear[j].second);
        std::sort(window.begin(), window.end());
        // The mean of the two middle values, which are the same one for an odd span: a span of 30
        // takes indices 14 and 15, a span of 5 takes index 2 twice.
        const double median = (window[size_t(span - 1) / 2] + window[size_t(span) / 2]) / 2;
        line << QPointF(double(clear[i + span / 2].first), median);
    }
    return line;
}

void YearsWindow::showPage(Page page)
{
    m_pageChoice->setCurrentIndex(int(page));
    m_pages->setCurrentIndex(int(page));
    // The keys for zooming and stepping are caught at the chart view, so the page shown needs the
    // focus for them to work right after the choice.
    m_pages->currentWidget()->setFocus();
}

YearsWindow::Page YearsWindow::page() const
{
    return Page(m_pages->currentIndex());
}

// buildHistogram() picks its colours and title by m_meters, and setMeters() does not build the
// histogram again; the meters are therefore to be set before the stats.
void YearsWindow::setStats(const SkyStats &stats)
{
    m_stats = stats;
    m_moonView->setMoons(stats.moon);
    buildHistogram();
}

void YearsWindow::buildHistogram()
{
    m_histChart->removeAllSeries();
    // removeAllSeries() deletes the series, but removeAxis() hands the axis back to the caller, so
    // it is deleted here; otherwise each rebuild would leave two axes behind.
    for (QAbstractAxis *axis : m_histChart->axes())
        m_histChart->removeAxis(axis), delete axis;
    const NightVision &look = NightVision::instance();
    auto *sky = new QValueAxis;
    sky->setTitleText(QStringLiteral("Sky brightness (mpsas, darker sky right)"));
    sky->setRange(DarkHistogram::kLow, DarkHistogram::kHigh);
    sky->setTickType(QValueAxis::TicksDynamic);
    // With the anchor at 0 and a step of 1 the ticks stand on whole magnitudes, wherever the
    // histogram's range begins.
    sky->setTickAnchor(0);
    sky->setTickInterval(1);
    sky->setLabelFormat(QStringLiteral("%.0f"));
    auto *share = new QValueAxis;
    share->setTitleText(QStringLiteral("Share of the dark readings (%)"));
    m_histChart->addAxis(sky, Qt::AlignBottom);
    m_histChart->addAxis(share, Qt::AlignLeft);
    // Starts at 1 so that the axis has a height even without readings: 1.1 rounded up gives 0 to
    // 2%.
    double most = 1;
    const qsizetype count = m_stats.histogram.series.size();
    for (qsizetype s = 0; s < count; ++s) {
        const DarkHistogram::Series &series = m_stats.histogram.series[s];
        auto *line = new QLineSeries;
        line->setName(QStringLiteral("%1 (%2)").arg(series.name).arg(series.total));
        for (int bin = 0; bin < DarkHistogram::kBins; ++bin) {
            line->append(DarkHistogram::binMiddle(bin), series.share(bin));
            most = std::max(most, series.share(bin));
        }
        // Years from pale to deep, the newest deepest; meters their hues.
        const double t = count > 1 ? double(s) / double(count - 1) : 1.0;
        const QColor colour = m_meters.size() > 1 ? meterColour(s)
                              : look.isOn()
                                  ? QColor(int(90 + 150 * t), 0, 0)
                                  : QColor::fromHsv(int(200 - 180 * t), 90 + int(160 * t), 230 - int(110 * t));
        line->setPen(QPen(colour, 2));
        // A series must belong to the chart before axes can be attached to it, so the two calls
        // below cannot come earlier.
        m_histChart->addSeries(line);
        line->attachAxis(sky);
        line->attachAxis(share);
    }
    // A tenth of headroom, rounded up to a whole percent: a highest share of 12 gives 13.2, so the
    // axis ends at 14.
    share->setRange(0, std::ceil(most * 1.1));
    m_histChart->setTitle(
        count ? QStringLiteral("Dark readings (the sun below -18°, the moon down) by brightness, "
                               "%1 mpsas a step")
                        .arg(DarkHistogram::kStep, 0, 'f', 1) +
                    (m_meters.size() > 1 ? QStringLiteral(", a line a meter") : QStringLiteral(", a line a year"))
              : QStringLiteral("No dark readings counted (a site is needed)"));
    themeChart(m_histChart);
}

// The nights are not sorted here, unlike in setMeters(): they must come in order of evening,
// because the range of dates, the heading and the running median rely on it. Emptying m_meters
// makes build() take the path for a single meter.
void YearsWindow::setNights(const QList<YearNight> &nights, const SkyTrend &trend)
{
    m_nights = nights;
    m_meters.clear();
    m_trend = trend;
    build();
}

// Each night's meter is its index in names. The meters' lists may follow one another; sorting
// merges them by evening, and being stable it keeps the given order among meters that share one.
// The trend is cleared, as it was made for a single list of nights.
void YearsWindow::setMeters(const QStringList &names, QList<YearNight> nights)
{
    std::stable_sort(nights.begin(), nights.end(),
                     [](const YearNight &a, const YearNight &b) { return a.evening < b.evening; });
    m_meters = names;
    m_nights = std::move(nights);
    m_trend = {};
    build();
}

void YearsWindow::addKey(QXYSeries *series, const QString &name, const QColor &colour)
{
    // A series of the chart only gives the legend its key: the points are
    // drawn by YearPointsItem.
    series->setName(name);
    series->setColor(colour);
    // The order of calls to addKey() counts: finishBuild() pairs series with point groups by
    // place, so the keys of the groups must come before those of medians and trends. The chart
    // takes over the series and deletes it in removeAllSeries().
    m_chart->addSeries(series);
    series->attachAxis(m_dates);
    series->attachAxis(m_sky);
}

void YearsWindow::buildMeters()
{
    // A colour a meter: its clear nights' points and its running median;
    // the cloudy nights of all of them grey.
    const bool night = NightVision::instance().isOn();
    const QColor grey = night ? QColor(70, 0, 0) : QColor(150, 150, 150);
    const auto colourOf = [](qsizetype meter) { return meterColour(meter); };
    for (qsizetype m = 0; m < m_meters.size(); ++m) {
        auto *points = new QScatterSeries;
        points->setBorderColor(colourOf(m));
        addKey(points, m_meters[m], colourOf(m));
        m_points->groups << YearPointsItem::Group{colourOf(m), false, {}};
    }
    auto *cloudy = new QScatterSeries;
    cloudy->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
    cloudy->setBorderColor(grey);
    addKey(cloudy, QStringLiteral("Cloudy"), grey);
    m_points->groups << YearPointsItem::Group{grey, true, {}};
    for (qsizetype m = 0; m < m_meters.size(); ++m) {
        // The median is taken over one meter's nights at a time; over the merged list it would mix
        // the skies of different sites or instruments.
        QList<YearNight> own;
        for (const YearNight &n : std::as_const(m_nights))
            if (n.meter == m)
                own << n;
        const QPen pen(colourOf(m).darker(130), 2);
        auto *median = new QLineSeries;
        median->setPen(pen);
        addKey(median, m_meters[m] + QStringLiteral(": median of 30 nights"), pen.color());
        m_points->medians << std::pair{pen, runningMedian(own)};
    }
    // The cloudy group was added after the meters' groups, so its index is the number of meters:
    // with three meters, clear nights go to groups 0 to 2 and cloudy ones to group 3.
    for (const YearNight &n : std::as_const(m_nights))
        if (n.darkMedian)
            m_points->groups[n.cloudy ? m_meters.size() : qsizetype(n.meter)].points
                << QPointF(double(msOf(n.evening)), *n.darkMedian);
}

void YearsWindow::build()
{
    // The legend's series: a moon step each, the cloudy nights, the median.
    m_chart->removeAllSeries();
    m_points->groups.clear();
    m_points->medians.clear();
    // A single name given to setMeters() is drawn like the nights of setNights(), with the moon's
    // steps.
    if (m_meters.size() > 1) {
        buildMeters();
        finishBuild();
        return;
    }
    const bool night = NightVision::instance().isOn();
    const QColor grey = night ? QColor(70, 0, 0) : QColor(150, 150, 150);
    const QPen medianPen(night ? QColor(230, 40, 40) : QColor(200, 30, 30), 2);
    for (size_t s = 0; s < std::size(kMoonSteps); ++s) {
        auto *step = new QScatterSeries;
        step->setBorderColor(moonColour(int(s)));
        addKey(step, QString::fromUtf8(kMoonSteps[s].name), moonColour(int(s)));
        m_points->groups << YearPointsItem::Group{moonColour(int(s)), false, {}};
    }
    auto *cloudy = new QScatterSeries;
    cloudy->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
    cloudy->setBorderColor(grey);
    addKey(cloudy, QStringLiteral("Cloudy"), grey);
    m_points->groups << YearPointsItem::Group{grey, true, {}};
    auto *median = new QLineSeries;
    median->setPen(medianPen);
    addKey(median, QStringLiteral("Median of 30 nights"), medianPen.color());
    // The trend, drawn over the span it was made of.
    const auto trendLine = [&](const Trend &t, double perYear, const QString &name, Qt::PenStyle style) {
        auto *line = new QLineSeries;
        // A copy of the trend with another yearly slope but the same span and starting value, so
        // the measured line and the one less ageing can be compared from a common start.
        const Trend drawn{t.nights, t.from, t.to, perYear, 0, 0, t.atFrom};
        // Unlike the other keys this series does hold points, two of them, and is drawn by the
        // chart itself. The ends are placed with msOf() to line up with the nights' points.
        line->append(double(msOf(t.from)), drawn.at(t.from));
        line->append(double(msOf(t.to)), drawn.at(t.to));
        line->setPen(QPen(night ? QColor(255, 120, 60) : QColor(20, 20, 20), 2, style));
        addKey(line, name, line->pen().color());
        line->setPen(QPen(line->color(), 2, style));
    };
    if (m_trend.sky) {
        trendLine(*m_trend.sky, m_trend.sky->perYear,
                  QStringLiteral("Trend %1/yr").arg(m_trend.sky->perYear, 0, 'f', 3), Qt::SolidLine);
        if (const std::optional<double> corrected = m_trend.corrected())
            trendLine(*m_trend.sky, *corrected, QStringLiteral("Less ageing %1/yr").arg(*corrected, 0, 'f', 3),
                      Qt::DashLine);
    }

    for (const YearNight &n : m_nights) {
        if (!n.darkMedian)
            continue;
        const QPointF point(double(msOf(n.evening)), *n.darkMedian);
        // Tested before the moon, so a cloudy night is grey whatever the phase. The cloudy group
        // is the last one added above.
        if (n.cloudy) {
            m_points->groups.last().points << point;
            continue;
        }
        // Finds the first step whose bound lies above the fraction: 0.45 passes 0.1 and 0.3 and
        // stops at 0.6, so s is 2, "Moon 30–60%". The limit on s keeps even a full moon within the
        // table.
        size_t s = 0;
        while (s + 1 < std::size(kMoonSteps) && n.moonFraction >= kMoonSteps[s].upTo)
            ++s;
        m_points->groups[qsizetype(s)].points << point;
    }
    m_points->medians = {{medianPen, runningMedian(m_nights)}};
    finishBuild();
}

void YearsWindow::finishBuild()
{
    // Start values outside what a night is expected to have, so that the first dark median
    // replaces both; if there is none, 17 to 22 is put in further down.
    double low = 99, high = 0;
    int counted = 0;
    qsizetype cloudyCount = 0;
    for (const YearNight &n : std::as_const(m_nights)) {
        if (!n.darkMedian)
            continue;
        ++counted;
        low = std::min(low, *n.darkMedian);
        high = std::max(high, *n.darkMedian);
        cloudyCount += n.cloudy ? 1 : 0;
    }
    // A key only for what is drawn: a moon step or cloudy nights with no point have none.
    const QList<QAbstractSeries *> series = m_chart->series();
    // The series outnumber the groups, as the medians and trends come after them. Only the leading
    // ones are paired, and the keys of the lines stay visible.
    for (qsizetype g = 0; g < m_points->groups.size() && g < series.size(); ++g)
        for (QLegendMarker *marker : m_chart->legend()->markers(series[g]))
            marker->setVisible(!m_points->groups[g].points.isEmpty());
    if (m_cursor && m_points->cursor)
        m_points->cursorColour = NightVision::instance().focusFrame();
    if (counted == 0) {
        low = 17;
        high = 22;
    }
    // Rounds outwards to half magnitudes with at least half a magnitude of margin: nights from
    // 19.3 to 21.6 give an axis from 18.5 to 22.5.
    m_sky->setRange(std::floor(low * 2 - 1) / 2, std::ceil(high * 2 + 1) / 2);
    // Ticks on round values: every half magnitude, every whole one over a wide span.
    m_sky->setTickType(QValueAxis::TicksDynamic);
    m_sky->setTickAnchor(0);
    m_sky->setTickInterval(m_sky->max() - m_sky->min() > 4 ? 1.0 : 0.5);
    m_sky->setLabelFormat(QStringLiteral("%.1f"));
    // Three days of margin on both sides keep the first and last points off the frame. Any zoom in
    // force is lost here, so a caller who wants to keep the dates must set them again after
    // build().
    showDates(m_nights.isEmpty() ? QDate::currentDate().addYears(-1) : m_nights.first().evening.addDays(-3),
              m_nights.isEmpty() ? QDate::currentDate() : m_nights.last().evening.addDays(3));
    // Needed besides the repaint on rangeChanged: if the new range equals the old one no signal
    // comes, though the points may have changed.
    m_points->changed();
    QString trendWords;
    if (m_trend.sky)
        trendWords = QStringLiteral("; ") + brightnessWords(m_trend.corrected().value_or(m_trend.sky->perYear));
    if (m_trend.ageing())
        trendWords += QStringLiteral(" (the meter may be ageing: its twilight drifts %1 mpsas a year)")
                          .arg(m_trend.twilight->perYear, 0, 'f', 3);
    // Replaces the words about the trend instead of adding to them, since several meters have no
    // common trend.
    if (m_meters.size() > 1)
        trendWords = QStringLiteral(" of %1 meters (%2)").arg(m_meters.size()).arg(m_meters.join(QStringLiteral(", ")));
    m_status->setText(QStringLiteral("%1 nights, %2 with a dark median (%3 cloudy)%4; click a night to plot it")
                          .arg(m_nights.size())
                          .arg(counted)
                          .arg(cloudyCount)
                          .arg(trendWords));
}

// Everything but the last group, which holds the cloudy nights. Written as g + 1 < size, the loop
// also copes with an empty list.
qsizetype YearsWindow::clearPoints() const
{
    qsizetype count = 0;
    for (qsizetype g = 0; g + 1 < m_points->groups.size(); ++g)
        count += m_points->groups[g].points.size();
    return count;
}

qsizetype YearsWindow::cloudyPoints() const
{
    return m_points->groups.isEmpty() ? 0 : m_points->groups.last().points.size();
}

void YearsWindow::setStatusText(const QString &text)
{
    m_status->setText(text);
}

QString YearsWindow::statusText() const
{
    return m_status->text();
}

// The range ends at the first moment of the last date. A last evening of 10 March has its point at
// 00:00 on the 11th, and finishBuild() lets the axis run to 00:00 on the 13th.
void YearsWindow::showDates(const QDate &from, const QDate &to)
{
    m_dates->setRange(QDateTime(from, QTime(0, 0)), QDateTime(to, QTime(0, 0)));
}

QString YearsWindow::dateFormat() const
{
    return calendarTicks(m_dates->min().toMSecsSinceEpoch(), m_dates->max().toMSecsSinceEpoch(), 9).format;
}

// Reads the ticks back from the axis, where relabel() stored each time as a category's end value.
// Milliseconds since 1970 fit a double exactly, so nothing is lost on the way.
QList<std::pair<qint64, QString>> YearsWindow::dateTicks() const
{
    QList<std::pair<qint64, QString>> ticks;
    const QStringList labels = m_ticks->categoriesLabels();
    for (const QString &label : labels)
        ticks.append({qint64(m_ticks->endValue(label)), label});
    return ticks;
}

// The old categories go first, because the axis refuses a label it already has, and neighbouring
// ranges share many.
void YearsWindow::relabel()
{
    const qint64 from = m_dates->min().toMSecsSinceEpoch(), to = m_dates->max().toMSecsSinceEpoch();
    for (const QString &label : m_ticks->categoriesLabels())
        m_ticks->remove(label);
    m_ticks->setRange(double(from), double(to));
    m_ticks->setStartValue(double(from));
    // About one label for 110 pixels of window width, but between 3 and 9: a width of 960 asks for
    // 8, a width of 300 for 3.
    for (const CalendarTick &tick : calendarTicks(from, to, std::max(3, std::min(9, width() / 110))).ticks)
        m_ticks->append(tick.label, double(tick.ms));
}

std::optional<QDate> YearsWindow::nightAt(const QPointF &value) const
{
    const YearNight *night = nearestNight(value);
    return night ? std::optional(night->evening) : std::nullopt;
}

// Distance is measured in shares of the ranges shown, as milliseconds would otherwise drown the
// brightness: with 100 days and 5 mpsas on the screen, 10 days off counts as much as 0.5 mpsas
// off. Nights without a dark median are passed over, and null means there was no other. The
// pointer leads into m_nights and ends with the next setNights() or setMeters().
const YearNight *YearsWindow::nearestNight(const QPointF &value) const
{
    const YearNight *best = nullptr;
    double bestDistance = 0;
    // The lower limits keep the divisions below defined if a range has no width.
    const double daySpan = std::max<double>(1, double(m_dates->min().msecsTo(m_dates->max())));
    const double skySpan = std::max(0.1, m_sky->max() - m_sky->min());
    for (const YearNight &n : m_nights) {
        if (!n.darkMedian)
            continue;
        const double dx = (double(msOf(n.evening)) - value.x()) / daySpan;
        const double dy = (*n.darkMedian - value.y()) / skySpan;
        if (const double d = dx * dx + dy * dy; !best || d < bestDistance) {
            best = &n;
            bestDistance = d;
        }
    }
    return best;
}

bool YearsWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view->viewport() && event->type() == QEvent::MouseButtonRelease) {
        // A click (not the end of a drag) on the plot: the night nearest it.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF scene = m_view->mapToScene(mouse->position().toPoint());
        // A release fewer than four pixels from the press, across and down added, counts as a
        // click: 2 and 1 is one, 2 and 2 is a drag, left to the view's rubber band.
        if (mouse->button() == Qt::LeftButton && m_chart->plotArea().contains(scene) &&
            (mouse->position() - m_pressedAt).manhattanLength() < 4)
            if (const YearNight *night = nearestNight(m_chart->mapToValue(scene))) {
                // Set before the signal, so that a listener can already ask which meter the
                // evening belongs to.
                m_chosenMeter = night->meter;
                emit nightChosen(night->evening);
            }
        // False passes the release on to the view, which needs it to finish a zoom by dragging.
        return false;
    }
    if (watched == m_view->viewport() && event->type() == QEvent::MouseButtonPress)
        m_pressedAt = static_cast<QMouseEvent *>(event)->position();
    if (watched != m_view || event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    const qint64 span = m_dates->min().msecsTo(m_dates->max());
    const auto shift = [&](double part) {
        const qint64 by = qint64(double(span) * part);
        m_dates->setRange(m_dates->min().addMSecs(by), m_dates->max().addMSecs(by));
    };
    // Zooms about the middle of the dates shown: 0.5 shows half the span, 2 twice as much. A step
    // that would end below seven days is dropped whole, so from 10 days the plus key does nothing.
    const auto zoom = [&](double factor) {
        const qint64 half = qint64(double(span) * factor / 2);
        const QDateTime middle = m_dates->min().addMSecs(span / 2);
        // Not closer than a week.
        if (half * 2 >= 7 * 24 * 3600 * 1000LL)
            m_dates->setRange(middle.addMSecs(-half), middle.addMSecs(half));
    };
    // The arrows with Ctrl are tested first, because the tests for plain arrows further down do
    // not look at the modifiers and would pan instead.
    if ((key->key() == Qt::Key_Left || key->key() == Qt::Key_Right) && key->modifiers() & Qt::ControlModifier)
        moveCursor(key->key() == Qt::Key_Left ? -1 : 1);
    else if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && m_cursor)
        emit nightChosen(*m_cursor);
    else if (key->key() == Qt::Key_Plus || key->key() == Qt::Key_Equal)
        zoom(0.5);
    else if (key->key() == Qt::Key_Minus)
        zoom(2);
    else if (key->key() == Qt::Key_Left)
        shift(-0.25);
    else if (key->key() == Qt::Key_Right)
        shift(0.25);
    else if (key->key() == Qt::Key_0 && key->modifiers() & Qt::ControlModifier)
        build();
    else if (key->key() == Qt::Key_Escape)
        close();
    else
        return false;
    // The key has been used, so the view does not get it as well; keys not listed have returned
    // false and go on to the view.
    return true;
}

void YearsWindow::moveCursor(int step)
{
    // Over the nights with a dark median, from the middle of the dates shown.
    QList<qsizetype> drawn;
    // Positions in m_nights of the nights that have a point; the steps count these, so nights
    // without a dark median are jumped over.
    for (qsizetype i = 0; i < m_nights.size(); ++i)
        if (m_nights[i].darkMedian)
            drawn << i;
    if (drawn.isEmpty())
        return;
    // The current night is found by its index and not by its date, since several meters can have a
    // night on the same evening.
    qsizetype at = -1;
    for (qsizetype k = 0; k < drawn.size(); ++k)
        if (m_cursor && drawn[k] == m_cursorIndex)
            at = k;
    if (at < 0) {
        const QDate middle = m_dates->min().addMSecs(m_dates->min().msecsTo(m_dates->max()) / 2).date();
        at = 0;
        // The first press only places the cursor, without a step: on the first night at or after
        // the middle of the dates shown, or on the last night if all are earlier.
        while (at + 1 < drawn.size() && m_nights[drawn[at]].evening < middle)
            ++at;
    } else {
        at = std::clamp<qsizetype>(at + step, 0, drawn.size() - 1);
    }
    const YearNight &night = m_nights[drawn[at]];
    m_cursor = night.evening;
    m_cursorIndex = drawn[at];
    m_chosenMeter = night.meter;
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(msOf(night.evening));
    // The view follows the cursor.
    const qint64 span = m_dates->min().msecsTo(m_dates->max());
    // A night beyond the edge is brought to the centre with the span unchanged; while the cursor
    // stays in view the dates do not move.
    if (when < m_dates->min() || when > m_dates->max())
        m_dates->setRange(when.addMSecs(-span / 2), when.addMSecs(span / 2));
    m_points->cursor = QPointF(double(msOf(night.evening)), *night.darkMedian);
    m_points->cursorColour = NightVision::instance().focusFrame();
    m_points->changed();
    // In "%3%%4" the middle sign is printed as it stands, for QString::arg has no escape for it: a
    // fraction of 0.45 on a cloudy night reads "moon 45%, cloudy".
    const QString text =
        QStringLiteral("Night of %1: dark median %2 mpsas, moon %3%%4; Enter plots it")
            .arg(night.evening.toString(Qt::ISODate) +
                 (m_meters.size() > 1 ? QStringLiteral(" (%1)").arg(m_meters.value(night.meter)) : QString()))
            .arg(*night.darkMedian, 0, 'f', 2)
            .arg(qRound(night.moonFraction * 100))
            .arg(night.cloudy ? QStringLiteral(", cloudy") : QString());
    m_status->setText(text);
    m_view->setAccessibleDescription(text);
}

// Returns an empty string on success and otherwise the words of the error. The window is resized
// and its pages switched along the way; the page that was shown comes back at the end.
QString YearsWindow::writeReport(const QString &fileName, bool svg, QSize size)
{
    // The charts laid out at the picture's sizes in a window not on the
    // screen, each recorded as drawn, then put together: the years above,
    // the histogram and the moon's share below.
    if (!isVisible()) {
        // Has to be set before show(), or the window would appear on the screen.
        setAttribute(Qt::WA_DontShowOnScreen);
        show();
    }
    const QString heading = pictureHeading();
    QFont headingFont = font();
    headingFont.setBold(true);
    headingFont.setPixelSize(18);
    const int top = QFontMetrics(headingFont)
                        .boundingRect(QRect(0, 0, size.width() - 20, 1000), Qt::TextWordWrap, heading)
                        .height() +
                    14;
    // The years get nine twentieths of what the heading leaves, the lower row the rest by
    // subtraction, so no pixel is lost in rounding: 950 pixels split into 427 and 523.
    const int yearsHeight = (size.height() - top) * 9 / 20, lowerHeight = size.height() - top - yearsHeight;
    const auto record = [this](QPicture &picture, Page shown, QSize at) {
        showPage(shown);
        // The page should get the size asked for, so what surrounds it in the window is added:
        // with a page of 960 by 500 in a window of 960 by 560, a page of 1200 by 400 needs a
        // window of 1200 by 460.
        resize(at + (this->size() - m_pages->size()));
        // The new size reaches the charts through queued events; without handling them here the
        // old layout would be recorded.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QWidget *view = m_pages->currentWidget();
        QPainter painter(&picture);
        // The cast holds for the two chart pages only. The moon's page is another kind of widget
        // and is painted directly below.
        static_cast<QChartView *>(view)->render(&painter, QRectF(QPointF(0, 0), QSizeF(at)), view->rect());
    };
    const Page was = page();
    QPicture years, histogram;
    record(years, Page::Nights, QSize(size.width(), yearsHeight));
    record(histogram, Page::Histogram, QSize(size.width() / 2, lowerHeight));
    showPage(was);
    OutputFile file(fileName);
    if (!file.open())
        return file.errorString();
    const bool drawn = writePicture(file.device(), svg, size, heading, [&](QPainter &painter) {
        painter.fillRect(QRect(QPoint(0, 0), size), NightVision::instance().plotBackground());
        painter.setFont(headingFont);
        painter.setPen(NightVision::instance().text());
        painter.drawText(QRect(10, 4, size.width() - 20, top - 4), Qt::TextWordWrap | Qt::AlignCenter, heading);
        painter.setFont(font());
        painter.drawPicture(0, top, years);
        painter.drawPicture(0, top + yearsHeight, histogram);
        // Takes the width the histogram leaves, so an odd width is filled too: 1001 pixels become
        // 500 and 501.
        m_moonView->paintOn(painter,
                            QRect(size.width() / 2, top + yearsHeight, size.width() - size.width() / 2, lowerHeight));
    });
    if (!drawn) {
        file.cancel();
        return QStringLiteral("cannot draw or write the picture");
    }
    return file.commit() ? QString() : file.errorString();
}

QString YearsWindow::pictureHeading() const
{
    QString heading = QStringLiteral("Sky over the years: ") + m_title;
    if (!m_nights.isEmpty())
        heading +=
            QStringLiteral(", nights %1 to %2")
                .arg(m_nights.first().evening.toString(Qt::ISODate), m_nights.last().evening.toString(Qt::ISODate));
    // Names the dates shown only when the view hides some nights; with the margins that
    // finishBuild() sets, these words are left out.
    if (const auto [from, to] = std::pair{m_dates->min().date(), m_dates->max().date()};
        !m_nights.isEmpty() && (from > m_nights.first().evening || to < m_nights.last().evening))
        heading += QStringLiteral(" (shown: %1 to %2)").arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate));
    return heading;
}

bool YearsWindow::saveImage(const QString &fileName)
{
    OutputFile file(fileName);
    bool drawn = file.open();
    if (drawn) {
        // In the day's colours whatever the screen shows, the dates shown kept.
        const QDateTime from = m_dates->min(), to = m_dates->max();
        std::optional<NightVision::DayColours> day;
        // Read before day is filled, and kept for the end, where it decides whether the screen's
        // colours must be restored.
        const bool night = NightVision::instance().isOn();
        if (night) {
            day.emplace();
            // The series carry the colours they were built with, so the day's colours reach the
            // picture only after a rebuild.
            applyTheme();
            m_dates->setRange(from, to);
        }
        // Under a heading that names the meter and the nights, wrapped
        // to the picture's width.
        const QString heading = pictureHeading() + (page() == Page::Histogram ? QStringLiteral(": dark readings")
                                                    : page() == Page::Moon    ? QStringLiteral(": the moon's share")
                                                                              : QString());
        QFont headingFont = font();
        headingFont.setBold(true);
        headingFont.setPixelSize(16);
        QWidget *shown = m_pages->currentWidget();
        const QSize chart = shown->size();
        const int top = QFontMetrics(headingFont)
                            .boundingRect(QRect(0, 0, chart.width() - 20, 1000), Qt::TextWordWrap, heading)
                            .height() +
                        14;
        const QSize size(chart.width(), chart.height() + top);
        // The name's ending decides the format: .svg in upper or lower case gives SVG, and any
        // other name the raster picture.
        drawn = writePicture(file.device(), fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive), size,
                             heading, [&](QPainter &painter) {
                                 painter.fillRect(QRect(QPoint(0, 0), size), NightVision::instance().plotBackground());
                                 painter.setFont(headingFont);
                                 painter.setPen(NightVision::instance().text());
                                 painter.drawText(QRect(10, 4, size.width() - 20, top - 4),
                                                  Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, heading);
                                 const QRectF target(QPointF(0, top), QSizeF(chart));
                                 // The moon's page is no chart view, so it has to be kept away
                                 // from the cast in the other branch.
                                 if (shown == m_moonView)
                                     m_moonView->paintOn(painter, target.toRect());
                                 else
                                     static_cast<QChartView *>(shown)->render(&painter, target, shown->rect());
                             });
        if (night) {
            // Must come before applyTheme(), which would otherwise build the screen's charts in
            // the day's colours again.
            day.reset();
            applyTheme();
            m_dates->setRange(from, to);
        }
    }
    // commit() is tried only after a successful drawing; if opening or drawing failed, the file is
    // cancelled instead.
    if (!drawn || !file.commit()) {
        if (!drawn)
            file.cancel();
        m_status->setText(QStringLiteral("Image not saved: ") + fileName + QStringLiteral(": ") + file.errorString());
        return false;
    }
    // Written last, because the rebuilds for the colours put their own words into the status line.
    m_status->setText(QStringLiteral("Image saved: ") + fileName);
    return true;
}

// Rebuilds both charts, as their series keep the colours they were made with; this also shows all
// nights again and rewrites the status line. The moon's page repaints itself through its own
// connection.
void YearsWindow::applyTheme()
{
    themeChart(m_chart);
    build();
    if (m_histChart)
        buildHistogram();
}
