// velmora nights: a table of the nights in retrieved files.

#include "commands.h"

#include "cliout.h"
#include "nightdata.h"
#include "nightsky.h"
#include "nightsummary.h"
#include "settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace cli {

QCoro::Task<int> nightsTable(Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    const QStringList files = p.positionalArguments();
    if (files.isEmpty())
        co_return usageError(call.name, "name the files: velmora nights FILE...");
    // The site: --lat and --lon, else the window's (View > Site...).
    std::optional<Site> site = settings::site();
    if (p.isSet("lat") || p.isSet("lon")) {
        bool latOk = false, lonOk = false;
        Site given{QString(), p.value("lat").toDouble(&latOk), p.value("lon").toDouble(&lonOk), 0, p.value("tz")};
        if (!p.isSet("lat") || !p.isSet("lon") || !latOk || !lonOk)
            co_return usageError(call.name, "--lat and --lon go together, in degrees (north and east positive)");
        if (const QString problem = given.problem(); !problem.isEmpty())
            co_return usageError(call.name, problem);
        site = given;
    } else if (site && p.isSet("tz")) {
        site->timeZone = p.value("tz");
    }
    const NightFileResult result = readNightFiles(files, site ? site->zone() : QTimeZone::systemTimeZone());
    if (!result.error.isEmpty()) {
        err() << "velmora nights: " << result.error << "\n";
        co_return FileError;
    }
    // What was left out, and why.
    const auto tellLeftOut = [&] {
        if (result.data.badLineCount > 0) {
            QStringList numbers;
            for (qint64 line : result.data.badLines)
                numbers << QString::number(line);
            err() << "velmora nights: lines not read: " << result.data.badLineCount << " (" << numbers.join(", ")
                  << (result.data.badLineCount > result.data.badLines.size() ? ", ..." : "") << ")\n";
        }
        if (result.data.unsetClock > 0)
            err() << "velmora nights: " << result.data.unsetClock << " records dated before " << kClockSet.year()
                  << " (a clock that was not set) left out\n";
        if (result.data.repeated > 0)
            err() << "velmora nights: " << result.data.repeated
                  << " records read twice (files that overlap) counted once\n";
    };
    if (result.data.records.isEmpty()) {
        tellLeftOut();
        err() << "velmora nights: no line of " << files.join(", ")
              << " is a record (of Retrieve All, its ISO format, or velmora monitor)\n";
        co_return NoAnswer;
    }
    // Files of velmora monitor may hold several meters: a table each.
    const QStringList &meters = result.data.meters;
    QJsonArray json;
    for (qsizetype m = 0; m < std::max<qsizetype>(1, meters.size()); ++m) {
        const QList<NightRecord> records =
            meters.size() > 1 ? recordsOfMeter(result.data, quint16(m)) : result.data.records;
        const QList<NightSummary> table = summarizeNights(records, splitNights(records), site);
        if (p.isSet("json")) {
            for (const QJsonValue &night : summaryJson(table)) {
                QJsonObject object = night.toObject();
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
    if (p.isSet("json"))
        out() << QJsonDocument(json).toJson(QJsonDocument::Compact) << "\n";
    if (!site)
        err() << "velmora nights: no site (--lat and --lon): dark median, NELM and Bortle class left out\n";
    tellLeftOut();
    co_return Success;
}

} // namespace cli
