#pragma once

#include "nightdata.h"
#include "nightsky.h"
#include "nightsummary.h"

#include <QFutureWatcher>
#include <QMainWindow>

#include <functional>
#include <memory>

class QAction;
class QCategoryAxis;
class QChart;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class PlotLinesItem;
class QProgressBar;
class QTableWidget;
class QTimer;
class QValueAxis;
class NightChartView;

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
    enum class View { Nights, Timeline };
    // The Nights view shows this many nights at most, the newest.
    static constexpr int kMostNights = 40;

    explicit PlotWindow(QWidget *parent = nullptr);
    ~PlotWindow() override;

    // Starts reading files in Retrieve All's or the ISO format (any mix)
    // off the window's thread; loaded() follows. False, with the reason on
    // the status line, when one of them cannot be read or is too large.
    bool openFile(const QString &fileName, QString *error = nullptr);
    bool openFiles(const QStringList &fileNames, QString *error = nullptr);
    // Records in Retrieve All's format (from the archive), under a title of their own.
    void plotText(const QByteArray &content, const QString &title);
    // Records in Retrieve All's format that `produce` makes off the window's
    // thread (an archive read); a non-empty `error` it sets is shown instead.
    void plotProduced(std::function<QByteArray(QString *error)> produce, const QString &title);
    bool isLoading() const;
    // Writes the plot as PNG, or SVG when the name ends in .svg.
    bool saveImage(const QString &fileName);
    // Writes the nights' table as CSV.
    bool exportSummary(const QString &fileName);

    void setView(View view);
    View view() const { return m_view; }
    // The site for twilight, the moon and the table; none hides them.
    void setSite(const std::optional<Site> &site);

    QChart *chart() const { return m_chart; }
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

signals:
    void loaded();

private:
    struct Loaded;
    struct NightLines;
    struct Line;
    friend class PlotLinesItem;
    void load(std::function<NightFileResult(std::atomic<qint64> *, const std::atomic<bool> *)> read, qint64 total,
              const QString &title);
    void loadFinished();
    void display(Loaded &&result);
    void build();
    void applyTheme();
    void refresh();
    void refreshSoon();
    void relabelTime();
    void fitValueAxes();
    void chooseFile();
    void chooseImage();
    void chooseSummaryFile();
    void chooseSite();
    void fillTable();
    double xOfInstant(qint64 utc, const Night &night);
    void hover(const QPointF &position);
    void updateStatus();
    friend class NightChartView;

    QChart *m_chart = nullptr;
    NightChartView *m_chartView = nullptr;
    QCategoryAxis *m_timeAxis = nullptr;
    QValueAxis *m_skyAxis = nullptr;
    QValueAxis *m_temperatureAxis = nullptr;
    QValueAxis *m_voltageAxis = nullptr;
    QValueAxis *m_moonAxis = nullptr;
    QCheckBox *m_showVoltage = nullptr;
    QComboBox *m_viewChoice = nullptr;
    QAction *m_exportSummary = nullptr;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QTableWidget *m_table = nullptr;
    QTimer *m_refreshTimer = nullptr;
    QTimer *m_progressTimer = nullptr;

    View m_view = View::Nights;
    std::optional<Site> m_site;
    std::unique_ptr<ZoneClock> m_clock;
    NightData m_data;
    QList<Night> m_nights;
    QList<NightSky> m_skies; // a night each, with a site
    QList<NightSummary> m_summary;
    QList<std::shared_ptr<NightLines>> m_lines; // the Nights view's, a night each
    QList<Line> m_drawn;
    PlotLinesItem *m_linesItem = nullptr;
    QListWidget *m_legend = nullptr;
    QString m_title;

    // The read under way: its progress and its stop, shared with the worker.
    struct Job {
        std::atomic<qint64> done{0};
        std::atomic<bool> cancel{false};
        qint64 total = 0;
        QString title;
    };
    std::shared_ptr<Job> m_job;
    QFutureWatcher<std::shared_ptr<Loaded>> m_watcher;
};
