#include "plotwindow.h"

#include "nightvision.h"
#include "sitedialog.h"

#include <QAction>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsItem>
#include <QHeaderView>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QSaveFile>
#include <QSplitter>
#include <QStatusBar>
#include <QSvgGenerator>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QValueAxis>
#include <QtConcurrent>

#include <cmath>
#include <limits>

namespace {
constexpr qint64 kHourMs = 3600 * 1000LL;

// A colour a night, far apart from its neighbours' (steps of the golden
// angle), or a red of its own in night vision.
QColor nightColour(qsizetype index)
{
    return NightVision::instance().line(index);
}

QString recordText(const NightRecord &r, const QTimeZone &zone)
{
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(r.utc, zone);
    return QStringLiteral("Record %1: %2, %3 mpsas, %4 °C, %5 V")
        .arg(r.number)
        .arg(QLocale::c().toString(when, QStringLiteral("yyyy-MM-dd HH:mm:ss")))
        .arg(double(r.mpsas), 0, 'f', 2)
        .arg(double(r.temperature), 0, 'f', 1)
        .arg(double(r.volts), 0, 'f', 2);
}

// Round ticks over the values' span, a margin of one step at each end.
void fitAxis(QValueAxis *axis, double low, double high, const QList<double> &steps)
{
    if (!(low <= high))
        low = high = 0;
    const double step = roundStep(std::max(high - low, steps.first()), 8, steps);
    const double from = std::floor(low / step) * step, to = std::ceil(high / step) * step;
    axis->setRange(from, to > from ? to : from + step);
}

// Ticks that stay round as the axis is zoomed.
void roundTicks(QValueAxis *axis, const QList<double> &steps)
{
    const double step = roundStep(axis->max() - axis->min(), 8, steps);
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

const QList<double> kSkySteps = {0.5, 1, 2, 5};
const QList<double> kTemperatureSteps = {1, 2, 5, 10, 20};
const QList<double> kVoltageSteps = {0.1, 0.2, 0.5, 1};
} // namespace

struct PlotWindow::Loaded {
    NightFileResult file;
    QList<Night> nights;
    QList<NightSky> skies;
    QList<NightSummary> summary;
};

// A night of the Nights view: its place in the legend, shown or hidden.
struct PlotWindow::NightLines {
    qsizetype night = -1;
    bool shown = true;
    QColor colour;
};

// A line as drawn: points in the values of its axes, thinned to the view.
struct PlotWindow::Line {
    QValueAxis *axis = nullptr;
    QPen pen;
    QList<QPointF> points;
};

// Every line of the plot, drawn at once over the plot area: a chart line
// series a night would cost far more to lay out than the lines themselves.
class PlotLinesItem : public QGraphicsItem
{
public:
    PlotLinesItem(QChart *chart, const QList<PlotWindow::Line> *lines, QValueAxis *timeAxis)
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
        for (const PlotWindow::Line &line : *m_lines) {
            const double y0 = line.axis->min(), y1 = line.axis->max();
            if (!(y1 > y0) || !line.axis->isVisible())
                continue;
            polyline.resize(line.points.size());
            for (qsizetype i = 0; i < line.points.size(); ++i)
                polyline[i] = QPointF(area.left() + (line.points[i].x() - x0) / (x1 - x0) * area.width(),
                                      area.bottom() - (line.points[i].y() - y0) / (y1 - y0) * area.height());
            painter->setPen(line.pen);
            painter->drawPolyline(polyline);
        }
    }
    void changed()
    {
        prepareGeometryChange();
        update();
    }

private:
    QChart *m_chart;
    const QList<PlotWindow::Line> *m_lines;
    QValueAxis *m_timeAxis;
};

