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
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QGraphicsItem>
#include <QKeyEvent>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QScatterSeries>
#include <QStatusBar>
#include <QToolBar>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace {
// The moon's illumination in five steps, each its colour: the darker the
// sky the moon leaves, the deeper the colour.
struct MoonStep {
    double upTo;
    const char *name;
};
constexpr MoonStep kMoonSteps[] = {
    {0.1, "Moon under 10%"}, {0.3, "Moon 10–30%"}, {0.6, "Moon 30–60%"}, {0.9, "Moon 60–90%"}, {1.01, "Moon over 90%"}};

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
        if (!(x1 > x0) || !(y1 > y0))
            return;
        const auto at = [&](const QPointF &p) {
            return QPointF(area.left() + (p.x() - x0) / (x1 - x0) * area.width(),
                           area.bottom() - (p.y() - y0) / (y1 - y0) * area.height());
        };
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
        QPolygonF line;
        for (const QPointF &p : median)
            line << at(p);
        painter->setPen(medianPen);
        painter->setBrush(Qt::NoBrush);
        painter->drawPolyline(line);
        if (cursor) {
            painter->setRenderHint(QPainter::Antialiasing, true);
            painter->setPen(QPen(cursorColour, 2));
            painter->drawEllipse(at(*cursor), radius + 5, radius + 5);
        }
    }
    void changed()
    {
        prepareGeometryChange();
        update();
    }

    QList<Group> groups;
    QList<QPointF> median;
    QPen medianPen;
    std::optional<QPointF> cursor; // the keyboard's night
    QColor cursorColour;

private:
    QChart *m_chart;
    QDateTimeAxis *m_dates;
    QValueAxis *m_sky;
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
    m_view->installEventFilter(this);
    m_view->viewport()->installEventFilter(this);
    m_points = new YearPointsItem(m_chart, m_dates, m_sky);
    connect(m_chart, &QChart::plotAreaChanged, this, [this] { m_points->changed(); });
    setCentralWidget(m_view);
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
    tools->addAction(NightVision::toggleAction(this));
    connect(m_dates, &QDateTimeAxis::rangeChanged, this, [this] {
        relabel();
        if (m_points)
            m_points->changed();
    });
    connect(&NightVision::instance(), &NightVision::changed, this, &YearsWindow::applyTheme);
    applyTheme();
}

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
    std::vector<double> window;
    for (qsizetype i = 0; i + span <= clear.size(); ++i) {
        window.clear();
        for (qsizetype j = i; j < i + span; ++j)
            window.push_back(clear[j].second);
        std::sort(window.begin(), window.end());
        const double median = (window[size_t(span - 1) / 2] + window[size_t(span) / 2]) / 2;
        line << QPointF(double(clear[i + span / 2].first), median);
    }
    return line;
}

void YearsWindow::setNights(const QList<YearNight> &nights, const SkyTrend &trend)
{
    m_nights = nights;
    m_trend = trend;
    build();
}

