// velmora nights: a table of the nights in retrieved files.

#include "cli/commands.h"

#include "cli/cliout.h"
#include "nights/nightdata.h"
#include "nights/nightsky.h"
#include "nights/nightsummary.h"
#include "nights/trend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace cli {

namespace {
// `uncertain`: the evenings of the nights whose times are uncertain (an
// archived meter's clock set elsewhere between two syncs), told in JSON as
// "clock_uncertain": true (other nights are as a file's nights read).
void printNights(const QCommandLineParser &p, const QList<NightSummary> &table, const QString &meter,
                 const QSet<QDate> *uncertain = nullptr)
{
    // Trend output ends here, so `uncertain` has no effect on it. Each call writes one complete
    // result, which with --json is one compact object on its own line.
    if (p.isSet("trend")) {
        const SkyTrend trend = skyTrend(table);
        if (p.isSet("json")) {
            QJsonObject object = trendJson(trend);
            if (!meter.isEmpty())
                object.insert("meter", meter);
            out() << QJsonDocument(object).toJson(QJsonDocument::Compact) << "\n";
        } else {
            out() << (meter.isEmpty() ? QString() : QStringLiteral("Meter %1:\n").arg(meter)) << trendText(trend);
        }
        return;
    }
    if (p.isSet("json")) {
        QJsonArray json;
        // The loop below pairs nights[i] with table[i], so this relies on summaryJson giving one
        // object per night in the table's order.
        const QJsonArray nights = summaryJson(table);
        for (qsizetype i = 0; i < nights.size(); ++i) {
            QJsonObject object = nights[i].toObject();
            if (!meter.isEmpty())
                object.insert("meter", meter);
            // The key is added only when true. A reader must take its absence as "not known to be
            // uncertain", not as an error.
            if (uncertain && uncertain->contains(table[i].evening))
                object.insert("clock_uncertain", true);
            json.append(object);
        }
        out() << QJsonDocument(json).toJson(QJsonDocument::Compact) << "\n";
    } else {
        out() << summaryTable(table);
    }
}

// The nights of a meter in the archive, from the summaries it keeps.
int archivedNights(const Invocation &call, const std::optional<Site> &site)
{
    const QCommandLineParser &p = call.parser;
    bool ok = false;
    // `ok` tells a failed conversion from a real 0: an empty value, letters or a number beyond 32
    // bits are all refused before the archive is opened.
    const qint32 serial = p.value("meter").toInt(&ok);
    if (!ok)
        return usageError(call.name, "--meter takes the meter's serial number");
    // An absent option parses to an invalid QDate too, so validity alone cannot tell it from a
    // mistyped one. Only an option that was given and failed to parse, such as 2024-02-30, is
    // refused; otherwise the invalid date goes on to archive.nights.
    const QDate from = QDate::fromString(p.value("from"), Qt::ISODate);
    const QDate to = QDate::fromString(p.value("to"), Qt::ISODate);
    if ((p.isSet("from") && !from.isValid()) || (p.isSet("to") && !to.isValid()))
        return usageError(call.name, "dates are written YYYY-MM-DD");
    Archive archive;
    if (!openArchive(call.name, archivePath(p), archive))
        return FileError;
    const std::optional<QList<Archive::Night>> nights = archive.nights(serial, site, from, to);
    if (!readsSucceeded(call.name, archivePath(p), archive))
        return FileError;
    // No value means the query failed and ends in FileError; an empty list means it worked but
    // found no night, which ends in NoAnswer.
    if (!nights) {
        err() << "velmora nights: " << archivePath(p) << ": " << archive.error() << "\n";
        return FileError;
    }
    if (nights->isEmpty()) {
        err() << "velmora nights: no nights of meter " << serial << " in the archive";
        // Records whose clock was never set have no night: say so.
        const qsizetype unset =
            archive.records(serial, QDateTime(), QDateTime(kClockSet, QTime(0, 0), QTimeZone::utc())).size();
        // This count ignores --from and --to. One such record reads "its 1 record is dated
        // before", three read "its 3 records are dated before".
        if (unset > 0)
            err() << ": its " << unset << (unset == 1 ? " record is" : " records are") << " dated before "
                  << kClockSet.year()
                  << ", by a clock that was never set (velmora logger set-clock sets it; records logged after "
                     "have their nights)";
        err() << "\n";
        return NoAnswer;
    }
    QList<NightSummary> table;
    for (const Archive::Night &night : *nights)
        table << night.summary;
    // Uncertain nights are matched by evening date, so the zone here has to be the one the
    // evenings are dated in: the site's, or the computer's without a site.
    QSet<QDate> uncertain = archive.uncertainNights(serial, site ? site->zone() : QTimeZone::systemTimeZone());
    // Nights whose twilight says the clock ran at another offset than their
    // records were read at: uncertain too, both sources named.
    const QList<std::pair<QDate, QString>> disagree = skyDisagreements(*nights);
    QStringList disagreeing;
    // Merged before printNights runs, so that the JSON marks cover both sources. A night found by
    // both stays a single entry in the set.
    for (const auto &[evening, words] : disagree) {
        uncertain.insert(evening);
        disagreeing << words;
    }
    printNights(p, table, QString(), &uncertain);
    QStringList unsure;
    // Walking the table rather than the set keeps the nights in the table's order, since a QSet
    // has none, and drops uncertain evenings that are not in the table.
    for (const NightSummary &night : std::as_const(table))
        if (uncertain.contains(night.evening))
            unsure << night.night;
    if (!unsure.isEmpty() && !p.isSet("json"))
        err() << "velmora nights: times uncertain in " << unsure.join(", ")
              << ": the meter's clock changed its offset between two syncs (set elsewhere); velmora archive list "
                 "tells when\n";
    // Told with --json as well, because the objects carry only the mark and not these words. Seven
    // nights are counted as 7, with the first five spelled out and then "; ...".
    if (!disagreeing.isEmpty())
        err() << "velmora nights: the twilight disagrees with the records' times on " << disagreeing.size()
              << (disagreeing.size() == 1 ? " night" : " nights") << " (" << disagreeing.mid(0, 5).join("; ")
              << (disagreeing.size() > 5 ? "; ..." : "") << "): their times are uncertain\n";
    if (!site)
        err() << "velmora nights: no site (--lat and --lon): dark median, NELM and Bortle class left out\n";
    return Success;
}
} // namespace

