#include "plot/plotwindow.h"

#include "plot/yearpictureview.h"

#include "plot/nightchartview.h"
#include "plot/nightlegend.h"
#include "plot/plotchart.h"
#include "settings/settings.h"
#include "widgets/nightvision.h"

#include <QAction>
#include <QCategoryAxis>
#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QtConcurrent>

#include <cmath>
#include <limits>

namespace {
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
} // namespace

PlotWindow::PlotWindow(QWidget *parent) : QMainWindow(parent), m_chart(std::make_unique<PlotChart>())
{
    setObjectName(QStringLiteral("PlotWindow"));
    setWindowTitle(QStringLiteral("Plot Records"));
    resize(960, 640);

    m_chartView = new NightChartView(m_chart->chart(), this);
    m_chartView->setObjectName(QStringLiteral("PlotView"));
    m_chartView->setRenderHint(QPainter::Antialiasing, false);
    m_chartView->setRubberBand(QChartView::RectangleRubberBand);
    m_chartView->setFocusPolicy(Qt::StrongFocus);
    m_chartView->setMouseTracking(true);
    m_chartView->setAccessibleName(QStringLiteral("Plot of sky brightness and temperature against time"));
    m_chartView->setAccessibleDescription(
        QStringLiteral("Drag to zoom; plus and minus zoom, the arrow keys pan, Ctrl+0 resets the zoom; Ctrl+Left and "
                       "Ctrl+Right step from record to record and name each."));
    connect(m_chartView, &NightChartView::hovered, this, &PlotWindow::hover);
    connect(m_chartView, &NightChartView::stepRecord, this, &PlotWindow::stepRecord);

    m_table = new QTableWidget(this);
    m_table->setObjectName(QStringLiteral("NightsTable"));
    m_table->setAccessibleName(QStringLiteral("Sky quality a night"));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->setVisible(false);
    m_table->setVisible(false);
    m_legend = new NightLegend(this);
    connect(m_legend, &NightLegend::shownChanged, this, [this] {
        updateTwilight();
        refresh();
    });
    // The legend's current night stands out of the others.
    connect(m_legend, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < m_legend->entries().size())
            setHighlight(m_legend->entries()[row].night);
    });
    m_yearView = new YearPictureView(this);
    connect(m_yearView, &YearPictureView::cursorMoved, this, [this](const QString &text) { m_status->setText(text); });
    connect(m_yearView, &YearPictureView::yearStep, this, [this](int step) {
        const QList<int> years = recordYears(m_data.records, m_yearSeason);
        const qsizetype at = years.indexOf(m_year);
        if (at >= 0 && at + step >= 0 && at + step < years.size())
            setYear(years[at + step]);
    });
    m_views = new QStackedWidget(this);
    m_views->addWidget(m_chartView);
    m_views->addWidget(m_yearView);
    auto *top = new QSplitter(Qt::Horizontal, this);
    top->addWidget(m_views);
    top->addWidget(m_legend);
    top->setStretchFactor(0, 1);
    auto *split = new QSplitter(Qt::Vertical, this);
    split->addWidget(top);
    split->addWidget(m_table);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    // Without a site the plot has no twilight, moon, Milky Way or table:
    // it says so above the chart and offers to set one.
    m_siteQuestion = new QFrame(this);
    m_siteQuestion->setObjectName(QStringLiteral("SiteQuestion"));
    m_siteQuestion->setFrameShape(QFrame::StyledPanel);
    auto *question = new QLabel(QStringLiteral("No site is set: the twilight, the moon, the Milky Way and the nights' "
                                               "table need the site's latitude and longitude."),
                                m_siteQuestion);
    question->setObjectName(QStringLiteral("SiteQuestionText"));
    question->setWordWrap(true);
    auto *setSite = new QPushButton(QStringLiteral("Set &Site…"), m_siteQuestion);
    setSite->setObjectName(QStringLiteral("SiteQuestionSet"));
    auto *notNow = new QPushButton(QStringLiteral("Not &Now"), m_siteQuestion);
    notNow->setObjectName(QStringLiteral("SiteQuestionLater"));
    connect(setSite, &QPushButton::clicked, this, &PlotWindow::chooseSite);
    connect(notNow, &QPushButton::clicked, this, [this] {
        m_siteDeclined = true;
        m_siteQuestion->hide();
    });
    auto *questionLayout = new QHBoxLayout(m_siteQuestion);
    questionLayout->addWidget(question, 1);
    questionLayout->addWidget(setSite);
    questionLayout->addWidget(notNow);
    m_siteQuestion->setAccessibleName(QStringLiteral("No site set"));
    m_siteQuestion->hide();
    auto *central = new QWidget(this);
    auto *centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->addWidget(m_siteQuestion);
    centralLayout->addWidget(split, 1);
    setCentralWidget(central);
    addTools();
    addStatusBar();
    m_scene.reset(new PlotScene{m_data, m_nights, m_skies, m_clock, m_site, m_gapMs, m_live, *m_chart, *m_chartView,
                                *m_legend, *m_yearView, *m_showVoltage, *m_showTemperature, m_highlight});
    m_viewOf[int(View::Nights)] = std::make_unique<NightsPlotView>(*m_scene);
    m_viewOf[int(View::Timeline)] = std::make_unique<TimelinePlotView>(*m_scene);
    const auto options = [this](int year) { return yearOptions(year); };
    m_viewOf[int(View::Hourglass)] = std::make_unique<YearPlotView>(*m_scene, YearViewKind::Hourglass, m_year, options);
    m_viewOf[int(View::Jellyfish)] = std::make_unique<YearPlotView>(*m_scene, YearViewKind::Jellyfish, m_year, options);
    m_liveView = std::make_unique<LivePlotView>(*m_scene);

    // Thinning and labels follow every zoom, pan and resize, once per pass of the event loop.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(0);
    connect(m_refreshTimer, &QTimer::timeout, this, &PlotWindow::refresh);
    connect(m_chart->timeAxis(), &QValueAxis::rangeChanged, this, &PlotWindow::refreshSoon);
    for (QValueAxis *axis : {m_chart->skyAxis(), m_chart->temperatureAxis(), m_chart->voltageAxis()})
        connect(axis, &QValueAxis::rangeChanged, this, &PlotWindow::refreshSoon);
    connect(m_chart->chart(), &QChart::plotAreaChanged, this, &PlotWindow::refreshSoon);
    connect(&m_watcher, &QFutureWatcher<std::shared_ptr<LoadedNights>>::finished, this, &PlotWindow::loadFinished);

    m_site = settings::site();
    connect(&NightVision::instance(), &NightVision::changed, this, &PlotWindow::applyTheme);
    applyTheme();
}