void YearsWindow::build()
{
    // The legend's series: a moon step each, the cloudy nights, the median.
    m_chart->removeAllSeries();
    const bool night = NightVision::instance().isOn();
    const QColor grey = night ? QColor(70, 0, 0) : QColor(150, 150, 150);
    const QPen medianPen(night ? QColor(230, 40, 40) : QColor(200, 30, 30), 2);
    const auto legendEntry = [this](QXYSeries *series, const QString &name, const QColor &colour) {
        series->setName(name);
        series->setColor(colour);
        m_chart->addSeries(series);
        series->attachAxis(m_dates);
        series->attachAxis(m_sky);
    };
    m_points->groups.clear();
    for (size_t s = 0; s < std::size(kMoonSteps); ++s) {
        auto *step = new QScatterSeries;
        step->setBorderColor(moonColour(int(s)));
        legendEntry(step, QString::fromUtf8(kMoonSteps[s].name), moonColour(int(s)));
        m_points->groups << YearPointsItem::Group{moonColour(int(s)), false, {}};
    }
    auto *cloudy = new QScatterSeries;
    cloudy->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
    cloudy->setBorderColor(grey);
    legendEntry(cloudy, QStringLiteral("Cloudy"), grey);
    m_points->groups << YearPointsItem::Group{grey, true, {}};
    auto *median = new QLineSeries;
    median->setPen(medianPen);
    legendEntry(median, QStringLiteral("Median of 30 nights"), medianPen.color());
    // The trend, drawn over the span it was made of.
    const auto trendLine = [&](const Trend &t, double perYear, const QString &name, Qt::PenStyle style) {
        auto *line = new QLineSeries;
        const Trend drawn{t.nights, t.from, t.to, perYear, 0, 0, t.atFrom};
        line->append(double(msOf(t.from)), drawn.at(t.from));
        line->append(double(msOf(t.to)), drawn.at(t.to));
        line->setPen(QPen(night ? QColor(255, 120, 60) : QColor(20, 20, 20), 2, style));
        legendEntry(line, name, line->pen().color());
        line->setPen(QPen(line->color(), 2, style));
    };
    if (m_trend.sky) {
        trendLine(*m_trend.sky, m_trend.sky->perYear,
                  QStringLiteral("Trend %1/yr").arg(m_trend.sky->perYear, 0, 'f', 3), Qt::SolidLine);
        if (const std::optional<double> corrected = m_trend.corrected())
            trendLine(*m_trend.sky, *corrected, QStringLiteral("Less ageing %1/yr").arg(*corrected, 0, 'f', 3),
                      Qt::DashLine);
    }

    double low = 99, high = 0;
    int counted = 0;
    qsizetype cloudyCount = 0;
    for (const YearNight &n : m_nights) {
        if (!n.darkMedian)
            continue;
        ++counted;
        low = std::min(low, *n.darkMedian);
        high = std::max(high, *n.darkMedian);
        const QPointF point(double(msOf(n.evening)), *n.darkMedian);
        if (n.cloudy) {
            m_points->groups.last().points << point;
            ++cloudyCount;
            continue;
        }
        size_t s = 0;
        while (s + 1 < std::size(kMoonSteps) && n.moonFraction >= kMoonSteps[s].upTo)
            ++s;
        m_points->groups[qsizetype(s)].points << point;
    }
    m_points->median = runningMedian(m_nights);
    m_points->medianPen = medianPen;
    // A key only for what is drawn: a moon step or cloudy nights with no point have none.
    const QList<QAbstractSeries *> series = m_chart->series();
    for (qsizetype g = 0; g < m_points->groups.size() && g < series.size(); ++g)
        for (QLegendMarker *marker : m_chart->legend()->markers(series[g]))
            marker->setVisible(!m_points->groups[g].points.isEmpty());
    if (m_cursor && m_points->cursor)
        m_points->cursorColour = NightVision::instance().focusFrame();
    if (counted == 0) {
        low = 17;
        high = 22;
    }
    m_sky->setRange(std::floor(low * 2 - 1) / 2, std::ceil(high * 2 + 1) / 2);
    // Ticks on round values: every half magnitude, every whole one over a wide span.
    m_sky->setTickType(QValueAxis::TicksDynamic);
    m_sky->setTickAnchor(0);
    m_sky->setTickInterval(m_sky->max() - m_sky->min() > 4 ? 1.0 : 0.5);
    m_sky->setLabelFormat(QStringLiteral("%.1f"));
    showDates(m_nights.isEmpty() ? QDate::currentDate().addYears(-1) : m_nights.first().evening.addDays(-3),
              m_nights.isEmpty() ? QDate::currentDate() : m_nights.last().evening.addDays(3));
    m_points->changed();
    QString trendWords;
    if (m_trend.sky)
        trendWords = QStringLiteral("; ") + brightnessWords(m_trend.corrected().value_or(m_trend.sky->perYear));
    if (m_trend.ageing())
        trendWords += QStringLiteral(" (the meter may be ageing: its twilight drifts %1 mpsas a year)")
                          .arg(m_trend.twilight->perYear, 0, 'f', 3);
    m_status->setText(QStringLiteral("%1 nights, %2 with a dark median (%3 cloudy)%4; click a night to plot it")
                          .arg(m_nights.size())
                          .arg(counted)
                          .arg(cloudyCount)
                          .arg(trendWords));
}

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

void YearsWindow::showDates(const QDate &from, const QDate &to)
{
    m_dates->setRange(QDateTime(from, QTime(0, 0)), QDateTime(to, QTime(0, 0)));
}

QString YearsWindow::dateFormat() const
{
    return calendarTicks(m_dates->min().toMSecsSinceEpoch(), m_dates->max().toMSecsSinceEpoch(), 9).format;
}

QList<std::pair<qint64, QString>> YearsWindow::dateTicks() const
{
    QList<std::pair<qint64, QString>> ticks;
    const QStringList labels = m_ticks->categoriesLabels();
    for (const QString &label : labels)
        ticks.append({qint64(m_ticks->endValue(label)), label});
    return ticks;
}

void YearsWindow::relabel()
{
    const qint64 from = m_dates->min().toMSecsSinceEpoch(), to = m_dates->max().toMSecsSinceEpoch();
    for (const QString &label : m_ticks->categoriesLabels())
        m_ticks->remove(label);
    m_ticks->setRange(double(from), double(to));
    m_ticks->setStartValue(double(from));
    for (const CalendarTick &tick : calendarTicks(from, to, std::max(3, std::min(9, width() / 110))).ticks)
        m_ticks->append(tick.label, double(tick.ms));
}

