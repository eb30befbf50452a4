// Ten years of a meter logging every five minutes, day and night (about a
// million records), in an archive: how long the nights' summaries take to
// make the first time, to read once kept, and after one more night; how
// long View > Sky Over the Years takes to show them, with the longest wait
// of the window's event loop meanwhile; the sky's trend and its ageing check
// over the kept summaries; the Hourglass and Jellyfish views of each year
// with the ten years' records in the plot window, and the longest wait of
// its event loop. And one night's report (--report) from a year's archive,
// as the program run from cron makes it.
// Run inside scripts/in-private-network: the window and the report program
// start as they do for a user.
#include "app/tform1.h"
#include "archive/archive.h"
#include "heartbeat.h"
#include "nights/trend.h"
#include "plot/plotwindow.h"
#include "plot/yearpictureview.h"
#include "plot/yearswindow.h"
#include "rununtil.h"
#include "settings/settings.h"
#include "yeararchive.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {
constexpr qint32 kSerial = 9;
const Site kSite{QStringLiteral("Bench"), 48.2, 16.4, 200, QStringLiteral("Europe/Vienna")};

QString meterTime(const QDateTime &when)
{
    return when.toString(QStringLiteral("yy-MM-dd ")) + QString::number(when.date().dayOfWeek() % 7 + 1) +
           when.toString(QStringLiteral(" HH:mm:ss"));
}

// Records every five minutes from the evening of `first` for `days` days, numbered from `number`.
bool fill(Archive &archive, qint64 epoch, const QDate &first, int days, qint32 number, const QDateTime &fetched)
{
    QList<Archive::Record> batch;
    const QDateTime start(first, QTime(12, 0));
    for (qint64 n = 0; n < qint64(days) * 288; ++n) {
        const QDateTime when = start.addSecs(300 * n);
        const double night = std::cos((when.time().msecsSinceStartOfDay() / 86400000.0) * 2 * M_PI);
        batch << Archive::Record{qint32(number + n), meterTime(when), 17 + 4.2 * std::max(0.0, night), 8.5, 150};
        if (batch.size() == 100000) {
            if (!archive.addRecords(epoch, batch, fetched))
                return false;
            batch.clear();
        }
    }
    return archive.addRecords(epoch, batch, fetched);
}

double timed(const std::function<bool()> &work, bool *ok = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    const bool done = work();
    if (ok)
        *ok = done;
    return double(clock.elapsed());
}
} // namespace

