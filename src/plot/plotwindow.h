#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"
#include "nights/nightsummary.h"
#include "plot/plotloading.h"
#include "plot/plotviews.h"
#include "plot/yearviews.h"

#include <QFutureWatcher>
#include <QMainWindow>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>

class QAction;
class QChart;
class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QTableWidget;
class QTimer;
class NightChartView;
class NightLegend;
class PlotChart;
struct PlotLine;

// Nights of records as a plot. The Nights view lays every night on one
// axis from local noon to the next noon, a line and a colour each, with a
// legend of their dates (a click hides or shows one); the Timeline view
// lays them one after another. Sky brightness (darker sky higher), the
// temperature and, when switched on, the battery; with a site, the
// twilight behind the lines, the moon's altitude, and a table of the
// nights' sky quality below. Lines are thinned to what the screen shows,
// so a million records draw smoothly; files are read off the window's
// thread, with a progress bar.
class PlotWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Hourglass and Jellyfish: a year of the records at once (plot/yearviews.h).
    enum class View { Nights, Timeline, Hourglass, Jellyfish };
    // The Nights view shows this many nights at most, the newest.
    static constexpr int kMostNights = NightsPlotView::kMostNights;

    explicit PlotWindow(QWidget *parent = nullptr);
    ~PlotWindow() override;

    // Starts reading files in Retrieve All's or the ISO format (any mix)
    // off the window's thread; loaded() follows. False, with the reason on
    // the status line, when one of them cannot be read or is too large.
    bool openFile(const QString &fileName, QString *error = nullptr);
    bool openFiles(const QStringList &fileNames, QString *error = nullptr);
    // Records in Retrieve All's format that `produce` makes off the window's
    // thread (an archive read); a non-empty `error` it sets is shown instead.
    // Their times are of the zone it sets in `clock` (the computer's unless
    // it sets one: the zone the meter's clock ran in).
    // `subject` names what the records are of in a picture's heading (the
    // title when empty).
    void plotProduced(std::function<QByteArray(QString *error, QTimeZone *clock)> produce, const QString &title,
                      const QString &subject = {});
    bool isLoading() const;
    // Why the last read gave nothing, empty when it did not fail.
    const QString &loadError() const { return m_loadError; }
    // Writes the plot as PNG, or SVG when the name ends in .svg.
    bool saveImage(const QString &fileName);
    // Writes the nights' table as CSV.
    bool exportSummary(const QString &fileName);
    // The night of `evening` with the two nights before it, as the Nights
    // view overlays them, under a heading, with the legend and the night's
    // summary below: a PNG of `size`, or SVG. Written beside the file, then
    // renamed over it. The error, empty when written. Works on a window
    // never shown (the report needs no screen); the chart lays out in passes
    // of the running event loop, never in a nested one.
    QCoro::Task<QString> writeNightReport(QDate evening, QString fileName, bool svg, QSize size = QSize(1200, 820));
    // The index among nights() of the night of `evening`, -1 when none.
    qsizetype nightIndex(const QDate &evening) const;

    // Live readings: tonight's night in the Nights view, begun with no
    // records, each reading added as it comes (addLiveRecord). Lines break
    // where readings are further apart than `gapMs`.
    void startLive(const QString &title, qint64 gapMs);
    void setLiveGap(qint64 gapMs) { m_gapMs = gapMs; }
    void addLiveRecord(qint64 utc, float mpsas, float temperature);

    void setView(View view);
    View view() const { return m_view; }
    // The year the Hourglass and Jellyfish views show (by the nights'
    // evenings): the newest with records until another is chosen.
    void setYear(int year);
    int year() const { return m_year; }
    // The clock of the year views' hours and which nights make their year.
    void setYearOptions(YearHours hours, YearSeason season);
    // The options with the zone's standard offset for the year shown.
    YearGridOptions yearOptions(int year) const;
    class YearPictureView *yearView() const { return m_yearView; }
    // A year's hourglass and jellyfish side by side under a heading: a PNG
    // of `size`, or SVG; written beside the file, then renamed over it. The
    // error, empty when written.
    QString writeYearReport(int year, const QString &fileName, bool svg, QSize size = QSize(1600, 760));
    // The site for twilight, the moon and the table; none hides them.
    void setSite(const std::optional<Site> &site);
    const std::optional<Site> &site() const { return m_site; }

    QChart *chart() const;
    // The lines drawn now, each with its axis and pen.
    const QList<PlotLine> &plotLines() const;
    QString statusText() const;
    const NightData &data() const { return m_data; }
    const QList<Night> &nights() const { return m_nights; }
    const QList<NightSummary> &summary() const { return m_summary; }
    // The night shown by each line of the legend, and whether it is shown.
    QStringList legendNights() const;
    bool isNightShown(const QString &label) const;
    void setNightShown(const QString &label, bool shown);
    // The labels of the time axis as they stand.
    QStringList timeLabels() const;
    // The sky of a night shown, when there is a site.
    const NightSky *skyOf(const QDate &evening) const;
    // The keyboard's record (Ctrl+Left and Ctrl+Right in the chart): moves
    // over the records drawn, in time, naming each on the status line.
    void stepRecord(int step);
    std::optional<qsizetype> markedRecord() const { return m_marked; }
    // The night drawn in its colour over the others greyed, of the nights;
    // none draws every night in its colour. The keyboard's record and the
    // legend's current line choose it.
    void setHighlight(std::optional<qsizetype> night);
    static constexpr int kTangledNights = 8; // more overlaid: the newest highlighted
    std::optional<qsizetype> highlight() const { return m_highlight; }