std::optional<QDate> YearsWindow::nightAt(const QPointF &value) const
{
    std::optional<QDate> best;
    double bestDistance = 0;
    const double daySpan = std::max<double>(1, double(m_dates->min().msecsTo(m_dates->max())));
    const double skySpan = std::max(0.1, m_sky->max() - m_sky->min());
    for (const YearNight &n : m_nights) {
        if (!n.darkMedian)
            continue;
        const double dx = (double(msOf(n.evening)) - value.x()) / daySpan;
        const double dy = (*n.darkMedian - value.y()) / skySpan;
        if (const double d = dx * dx + dy * dy; !best || d < bestDistance) {
            best = n.evening;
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
        if (mouse->button() == Qt::LeftButton && m_chart->plotArea().contains(scene) &&
            (mouse->position() - m_pressedAt).manhattanLength() < 4)
            if (const auto night = nightAt(m_chart->mapToValue(scene)))
                emit nightChosen(*night);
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
    const auto zoom = [&](double factor) {
        const qint64 half = qint64(double(span) * factor / 2);
        const QDateTime middle = m_dates->min().addMSecs(span / 2);
        // Not closer than a week.
        if (half * 2 >= 7 * 24 * 3600 * 1000LL)
            m_dates->setRange(middle.addMSecs(-half), middle.addMSecs(half));
    };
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
    return true;
}

void YearsWindow::moveCursor(int step)
{
    // Over the nights with a dark median, from the middle of the dates shown.
    QList<qsizetype> drawn;
    for (qsizetype i = 0; i < m_nights.size(); ++i)
        if (m_nights[i].darkMedian)
            drawn << i;
    if (drawn.isEmpty())
        return;
    qsizetype at = -1;
    for (qsizetype k = 0; k < drawn.size(); ++k)
        if (m_cursor && m_nights[drawn[k]].evening == *m_cursor)
            at = k;
    if (at < 0) {
        const QDate middle = m_dates->min().addMSecs(m_dates->min().msecsTo(m_dates->max()) / 2).date();
        at = 0;
        while (at + 1 < drawn.size() && m_nights[drawn[at]].evening < middle)
            ++at;
    } else {
        at = std::clamp<qsizetype>(at + step, 0, drawn.size() - 1);
    }
    const YearNight &night = m_nights[drawn[at]];
    m_cursor = night.evening;
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(msOf(night.evening));
    // The view follows the cursor.
    const qint64 span = m_dates->min().msecsTo(m_dates->max());
    if (when < m_dates->min() || when > m_dates->max())
        m_dates->setRange(when.addMSecs(-span / 2), when.addMSecs(span / 2));
    m_points->cursor = QPointF(double(msOf(night.evening)), *night.darkMedian);
    m_points->cursorColour = NightVision::instance().focusFrame();
    m_points->changed();
    const QString text = QStringLiteral("Night of %1: dark median %2 mpsas, moon %3%%4; Enter plots it")
                             .arg(night.evening.toString(Qt::ISODate))
                             .arg(*night.darkMedian, 0, 'f', 2)
                             .arg(qRound(night.moonFraction * 100))
                             .arg(night.cloudy ? QStringLiteral(", cloudy") : QString());
    m_status->setText(text);
    m_view->setAccessibleDescription(text);
}

QString YearsWindow::pictureHeading() const
{
    QString heading = QStringLiteral("Sky over the years: ") + m_title;
    if (!m_nights.isEmpty())
        heading +=
            QStringLiteral(", nights %1 to %2")
                .arg(m_nights.first().evening.toString(Qt::ISODate), m_nights.last().evening.toString(Qt::ISODate));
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
        const bool night = NightVision::instance().isOn();
        if (night) {
            day.emplace();
            applyTheme();
            m_dates->setRange(from, to);
        }
        // Under a heading that names the meter and the nights, wrapped
        // to the picture's width.
        const QString heading = pictureHeading();
        QFont headingFont = font();
        headingFont.setBold(true);
        headingFont.setPixelSize(16);
        const QSize chart = m_view->size();
        const int top = QFontMetrics(headingFont)
                            .boundingRect(QRect(0, 0, chart.width() - 20, 1000), Qt::TextWordWrap, heading)
                            .height() +
                        14;
        const QSize size(chart.width(), chart.height() + top);
        drawn = writePicture(file.device(), fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive), size,
                             heading, [&](QPainter &painter) {
                                 painter.fillRect(QRect(QPoint(0, 0), size), NightVision::instance().plotBackground());
                                 painter.setFont(headingFont);
                                 painter.setPen(NightVision::instance().text());
                                 painter.drawText(QRect(10, 4, size.width() - 20, top - 4),
                                                  Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, heading);
                                 m_view->render(&painter, QRectF(QPointF(0, top), QSizeF(chart)), m_view->rect());
                             });
        if (night) {
            day.reset();
            applyTheme();
            m_dates->setRange(from, to);
        }
    }
    if (!drawn || !file.commit()) {
        if (!drawn)
            file.cancel();
        m_status->setText(QStringLiteral("Image not saved: ") + fileName + QStringLiteral(": ") + file.errorString());
        return false;
    }
    m_status->setText(QStringLiteral("Image saved: ") + fileName);
    return true;
}

void YearsWindow::applyTheme()
{
    const NightVision &look = NightVision::instance();
    m_chart->setBackgroundBrush(look.plotBackground());
    m_chart->legend()->setLabelColor(look.text());
    for (QAbstractAxis *axis : m_chart->axes()) {
        axis->setLabelsColor(look.text());
        axis->setTitleBrush(look.text());
        axis->setGridLineColor(look.grid());
        // The axes' own lines as dim as the grid: in night vision nothing
        // on the screen is brighter than the dim red of the text.
        axis->setLinePenColor(look.grid());
    }
    build();
}