void PlotWindow::applyTheme()
{
    m_chart->applyTheme();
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

QChart *PlotWindow::chart() const
{
    return m_chart->chart();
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
    m_files = fileNames;
    load(
        [fileNames, zone, clock = settings::meterClock()](std::atomic<qint64> *done, const std::atomic<bool> *cancel) {
            return readNightFiles(fileNames, zone, done, cancel, clock);
        },
        total, names.join(QStringLiteral(", ")));
    return true;
}

void PlotWindow::plotProduced(std::function<QByteArray(QString *error, QTimeZone *clock)> produce, const QString &title,
                              const QString &subject)
{
    const QTimeZone zone = m_site ? m_site->zone() : QTimeZone::systemTimeZone();
    m_files.clear();
    load(
        [produce = std::move(produce), zone](std::atomic<qint64> *, const std::atomic<bool> *) {
            QString error;
            QTimeZone clock = QTimeZone::systemTimeZone();
            const QByteArray content = produce(&error, &clock);
            if (!error.isEmpty())
                return NightFileResult{{}, error};
            NightFileReader reader(clock, zone);
            reader.feed(content);
            return NightFileResult{reader.finish(), {}};
        },
        0, title, subject);
}

void PlotWindow::load(NightReader read, qint64 total, const QString &title, const QString &subject)
{
    if (m_job)
        m_job->cancel = true; // the earlier read's result is dropped
    m_job = std::make_shared<LoadJob>();
    m_job->total = total;
    m_job->title = title;
    m_job->subject = subject.isEmpty() ? title : subject;
    // Of work whose size is not known beforehand, the bar shows only that it goes on.
    m_progress->setRange(0, total > 0 ? 1000 : 0);
    m_progress->setValue(0);
    m_progress->setVisible(true);
    m_progressTimer->start();
    m_status->setText(QStringLiteral("Reading ") + title + QStringLiteral(" …"));
    m_watcher.setFuture(QtConcurrent::run(
        [job = m_job, read = std::move(read), site = m_site] { return loadNights(read, site, *job); }));
}

void PlotWindow::loadFinished()
{
    const std::shared_ptr<LoadJob> job = m_job;
    const std::shared_ptr<LoadedNights> result = m_watcher.result();
    if (!job || job->cancel || !result)
        return;
    m_progressTimer->stop();
    m_progress->setVisible(false);
    m_loadError = result->file.error;
    if (!result->file.error.isEmpty()) {
        m_status->setText(result->file.error);
        emit loaded();
        return;
    }
    m_title = job->title;
    m_subject = job->subject;
    setWindowTitle(QStringLiteral("Plot Records: ") + m_title);
    display(std::move(*result));
    emit loaded();
}

void PlotWindow::display(LoadedNights &&result)
{
    m_data = std::move(result.file.data);
    m_nights = std::move(result.nights);
    m_skies = std::move(result.skies);
    m_summary = std::move(result.summary);
    m_uncertain.clear();
    for (const Night &night : std::as_const(m_nights))
        if (result.uncertain.contains(night.evening))
            m_uncertain << night.label();
    m_clock = std::make_unique<ZoneClock>(m_site ? m_site->zone() : QTimeZone::systemTimeZone());
    build();
    fillTable();
    updateStatus();
    askForSite();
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
    text += shownView().statusWords();
    if (m_data.meters.size() > 1)
        text += QStringLiteral("; meter %1 of the %2 in the file (%3)")
                    .arg(m_data.meters.first())
                    .arg(m_data.meters.size())
                    .arg(m_data.meters.join(QStringLiteral(", ")));
    if (m_data.badLineCount > 0)
        text += QStringLiteral("; ") + linesNotReadText(m_data);
    if (m_data.unsetClock > 0)
        text += QStringLiteral("; %1 dated before %2 (a clock that was not set) left out")
                    .arg(m_data.unsetClock)
                    .arg(kClockSet.year());
    if (m_data.repeated > 0)
        text += QStringLiteral("; %1 read twice (files that overlap) counted once").arg(m_data.repeated);
    if (!m_uncertain.isEmpty())
        text += QStringLiteral("; times uncertain in %1 (the meter's clock was set elsewhere between two syncs)")
                    .arg(m_uncertain.join(QStringLiteral(", ")));
    m_status->setText(text);
}

PlotView &PlotWindow::shownView() const
{
    return m_live && m_view == View::Nights ? *m_liveView : *m_viewOf[int(m_view)];
}

void PlotWindow::setView(View view)
{
    m_view = view;
    m_viewChoice->setCurrentIndex(int(view));
    const bool year = shownView().isYear();
    m_views->setCurrentWidget(year ? static_cast<QWidget *>(m_yearView) : m_chartView);
    m_legend->setVisible(!year);
    for (QAction *tool : std::as_const(m_yearTools))
        tool->setVisible(year);
    if (year || m_clock)
        build();
    updateStatus();
}

void PlotWindow::setYear(int year)
{
    m_year = year;
    if (shownView().isYear()) {
        build();
        updateStatus();
    }
}

void PlotWindow::setYearOptions(YearHours hours, YearSeason season)
{
    m_yearHours = hours;
    m_yearSeason = season;
    if (m_yearHoursChoice)
        m_yearHoursChoice->setCurrentIndex(int(hours));
    if (m_yearSeasonChoice)
        m_yearSeasonChoice->setCurrentIndex(int(season));
    if (shownView().isYear()) {
        build();
        updateStatus();
    }
}

YearGridOptions PlotWindow::yearOptions(int year) const
{
    YearGridOptions options;
    options.hours = m_yearHours;
    options.season = m_yearSeason;
    const QTimeZone zone = m_clock ? m_clock->zone() : (m_site ? m_site->zone() : QTimeZone::systemTimeZone());
    options.standardOffsetSeconds = zone.standardTimeOffset(QDateTime(QDate(year, 7, 1), QTime(0, 0), Qt::UTC));
    return options;
}

void PlotWindow::askForSite()
{
    m_siteQuestion->setVisible(!m_site && !m_siteDeclined && !m_data.records.isEmpty() && !m_live);
}

void PlotWindow::setHighlight(std::optional<qsizetype> night)
{
    if (night == m_highlight)
        return;
    m_highlight = night;
    const QList<LegendEntry> &entries = m_legend->entries();
    for (qsizetype row = 0; night && row < entries.size(); ++row)
        if (entries[row].night == *night && m_legend->currentRow() != row) {
            const QSignalBlocker quiet(m_legend);
            m_legend->setCurrentRow(int(row));
        }
    refresh();
}

void PlotWindow::build()
{
    m_marked.reset();
    m_highlight.reset();
    shownView().build();
    // Past a handful of nights overlaid the lines tangle: the newest
    // stands out until another is chosen.
    const QList<LegendEntry> &entries = m_legend->entries();
    if (!m_live && m_view == View::Nights && entries.size() > kTangledNights)
        setHighlight(entries.last().night);
}

void PlotWindow::refresh()
{
    shownView().refresh();
}

void PlotWindow::updateTwilight()
{
    shownView().updateTwilight();
}

void PlotWindow::setSite(const std::optional<Site> &site)
{
    m_site = site;
    askForSite();
    // Live, at once: readings keep coming, and a read would drop those that came meanwhile.
    if (m_live) {
        m_clock = std::make_unique<ZoneClock>(site ? site->zone() : QTimeZone::systemTimeZone());
        for (NightRecord &r : m_data.records)
            r.wall = m_clock->wallOf(r.utc);
        m_skies.clear();
        liveChanged(true);
        return;
    }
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
            0, m_title, m_subject);
    }
}

