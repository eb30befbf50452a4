#include "plot/plotchart.h"

#include "widgets/nightvision.h"

#include <QCategoryAxis>
#include <QChart>
#include <QGraphicsItem>
#include <QLineSeries>
#include <QPainter>
#include <QValueAxis>

#include <cmath>
#include <limits>

namespace {
// Each axis is fitted to its values in round steps of its first list, and
// labelled in steps of its second: zoomed in, the labels go down to the
// finest of these rather than thinning out.
const QList<double> kSkySteps = {0.5, 1, 2, 5};
const QList<double> kSkyLabelSteps = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
const QList<double> kTemperatureSteps = {1, 2, 5, 10, 20};
const QList<double> kTemperatureLabelSteps = {0.1, 0.2, 0.5, 1, 2, 5, 10, 20};
const QList<double> kVoltageSteps = {0.1, 0.2, 0.5, 1};
const QList<double> kVoltageLabelSteps = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1};
const QList<double> kMoonSteps = {1, 2, 5, 10, 30};
// An axis shows at least this many labels where its finest step allows.
constexpr int kFewestLabels = 4;

// The labels an axis with ticks every `step` from 0 shows over [low, high].
int labelCount(double low, double high, double step)
{
    return int(std::floor(high / step + 1e-9) - std::ceil(low / step - 1e-9)) + 1;
}

// Round ticks over the values' span, a margin of one step at each end.
void fitAxis(QValueAxis *axis, double low, double high, const QList<double> &steps)
{
    if (!(low <= high))
        low = high = 0;
    const double step = roundStep(std::max(high - low, steps.first()), 8, steps);
    double from = std::floor(low / step) * step, to = std::ceil(high / step) * step;
    // Readings all within one step (the first live readings, a steady sky)
    // stand in the middle, not on an edge where a point is cut in half.
    if (to - from <= step) {
        from = std::floor(low / step - 0.5) * step;
        to = from + 2 * step;
    }
    axis->setRange(from, to);
}

// Ticks that stay round as the axis is zoomed.
void roundTicks(QValueAxis *axis, const QList<double> &steps)
{
    double step = roundStep(axis->max() - axis->min(), 8, steps);
    // A step as wide as a good part of the span leaves too few labels (one,
    // zoomed in): a finer one, where there is one.
    for (qsizetype i = steps.indexOf(step); i > 0 && labelCount(axis->min(), axis->max(), step) < kFewestLabels; --i)
        step = steps[i - 1];
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    if (axis->tickInterval() != step)
        axis->setTickInterval(step);
    const QString format = step < 0.1 ? QStringLiteral("%.2f")
                           : step < 1 ? QStringLiteral("%.1f")
                                      : QStringLiteral("%.0f");
    if (axis->labelFormat() != format)
        axis->setLabelFormat(format);
}
} // namespace

// Every line of the plot, drawn at once over the plot area.
class PlotLinesItem : public QGraphicsItem
{
public:
    PlotLinesItem(QChart *chart, const QList<PlotLine> *lines, QValueAxis *timeAxis)
        : QGraphicsItem(chart), m_chart(chart), m_lines(lines), m_timeAxis(timeAxis)
    {
        setZValue(10);
    }
    QRectF boundingRect() const override { return m_chart->plotArea(); }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        const QRectF area = m_chart->plotArea();
        const double x0 = m_timeAxis->min(), x1 = m_timeAxis->max();
        if (!(x1 > x0))
            return;
        painter->setClipRect(area);
        // Without antialiasing: a screenful of nights draws in a few milliseconds.
        painter->setRenderHint(QPainter::Antialiasing, false);
        QPolygonF polyline;
        for (const PlotLine &line : *m_lines) {
            const double y0 = line.axis->min(), y1 = line.axis->max();
            if (!(y1 > y0) || !line.axis->isVisible())
                continue;
            polyline.resize(line.points.size());
            for (qsizetype i = 0; i < line.points.size(); ++i)
                polyline[i] = QPointF(area.left() + (line.points[i].x() - x0) / (x1 - x0) * area.width(),
                                      area.bottom() - (line.points[i].y() - y0) / (y1 - y0) * area.height());
            painter->setPen(line.pen);
            painter->drawPolyline(polyline);
            if (line.dots) {
                painter->setBrush(line.pen.color());
                for (const QPointF &point : std::as_const(polyline))
                    painter->drawEllipse(point, 3.5, 3.5);
                painter->setBrush(Qt::NoBrush);
            }
        }
    }
    void changed()
    {
        prepareGeometryChange();
        update();
    }

private:
    QChart *m_chart;
    const QList<PlotLine> *m_lines;
    QValueAxis *m_timeAxis;
};

