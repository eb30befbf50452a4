#include "yearswindow.h"

#include "nightvision.h"

#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QKeyEvent>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QStatusBar>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace {
// The moon's illumination in five steps, each its colour: the darker the
// sky the moon leaves, the deeper the colour.
struct MoonStep {
    double upTo;
    const char *name;
};
constexpr MoonStep kMoonSteps[] = {
    {0.1, "Moon under 10%"}, {0.3, "Moon 10–30%"}, {0.6, "Moon 30–60%"}, {0.9, "Moon 60–90%"}, {1.01, "Moon over 90%"}};

QColor moonColour(int step)
{
    if (NightVision::instance().isOn())
        return QColor(90 + step * 40, 0, 0);
    static const QColor day[] = {QColor(20, 30, 110), QColor(40, 90, 170), QColor(70, 150, 160), QColor(200, 160, 40),
                                 QColor(240, 200, 60)};
    return day[step];
}

qint64 msOf(const QDate &evening)
{
    // A night's point stands at its midnight.
    return QDateTime(evening.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
}
} // namespace

YearsWindow::YearsWindow(const QString &title, QWidget *parent) : QMainWindow(parent), m_title(title)
{
    setObjectName(QStringLiteral("YearsWindow"));
    setWindowTitle(QStringLiteral("Sky Over the Years: ") + title);
    resize(960, 560);
    m_chart = new QChart;
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_dates = new QDateTimeAxis(m_chart);
    m_dates->setTitleText(QStringLiteral("Night"));
    m_sky = new QValueAxis(m_chart);
    m_sky->setTitleText(QStringLiteral("Dark median (mpsas)"));
    m_chart->addAxis(m_dates, Qt::AlignBottom);
    m_chart->addAxis(m_sky, Qt::AlignLeft);
    m_view = new QChartView(m_chart, this);
    m_view->setObjectName(QStringLiteral("YearsView"));
    m_view->setAccessibleName(QStringLiteral("Dark median of each night over the years"));
    m_view->setAccessibleDescription(QStringLiteral(
        "Drag to zoom; plus and minus zoom, the arrow keys pan, Ctrl+0 shows every night. Click a night to plot it."));
    m_view->setRubberBand(QChartView::HorizontalRubberBand);
    m_view->setRenderHint(QPainter::Antialiasing);
    m_view->setFocusPolicy(Qt::StrongFocus);
    m_view->installEventFilter(this);
    setCentralWidget(m_view);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("YearsStatus"));
    statusBar()->addWidget(m_status, 1);
    connect(m_dates, &QDateTimeAxis::rangeChanged, this, &YearsWindow::relabel);
    connect(&NightVision::instance(), &NightVision::changed, this, &YearsWindow::applyTheme);
    applyTheme();
}

QList<QPointF> YearsWindow::runningMedian(const QList<YearNight> &nights, int span)
{
    // Over the clear nights with a dark median, 30 at a time, centred.
    QList<std::pair<qint64, double>> clear;
    for (const YearNight &n : nights)
        if (n.darkMedian && !n.cloudy)
            clear.append({msOf(n.evening), *n.darkMedian});
    QList<QPointF> line;
    if (clear.size() < span)
        return line;
    std::vector<double> window;
    for (qsizetype i = 0; i + span <= clear.size(); ++i) {
        window.clear();
        for (qsizetype j = i; j < i + span; ++j)
            window.push_back(clear[j].second);
        std::sort(window.begin(), window.end());
        const double median = (window[size_t(span - 1) / 2] + window[size_t(span) / 2]) / 2;
        line << QPointF(double(clear[i + span / 2].first), median);
    }
    return line;
}

void YearsWindow::setNights(const QList<YearNight> &nights)
{
    m_nights = nights;
    build();
}

