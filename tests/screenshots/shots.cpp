// Takes the pictures of docs/ from the real windows, each at its own size:
// the main window against the demo's simulated meter (in this process, on
// loopback), the Data Logging page, a retrieval, the Archive menu, the plot
// of the retrieved nights with and without a site, and night vision.
//
//   velmora-screenshots FOLDER
// Run by scripts/screenshot under Xvfb inside a private network.

#include "app/livereadings.h"
#include "app/livewindow.h"
#include "app/pagetabs.h"
#include "app/tform1.h"
#include "logger/loggerformat.h"
#include "metermodel.h"
#include "nights/nightsummary.h"
#include "nights/skystats.h"
#include "nights/trend.h"
#include "plot/plotwindow.h"
#include "plot/yearswindow.h"
#include "settings/settings.h"
#include "simmeter.h"
#include "widgets/nightvision.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {
QString g_folder;

void settle(int ms = 300)
{
    QTest::qWait(ms);
}

void save(QWidget *window, const QString &name, QMenu *menu = nullptr)
{
    settle();
    QPixmap picture = window->grab();
    if (menu) {
        // A popup menu is a window of its own: drawn where it stands over this one.
        QPainter painter(&picture);
        painter.drawPixmap(window->mapFromGlobal(menu->pos()), menu->grab());
    }
    const QString file = QDir(g_folder).filePath(name);
    if (!picture.save(file))
        qFatal("cannot write %s", qPrintable(file));
    std::printf("%s %dx%d\n", qPrintable(file), picture.width(), picture.height());
}