void PlotWindow::refreshSoon()
{
    m_refreshTimer->start();
}

const QList<PlotLine> &PlotWindow::plotLines() const
{
    return m_chart->lines();
}

QStringList PlotWindow::timeLabels() const
{
    return m_chart->timeLabels();
}

QStringList PlotWindow::legendNights() const
{
    return m_legend->labels();
}

bool PlotWindow::isNightShown(const QString &label) const
{
    return m_legend->isShown(label);
}

void PlotWindow::setNightShown(const QString &label, bool shown)
{
    m_legend->setShown(label, shown);
    updateTwilight();
    refresh();
}

const NightSky *PlotWindow::skyOf(const QDate &evening) const
{
    for (qsizetype i = 0; i < m_skies.size(); ++i)
        if (m_nights[i].evening == evening)
            return &m_skies[i];
    return nullptr;
}

void PlotWindow::stepRecord(int step)
{
    if (!m_clock || m_data.records.isEmpty())
        return;
    // A record's night (the nights lie in record order), -1 for none; the
    // records drawn: every one in the Timeline, the shown nights' in the Nights view.
    const auto nightOf = [this](qsizetype i) -> qsizetype {
        const auto after = std::upper_bound(m_nights.begin(), m_nights.end(), i,
                                            [](qsizetype record, const Night &n) { return record < n.first; });
        if (after == m_nights.begin())
            return -1;
        const qsizetype n = (after - 1) - m_nights.begin();
        return i < m_nights[n].first + m_nights[n].count ? n : -1;
    };
    const auto drawn = [&](qsizetype i) {
        const qsizetype n = nightOf(i);
        return n >= 0 && shownView().draws(n);
    };
    const auto xOf = [&](qsizetype i) { return shownView().xOfInstant(m_data.records[i].utc, m_nights[nightOf(i)]); };
    qsizetype at = -1;
    if (m_marked && *m_marked < m_data.records.size()) {
        for (qsizetype i = *m_marked + step; i >= 0 && i < m_data.records.size(); i += step)
            if (drawn(i)) {
                at = i;
                break;
            }
        if (at < 0)
            at = *m_marked;
    } else {
        // The first record drawn inside the time shown.
        for (qsizetype i = 0; i < m_data.records.size() && at < 0; ++i)
            if (drawn(i) && xOf(i) >= m_chart->timeAxis()->min())
                at = i;
    }
    if (at < 0)
        return;
    m_marked = at;
    if (const qsizetype n = nightOf(at); n >= 0)
        setHighlight(n);
    const NightRecord &r = m_data.records[at];
    m_chartView->setMarked(QPointF(xOf(at), r.mpsas), m_chart->skyAxis());
    const QString text = recordText(r, m_clock->zone());
    m_status->setText(text);
    m_chartView->setAccessibleDescription(text);
}

void PlotWindow::hover(const QPointF &position)
{
    // The record nearest the pointer in time, of the night whose sky line
    // passes nearest it.
    const QRectF area = m_chart->chart()->plotArea();
    if (!area.contains(position) || m_data.records.isEmpty())
        return;
    const QValueAxis &time = *m_chart->timeAxis(), &sky = *m_chart->skyAxis();
    const double x = time.min() + (position.x() - area.left()) / area.width() * (time.max() - time.min());
    const double y = sky.max() - (position.y() - area.top()) / area.height() * (sky.max() - sky.min());
    const NightRecord *best = shownView().nearest(x, y);
    if (best)
        m_status->setText(recordText(*best, m_clock->zone()));
}