void YearsWindow::build()
{
    m_chart->removeAllSeries();
    QScatterSeries *steps[std::size(kMoonSteps)];
    for (size_t s = 0; s < std::size(kMoonSteps); ++s) {
        steps[s] = new QScatterSeries;
        steps[s]->setName(QString::fromUtf8(kMoonSteps[s].name));
        steps[s]->setMarkerSize(7);
        steps[s]->setColor(moonColour(int(s)));
        steps[s]->setBorderColor(moonColour(int(s)));
    }
    auto *cloudy = new QScatterSeries;
    cloudy->setName(QStringLiteral("Cloudy"));
    cloudy->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
    cloudy->setMarkerSize(8);
    const QColor grey = NightVision::instance().isOn() ? QColor(70, 0, 0) : QColor(150, 150, 150);
    cloudy->setColor(grey);
    cloudy->setBorderColor(grey);
    double low = 99, high = 0;
    int counted = 0, cloudyCount = 0;
    for (const YearNight &n : m_nights) {
        if (!n.darkMedian)
            continue;
        ++counted;
        low = std::min(low, *n.darkMedian);
        high = std::max(high, *n.darkMedian);
        const QPointF point(double(msOf(n.evening)), *n.darkMedian);
        if (n.cloudy) {
            *cloudy << point;
            ++cloudyCount;
            continue;
        }
        size_t s = 0;
        while (s + 1 < std::size(kMoonSteps) && n.moonFraction >= kMoonSteps[s].upTo)
            ++s;
        *steps[s] << point;
    }
    auto *median = new QLineSeries;
    median->setName(QStringLiteral("Median of 30 nights"));
    median->append(runningMedian(m_nights));
    QPen pen(NightVision::instance().isOn() ? QColor(230, 40, 40) : QColor(200, 30, 30), 2);
    median->setPen(pen);
    QList<QXYSeries *> all;
    for (QScatterSeries *s : steps)
        all << s;
    all << cloudy << median;
    for (QXYSeries *series : all) {
        m_chart->addSeries(series);
        series->attachAxis(m_dates);
        series->attachAxis(m_sky);
        if (auto *scatter = qobject_cast<QScatterSeries *>(series))
            connect(scatter, &QScatterSeries::clicked, this, [this](const QPointF &value) {
                if (const auto night = nightAt(value))
                    emit nightChosen(*night);
            });
    }
    if (counted == 0) {
        low = 17;
        high = 22;
    }
    m_sky->setRange(std::floor(low * 2 - 1) / 2, std::ceil(high * 2 + 1) / 2);
    showDates(m_nights.isEmpty() ? QDate::currentDate().addYears(-1) : m_nights.first().evening.addDays(-3),
              m_nights.isEmpty() ? QDate::currentDate() : m_nights.last().evening.addDays(3));
    m_status->setText(QStringLiteral("%1 nights, %2 with a dark median (%3 cloudy); click a night to plot it")
                          .arg(m_nights.size())
                          .arg(counted)
                          .arg(cloudyCount));
}

void YearsWindow::showDates(const QDate &from, const QDate &to)
{
    m_dates->setRange(QDateTime(from, QTime(0, 0)), QDateTime(to, QTime(0, 0)));
}

QString YearsWindow::dateFormat() const
{
    const qint64 days = m_dates->min().daysTo(m_dates->max());
    return days > 3 * 365 ? QStringLiteral("yyyy") : days > 90 ? QStringLiteral("MMM yyyy") : QStringLiteral("d MMM");
}

void YearsWindow::relabel()
{
    m_dates->setFormat(dateFormat());
    m_dates->setTickCount(std::max(3, std::min(9, width() / 110)));
}

std::optional<QDate> YearsWindow::nightAt(const QPointF &value) const
{
    std::optional<QDate> best;
    double bestDistance = 0;
    const double daySpan = std::max<double>(1, double(m_dates->min().msecsTo(m_dates->max())));
    const double skySpan = std::max(0.1, m_sky->max() - m_sky->min());
    for (const YearNight &n : m_nights) {
        if (!n.darkMedian)
            continue;
        const double dx = (double(msOf(n.evening)) - value.x()) / daySpan;
        const double dy = (*n.darkMedian - value.y()) / skySpan;
        if (const double d = dx * dx + dy * dy; !best || d < bestDistance) {
            best = n.evening;
            bestDistance = d;
        }
    }
    return best;
}

bool YearsWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_view || event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    const qint64 span = m_dates->min().msecsTo(m_dates->max());
    const auto shift = [&](double part) {
        const qint64 by = qint64(double(span) * part);
        m_dates->setRange(m_dates->min().addMSecs(by), m_dates->max().addMSecs(by));
    };
    const auto zoom = [&](double factor) {
        const qint64 half = qint64(double(span) * factor / 2);
        const QDateTime middle = m_dates->min().addMSecs(span / 2);
        // Not closer than a week.
        if (half * 2 >= 7 * 24 * 3600 * 1000LL)
            m_dates->setRange(middle.addMSecs(-half), middle.addMSecs(half));
    };
    if (key->key() == Qt::Key_Plus || key->key() == Qt::Key_Equal)
        zoom(0.5);
    else if (key->key() == Qt::Key_Minus)
        zoom(2);
    else if (key->key() == Qt::Key_Left)
        shift(-0.25);
    else if (key->key() == Qt::Key_Right)
        shift(0.25);
    else if (key->key() == Qt::Key_0 && key->modifiers() & Qt::ControlModifier)
        build();
    else if (key->key() == Qt::Key_Escape)
        close();
    else
        return false;
    return true;
}

void YearsWindow::applyTheme()
{
    const NightVision &look = NightVision::instance();
    m_chart->setBackgroundBrush(look.plotBackground());
    m_chart->legend()->setLabelColor(look.text());
    for (QAbstractAxis *axis : m_chart->axes()) {
        axis->setLabelsColor(look.text());
        axis->setTitleBrush(look.text());
        axis->setGridLineColor(look.grid());
    }
    build();
}
