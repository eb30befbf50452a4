#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"
#include "plot/yearviews.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class NightChartView;
class NightLegend;
class PlotChart;
class QCheckBox;
class YearPictureView;
struct PlotLine;

// What the plot window's views draw from and into: the window's records,
// nights and skies, the zone its records are read in, its chart, legend and
// year picture. The window owns all of it; a view holds this for as long as
// the window lives.
struct PlotScene {
    const NightData &data;
    const QList<Night> &nights;
    const QList<NightSky> &skies; // a night each, with a site
    const std::unique_ptr<ZoneClock> &clock;
    const std::optional<Site> &site;
    const qint64 &gapMs; // lines break at gaps wider than this; 0: never
    const bool &live;    // readings added as they come
    PlotChart &chart;
    NightChartView &chartView;
    NightLegend &legend;
    YearPictureView &yearView;
    const QCheckBox &showVoltage;
    const QCheckBox &showTemperature;
    // The night drawn in its colour over the others, greyed (nights
    // overlaid): the keyboard's or the legend's; none draws all in colour.
    const std::optional<qsizetype> &highlight;
};

// The moon's line where one line shows it (a night's own colour where
// nights are overlaid), and its transparency.
QColor moonColour();
// Which records were read in the dark hours, a flag each: by the site's
// sun where there is one, else by the wall clock.
std::vector<bool> darkRecords(const PlotScene &scene);

// Fills the legend with these nights (indices of the nights), each shown;
// the texts it shows for them.
QStringList fillLegend(const PlotScene &scene, const QList<qsizetype> &nights);

// A way of showing the records: the chart of nights overlaid or one after
// another, or a year at once. The window holds the one shown.
class PlotView
{
public:
    explicit PlotView(const PlotScene &scene) : m_scene(scene) {}
    virtual ~PlotView() = default;

    // A year at once, in the year picture, rather than a chart.
    virtual bool isYear() const { return false; }
    // Lays the view out afresh for the records: the time axis, the legend,
    // the twilight and the lines.
    virtual void build() = 0;
    // The lines again for what the time axis shows now.
    virtual void refresh() {}
    // The twilight and the Milky Way behind the lines.
    virtual void updateTwilight() {}
    // Where an instant of a night lies on the time axis.
    virtual double xOfInstant(qint64 utc, const Night &night) const;
    // Whether the records of the night at `index` of the nights are drawn.
    virtual bool draws(qsizetype index) const;
    // The record drawn nearest a point of the plot area, by its values.
    virtual const NightRecord *nearest(double x, double y) const;
    // What the status line says of the view after the counts; empty for none.
    virtual QString statusWords() const { return {}; }

protected:
    const PlotScene &m_scene;
};

// The chart views: the sky brightness, the temperature, the battery and the
// moon against local time, thinned to the columns the chart shows.
class ChartPlotView : public PlotView
{
public:
    using PlotView::PlotView;
    void refresh() override;
    void updateTwilight() override;

protected:
    // Each sky reading marked too.
    virtual bool dotted() const { return m_scene.live; }
    // The time axis's range and the legend's nights for the records.
    void buildWith(const QList<qsizetype> &legendNights, double from, double to);
    // The moon lines and the lines of each quantity, as this view lays them.
    virtual void addMoon(QList<PlotLine> &drawn, double from, double to) const = 0;
    virtual bool overlaid() const = 0;
};

// Every night on one axis from local noon to the next noon, a line and a
// colour each, the newest kMostNights of them.
class NightsPlotView : public ChartPlotView
{
public:
    static constexpr int kMostNights = 40;
    using ChartPlotView::ChartPlotView;
    void build() override;
    bool draws(qsizetype index) const override;
    const NightRecord *nearest(double x, double y) const override;
    QString statusWords() const override;

protected:
    double xOfInstant(qint64 utc, const Night &night) const override;
    void addMoon(QList<PlotLine> &drawn, double from, double to) const override;
    bool overlaid() const override { return true; }
};

// Tonight as its readings come: the Nights view, each reading marked.
class LivePlotView : public NightsPlotView
{
public:
    using NightsPlotView::NightsPlotView;

protected:
    bool dotted() const override { return true; }
};

// The nights one after another on the wall clock's time.
class TimelinePlotView : public ChartPlotView
{
public:
    using ChartPlotView::ChartPlotView;
    void build() override;

protected:
    void addMoon(QList<PlotLine> &drawn, double from, double to) const override;
    bool overlaid() const override { return false; }
};

// A year of the records at once (plot/yearviews.h): the hourglass or the jellyfish.
class YearPlotView : public PlotView
{
public:
    // `options` gives the year's options, the zone's offset for the year.
    YearPlotView(const PlotScene &scene, YearViewKind kind, int &year, std::function<YearGridOptions(int)> options)
        : PlotView(scene), m_kind(kind), m_year(year), m_options(std::move(options))
    {}
    bool isYear() const override { return true; }
    void build() override;
    QString statusWords() const override;

private:
    YearViewKind m_kind;
    int &m_year; // the window's: it stays as the view changes
    std::function<YearGridOptions(int)> m_options;
};
