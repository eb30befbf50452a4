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
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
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
    m_yearView = new YearPictureView(this);
    connect(m_yearView, &YearPictureView::cursorMoved, this, [this](const QString &text) { m_status->setText(text); });
    connect(m_yearView, &YearPictureView::yearStep, this, [this](int step) {
        const QList<int> years = recordYears(m_data.records);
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
    setCentralWidget(split);
    addTools();
    addStatusBar();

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

void PlotWindow::plotProduced(std::function<QByteArray(QString *error, QTimeZone *clock)> produce, const QString &title)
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
        0, title);
}

void PlotWindow::load(NightReader read, qint64 total, const QString &title)
{
    if (m_job)
        m_job->cancel = true; // the earlier read's result is dropped
    m_job = std::make_shared<LoadJob>();
    m_job->total = total;
    m_job->title = title;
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
    if (m_view == View::Hourglass || m_view == View::Jellyfish)
        showYear();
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
    if (m_view == View::Hourglass || m_view == View::Jellyfish)
        text += QStringLiteral("; %1 of them in %2 (Page Up and Page Down change the year, the arrows name a cell)")
                    .arg(m_yearView->grid().records)
                    .arg(m_year);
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

double PlotWindow::xOfInstant(qint64 utc, const Night &night) const
{
    const qint64 wall = m_clock->wallOf(utc);
    return m_view == View::Timeline ? double(wall) : double(wall - nightNoon(night.evening) + 12 * kHourMs);
}

void PlotWindow::setView(View view)
{
    m_view = view;
    m_viewChoice->setCurrentIndex(int(view));
    const bool year = view == View::Hourglass || view == View::Jellyfish;
    m_views->setCurrentWidget(year ? static_cast<QWidget *>(m_yearView) : m_chartView);
    m_legend->setVisible(!year);
    if (year)
        showYear();
    else if (m_clock)
        build();
    updateStatus();
}

void PlotWindow::setYear(int year)
{
    m_year = year;
    if (m_view == View::Hourglass || m_view == View::Jellyfish) {
        showYear();
        updateStatus();
    }
}

void PlotWindow::showYear()
{
    const QList<int> years = recordYears(m_data.records);
    if (!years.contains(m_year))
        m_year = years.isEmpty() ? QDate::currentDate().year() : years.last();
    m_yearView->setGrid(yearGrid(m_view == View::Jellyfish ? YearViewKind::Jellyfish : YearViewKind::Hourglass,
                                 m_data.records, m_year));
}

void PlotWindow::setSite(const std::optional<Site> &site)
{
    m_site = site;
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
            0, m_title);
    }
}

void PlotWindow::build()
{
    m_marked.reset();
    m_chartView->setMarked(std::nullopt, nullptr);
    m_chart->lines().clear();
    m_chart->chart()->zoomReset();
    const bool nights = m_view == View::Nights;
    m_chart->moonAxis()->setVisible(bool(m_site) && !m_skies.isEmpty());
    m_chart->fitValues(m_data.records);

    // The legend: a line a night, its colour, ticked while it is shown.
    QList<qsizetype> shown;
    if (nights) {
        for (qsizetype i = std::max<qsizetype>(0, m_nights.size() - kMostNights); i < m_nights.size(); ++i)
            shown << i;
        m_chart->timeAxis()->setRange(double(12 * kHourMs), double(36 * kHourMs));
    } else if (!m_data.records.isEmpty()) {
        m_chart->timeAxis()->setRange(
            double(m_data.records.first().wall),
            double(std::max(m_data.records.last().wall, m_data.records.first().wall + kHourMs)));
    }
    fillLegend(shown);
    m_legend->setVisible(nights && !m_nights.isEmpty());
    updateTwilight();
    refresh();
}

QStringList PlotWindow::fillLegend(const QList<qsizetype> &nights)
{
    QList<LegendEntry> entries;
    QStringList labels, texts;
    for (qsizetype i : nights) {
        entries << LegendEntry{i, nightColour(i), true};
        labels << m_nights[i].label();
        texts << labels.last() + (i < m_skies.size()
                                      ? QStringLiteral(" (moon %1%)").arg(qRound(m_skies[i].moonFraction * 100))
                                      : QString());
    }
    m_legend->setEntries(entries, labels, texts);
    return texts;
}

