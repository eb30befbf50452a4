#include "plot/nightchartview.h"

#include "widgets/nightvision.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QValueAxis>

NightChartView::NightChartView(QChart *chart, QWidget *parent) : QChartView(chart, parent) {}

void NightChartView::setTwilight(QList<TwilightBand> bands, int alpha)
{
    m_bands = std::move(bands);
    m_alpha = alpha;
    viewport()->update();
}

void NightChartView::drawBackground(QPainter *painter, const QRectF &rect)
{
    painter->fillRect(rect, NightVision::instance().plotBackground());
    const auto *time = qobject_cast<QValueAxis *>(chart()->axes(Qt::Horizontal).value(0));
    if (!time || m_bands.isEmpty())
        return;
    const QRectF area = chart()->plotArea();
    const double from = time->min(), to = time->max();
    if (!(to > from))
        return;
    const auto px = [&](double x) { return area.left() + (x - from) / (to - from) * area.width(); };
    // Deeper shades for deeper twilight.
    const bool night = NightVision::instance().isOn();
    const int alpha = m_alpha;
    const QColor shades[] = {night ? QColor(90, 0, 0, alpha) : QColor(150, 170, 215, alpha),
                             night ? QColor(70, 0, 0, alpha) : QColor(110, 130, 190, alpha),
                             night ? QColor(55, 0, 0, alpha) : QColor(75, 90, 160, alpha),
                             night ? QColor(40, 0, 0, alpha) : QColor(45, 55, 120, alpha)};
    // The Milky Way: a hatched strip along the top, named where it is wide enough.
    const QColor milkyWay = night ? QColor(150, 20, 20) : QColor(150, 120, 40);
    const double strip = std::min(12.0, area.height() / 10);
    bool named = false; // the band's name, once, under the first stretch wide enough
    for (const TwilightBand &band : std::as_const(m_bands)) {
        const bool galaxy = band.level == kMilkyWayBand;
        const QRectF shown(QPointF(std::max(px(band.from), area.left()), area.top()),
                           QPointF(std::min(px(band.to), area.right()), galaxy ? area.top() + strip : area.bottom()));
        if (shown.width() <= 0)
            continue;
        if (!galaxy) {
            painter->fillRect(shown, shades[std::clamp(band.level, 0, 3)]);
            continue;
        }
        painter->fillRect(shown, QBrush(milkyWay, Qt::Dense5Pattern));
        if (!named && shown.width() > painter->fontMetrics().horizontalAdvance(QStringLiteral(" Milky Way overhead"))) {
            painter->setPen(milkyWay);
            // Above the plot, where no line covers it.
            const int height = painter->fontMetrics().height();
            painter->drawText(QRectF(shown.left(), area.top() - height - 1, shown.width() + 200, height),
                              Qt::AlignLeft | Qt::AlignBottom | Qt::TextDontClip,
                              QStringLiteral(" Milky Way overhead"));
            named = true;
        }
    }
}

void NightChartView::mouseMoveEvent(QMouseEvent *event)
{
    emit hovered(mapToScene(event->position().toPoint()));
    QChartView::mouseMoveEvent(event);
}

void NightChartView::setMarked(std::optional<QPointF> value, const QValueAxis *sky)
{
    m_marked = value;
    m_markedSky = sky;
    viewport()->update();
}

void NightChartView::keyPressEvent(QKeyEvent *event)
{
    const QRectF area = chart()->plotArea();
    if ((event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) && event->modifiers() & Qt::ControlModifier) {
        emit stepRecord(event->key() == Qt::Key_Left ? -1 : 1);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        chart()->zoomIn();
        return;
    case Qt::Key_Minus:
        chart()->zoomOut();
        return;
    case Qt::Key_Left:
        chart()->scroll(-area.width() / 10, 0);
        return;
    case Qt::Key_Right:
        chart()->scroll(area.width() / 10, 0);
        return;
    case Qt::Key_Up:
        chart()->scroll(0, area.height() / 10);
        return;
    case Qt::Key_Down:
        chart()->scroll(0, -area.height() / 10);
        return;
    default:
        QChartView::keyPressEvent(event);
    }
}

void NightChartView::paintEvent(QPaintEvent *event)
{
    QChartView::paintEvent(event);
    const auto *time = qobject_cast<QValueAxis *>(chart()->axes(Qt::Horizontal).value(0));
    if (m_marked && m_markedSky && time && time->max() > time->min() && m_markedSky->max() > m_markedSky->min()) {
        const QRectF area = chart()->plotArea();
        const QPointF at(area.left() + (m_marked->x() - time->min()) / (time->max() - time->min()) * area.width(),
                         area.bottom() - (m_marked->y() - m_markedSky->min()) /
                                             (m_markedSky->max() - m_markedSky->min()) * area.height());
        if (area.contains(at)) {
            QPainter ring(viewport());
            ring.setRenderHint(QPainter::Antialiasing, true);
            ring.setPen(QPen(NightVision::instance().focusFrame(), 2));
            ring.drawEllipse(mapFromScene(at), 7, 7);
        }
    }
    if (!hasFocus())
        return;
    QPainter painter(viewport());
    painter.setPen(QPen(NightVision::instance().focusFrame(), 2));
    painter.drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
}

void NightChartView::focusInEvent(QFocusEvent *event)
{
    QChartView::focusInEvent(event);
    viewport()->update();
}

void NightChartView::focusOutEvent(QFocusEvent *event)
{
    QChartView::focusOutEvent(event);
    viewport()->update();
}