PlotChart::PlotChart()
    : m_chart(new QChart), m_time(new QCategoryAxis), m_sky(new QValueAxis), m_temperature(new QValueAxis),
      m_voltage(new QValueAxis), m_moon(new QValueAxis)
{
    m_chart->setBackgroundVisible(false);
    m_time->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_time->setTitleText(QStringLiteral("Local time"));
    m_sky->setTitleText(QStringLiteral("Sky brightness (mpsas, darker sky higher)"));
    m_temperature->setTitleText(QStringLiteral("Temperature (°C), dotted"));
    m_voltage->setTitleText(QStringLiteral("Battery (V)"));
    m_voltage->setVisible(false);
    m_temperature->setVisible(false); // until asked for
    m_moon->setTitleText(QStringLiteral("Moon altitude (°)"));
    m_moon->setRange(0, 90);
    m_moon->setTickType(QValueAxis::TicksDynamic);
    m_moon->setTickAnchor(0);
    m_moon->setTickInterval(30);
    m_moon->setLabelFormat(QStringLiteral("%.0f"));
    m_moon->setVisible(false);
    m_chart->addAxis(m_time, Qt::AlignBottom);
    m_chart->addAxis(m_sky, Qt::AlignLeft);
    m_chart->addAxis(m_temperature, Qt::AlignRight);
    m_chart->addAxis(m_voltage, Qt::AlignRight);
    m_chart->addAxis(m_moon, Qt::AlignRight);
    // Empty series tie each axis to the time axis, so that zooming moves them all.
    for (QValueAxis *axis : {m_sky, m_temperature, m_voltage, m_moon}) {
        auto *anchor = new QLineSeries;
        m_chart->addSeries(anchor);
        anchor->attachAxis(m_time);
        anchor->attachAxis(axis);
    }
    m_chart->legend()->setVisible(false);
    m_item = new PlotLinesItem(m_chart, &m_lines, m_time);
}

void PlotChart::fitValues(const QList<NightRecord> &records, const std::vector<bool> &dark)
{
    if (records.isEmpty())
        return;
    double skyLow = std::numeric_limits<double>::max(), skyHigh = std::numeric_limits<double>::lowest();
    double tLow = skyLow, tHigh = skyHigh, vLow = skyLow, vHigh = skyHigh;
    double darkLow = skyLow, darkHigh = skyHigh;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const NightRecord &r = records[i];
        skyLow = std::min(skyLow, double(r.mpsas)), skyHigh = std::max(skyHigh, double(r.mpsas));
        tLow = std::min(tLow, double(r.temperature)), tHigh = std::max(tHigh, double(r.temperature));
        vLow = std::min(vLow, double(r.volts)), vHigh = std::max(vHigh, double(r.volts));
        if (size_t(i) < dark.size() && dark[size_t(i)])
            darkLow = std::min(darkLow, double(r.mpsas)), darkHigh = std::max(darkHigh, double(r.mpsas));
    }
    // The sky's axis on the dark hours' readings where there are any:
    // daylight and twilight would flatten the night into a line.
    if (darkLow <= darkHigh)
        skyLow = darkLow, skyHigh = darkHigh;
    fitAxis(m_sky, skyLow, skyHigh, kSkySteps);
    fitAxis(m_temperature, tLow, tHigh, kTemperatureSteps);
    fitAxis(m_voltage, vLow, vHigh, kVoltageSteps);
}

void PlotChart::keepHome()
{
    m_home.clear();
    for (QValueAxis *axis : {static_cast<QValueAxis *>(m_time), m_sky, m_temperature, m_voltage, m_moon})
        m_home.append({axis, {axis->min(), axis->max()}});
}

void PlotChart::resetZoom()
{
    m_chart->zoomReset();
    for (const auto &[axis, range] : std::as_const(m_home))
        axis->setRange(range.first, range.second);
}

void PlotChart::relabel(bool dates)
{
    roundTicks(m_sky, kSkyLabelSteps);
    roundTicks(m_temperature, kTemperatureLabelSteps);
    roundTicks(m_voltage, kVoltageLabelSteps);
    roundTicks(m_moon, kMoonSteps);
    for (const QString &label : m_time->categoriesLabels())
        m_time->remove(label);
    const int width = int(m_chart->plotArea().width());
    const int most = std::max(2, width / (dates ? 60 : 70));
    m_time->setTitleText(dates ? QStringLiteral("Local date and time") : QStringLiteral("Local time"));
    // The axis keeps a label once: a time of day that comes again (noon at
    // both ends of a night) is told apart by an invisible mark.
    QStringList seen;
    for (const TimeLabel &label : ::timeLabels(qint64(std::ceil(m_time->min())), qint64(m_time->max()), most, dates)) {
        QString text = label.text;
        while (seen.contains(text))
            text += QChar(0x200B);
        seen << text;
        m_time->append(text, double(label.at));
    }
}

QStringList PlotChart::timeLabels() const
{
    return m_time->categoriesLabels();
}

void PlotChart::linesChanged()
{
    m_item->changed();
}

void PlotChart::applyTheme()
{
    NightVision &vision = NightVision::instance();
    for (QAbstractAxis *axis : m_chart->axes()) {
        axis->setLabelsColor(vision.text());
        axis->setTitleBrush(vision.text());
        axis->setLinePenColor(vision.text());
        axis->setGridLineColor(vision.grid());
    }
}
