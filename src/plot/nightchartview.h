#pragma once

#include <QChartView>
#include <QList>

#include <optional>

// A stretch of twilight behind the lines: from and to in the time axis's
// values, and how deep (0 the sun below the horizon, 1 civil, 2 nautical,
// 3 astronomical twilight); or kMilkyWayBand, the Milky Way overhead, a
// strip along the plot's top edge.
struct TwilightBand {
    double from = 0;
    double to = 0;
    int level = 0;
};
constexpr int kMilkyWayBand = 4;

// The chart with the twilight painted behind its lines, and the keys that
// move it: + and - zoom, the arrows pan, by a tenth of the view. Reports
// where the pointer is, in the chart's scene.
class NightChartView : public QChartView
{
    Q_OBJECT

public:
    NightChartView(QChart *chart, QWidget *parent = nullptr);

    // The bands to paint, each with this opacity (0 to 255): overlaid
    // nights each add their own, lighter the more there are.
    void setTwilight(QList<TwilightBand> bands, int alpha);
    // The keyboard's record, ringed: its time in the time axis's values and
    // its reading in `sky`'s; none clears it.
    void setMarked(std::optional<QPointF> value, const class QValueAxis *sky);

signals:
    void hovered(QPointF scenePosition);
    // Ctrl+Left and Ctrl+Right: the keyboard's record, back or on.
    void stepRecord(int step);

protected:
    void drawBackground(QPainter *painter, const QRectF &rect) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    // A frame round the plot while it has the keyboard, for its zoom and pan keys.
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QList<TwilightBand> m_bands;
    std::optional<QPointF> m_marked;
    const QValueAxis *m_markedSky = nullptr;
    int m_alpha = 28;
};