void PlotWindow::updateTwilight()
{
    QList<TwilightBand> bands;
    // In the Nights view every night shown adds its own twilight.
    qsizetype shown = 0;
    for (const LegendEntry &entry : m_legend->entries())
        shown += entry.shown ? 1 : 0;
    if (m_site && m_clock) {
        for (qsizetype i = 0; i < m_skies.size() && i < m_nights.size(); ++i) {
            if (m_view == View::Nights) {
                const auto &entries = m_legend->entries();
                const auto entry =
                    std::find_if(entries.begin(), entries.end(), [i](const LegendEntry &e) { return e.night == i; });
                if (entry == entries.end() || !entry->shown)
                    continue;
            }
            const NightSky &sky = m_skies[i];
            const NightSky::Crossing *levels[] = {&sky.sunset, &sky.civil, &sky.nautical, &sky.astronomical};
            for (int level = 0; level < 4; ++level) {
                // Below this altitude from dusk to dawn; a night that never gets there has none.
                const auto &c = *levels[level];
                if (c.dusk || c.dawn)
                    bands << TwilightBand{xOfInstant(c.dusk.value_or(sky.from), m_nights[i]),
                                          xOfInstant(c.dawn.value_or(sky.to), m_nights[i]), level};
            }
            // The Milky Way overhead, while the sky is dark enough to see it.
            const qint64 duskEnd = sky.nautical.dusk.value_or(sky.from), dawnStart = sky.nautical.dawn.value_or(sky.to);
            for (const auto &[from, to] : sky.milkyWay)
                if (std::min(to, dawnStart) > std::max(from, duskEnd))
                    bands << TwilightBand{xOfInstant(std::max(from, duskEnd), m_nights[i]),
                                          xOfInstant(std::min(to, dawnStart), m_nights[i]), kMilkyWayBand};
        }
    }
    m_chartView->setTwilight(bands, m_view == View::Nights ? std::max(5, int(28 / std::max<qsizetype>(1, shown))) : 28);
}

void PlotWindow::refreshSoon()
{
    m_refreshTimer->start();
}