// The chart with the twilight painted behind its lines, and the keys that move it.
class NightChartView : public QChartView
{
public:
    NightChartView(QChart *chart, PlotWindow *window) : QChartView(chart, window), m_window(window) {}

protected:
    void drawBackground(QPainter *painter, const QRectF &rect) override
    {
        painter->fillRect(rect, NightVision::instance().plotBackground());
        PlotWindow &w = *m_window;
        if (!w.m_site || w.m_skies.isEmpty())
            return;
        const QRectF area = w.m_chart->plotArea();
        const double from = w.m_timeAxis->min(), to = w.m_timeAxis->max();
        if (!(to > from))
            return;
        const auto px = [&](double x) { return area.left() + (x - from) / (to - from) * area.width(); };
        // Deeper shades for deeper twilight; in the Nights view every night
        // shown adds its own, lighter the more there are.
        qsizetype shown = 0;
        for (const auto &lines : w.m_lines)
            shown += lines->shown ? 1 : 0;
        const int alpha =
            w.m_view == PlotWindow::View::Nights ? std::max(5, int(28 / std::max<qsizetype>(1, shown))) : 28;
        const bool night = NightVision::instance().isOn();
        const QColor shades[] = {night ? QColor(90, 0, 0, alpha) : QColor(150, 170, 215, alpha),
                                 night ? QColor(70, 0, 0, alpha) : QColor(110, 130, 190, alpha),
                                 night ? QColor(55, 0, 0, alpha) : QColor(75, 90, 160, alpha),
                                 night ? QColor(40, 0, 0, alpha) : QColor(45, 55, 120, alpha)};
        for (qsizetype i = 0; i < w.m_nights.size(); ++i) {
            if (w.m_view == PlotWindow::View::Nights) {
                const auto lines =
                    std::find_if(w.m_lines.begin(), w.m_lines.end(), [i](const auto &l) { return l->night == i; });
                if (lines == w.m_lines.end() || !(*lines)->shown)
                    continue;
            }
            const NightSky &sky = w.m_skies[i];
            const Night &night = w.m_nights[i];
            const NightSky::Crossing *levels[] = {&sky.sunset, &sky.civil, &sky.nautical, &sky.astronomical};
            for (int level = 0; level < 4; ++level) {
                // Below this altitude from dusk to dawn; a night that never gets there has none.
                const auto &c = *levels[level];
                if (!c.dusk && !c.dawn)
                    continue;
                const double left = px(w.xOfInstant(c.dusk.value_or(sky.from), night));
                const double right = px(w.xOfInstant(c.dawn.value_or(sky.to), night));
                const QRectF band(QPointF(std::max(left, area.left()), area.top()),
                                  QPointF(std::min(right, area.right()), area.bottom()));
                if (band.width() > 0)
                    painter->fillRect(band, shades[level]);
            }
        }
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        m_window->hover(mapToScene(event->position().toPoint()));
        QChartView::mouseMoveEvent(event);
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        // +/- zoom, the arrows pan, by a tenth of the view.
        const QRectF area = chart()->plotArea();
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

private:
    PlotWindow *m_window;
};

PlotWindow::PlotWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("PlotWindow"));
    setWindowTitle(QStringLiteral("Plot Records"));
    resize(960, 640);

    m_chart = new QChart;
    m_chart->setBackgroundVisible(false);
    m_timeAxis = new QCategoryAxis;
    m_timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_timeAxis->setTitleText(QStringLiteral("Local time"));
    m_skyAxis = new QValueAxis;
    m_skyAxis->setTitleText(QStringLiteral("Sky brightness (mpsas, darker sky higher)"));
    m_temperatureAxis = new QValueAxis;
    m_temperatureAxis->setTitleText(QStringLiteral("Temperature (°C)"));
    m_voltageAxis = new QValueAxis;
    m_voltageAxis->setTitleText(QStringLiteral("Battery (V)"));
    m_voltageAxis->setVisible(false);
    m_moonAxis = new QValueAxis;
    m_moonAxis->setTitleText(QStringLiteral("Moon altitude (°)"));
    m_moonAxis->setRange(0, 90);
    m_moonAxis->setTickType(QValueAxis::TicksDynamic);
    m_moonAxis->setTickAnchor(0);
    m_moonAxis->setTickInterval(30);
    m_moonAxis->setLabelFormat(QStringLiteral("%.0f"));
    m_moonAxis->setVisible(false);
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_skyAxis, Qt::AlignLeft);
    m_chart->addAxis(m_temperatureAxis, Qt::AlignRight);
    m_chart->addAxis(m_voltageAxis, Qt::AlignRight);
    m_chart->addAxis(m_moonAxis, Qt::AlignRight);
    // Empty series tie each axis to the time axis, so that zooming moves them all.
    for (QValueAxis *axis : {m_skyAxis, m_temperatureAxis, m_voltageAxis, m_moonAxis}) {
        auto *anchor = new QLineSeries;
        m_chart->addSeries(anchor);
        anchor->attachAxis(m_timeAxis);
        anchor->attachAxis(axis);
    }
    m_chart->legend()->setVisible(false);
    m_linesItem = new PlotLinesItem(m_chart, &m_drawn, m_timeAxis);

    m_chartView = new NightChartView(m_chart, this);
    m_chartView->setObjectName(QStringLiteral("PlotView"));
    m_chartView->setRenderHint(QPainter::Antialiasing, false);
    m_chartView->setRubberBand(QChartView::RectangleRubberBand);
    m_chartView->setFocusPolicy(Qt::StrongFocus);
    m_chartView->setAccessibleName(QStringLiteral("Plot of sky brightness and temperature against time"));
    m_chartView->setAccessibleDescription(
        QStringLiteral("Drag to zoom; plus and minus zoom, the arrow keys pan, Ctrl+0 resets the zoom."));

    m_table = new QTableWidget(this);
    m_table->setObjectName(QStringLiteral("NightsTable"));
    m_table->setAccessibleName(QStringLiteral("Sky quality a night"));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->setVisible(false);
    m_table->setVisible(false);
    m_chartView->setMouseTracking(true);
    m_legend = new QListWidget(this);
    m_legend->setObjectName(QStringLiteral("NightsLegend"));
    m_legend->setAccessibleName(QStringLiteral("Nights shown"));
    m_legend->setMinimumWidth(230);
    m_legend->setMaximumWidth(260);
    connect(m_legend, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        setNightShown(item->data(Qt::UserRole).toString(), item->checkState() == Qt::Checked);
    });
    // A click anywhere on a night's line toggles it; on its check box the box
    // has toggled it already by the time the click is reported.
    auto atPress = std::make_shared<Qt::CheckState>(Qt::Checked);
    connect(m_legend, &QListWidget::itemPressed, this,
            [atPress](QListWidgetItem *item) { *atPress = item->checkState(); });
    connect(m_legend, &QListWidget::itemClicked, this, [atPress](QListWidgetItem *item) {
        if (item->checkState() == *atPress)
            item->setCheckState(*atPress == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    });
    auto *top = new QSplitter(Qt::Horizontal, this);
    top->addWidget(m_chartView);
    top->addWidget(m_legend);
    top->setStretchFactor(0, 1);
    auto *split = new QSplitter(Qt::Vertical, this);
    split->addWidget(top);
    split->addWidget(m_table);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    setCentralWidget(split);

    auto *tools = addToolBar(QStringLiteral("Plot"));
    tools->setObjectName(QStringLiteral("PlotTools"));
    const auto tool = [&](const QString &text, const char *name, QKeySequence key, auto slot) {
        QAction *action = tools->addAction(text, this, slot);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(key);
        action->setToolTip(text + QStringLiteral(" (") + key.toString(QKeySequence::NativeText) + u')');
        return action;
    };
    tool(QStringLiteral("Open…"), "OpenPlotFile", QKeySequence::Open, &PlotWindow::chooseFile);
    tool(QStringLiteral("Save Image…"), "SavePlotImage", QKeySequence::Save, &PlotWindow::chooseImage);
    tool(QStringLiteral("Reset Zoom"), "ResetPlotZoom", QKeySequence(QStringLiteral("Ctrl+0")),
         [this] { m_chart->zoomReset(); });
    m_viewChoice = new QComboBox(this);
    m_viewChoice->setObjectName(QStringLiteral("PlotViewChoice"));
    m_viewChoice->setAccessibleName(QStringLiteral("View"));
    m_viewChoice->addItems({QStringLiteral("Nights"), QStringLiteral("Timeline")});
    connect(m_viewChoice, &QComboBox::activated, this,
            [this](int index) { setView(index == 0 ? View::Nights : View::Timeline); });
    tools->addWidget(m_viewChoice);
    m_showVoltage = new QCheckBox(QStringLiteral("Battery voltage"), this);
    m_showVoltage->setObjectName(QStringLiteral("ShowVoltage"));
    tools->addWidget(m_showVoltage);
    connect(m_showVoltage, &QCheckBox::toggled, this, [this](bool on) {
        m_voltageAxis->setVisible(on);
        refresh();
    });
    tool(QStringLiteral("Site…"), "PlotSite", QKeySequence(), &PlotWindow::chooseSite);
    m_exportSummary =
        tool(QStringLiteral("Export Table…"), "ExportNightsTable", QKeySequence(), &PlotWindow::chooseSummaryFile);
    m_exportSummary->setEnabled(false);
    tool(QStringLiteral("How Figures Are Made"), "ExplainFigures", QKeySequence(QKeySequence::HelpContents), [this] {
        auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("How the figures are made"),
                                    kFiguresExplained, QMessageBox::Close, this);
        box->setObjectName(QStringLiteral("FiguresBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    // Every tool is reached with Tab.
    for (QToolButton *button : tools->findChildren<QToolButton *>())
        button->setFocusPolicy(Qt::TabFocus);
    auto *close = new QAction(QStringLiteral("Close"), this);
    close->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence::Close});
    connect(close, &QAction::triggered, this, &QWidget::close);
    addAction(close);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("PlotStatus"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addWidget(m_status, 1);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("PlotProgress"));
    m_progress->setAccessibleName(QStringLiteral("Reading"));
    m_progress->setRange(0, 1000);
    m_progress->setMaximumWidth(200);
    m_progress->setVisible(false);
    statusBar()->addPermanentWidget(m_progress);

    // Thinning and labels follow every zoom, pan and resize, once per pass of the event loop.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(0);
    connect(m_refreshTimer, &QTimer::timeout, this, &PlotWindow::refresh);
    connect(m_timeAxis, &QValueAxis::rangeChanged, this, &PlotWindow::refreshSoon);
    for (QValueAxis *axis : {m_skyAxis, m_temperatureAxis, m_voltageAxis})
        connect(axis, &QValueAxis::rangeChanged, this, &PlotWindow::refreshSoon);
    connect(m_chart, &QChart::plotAreaChanged, this, &PlotWindow::refreshSoon);

    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(50);
    connect(m_progressTimer, &QTimer::timeout, this, [this] {
        if (m_job && m_job->total > 0)
            m_progress->setValue(int(std::min<qint64>(1000, m_job->done * 1000 / m_job->total)));
    });
    connect(&m_watcher, &QFutureWatcher<std::shared_ptr<Loaded>>::finished, this, &PlotWindow::loadFinished);

    m_site = savedSite();
    connect(&NightVision::instance(), &NightVision::changed, this, &PlotWindow::applyTheme);
    applyTheme();
}

void PlotWindow::applyTheme()
{
    NightVision &vision = NightVision::instance();
    for (QAbstractAxis *axis : m_chart->axes()) {
        axis->setLabelsColor(vision.text());
        axis->setTitleBrush(vision.text());
        axis->setLinePenColor(vision.text());
        axis->setGridLineColor(vision.grid());
    }
    if (m_clock)
        build(); // the nights' colours
    m_chartView->viewport()->update();
}

PlotWindow::~PlotWindow()
{
    if (m_job)
        m_job->cancel = true;
    m_watcher.waitForFinished();
}

QString PlotWindow::statusText() const
{
    return m_status->text();
}

bool PlotWindow::isLoading() const
{
    return m_watcher.isRunning();
}

bool PlotWindow::openFile(const QString &fileName, QString *error)
{
    return openFiles({fileName}, error);
}

bool PlotWindow::openFiles(const QStringList &fileNames, QString *error)
{
    // Refused before any work: a file that cannot be read, or is too large.
    qint64 total = 0;
    for (const QString &name : fileNames) {
        QFile file(name);
        QString why;
        if (!file.open(QIODevice::ReadOnly))
            why = QStringLiteral("Cannot read ") + name + QStringLiteral(": ") + file.errorString();
        else if (file.size() > kPlotFileLimit)
            why = fileTooLargeText(name, file.size());
        if (!why.isEmpty()) {
            if (error)
                *error = why;
            m_status->setText(why);
            return false;
        }
        total += file.size();
    }
    QStringList names;
    for (const QString &name : fileNames)
        names << QFileInfo(name).fileName();
    const QTimeZone zone = m_site ? m_site->zone() : QTimeZone::systemTimeZone();
    load([fileNames, zone](std::atomic<qint64> *done,
                           const std::atomic<bool> *cancel) { return readNightFiles(fileNames, zone, done, cancel); },
         total, names.join(QStringLiteral(", ")));
    return true;
}

void PlotWindow::plotText(const QByteArray &content, const QString &title)
{
    plotProduced([content](QString *) { return content; }, title);
}

void PlotWindow::plotProduced(std::function<QByteArray(QString *error)> produce, const QString &title)
{
    const QTimeZone zone = m_site ? m_site->zone() : QTimeZone::systemTimeZone();
    load(
        [produce = std::move(produce), zone](std::atomic<qint64> *, const std::atomic<bool> *) {
            QString error;
            const QByteArray content = produce(&error);
            if (!error.isEmpty())
                return NightFileResult{{}, error};
            NightFileReader reader(QTimeZone::systemTimeZone(), zone);
            reader.feed(content);
            return NightFileResult{reader.finish(), {}};
        },
        0, title);
}

void PlotWindow::load(std::function<NightFileResult(std::atomic<qint64> *, const std::atomic<bool> *)> read,
                      qint64 total, const QString &title)
{
    if (m_job)
        m_job->cancel = true; // the earlier read's result is dropped
    m_job = std::make_shared<Job>();
    m_job->total = total;
    m_job->title = title;
    // Of work whose size is not known beforehand, the bar shows only that it goes on.
    m_progress->setRange(0, total > 0 ? 1000 : 0);
    m_progress->setValue(0);
    m_progress->setVisible(true);
    m_progressTimer->start();
    m_status->setText(QStringLiteral("Reading ") + title + QStringLiteral(" …"));
    const std::optional<Site> site = m_site;
    m_watcher.setFuture(QtConcurrent::run([job = m_job, read = std::move(read), site] {
        auto result = std::make_shared<Loaded>();
        result->file = read(&job->done, &job->cancel);
        // A file of several meters (velmora monitor's): the first is plotted.
        if (result->file.data.meters.size() > 1)
            result->file.data.records = recordsOfMeter(result->file.data, 0);
        result->nights = splitNights(result->file.data.records);
        if (site) {
            for (const Night &night : std::as_const(result->nights)) {
                if (job->cancel)
                    break;
                result->skies << nightSky(*site, night.evening);
            }
        }
        for (qsizetype i = 0; i < result->nights.size() && !job->cancel; ++i)
            result->summary << summarizeNight(result->file.data.records, result->nights[i],
                                              i < result->skies.size() ? &result->skies[i] : nullptr);
        return result;
    }));
}

void PlotWindow::loadFinished()
{
    const std::shared_ptr<Job> job = m_job;
    const std::shared_ptr<Loaded> result = m_watcher.result();
    if (!job || job->cancel || !result)
        return;
    m_progressTimer->stop();
    m_progress->setVisible(false);
    if (!result->file.error.isEmpty()) {
        m_status->setText(result->file.error);
        emit loaded();
        return;
    }
    m_title = job->title;
    setWindowTitle(QStringLiteral("Plot Records: ") + m_title);
    display(std::move(*result));
    emit loaded();
}

void PlotWindow::display(Loaded &&result)
{
    m_data = std::move(result.file.data);
    m_nights = std::move(result.nights);
    m_skies = std::move(result.skies);
    m_summary = std::move(result.summary);
    m_clock = std::make_unique<ZoneClock>(m_site ? m_site->zone() : QTimeZone::systemTimeZone());
    build();
    fillTable();
    updateStatus();
}

void PlotWindow::updateStatus()
{
    QString text = QStringLiteral("%1 %2, %3 %4")
                       .arg(m_data.records.size())
                       .arg(m_data.records.size() == 1 ? QStringLiteral("record") : QStringLiteral("records"))
                       .arg(m_nights.size())
                       .arg(m_nights.size() == 1 ? QStringLiteral("night") : QStringLiteral("nights"));
    if (m_data.records.isEmpty() && m_data.badLineCount > 0)
        text =
            QStringLiteral("No line of %1 is a record of Retrieve All, its ISO format or velmora monitor").arg(m_title);
    if (m_view == View::Nights && m_nights.size() > kMostNights)
        text += QStringLiteral(" (the newest %1 overlaid; Timeline shows them all)").arg(kMostNights);
    if (m_data.meters.size() > 1)
        text += QStringLiteral("; meter %1 of the %2 in the file (%3)")
                    .arg(m_data.meters.first())
                    .arg(m_data.meters.size())
                    .arg(m_data.meters.join(QStringLiteral(", ")));
    if (m_data.badLineCount > 0) {
        QStringList numbers;
        for (qint64 line : m_data.badLines)
            numbers << QString::number(line);
        text += QStringLiteral("; lines not read: %1 (%2%3)")
                    .arg(m_data.badLineCount)
                    .arg(numbers.join(QStringLiteral(", ")))
                    .arg(m_data.badLineCount > m_data.badLines.size() ? QStringLiteral(", ...") : QString());
    }
    if (m_data.unsetClock > 0)
        text += QStringLiteral("; %1 dated before %2 (a clock that was not set) left out")
                    .arg(m_data.unsetClock)
                    .arg(kClockSet.year());
    if (m_data.repeated > 0)
        text += QStringLiteral("; %1 read twice (files that overlap) counted once").arg(m_data.repeated);
    m_status->setText(text);
}

double PlotWindow::xOfInstant(qint64 utc, const Night &night)
{
    const qint64 wall = m_clock->wallOf(utc);
    return m_view == View::Timeline ? double(wall) : double(wall - nightNoon(night.evening) + 12 * kHourMs);
}

void PlotWindow::setView(View view)
{
    m_view = view;
    m_viewChoice->setCurrentIndex(view == View::Nights ? 0 : 1);
    if (m_clock)
        build();
    updateStatus();
}

void PlotWindow::setSite(const std::optional<Site> &site)
{
    m_site = site;
    // The zone and the sky follow the site: the records are taken again.
    if (!m_data.records.isEmpty()) {
        const QTimeZone zone = site ? site->zone() : QTimeZone::systemTimeZone();
        const NightData kept = m_data;
        load(
            [kept, zone](std::atomic<qint64> *, const std::atomic<bool> *) {
                NightFileResult result{kept, {}};
                ZoneClock clock(zone);
                for (NightRecord &r : result.data.records)
                    r.wall = clock.wallOf(r.utc);
                return result;
            },
            0, m_title);
    }
}

void PlotWindow::build()
{
    m_lines.clear();
    m_drawn.clear();
    m_chart->zoomReset();
    const bool nights = m_view == View::Nights;
    m_moonAxis->setVisible(bool(m_site) && !m_skies.isEmpty());

    double skyLow = std::numeric_limits<double>::max(), skyHigh = std::numeric_limits<double>::lowest();
    double tLow = skyLow, tHigh = skyHigh, vLow = skyLow, vHigh = skyHigh;
    for (const NightRecord &r : std::as_const(m_data.records)) {
        skyLow = std::min(skyLow, double(r.mpsas)), skyHigh = std::max(skyHigh, double(r.mpsas));
        tLow = std::min(tLow, double(r.temperature)), tHigh = std::max(tHigh, double(r.temperature));
        vLow = std::min(vLow, double(r.volts)), vHigh = std::max(vHigh, double(r.volts));
    }
    if (!m_data.records.isEmpty()) {
        fitAxis(m_skyAxis, skyLow, skyHigh, kSkySteps);
        fitAxis(m_temperatureAxis, tLow, tHigh, kTemperatureSteps);
        fitAxis(m_voltageAxis, vLow, vHigh, kVoltageSteps);
    }

    // The legend: a line a night, its colour, ticked while it is shown.
    const QSignalBlocker quiet(m_legend);
    m_legend->clear();
    m_legend->setVisible(nights && !m_nights.isEmpty());
    if (nights) {
        const qsizetype first = std::max<qsizetype>(0, m_nights.size() - kMostNights);
        for (qsizetype i = first; i < m_nights.size(); ++i) {
            auto lines = std::make_shared<NightLines>();
            lines->night = i;
            lines->colour = nightColour(i);
            m_lines << lines;
            QString text = m_nights[i].label();
            if (i < m_skies.size())
                text += QStringLiteral(" (moon %1%)").arg(qRound(m_skies[i].moonFraction * 100));
            QPixmap swatch(14, 14);
            swatch.fill(lines->colour);
            auto *item = new QListWidgetItem(QIcon(swatch), text, m_legend);
            item->setData(Qt::UserRole, m_nights[i].label());
            item->setCheckState(Qt::Checked);
        }
        m_timeAxis->setRange(double(12 * kHourMs), double(36 * kHourMs));
    } else if (!m_data.records.isEmpty()) {
        m_timeAxis->setRange(double(m_data.records.first().wall),
                             double(std::max(m_data.records.last().wall, m_data.records.first().wall + kHourMs)));
    }
    refresh();
}

void PlotWindow::refreshSoon()
{
    m_refreshTimer->start();
}

void PlotWindow::refresh()
{
    roundTicks(m_skyAxis, kSkySteps);
    roundTicks(m_temperatureAxis, kTemperatureSteps);
    roundTicks(m_voltageAxis, kVoltageSteps);
    relabelTime();
    m_drawn.clear();
    if (!m_clock) {
        m_linesItem->changed();
        return;
    }
    const double from = m_timeAxis->min(), to = m_timeAxis->max();
    const int columns = std::max(50, int(m_chart->plotArea().width()));
    const bool voltage = m_showVoltage->isChecked();
    const auto &records = m_data.records;
    const QColor moonColour = NightVision::instance().isOn() ? QColor(120, 0, 0, 170) : QColor(110, 110, 110, 150);
    const auto add = [this](QValueAxis *axis, const QColor &colour, qreal width, Qt::PenStyle style,
                            QList<QPointF> points) {
        QPen pen(colour, width);
        pen.setStyle(style);
        m_drawn << Line{axis, pen, std::move(points)};
    };
    // The moon first, the sky last: the sky's lines stay on top.
    for (const auto &lines : std::as_const(m_lines)) {
        if (!lines->shown || lines->night >= m_skies.size())
            continue;
        QList<QPointF> path;
        for (const QPointF &p : m_skies[lines->night].moonPath)
            path << QPointF(xOfInstant(qint64(p.x()), m_nights[lines->night]), p.y());
        add(m_moonAxis, moonColour, 1, Qt::DashLine, path);
    }
    if (m_view == View::Timeline && m_site) {
        QList<QPointF> path;
        for (qsizetype i = 0; i < m_skies.size(); ++i)
            for (const QPointF &p : m_skies[i].moonPath)
                if (const double x = double(m_clock->wallOf(qint64(p.x()))); x >= from - kHourMs && x <= to + kHourMs)
                    path << QPointF(x, p.y());
        add(m_moonAxis, moonColour, 1, Qt::DashLine, path);
    }
    const std::tuple<float NightRecord::*, QValueAxis *, qreal, int> quantities[] = {
        {&NightRecord::volts, m_voltageAxis, 1, 140},
        {&NightRecord::temperature, m_temperatureAxis, 1, -140},
        {&NightRecord::mpsas, m_skyAxis, 2, 100}};
    for (const auto &[field, axis, width, shade] : quantities) {
        if (field == &NightRecord::volts && !voltage)
            continue;
        const auto tone = [shade = shade](QColor c) {
            return shade > 100 ? c.darker(shade) : shade < 0 ? c.lighter(-shade) : c;
        };
        for (const auto &lines : std::as_const(m_lines)) {
            if (!lines->shown)
                continue;
            const Night &night = m_nights[lines->night];
            const qint64 shift = nightNoon(night.evening) - 12 * kHourMs;
            add(axis, tone(lines->colour), width, Qt::SolidLine,
                decimate(
                    night.count, [&](qsizetype i) { return double(records[night.first + i].wall - shift); },
                    [&, field = field](qsizetype i) { return double(records[night.first + i].*field); }, from, to,
                    columns));
        }
        if (m_view == View::Timeline) {
            // Pieces of line between gaps of more than three hours that show
            // as more than four pixels: the daytime between nights stays empty.
            const double gap = std::max(3.0 * kHourMs, 4 * (to - from) / columns);
            const QList<QPointF> points = decimate(
                records.size(), [&](qsizetype i) { return double(records[i].wall); },
                [&, field = field](qsizetype i) { return double(records[i].*field); }, from, to, columns);
            QList<QPointF> piece;
            for (const QPointF &p : points) {
                if (!piece.isEmpty() && p.x() - piece.last().x() > gap) {
                    add(axis, tone(nightColour(0)), width, Qt::SolidLine, piece);
                    piece.clear();
                }
                piece << p;
            }
            add(axis, tone(nightColour(0)), width, Qt::SolidLine, piece);
        }
    }
    m_linesItem->changed();
    m_chartView->viewport()->update();
}

void PlotWindow::relabelTime()
{
    for (const QString &label : m_timeAxis->categoriesLabels())
        m_timeAxis->remove(label);
    const bool dates = m_view == View::Timeline;
    const int width = int(m_chart->plotArea().width());
    const int most = std::max(2, width / (dates ? 110 : 70));
    // The axis keeps a label once: a time of day that comes again (noon at
    // both ends of a night) is told apart by an invisible mark.
    QStringList seen;
    for (const TimeLabel &label :
         ::timeLabels(qint64(std::ceil(m_timeAxis->min())), qint64(m_timeAxis->max()), most, dates)) {
        QString text = label.text;
        while (seen.contains(text))
            text += QChar(0x200B);
        seen << text;
        m_timeAxis->append(text, double(label.at));
    }
}

QStringList PlotWindow::timeLabels() const
{
    return m_timeAxis->categoriesLabels();
}

QStringList PlotWindow::legendNights() const
{
    QStringList labels;
    for (const auto &lines : m_lines)
        labels << m_nights[lines->night].label();
    return labels;
}

bool PlotWindow::isNightShown(const QString &label) const
{
    for (const auto &lines : m_lines)
        if (m_nights[lines->night].label() == label)
            return lines->shown;
    return false;
}

void PlotWindow::setNightShown(const QString &label, bool shown)
{
    for (const auto &lines : std::as_const(m_lines))
        if (m_nights[lines->night].label() == label)
            lines->shown = shown;
    const QSignalBlocker quiet(m_legend);
    for (int row = 0; row < m_legend->count(); ++row)
        if (QListWidgetItem *item = m_legend->item(row); item->data(Qt::UserRole).toString() == label)
            item->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
    refresh();
}

const NightSky *PlotWindow::skyOf(const QDate &evening) const
{
    for (qsizetype i = 0; i < m_skies.size(); ++i)
        if (m_nights[i].evening == evening)
            return &m_skies[i];
    return nullptr;
}

void PlotWindow::hover(const QPointF &position)
{
    // The record nearest the pointer in time, of the night whose sky line
    // passes nearest it.
    const QRectF area = m_chart->plotArea();
    if (!area.contains(position) || m_data.records.isEmpty())
        return;
    const double x =
        m_timeAxis->min() + (position.x() - area.left()) / area.width() * (m_timeAxis->max() - m_timeAxis->min());
    const double y =
        m_skyAxis->max() - (position.y() - area.top()) / area.height() * (m_skyAxis->max() - m_skyAxis->min());
    const auto &records = m_data.records;
    const NightRecord *best = nullptr;
    double bestDistance = std::numeric_limits<double>::max();
    const auto consider = [&](qsizetype first, qsizetype count, qint64 shift) {
        const auto begin = records.begin() + first, end = begin + count;
        auto at = std::lower_bound(begin, end, x,
                                   [shift](const NightRecord &r, double v) { return double(r.wall - shift) < v; });
        for (auto it : {at - (at != begin ? 1 : 0), at}) {
            if (it == end)
                continue;
            const double dx = (double(it->wall - shift) - x) / (m_timeAxis->max() - m_timeAxis->min());
            const double dy = (double(it->mpsas) - y) / (m_skyAxis->max() - m_skyAxis->min());
            if (const double d = dx * dx + dy * dy; d < bestDistance)
                bestDistance = d, best = &*it;
        }
    };
    if (m_view == View::Timeline)
        consider(0, records.size(), 0);
    else
        for (const auto &lines : std::as_const(m_lines))
            if (lines->shown) {
                const Night &night = m_nights[lines->night];
                consider(night.first, night.count, nightNoon(night.evening) - 12 * kHourMs);
            }
    if (best)
        m_status->setText(recordText(*best, m_clock->zone()));
}

void PlotWindow::fillTable()
{
    const bool show = m_site.has_value() && !m_summary.isEmpty();
    m_table->setVisible(show);
    m_exportSummary->setEnabled(!m_summary.isEmpty());
    if (!show)
        return;
    const QStringList headings = {QStringLiteral("Night"),         QStringLiteral("Records"),
                                  QStringLiteral("Darkest"),       QStringLiteral("Dark readings"),
                                  QStringLiteral("Dark median"),   QStringLiteral("NELM (est.)"),
                                  QStringLiteral("Bortle (est.)"), QStringLiteral("Coldest °C"),
                                  QStringLiteral("Warmest °C"),    QStringLiteral("Cloudy?")};
    m_table->clear();
    m_table->setColumnCount(int(headings.size()));
    m_table->setHorizontalHeaderLabels(headings);
    m_table->setRowCount(int(m_summary.size()));
    const QList<QByteArray> lines = summaryCsv(m_summary).split('\n');
    for (int row = 0; row < m_summary.size(); ++row) {
        const QStringList cells = QString::fromUtf8(lines.value(row + 1)).split(u',');
        for (int column = 0; column < cells.size(); ++column) {
            auto *item = new QTableWidgetItem(cells[column]);
            item->setTextAlignment(column == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
            m_table->setItem(row, column, item);
        }
    }
    m_table->resizeColumnsToContents();
}

bool PlotWindow::exportSummary(const QString &fileName)
{
    QSaveFile file(fileName);
    const QByteArray text = summaryCsv(m_summary);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        m_status->setText(QStringLiteral("Table not saved: ") + fileName + QStringLiteral(": ") + file.errorString());
        return false;
    }
    m_status->setText(QStringLiteral("Table saved: ") + fileName);
    return true;
}

void PlotWindow::chooseFile()
{
    auto *dialog = new QFileDialog(this, QStringLiteral("Plot Records"));
    dialog->setObjectName(QStringLiteral("PlotOpenDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList &names) { openFiles(names); });
    dialog->open();
}

void PlotWindow::chooseImage()
{
    auto *dialog = new QFileDialog(this, QStringLiteral("Save Image"));
    dialog->setObjectName(QStringLiteral("SaveImageDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilters({QStringLiteral("PNG image (*.png)"), QStringLiteral("SVG image (*.svg)")});
    dialog->setDefaultSuffix(QStringLiteral("png"));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &name) {
        if (!saveImage(name))
            m_status->setText(QStringLiteral("Image not saved: ") + name);
    });
    dialog->open();
}

void PlotWindow::chooseSummaryFile()
{
    auto *dialog = new QFileDialog(this, QStringLiteral("Export Table"));
    dialog->setObjectName(QStringLiteral("ExportTableDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QStringLiteral("CSV (*.csv)"));
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &name) { exportSummary(name); });
    dialog->open();
}

void PlotWindow::chooseSite()
{
    auto *dialog = new SiteDialog(m_site, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        saveSite(dialog->site());
        setSite(dialog->site());
    });
    dialog->open();
}

bool PlotWindow::saveImage(const QString &fileName)
{
    if (fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setFileName(fileName);
        svg.setSize(m_chartView->size());
        svg.setViewBox(m_chartView->rect());
        svg.setTitle(windowTitle());
        QPainter painter;
        if (!painter.begin(&svg))
            return false;
        m_chartView->render(&painter);
        return painter.end() && QFileInfo(fileName).size() > 0;
    }
    return m_chartView->grab().save(fileName, "PNG");
}