signals:
    void loaded();

private:
    void load(NightReader read, qint64 total, const QString &title, const QString &subject = {});
    void loadFinished();
    void display(LoadedNights &&result);
    void addTools();
    void addStatusBar();
    // The view shown, laid out afresh; its lines; its twilight.
    void build();
    void applyTheme();
    void refresh();
    void refreshSoon();
    void updateTwilight();
    void chooseFile();
    // A name for a file of what is shown: the meter and the nights.
    QString proposedName(const QString &suffix) const;
    void chooseImage();
    void chooseSummaryFile();
    void chooseSite();
    void fillTable();
    void hover(const QPointF &position);
    void updateStatus();
    QStringList reportSummary(qsizetype night) const;
    void liveChanged(bool rebuild);
    PlotView &shownView() const;

    std::unique_ptr<PlotChart> m_chart;
    NightChartView *m_chartView = nullptr;
    class QStackedWidget *m_views = nullptr;
    class YearPictureView *m_yearView = nullptr;
    int m_year = 0;
    YearHours m_yearHours = YearHours::Local;
    YearSeason m_yearSeason = YearSeason::Calendar;
    class QComboBox *m_yearHoursChoice = nullptr, *m_yearSeasonChoice = nullptr;
    QList<QAction *> m_yearTools;         // shown with the year views only
    std::optional<qsizetype> m_marked;    // of m_data.records
    std::optional<qsizetype> m_highlight; // of m_nights
    class QFrame *m_siteQuestion = nullptr;
    bool m_siteDeclined = false; // "Not now": not asked again in this window
    // Shows the question of the site while records are shown without one.
    void askForSite();
    // The heading of a picture: what, where, which nights; " at NAME LAT,
    // LON" of the site, empty without one.
    QString pictureHeading() const;
    QString siteWords() const;
    NightLegend *m_legend = nullptr;
    QCheckBox *m_showVoltage = nullptr;
    QCheckBox *m_showTemperature = nullptr;
    QComboBox *m_viewChoice = nullptr;
    QAction *m_exportSummary = nullptr;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QTableWidget *m_table = nullptr;
    QTimer *m_refreshTimer = nullptr;
    QTimer *m_progressTimer = nullptr;
    QString m_openFolder; // where a file to plot was last picked
    QStringList m_files;  // the files shown, when files are

    View m_view = View::Nights;
    std::optional<Site> m_site;
    std::unique_ptr<ZoneClock> m_clock;
    NightData m_data;
    QList<Night> m_nights;
    QList<NightSky> m_skies; // a night each, with a site
    QList<NightSummary> m_summary;
    QStringList m_uncertain; // the nights whose times are uncertain, by their labels
    QString m_title;
    QString m_subject; // of a picture's heading
    QString m_loadError;
    qint64 m_gapMs = 0; // lines break at gaps wider than this; 0: never
    bool m_live = false;

    // The views, by View, and the Nights view while live; all draw from the scene.
    std::unique_ptr<PlotScene> m_scene;
    std::array<std::unique_ptr<PlotView>, 4> m_viewOf;
    std::unique_ptr<PlotView> m_liveView;

    std::shared_ptr<LoadJob> m_job;
    QFutureWatcher<std::shared_ptr<LoadedNights>> m_watcher;
};