int main(int argc, char *argv[])
{
    // Settings of the bench's own: the site the window uses.
    QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.filePath(QStringLiteral("config")).toUtf8());
    // The windows offscreen, as the other window benchmarks draw them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    settings::setSite(kSite);
    const QString path = folder.filePath(QStringLiteral("decade.sqlite"));
    // View > Sky Over the Years for the meter in the real window, to its
    // points drawn, with the longest wait of the event loop meanwhile.
    const auto openYears = [&](const char *label) {
        TForm1 form(DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), 9, 200});
        form.Timer1->stop();
        form.archivePath = path;
        form.show();
        runUntil([&] { return !form.isFindingDevices(); }, 10000);
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        form.openYears({kSerial});
        const bool shown = runUntil(
            [&] {
                auto *years = form.findChild<YearsWindow *>();
                return years && years->nights().size() > 3000;
            },
            60000);
        std::printf("%s%lld ms, longest event-loop gap %lld ms%s\n", label, clock.elapsed(), heartbeat.longestGapMs(),
                    shown ? "" : " (did not show)");
    };
    const QDate first(2016, 1, 1);
    const int days = 3650;
    {
        Archive archive;
        if (!archive.open(path)) {
            std::fprintf(stderr, "%s\n", qPrintable(archive.error()));
            return 1;
        }
        archive.noteMeter(kSerial, 6, QDateTime::currentDateTime());
        const auto epoch = archive.startEpoch(kSerial, QDateTime::currentDateTime());
        bool ok = false;
        const double filled = timed(
            [&] { return epoch && fill(archive, *epoch, first, days, 0, QDateTime::currentDateTime().addSecs(-60)); },
            &ok);
        std::printf("archive of %d days, %lld records: filled in %.1f s%s\n", days, qint64(days) * 288, filled / 1000,
                    ok ? "" : " (failed)");
        // The window the first time: the nights summarised off its thread.
        openYears("Sky Over the Years, first open:   ");
        // The same summaries timed here, from none kept.
        {
            QSqlDatabase side = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-side"));
            side.setDatabaseName(path);
            if (side.open()) {
                QSqlQuery forget(side);
                forget.exec(QStringLiteral("DELETE FROM night_summaries"));
                forget.exec(QStringLiteral("DELETE FROM night_summary_state"));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench-side"));
        std::optional<QList<Archive::Night>> nights;
        const double made = timed([&] { return bool(nights = archive.nights(kSerial, kSite)); });
        std::printf("nights summarised the first time: %lld nights in %.0f ms\n",
                    nights ? qint64(nights->size()) : -1LL, made);
        const double kept = timed([&] { return bool(nights = archive.nights(kSerial, kSite)); });
        std::printf("nights read as kept:              %lld nights in %.0f ms\n",
                    nights ? qint64(nights->size()) : -1LL, kept);
        SkyTrend trend;
        const double trended = timed([&] {
            QList<NightSummary> summaries;
            for (const Archive::Night &night : *nights)
                summaries << night.summary;
            trend = skyTrend(summaries);
            return bool(trend.sky);
        });
        std::printf("the trend and ageing check:       %lld and %lld nights in %.0f ms\n",
                    trend.sky ? qint64(trend.sky->nights) : -1LL,
                    trend.twilight ? qint64(trend.twilight->nights) : -1LL, trended);
        const double grown = timed([&] {
            return fill(archive, *epoch, first.addDays(days), 1, days * 288, QDateTime::currentDateTime()) &&
                   bool(nights = archive.nights(kSerial, kSite));
        });
        std::printf("one night more, summarised:       %lld nights in %.0f ms (with adding its records)\n",
                    nights ? qint64(nights->size()) : -1LL, grown);
    }

    // The window again, the nights now kept.
    openYears("Sky Over the Years, nights kept:  ");

    // The ten years' records in the plot window, then each year's hourglass
    // and jellyfish in turn, each drawn before the next.
    {
        PlotWindow plot;
        plot.setSite(kSite);
        plot.resize(1200, 800);
        plot.show();
        bool loaded = false;
        QObject::connect(&plot, &PlotWindow::loaded, [&] { loaded = true; });
        plot.plotProduced(
            [path](QString *error, QTimeZone *clock) {
                PlotRecords read = archivedPlotRecords(path, kSerial, {}, {});
                *error = read.error;
                *clock = read.clock;
                return read.text;
            },
            QStringLiteral("meter 9"));
        runUntil([&] { return loaded; }, 120000);
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        qint64 drawn = 0;
        for (const PlotWindow::View view : {PlotWindow::View::Hourglass, PlotWindow::View::Jellyfish}) {
            plot.setView(view);
            for (int year = first.year(); year < first.year() + days / 365; ++year) {
                plot.setYear(year);
                plot.yearView()->repaint();
                QCoreApplication::processEvents();
                drawn += plot.yearView()->grid().records;
            }
        }
        std::printf("hourglass and jellyfish of each of %d years (%lld records drawn): %lld ms, longest event-loop "
                    "gap %lld ms\n",
                    days / 365, drawn, clock.elapsed(), heartbeat.longestGapMs());
    }

    // A night's report from a year's archive (105,000 records), as cron runs it.
    {
        QTemporaryDir home;
        QDir().mkpath(home.filePath(QStringLiteral("data/velmora")));
        {
            Archive year;
            if (!year.open(home.filePath(QStringLiteral("data/velmora/archive.sqlite"))) || fillYearArchive(year) < 0)
                return 1;
        }
        QProcess report;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("DISPLAY"));
        report.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        report.start(QStringLiteral(VELMORA_GUI),
                     {QStringLiteral("--report"), QStringLiteral("--meter"), QStringLiteral("9"),
                      QStringLiteral("--night"), QStringLiteral("2025-06-15"), QStringLiteral("--png"),
                      home.filePath(QStringLiteral("night.png")), QStringLiteral("--lat"), QStringLiteral("48.2"),
                      QStringLiteral("--lon"), QStringLiteral("16.4")});
        report.waitForFinished(60000);
        std::printf("report of one night from a year's archive (105,000 records): %lld ms, exit %d\n", clock.elapsed(),
                    report.exitCode());
    }
    return 0;
}
