#pragma once

#include <vector>

#include "nights/nightdata.h"

#include <QList>
#include <QPen>
#include <QPointF>

class QCategoryAxis;
class QChart;
class QValueAxis;
class PlotLinesItem;

// A line as drawn: points in the values of its axes, thinned to the view.
struct PlotLine {
    QValueAxis *axis = nullptr;
    QPen pen;
    QList<QPointF> points;
    bool dots = false; // each point marked too (live readings, read from across a room)
};

// The plot's chart: local time below (milliseconds of wall-clock time, or of
// a night from its noon), sky brightness at the left, temperature, battery
// and the moon's altitude at the right. Its lines are drawn at once by one
// item over the plot area: a chart series a night would cost far more to
// lay out than the lines themselves. The chart belongs to the view that
// shows it.
class PlotChart
{
public:
    PlotChart();
    PlotChart(const PlotChart &) = delete;
    PlotChart &operator=(const PlotChart &) = delete;

    QChart *chart() const { return m_chart; }
    QCategoryAxis *timeAxis() const { return m_time; }
    QValueAxis *skyAxis() const { return m_sky; }
    QValueAxis *temperatureAxis() const { return m_temperature; }
    QValueAxis *voltageAxis() const { return m_voltage; }
    QValueAxis *moonAxis() const { return m_moon; }

    // Round ranges over the records' values, a margin of one step at each
    // end; the sky's over the records marked dark (a flag a record), when
    // any is.
    void fitValues(const QList<NightRecord> &records, const std::vector<bool> &dark = {});
    // The ranges the axes have now are the ones Reset Zoom goes back to.
    void keepHome();
    // Every axis back to its kept range, after a zoom or a pan alike (the
    // chart's own reset undoes zooms only, not a pan with none before it).
    void resetZoom();
    // Ticks that stay round as the chart is zoomed, and time labels that fit
    // the width (dates in the Timeline view, times of day in the Nights view).
    void relabel(bool dates);
    // The time axis's labels as they stand.
    QStringList timeLabels() const;

    // The lines drawn; after changing them, linesChanged() redraws.
    QList<PlotLine> &lines() { return m_lines; }
    void linesChanged();
    // The axes' colours of the current look (night vision or not).
    void applyTheme();

private:
    QChart *m_chart;
    QCategoryAxis *m_time;
    QList<std::pair<QValueAxis *, std::pair<double, double>>> m_home; // each axis's kept range
    QValueAxis *m_sky;
    QValueAxis *m_temperature;
    QValueAxis *m_voltage;
    QValueAxis *m_moon;
    PlotLinesItem *m_item;
    QList<PlotLine> m_lines;
};