QCoro::Task<int> nightsTable(Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    const QStringList files = p.positionalArguments();
    // True when both or neither are given: no files and no --meter compares true with true, files
    // and --meter compares false with false. Exactly one source gets past.
    if (files.isEmpty() == !p.isSet("meter"))
        co_return usageError(call.name, "name the files (velmora nights FILE...) or the archive's meter (--meter "
                                        "SERIAL), not both");
    std::optional<Site> site;
    if (!siteOf(call, &site))
        co_return UsageError;
    // Checked before the archive and the files part ways, so it holds for both.
    if (p.isSet("trend") && !site)
        co_return usageError(call.name, "--trend needs the site (--lat and --lon): clear nights, the moon and "
                                        "twilight are found from the sun's and the moon's places there");
    if (p.isSet("meter")) {
        if (p.isSet("clock-tz"))
            co_return usageError(call.name, "an archived meter's clock zone is kept in the archive: velmora "
                                            "archive clock-zone --meter SERIAL ZONE");
        co_return archivedNights(call, site);
    }
    QTimeZone clock;
    if (!clockZoneOf(call, &clock))
        co_return UsageError;
    const NightFileResult result =
        readNightFiles(files, site ? site->zone() : QTimeZone::systemTimeZone(), nullptr, nullptr, clock);
    if (!result.error.isEmpty()) {
        err() << "velmora nights: " << result.error << "\n";
        co_return FileError;
    }
    // What was left out, and why.
    const auto tellLeftOut = [&] {
        for (const QString &line : leftOutLines(result.data))
            err() << "velmora nights: " << line << "\n";
    };
    // Files that were read but gave no record end in NoAnswer, unlike a read error above. The
    // left-out lines come first, as they may explain why nothing remained.
    if (result.data.records.isEmpty()) {
        tellLeftOut();
        err() << "velmora nights: no line of " << files.join(", ")
              << " is a record (of Retrieve All, its ISO format, or velmora monitor)\n";
        co_return NoAnswer;
    }
    // Files of velmora monitor may hold several meters: a table each.
    const QStringList &meters = result.data.meters;
    QJsonArray json;
    // Without meter names the loop still runs once, over all records; meters[m] must then not be
    // touched, hence the size checks below.
    for (qsizetype m = 0; m < std::max<qsizetype>(1, meters.size()); ++m) {
        const QList<NightRecord> records =
            meters.size() > 1 ? recordsOfMeter(result.data, quint16(m)) : result.data.records;
        // Nights are split within one meter's records, so two meters read on the same evening do
        // not merge into one night.
        const QList<NightSummary> table = summarizeNights(records, splitNights(records), site);
        // Printed at once for each meter, so several meters with --json give one object per line
        // and not an array.
        if (p.isSet("trend")) {
            printNights(p, table, meters.size() > 1 ? meters[m] : QString());
        } else if (p.isSet("json")) {
            for (const QJsonValue &night : summaryJson(table)) {
                QJsonObject object = night.toObject();
                // Even a single named meter is put in the objects here, while the text and trend
                // forms name meters only when there are several.
                if (!meters.isEmpty())
                    object.insert("meter", meters[m]);
                json.append(object);
            }
        } else {
            if (meters.size() > 1)
                out() << (m > 0 ? "\n" : "") << "Meter " << meters[m] << ":\n";
            out() << summaryTable(table);
        }
    }
    // The array stays empty with --trend, and printing it would add a stray [] after the trend
    // objects.
    if (p.isSet("json") && !p.isSet("trend"))
        out() << QJsonDocument(json).toJson(QJsonDocument::Compact) << "\n";
    if (!site)
        err() << "velmora nights: no site (--lat and --lon): dark median, NELM and Bortle class left out\n";
    // Lines left out do not change the exit code as long as some record was read.
    tellLeftOut();
    co_return Success;
}

} // namespace cli