void PlotWindow::refresh()
{
    m_chart->relabel(m_view == View::Timeline);
    QList<PlotLine> &drawn = m_chart->lines();
    drawn.clear();
    if (!m_clock) {
        m_chart->linesChanged();
        return;
    }
    const double from = m_chart->timeAxis()->min(), to = m_chart->timeAxis()->max();
    const int columns = std::max(50, int(m_chart->chart()->plotArea().width()));
    const bool voltage = m_showVoltage->isChecked();
    const bool temperature = m_showTemperature->isChecked();
    const auto &records = m_data.records;
    const QColor moonColour = NightVision::instance().isOn() ? QColor(120, 0, 0, 170) : QColor(110, 110, 110, 150);
    const auto add = [&drawn](QValueAxis *axis, const QColor &colour, qreal width, Qt::PenStyle style,
                              QList<QPointF> points, bool dots = false) {
        QPen pen(colour, width);
        pen.setStyle(style);
        drawn << PlotLine{axis, pen, std::move(points), dots};
    };
    // In night vision the nights' reds are few: the lines differ in dash and weight too.
    const bool night = NightVision::instance().isOn();
    const auto nightStyle = [night](qsizetype index, Qt::PenStyle style) {
        constexpr Qt::PenStyle kStyles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine,
                                            Qt::DashDotDotLine};
        return night && style == Qt::SolidLine ? kStyles[index % 5] : style;
    };
    const QList<LegendEntry> &entries = m_legend->entries();
    // The moon first, the sky last: the sky's lines stay on top.
    for (const LegendEntry &entry : entries) {
        if (!entry.shown || entry.night >= m_skies.size())
            continue;
        QList<QPointF> path;
        for (const QPointF &p : m_skies[entry.night].moonPath)
            path << QPointF(xOfInstant(qint64(p.x()), m_nights[entry.night]), p.y());
        // Each night's moon in its night's colour, fainter than its sky.
        QColor colour = entry.colour;
        colour.setAlpha(moonColour.alpha());
        add(m_chart->moonAxis(), m_view == View::Nights ? colour : moonColour, 1, Qt::DashLine, path);
    }
    if (m_view == View::Timeline && m_site) {
        QList<QPointF> path;
        for (qsizetype i = 0; i < m_skies.size(); ++i)
            for (const QPointF &p : m_skies[i].moonPath)
                if (const double x = double(m_clock->wallOf(qint64(p.x()))); x >= from - kHourMs && x <= to + kHourMs)
                    path << QPointF(x, p.y());
        add(m_chart->moonAxis(), moonColour, 1, Qt::DashLine, path);
    }
    const std::tuple<float NightRecord::*, QValueAxis *, qreal, int> quantities[] = {
        {&NightRecord::volts, m_chart->voltageAxis(), 1, 140},
        {&NightRecord::temperature, m_chart->temperatureAxis(), 1, -140},
        {&NightRecord::mpsas, m_chart->skyAxis(), 2, 100}};
    for (const auto &[field, axis, width, shade] : quantities) {
        if ((field == &NightRecord::volts && !voltage) || (field == &NightRecord::temperature && !temperature))
            continue;
        const Qt::PenStyle style = field == &NightRecord::temperature ? Qt::DotLine : Qt::SolidLine;
        const auto tone = [shade = shade](QColor c) {
            return shade > 100 ? c.darker(shade) : shade < 0 ? c.lighter(-shade) : c;
        };
        // Pieces of line between gaps wider than `gap` that show as more
        // than four pixels.
        // Live readings are marked each, read from across a dark room.
        const bool dots = m_live && field == &NightRecord::mpsas;
        const auto addPieces = [&, axis = axis, width = width](const QColor &colour, const QList<QPointF> &points,
                                                               double gap, Qt::PenStyle pieceStyle) {
            gap = std::max(gap, 4 * (to - from) / columns);
            QList<QPointF> piece;
            for (const QPointF &p : points) {
                if (!piece.isEmpty() && p.x() - piece.last().x() > gap) {
                    add(axis, colour, width, pieceStyle, piece, dots);
                    piece.clear();
                }
                piece << p;
            }
            add(axis, colour, width, pieceStyle, piece, dots);
        };
        for (const LegendEntry &entry : entries) {
            if (!entry.shown)
                continue;
            const Night &night = m_nights[entry.night];
            const qint64 shift = nightNoon(night.evening) - 12 * kHourMs;
            // Live readings break where one went unanswered.
            addPieces(tone(entry.colour),
                      decimate(
                          night.count, [&](qsizetype i) { return double(records[night.first + i].wall - shift); },
                          [&, field = field](qsizetype i) { return double(records[night.first + i].*field); }, from, to,
                          columns),
                      m_gapMs > 0 ? double(m_gapMs) : std::numeric_limits<double>::infinity(),
                      nightStyle(entry.night, style));
        }
        // The daytime between nights stays empty.
        if (m_view == View::Timeline)
            addPieces(tone(nightColour(0)),
                      decimate(
                          records.size(), [&](qsizetype i) { return double(records[i].wall); },
                          [&, field = field](qsizetype i) { return double(records[i].*field); }, from, to, columns),
                      3.0 * kHourMs, style);
    }
    m_chart->linesChanged();
    m_chartView->viewport()->update();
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
        return n >= 0 && (m_view == View::Timeline || isNightShown(m_nights[n].label()));
    };
    const auto xOf = [&](qsizetype i) { return xOfInstant(m_data.records[i].utc, m_nights[nightOf(i)]); };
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
            const double dx = (double(it->wall - shift) - x) / (time.max() - time.min());
            const double dy = (double(it->mpsas) - y) / (sky.max() - sky.min());
            if (const double d = dx * dx + dy * dy; d < bestDistance)
                bestDistance = d, best = &*it;
        }
    };
    if (m_view == View::Timeline)
        consider(0, records.size(), 0);
    else
        for (const LegendEntry &entry : m_legend->entries())
            if (entry.shown) {
                const Night &night = m_nights[entry.night];
                consider(night.first, night.count, nightNoon(night.evening) - 12 * kHourMs);
            }
    if (best)
        m_status->setText(recordText(*best, m_clock->zone()));
}