template <typename T = QWidget> T *child(QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// Runs the event loop until `done`, as the program runs it: QTest::qWaitFor
// sleeps 10 ms between its passes, which makes a retrieval crawl.
bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        qFatal("usage: velmora-screenshots FOLDER");
    g_folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_folder);

    // The demo's meter: model 6, three weeks of nights under the sky of
    // Vienna, its live readings those of 22:30 today (./run demo's --start).
    SimMeter::Options options;
    options.meter.model = 6;
    options.records = 3000;
    options.meter.sky = Site{QString(), 48.21, 16.37, 0, QStringLiteral("Europe/Vienna")};
    options.meter.skyShiftMs = QDateTime::currentDateTime().msecsTo(QDateTime(QDate::currentDate(), QTime(22, 30)));
    SimMeter meter(options);
    meter.model().triggerMode = 3;
    // The meter's own port, free inside the private network.
    if (!meter.listenTcp(QHostAddress::LocalHost, 10001) || !meter.listenDiscovery(QHostAddress::LocalHost, 0))
        qFatal("the simulated meter cannot listen on loopback");

    TForm1 form(DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), meter.discoveryPort()});
    form.show();
    waitFor([&] { return !form.isFindingDevices(); });
    child<QPushButton>(&form, "VersionButton")->click();
    waitFor([&] { return !form.link().isBusy() && form.SelectedModel == 6; });
    child<QPushButton>(&form, "RequestButton")->click();
    waitFor([&] { return !form.link().isBusy(); });
    save(&form, "window.png");

    form.dataPages().setCurrentIndex(DataLoggingPage);
    waitFor([&] { return form.DLRefreshed && !form.isTicking(); });
    // The meter's clock read once, as a second or two on the page shows it.
    waitFor([&] { return !child<QLabel>(&form, "UnitClock")->text().isEmpty(); }, 5000);
    save(&form, "data-logging.png");

    // Into the documents folder (of the throw-away home), under the name
    // the dialog proposes.
    QDir::home().mkpath(QStringLiteral("Documents"));
    child<QPushButton>(&form, "DLRetrieveAllButton")->click();
    waitFor([&] { return form.DLSaveDialog != nullptr; });
    const QString file = form.DLSaveDialog->selectedFiles().value(0);
    static_cast<QDialog *>(form.DLSaveDialog)->accept();
    // Caught on its way, two thirds through; the plot below takes the whole file.
    auto *viewer = child<QPlainTextEdit>(&form, "LogRecordResult");
    waitFor(
        [&] {
            const QString shown = viewer->toPlainText();
            return shown.startsWith(kRetrieved) || shown.section(u' ', 2, 2).toInt() >= 2000;
        },
        60000);
    save(&form, "retrieval.png");
    waitFor([&] { return viewer->toPlainText().startsWith(kRetrieved); }, 60000);

    QMenu *archive = child<QMenu>(&form, "ArchiveMenu");
    form.menuBar()->setActiveAction(archive->menuAction());
    waitFor([&] { return archive->isVisible(); }, 2000);
    save(&form, "archive-menu.png", archive);
    archive->hide();

    PlotWindow plot;
    plot.resize(1000, 640);
    plot.show();
    plot.openFile(file);
    waitFor([&] { return !plot.isLoading(); });
    save(&plot, "plot.png");

    Site site;
    site.name = QStringLiteral("Vienna");
    site.latitude = 48.21;
    site.longitude = 16.37;
    site.elevation = 170;
    plot.setSite(site);
    save(&plot, "plot-site.png");

    // A night's report, as --report draws it: a night in the middle of the store.
    PlotWindow report;
    report.setSite(site);
    report.openFile(file);
    waitFor([&] { return !report.isLoading() && !report.nights().isEmpty(); });
    const QDate evening = report.nights().value(report.nights().size() / 2).evening;
    if (const QString error =
            QCoro::waitFor(report.writeNightReport(evening, g_folder + QStringLiteral("/report.png"), false));
        !error.isEmpty())
        qFatal("the report was not written: %s", qPrintable(error));

    // Eight years of the demo's sky over Vienna, ten minutes apart, its sky
    // brightening by 0.05 mpsas a year and the meter ageing by 0.03: a
    // year's hourglass and jellyfish, and the sky over the years with its
    // trend and the ageing check.
    {
        const Site vienna{QStringLiteral("Vienna"), 48.21, 16.37, 170, QStringLiteral("Europe/Vienna")};
        QList<NightRecord> records;
        QByteArray text;
        ZoneClock clock(vienna.zone());
        int number = 1;
        for (QDate day(2018, 1, 1); day < QDate(2026, 1, 1); day = day.addDays(1)) {
            for (QDateTime at(day, QTime(17, 0), vienna.zone());
                 at < QDateTime(day.addDays(1), QTime(7, 1), vienna.zone()); at = at.addSecs(600)) {
                const Sky sky = demoSkyAt(at, vienna, -0.05, 0.03);
                const qint64 utc = at.toMSecsSinceEpoch();
                records << NightRecord{utc, clock.wallOf(utc), float(sky.mpsas), float(sky.temperature), 4.1f, number};
                if (day.year() == 2025)
                    text += QStringLiteral("%1,%2,%3,%4,4.10\n")
                                .arg(number)
                                .arg(QLocale::c().toString(at, QStringLiteral("yy-MM-dd ddd HH:mm:ss")))
                                .arg(sky.mpsas, 0, 'f', 2)
                                .arg(sky.temperature, 0, 'f', 1)
                                .toLatin1();
                ++number;
            }
        }
        PlotWindow year;
        year.setSite(vienna);
        year.resize(1000, 640);
        year.show();
        // The demo meter's clock keeps Vienna's time.
        year.plotProduced(
            [text](QString *, QTimeZone *clock) {
                *clock = QTimeZone("Europe/Vienna");
                return text;
            },
            QStringLiteral("Demo meter"));
        waitFor([&] { return !year.isLoading() && !year.nights().isEmpty(); });
        if (const QString error = year.writeYearReport(2025, g_folder + QStringLiteral("/year.png"), false);
            !error.isEmpty())
            qFatal("the year's picture was not written: %s", qPrintable(error));
        // The hourglass on screen in standard time, by day and in night vision.
        year.setView(PlotWindow::View::Hourglass);
        year.setYearOptions(YearHours::Standard, YearSeason::Calendar);
        save(&year, "hourglass.png");
        NightVision::instance().setOn(true);
        save(&year, "night-vision-hourglass.png");
        NightVision::instance().setOn(false);

        const QList<NightSummary> summaries = summarizeNights(records, splitNights(records), vienna);
        QList<YearNight> nights;
        for (const NightSummary &n : summaries)
            nights << YearNight{
                n.evening, n.darkMedian,
                moonIllumination(QDateTime(n.evening.addDays(1), QTime(0, 0), vienna.zone()).toMSecsSinceEpoch()),
                n.cloudy};
        const SkyTrend trend = skyTrend(summaries);
        YearsWindow years(QStringLiteral("Sky Over the Years: demo meter"));
        years.resize(1000, 560);
        years.show();
        years.setNights(nights, trend);
        save(&years, "years-trend.png");
        // The words of velmora nights --trend for the same nights, as the README shows them.
        std::printf("%s", qPrintable(trendText(trend)));

        // A network's three sites side by side, 2023 to 2025: a town, a
        // village and a mountain, their skies a magnitude and more apart;
        // then their dark readings' histogram and the moon's share.
        const struct {
            const char *name;
            double darker;
        } sites[] = {{"Vienna (town)", -1.1}, {"Wachau (village)", -0.35}, {"Dachstein (mountain)", 0.45}};
        QList<NamedRecords> sets;
        QStringList names;
        QList<YearNight> meterNights;
        for (const auto &[name, darker] : sites) {
            NamedRecords set{QString::fromUtf8(name), {}};
            for (QDate day(2023, 1, 1); day < QDate(2026, 1, 1); day = day.addDays(1))
                for (QDateTime at(day, QTime(17, 0), vienna.zone());
                     at < QDateTime(day.addDays(1), QTime(7, 1), vienna.zone()); at = at.addSecs(900)) {
                    const Sky sky = demoSkyAt(at, vienna);
                    const qint64 utc = at.toMSecsSinceEpoch();
                    set.records << NightRecord{utc,
                                               clock.wallOf(utc),
                                               float(sky.mpsas + (sky.mpsas > 17 ? darker : 0)),
                                               float(sky.temperature),
                                               4.1f,
                                               int(set.records.size() + 1)};
                }
            for (const NightSummary &n : summarizeNights(set.records, splitNights(set.records), vienna))
                meterNights << YearNight{
                    n.evening, n.darkMedian,
                    moonIllumination(QDateTime(n.evening.addDays(1), QTime(0, 0), vienna.zone()).toMSecsSinceEpoch()),
                    n.cloudy, int(names.size())};
            names << set.name;
            sets << set;
        }
        YearsWindow network(QStringLiteral("three sites"));
        network.resize(1000, 560);
        network.show();
        network.setMeters(names, meterNights);
        network.setStats(skyStats(sets, vienna));
        save(&network, "years-meters.png");
        network.showPage(YearsWindow::Page::Histogram);
        save(&network, "years-histogram.png");
        network.showPage(YearsWindow::Page::Moon);
        save(&network, "years-moon.png");
        NightVision::instance().setOn(true);
        network.showPage(YearsWindow::Page::Nights);
        save(&network, "night-vision-meters.png");
        NightVision::instance().setOn(false);
    }

    // Live readings of the demo meter, every second, with the site's twilight.
    settings::setSite(site);
    LiveWindow *live = form.LiveReadingsClick();
    live->resize(1000, 640);
    child<QSpinBox>(live, "LiveInterval")->setValue(1);
    waitFor([&] { return live->readings().taken() >= 20; }, 60000);
    settle(500);
    save(live, "live.png");
    live->close();

    NightVision::instance().setOn(true);
    save(&form, "night-vision.png");
    save(&plot, "night-vision-plot.png");
    NightVision::instance().setOn(false);
    return 0;
}
