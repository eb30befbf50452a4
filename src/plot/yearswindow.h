#pragma once

#include <QDate>
#include <QList>
#include <QMainWindow>
#include <QPointF>

#include "nights/skystats.h"
#include "nights/trend.h"

#include <optional>

class QChart;
class QChartView;
class QCategoryAxis;
class QDateTimeAxis;
class QLabel;
class QValueAxis;
class YearPointsItem;

// A night of the years view: its dark median (sun below -18 degrees, moon
// down), the moon's illuminated fraction at midnight, and whether it was
// cloudy.
struct YearNight {
    QDate evening;
    std::optional<double> darkMedian;
    double moonFraction = 0;
    bool cloudy = false;
    int meter = 0; // of the meters shown side by side
};

// The sky over the years: a point a night, its dark median, coloured by the
// moon's illumination, cloudy nights marked apart, and the median of 30
// nights running through them, on a date axis that zooms from years to
// weeks (drag, + and -, the arrow keys, Ctrl+0). A click on a night, or
// Enter on the keyboard's night, asks for it to be plotted (nightChosen).
class YearsWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit YearsWindow(const QString &title, QWidget *parent = nullptr);

    // The nights, and what the years say of their sky: its trend, drawn
    // as a line over the nights it spans (and, where the meter ages, the
    // sky's own trend beside it).
    void setNights(const QList<YearNight> &nights, const SkyTrend &trend = {});
    // Several meters side by side (a network's sites): each its colour and
    // its running median, the nights' `meter` their index of `names`.
    void setMeters(const QStringList &names, QList<YearNight> nights);
    const QStringList &meters() const { return m_meters; }
    // What the readings say all together: the histogram of the dark
    // readings (a line a year, or a meter) and the moon's share of the sky
    // (a picture a meter), each a view of its own.
    void setStats(const SkyStats &stats);
    const SkyStats &stats() const { return m_stats; }
    enum class Page { Nights, Histogram, Moon };
    void showPage(Page page);
    Page page() const;
    QChart *histogramChart() const { return m_histChart; }
    const SkyTrend &trend() const { return m_trend; }
    // The status line: how many nights, or what is going on.
    void setStatusText(const QString &text);
    QString statusText() const;
    const QList<YearNight> &nights() const { return m_nights; }
    // The points drawn: the clear nights', and the cloudy ones'.
    qsizetype clearPoints() const;
    qsizetype cloudyPoints() const;
    QChart *chart() const { return m_chart; }
    // The date axis's labels' format as it stands ("yyyy", "MMM yyyy", "d MMM").
    QString dateFormat() const;
    // The dates' ticks as drawn: each instant (ms since 1970) and its label.
    QList<std::pair<qint64, QString>> dateTicks() const;
    // The median of 30 nights running through the clear nights' dark medians.
    static QList<QPointF> runningMedian(const QList<YearNight> &nights, int span = 30);
    // The night nearest a point in the chart's values, of those with a dark median.
    std::optional<QDate> nightAt(const QPointF &value) const;
    // Zooms the date axis to these dates.
    void showDates(const QDate &from, const QDate &to);
    // The keyboard's night (Ctrl+Left and Ctrl+Right move it over the
    // nights with a dark median, Enter plots it), named on the status line.
    std::optional<QDate> cursorNight() const { return m_cursor; }
    void moveCursor(int step);
    // Writes the chart as PNG, or SVG when the name ends in .svg, in the
    // day's colours; says on the status line where it went.
    bool saveImage(const QString &fileName);
    // The years, the histogram and the moon's share in one picture of
    // `size` under a heading, PNG or SVG, for a nightly job: written beside
    // the file and renamed over it. The error, empty when written.
    QString writeReport(const QString &fileName, bool svg, QSize size = QSize(1600, 1200));
    // A saved picture's heading: the meter, the nights, the dates shown.
    QString pictureHeading() const;

    // The meter of the night last chosen (nightChosen), of meters().
    int chosenMeter() const { return m_chosenMeter; }

signals:
    void nightChosen(const QDate &evening);

protected:
    // The chart's keys: zoom and pan.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    void buildMeters();
    void addKey(class QXYSeries *series, const QString &name, const QColor &colour);
    void finishBuild(); // the axes and the status line for the nights drawn
    void relabel();
    void applyTheme();

    QString m_title;
    QList<YearNight> m_nights;
    QStringList m_meters; // with more than one, they are shown side by side
    SkyStats m_stats;
    QChart *m_histChart = nullptr;
    QChartView *m_histView = nullptr;
    class MoonSkyView *m_moonView = nullptr;
    class QStackedWidget *m_pages = nullptr;
    class QComboBox *m_pageChoice = nullptr;
    void buildHistogram();
    SkyTrend m_trend;
    QChart *m_chart = nullptr;
    QChartView *m_view = nullptr;
    QDateTimeAxis *m_dates = nullptr; // the range shown, itself not drawn
    QCategoryAxis *m_ticks = nullptr; // the dates' ticks, on calendar boundaries
    QValueAxis *m_sky = nullptr;
    QLabel *m_status = nullptr;
    YearPointsItem *m_points = nullptr;
    QPointF m_pressedAt;
    std::optional<QDate> m_cursor;
    qsizetype m_cursorIndex = -1; // of m_nights
    int m_chosenMeter = 0;
    const YearNight *nearestNight(const QPointF &value) const;
};
