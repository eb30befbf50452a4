/*
 * Turns the arguments of a report call into image files and an exit code. The entry coroutine
 * parses the options, then either hands them to the years report or goes on itself with one night
 * or one year. Both paths check options and output names first, read the records next, and draw
 * last with a window object that is never shown. The first problem ends the run with one line on
 * stderr and its code. Both wait for work on other threads, so they need a running event loop to
 * finish.
 */
#include "app/nightreport.h"

#include "app/yearsdata.h"

#include "archive/archive.h"
#include "async/signalwait.h"
#include "output/outputfile.h"
#include "plot/plotwindow.h"
#include "plot/yearviews.h"
#include "settings/settings.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QTimeZone>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <cstdio>
#include <cstring>

namespace nightreport {

namespace {
// Hands the code back so that a caller can print and leave in one statement. Callers pass
// NoRecords where the reading went well but found nothing, which lets a job tell an empty night
// from an error.
int fail(const QString &message, int code = Failed)
{
    std::fprintf(stderr, "velmora-device-manager --report: %s\n", qPrintable(message));
    return code;
}
} // namespace

bool requested(int argc, char *argv[])
{
    // Works on the raw arguments because main asks before a QApplication exists. The option counts
    // at any position, not just the first.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--report") == 0)
            return true;
    return false;
}

namespace {
// --report --years --meter N[,M...]: the years view, the histogram of the
// dark readings and the moon's share, from the archive.
QCoro::Task<int> yearsReport(const QCommandLineParser &p)
{
    if (!p.positionalArguments().isEmpty() || !p.isSet("meter"))
        co_return fail(QStringLiteral("--years draws the archive's meters: --meter SERIAL (or SERIAL,SERIAL,... side "
                                      "by side), no files"));
    if (p.isSet("night") || p.isSet("year"))
        co_return fail(QStringLiteral("--years draws every year: not with --night or --year"));
    if (!p.isSet("png") && !p.isSet("svg"))
        co_return fail(QStringLiteral("name the image: --png OUT.png or --svg OUT.svg"));
    QList<qint32> serials;
    for (const QString &part : p.value("meter").split(u',')) {
        bool ok = false;
        // An empty part fails the conversion too, so "12,,13" or a trailing comma is refused.
        const int serial = part.trimmed().toInt(&ok);
        if (!ok || serial < 0)
            co_return fail(QStringLiteral("--meter takes the meter's serial number, or several with commas: ") +
                           p.value("meter"));
        // A repeated serial is dropped and the order given is kept: "7,3,7" becomes 7, 3. The
        // count matters below, where "7,7" must draw as a single meter.
        if (!serials.contains(serial))
            serials << serial;
    }
    const settings::SiteOptions chosen = settings::siteFromOptions(p);
    if (!chosen.problem.isEmpty())
        co_return fail(chosen.problem);
    // Both names are tried before the archive is read, so a bad second name ends the run before
    // the first image is written.
    for (const char *format : {"png", "svg"})
        if (p.isSet(format))
            if (const QString problem = outputProblem(p.value(format)); !problem.isEmpty())
                co_return fail(p.value(format) + QStringLiteral(": ") + problem);
    const QString path = Archive::defaultPath();
    if (!QFileInfo(path).isFile())
        co_return fail(QStringLiteral("no archive at ") + path);
    const std::optional<Site> site = chosen.site;
    // Captures copies, since it runs on a pool thread while this coroutine is suspended.
    const auto readNights = [path, serials, site] { return readYears(path, serials, site); };
    const YearsRead read = co_await QtConcurrent::run(readNights);
    if (!read.error.isEmpty())
        co_return fail(QStringLiteral("archive ") + path + QStringLiteral(": ") + read.error);
    // Tested after the read error, so that an unreadable archive exits with Failed and not with
    // NoRecords.
    if (read.nights.isEmpty())
        co_return fail(QStringLiteral("no nights of %1 in the archive").arg(read.meters.join(QStringLiteral(", "))),
                       NoRecords);
    // A notice, not a failure: the nights are still drawn and the exit code stays Written.
    if (!site)
        std::fputs("velmora-device-manager --report: no site (--lat and --lon): no dark medians, histogram or "
                   "moon\n",
                   stderr);
    YearsWindow years(read.meters.join(QStringLiteral(", ")));
    if (serials.size() > 1)
        years.setMeters(read.meters, read.nights);
    else
        years.setNights(read.nights, read.trend);
    if (site) {
        // The error travels back beside the statistics, so the worker writes to nothing this
        // coroutine owns. Taking the value out of the optional is valid only inside this branch.
        const auto count = [path, serials, site = *site] {
            QString error;
            SkyStats stats = readSkyStats(path, serials, site, &error);
            return std::pair{std::move(stats), error};
        };
        const auto [stats, error] = co_await QtConcurrent::run(count);
        if (!error.isEmpty())
            co_return fail(QStringLiteral("archive ") + path + QStringLiteral(": ") + error);
        years.setStats(stats);
    }
    for (const char *format : {"png", "svg"}) {
        if (!p.isSet(format))
            continue;
        // PNG comes first: if the SVG then fails, the PNG already written stays, though the exit
        // code is Failed.
        if (const QString error = years.writeReport(p.value(format), QLatin1String(format) == QLatin1String("svg"));
            !error.isEmpty())
            co_return fail(p.value(format) + QStringLiteral(": ") + error);
    }
    co_return Written;
}
} // namespace

// The arguments are taken by value so that they live in the coroutine's frame across every wait.
QCoro::Task<int> run(QStringList arguments)
{
    QCommandLineParser p;
    // Makes -png mean --png, not the three short options p, n and g.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    p.addOptions({{"report", "the files"},
                  {"night", "the evening", "DATE"},
                  {"year", "the year", "YYYY"},
                  {"png", "the PNG", "FILE"},
                  {"svg", "the SVG", "FILE"},
                  {"meter", "the archive's meter", "SERIAL"},
                  {"lat", "latitude", "DEGREES"},
                  {"lon", "longitude", "DEGREES"},
                  {"tz", "time zone", "ZONE"},
                  {"years", "the years view"},
                  {"hours", "the year's hours", "local|standard|utc"},
                  {"season", "the year's nights", "calendar|july"}});
    // The parser skips the first entry as the program's name, which the arguments lack. parse,
    // unlike process, leaves the error to be reported here.
    if (!p.parse(QStringList{QStringLiteral("velmora-device-manager")} + arguments))
        co_return fail(p.errorText());
    const QStringList files = p.positionalArguments();
    // Branches off before the checks below: they demand a night or a year, which the years view
    // refuses.
    if (p.isSet("years"))
        co_return co_await yearsReport(p);
    // Equal means both or neither: a meter with files gives true and true, no meter and no files
    // gives false and false.
    if (p.isSet("meter") == !files.isEmpty())
        co_return fail(QStringLiteral("name the files, or --meter SERIAL for the archive's records (not both)"));
    if (!p.isSet("png") && !p.isSet("svg"))
        co_return fail(QStringLiteral("name the image: --png OUT.png or --svg OUT.svg"));
    if (p.isSet("night") == p.isSet("year"))
        co_return fail(QStringLiteral("name the night: --night YYYY-MM-DD (its evening) or --night yesterday; or "
                                      "the year: --year YYYY (not both)"));
    bool yearOk = true;
    // Zero stands for "no year asked for" from here on; the lower limit of 2000 keeps a real year
    // from being taken for it.
    const int year = p.isSet("year") ? p.value("year").toInt(&yearOk) : 0;
    if (!yearOk || (p.isSet("year") && (year < 2000 || year > 9999)))
        co_return fail(QStringLiteral("--year takes a year, YYYY: ") + p.value("year"));
    const QStringList hoursNames{QStringLiteral("local"), QStringLiteral("standard"), QStringLiteral("utc")};
    const QStringList seasonNames{QStringLiteral("calendar"), QStringLiteral("july")};
    // The position in the list is later cast to the enum, so both lists must keep the order of
    // their enums. An unknown name gives -1.
    const qsizetype hours = p.isSet("hours") ? hoursNames.indexOf(p.value("hours")) : 0;
    const qsizetype season = p.isSet("season") ? seasonNames.indexOf(p.value("season")) : 0;
    if (hours < 0)
        co_return fail(QStringLiteral("--hours takes local, standard or utc: ") + p.value("hours"));
    if (season < 0)
        co_return fail(QStringLiteral("--season takes calendar (January to December) or july (July to June): ") +
                       p.value("season"));
    bool serialOk = true;
    // Serial 0 is accepted, so the code below asks whether the option is set, not whether the
    // serial is nonzero.
    const int serial = p.isSet("meter") ? p.value("meter").toInt(&serialOk) : 0;
    if (!serialOk || serial < 0)
        co_return fail(QStringLiteral("--meter takes the meter's serial number"));

    // The site: --lat and --lon, else the window's (View > Site...).
    const settings::SiteOptions chosen = settings::siteFromOptions(p);
    if (!chosen.problem.isEmpty())
        co_return fail(chosen.problem);
    const std::optional<Site> site = chosen.site;
    const QTimeZone zone = site ? site->zone() : QTimeZone::systemTimeZone();

    QDate evening;
    // The last evening of the year drawn: 2025 ends on 2025-12-31 by the calendar, on 2026-06-30
    // when counted from July.
    if (year > 0)
        evening = season ? QDate(year + 1, 6, 30) : QDate(year, 12, 31);
    else if (p.value("night") == QLatin1String("yesterday"))
        evening = QDateTime::currentDateTime().toTimeZone(zone).date().addDays(-1);
    else
        evening = QDate::fromString(p.value("night"), Qt::ISODate);
    if (!evening.isValid())
        co_return fail(QStringLiteral("--night takes the evening's date, YYYY-MM-DD, or yesterday"));

    PlotWindow plot;
    plot.setSite(site);
    plot.setYearOptions(YearHours(hours), YearSeason(season));
    // Every image named can be written, before any is: a second that cannot
    // leaves the first as it was.
    for (const char *format : {"png", "svg"})
        if (p.isSet(format))
            if (const QString problem = outputProblem(p.value(format)); !problem.isEmpty())
                co_return fail(p.value(format) + QStringLiteral(": ") + problem);
    if (p.isSet("meter") && !QFileInfo(Archive::defaultPath()).isFile())
        co_return fail(QStringLiteral("no archive at ") + Archive::defaultPath());

    if (p.isSet("meter")) {
        // Only the three nights drawn are read from the archive, or the year's.
        const QString path = Archive::defaultPath();
        // The end is the start of the night after the evening. For the evening 2026-12-14 the
        // range runs from the 12th to the 15th, three nights; for the calendar year 2025, from
        // 2025-01-01 to 2026-01-01.
        plot.plotProduced(
            [path, serial, from = nightStart(year > 0 ? evening.addDays(1).addYears(-1) : evening.addDays(-2), zone),
             to = nightStart(evening.addDays(1), zone)](QString *error, QTimeZone *clock) {
                PlotRecords read = archivedPlotRecords(path, serial, from, to);
                if (!read.error.isEmpty())
                    *error = QStringLiteral("archive ") + path + QStringLiteral(": ") + read.error;
                *clock = read.clock;
                return read.text;
            },
            QStringLiteral("meter %1").arg(serial));
    } else {
        QString error;
        if (!plot.openFiles(files, &error))
            co_return fail(error);
    }
    // Loaded off this thread; the event loop runs on meanwhile.
    SignalWait loaded(&plot, &PlotWindow::loaded, kUntilSignalled);
    co_await loaded;
    if (!plot.loadError().isEmpty())
        co_return fail(plot.loadError());
    if (!site)
        std::fputs("velmora-device-manager --report: no site (--lat and --lon): no twilight, moon, dark median, "
                   "NELM or Bortle class\n",
                   stderr);
    if (year > 0) {
        // Asked with the same season as the drawing, since a July year holds the first half of the
        // next calendar year.
        if (!recordYears(plot.data().records, YearSeason(season)).contains(year))
            co_return fail(QStringLiteral("no records of %1 (%2)")
                               .arg(year)
                               .arg(p.isSet("meter") ? QStringLiteral("meter %1 in the archive").arg(serial)
                                                     : files.join(QStringLiteral(", "))),
                           NoRecords);
        for (const char *format : {"png", "svg"}) {
            if (!p.isSet(format))
                continue;
            if (const QString error =
                    plot.writeYearReport(year, p.value(format), QLatin1String(format) == QLatin1String("svg"));
                !error.isEmpty())
                co_return fail(p.value(format) + QStringLiteral(": ") + error);
        }
        co_return Written;
    }
    // The evening itself must have records; the two nights before it do not make up for it.
    if (plot.nightIndex(evening) < 0)
        co_return fail(QStringLiteral("no records of the night of %1 (%2)")
                           .arg(evening.toString(Qt::ISODate),
                                p.isSet("meter") ? QStringLiteral("meter %1 in the archive").arg(serial)
                                                 : files.join(QStringLiteral(", "))),
                       NoRecords);
    for (const char *format : {"png", "svg"}) {
        if (!p.isSet(format))
            continue;
        const QString out = p.value(format);
        // Awaited, unlike the year's image, so the PNG is finished before the SVG begins.
        const QString error =
            co_await plot.writeNightReport(evening, out, QLatin1String(format) == QLatin1String("svg"));
        if (!error.isEmpty())
            co_return fail(out + QStringLiteral(": ") + error);
    }
    co_return Written;
}

} // namespace nightreport
