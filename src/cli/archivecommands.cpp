// velmora logger sync and velmora archive: the night archive from the
// command line.

#include "cli/commands.h"

#include "archive/archive.h"
#include "archive/archiveimport.h"
#include "archive/archivesync.h"
#include "cli/cliout.h"
#include "loggerops/retrieval.h"
#include "meter/version.h"
#include "monitor/stopsignal.h"
#include "nights/nightdata.h"
#include "settings/settings.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimeZone>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace cli {

// Both the opening of an archive and the messages about it ask this function, so the path named in
// an error is the one that was tried. An --archive given with an empty value is passed on empty;
// the default stands in only when the option is absent.
QString archivePath(const QCommandLineParser &p)
{
    return p.isSet("archive") ? p.value("archive") : Archive::defaultPath();
}

namespace {
// The nights that gained records are summarised as they are filed, at the
// site remembered: the nights' table and Sky Over the Years open at once.
// A summary that cannot be kept now is made when the nights are next asked for.
void keepNights(Archive &archive, qint32 serial, qint64 added)
{
    // Summarised, the nights' twilight is heard as the clock's witness.
    if (added > 0 && archive.nights(serial, settings::site()))
        archive.heedTheSky(serial, settings::site());
}

// Records filed before that a step moved, a line each (dates at the site).
void tellMoves(Archive &archive, QTextStream &to)
{
    // The dates in the lines are those of the remembered site's zone, or of this computer's zone
    // when no site is remembered. Callers run this after opening and again after writing, so each
    // call prints what the archive has to hand over at that point.
    const std::optional<Site> site = settings::site();
    for (const Archive::ClockMove &move : archive.takeMoves())
        to << clockMoveText(move, site ? site->zone() : QTimeZone::systemTimeZone()) << "\n";
}

} // namespace

// The results are checked in a fixed order: who the meter is, whether its records could be
// counted, whether the last archived record could be compared, then what was filed. Only a run
// that passes all of these summarises nights. The archive, the stop signal and the session live in
// the coroutine's frame across the await, but `call` is a reference, so the caller must keep it
// alive until the task ends.
QCoro::Task<int> loggerSync(Invocation &call)
{
    MeterSession meter(call);
    Archive archive;
    if (!archive.open(archivePath(call.parser))) {
        err() << "velmora logger sync: " << archivePath(call.parser) << ": " << archive.error() << "\n";
        co_return FileError;
    }
    StopSignal stop;
    RetrievalHooks hooks;
    hooks.timeoutMs = call.timeoutMs;
    // The lambda holds `stop` by reference while the hooks are moved into the sync, so `stop` has
    // to outlive the await. It is also read afterwards for the signal's number.
    hooks.cancelRequested = [&stop] { return stop.raised(); };
    // The archive keeps a meter's records under the serial number it answers.
    const SyncResult result = co_await syncArchive(meter.link(), archive, std::move(hooks));
    // A request that went unanswered or a link that did not open is left to the session, which
    // words the failure and chooses the exit code. The kNoSerial message is for the case where
    // neither happened and the meter is still unidentified.
    if (result.unidentified) {
        if (meter.anyUnanswered() || !meter.link().openFailure().isEmpty())
            co_return meter.noAnswer("the version request (ix)");
        err() << "velmora logger sync: " << kNoSerial << "\n";
        co_return NoAnswer;
    }
    // The call goes to the function countUnreadable, not to the result's field of the same name; a
    // busy link and an unreadable count end the command the same way.
    if (result.linkBusy || result.countUnreadable)
        co_return countUnreadable(meter, call.name);
    if (result.checkUnreadable) {
        err() << "velmora logger sync: the last archived record could not be read back; nothing was fetched\n";
        co_return NoAnswer;
    }
    // An archive that could not be written to (a damaged one, a full disk)
    // is told alone, unless records were filed before.
    if (result.archiveError.isEmpty() || result.fresh > 0)
        out() << newRecordsText(result.fresh, result.total) << "\n";
    // A clock that needs setting is told, with the remedy.
    if (const auto clock = result.clock ? clockWords(*result.clock) : ClockWords(); !clock.warning.isEmpty())
        err() << "velmora logger sync: " << clock.text << ". " << clock.warning << "\n";
    // By now the count of filed records and any clock warning are out, so a failure halfway still
    // shows what was kept. This comes before the test for cancelling: when both happened, the
    // archive's error decides the exit code.
    if (!result.archiveError.isEmpty()) {
        err() << "velmora logger sync: " << archivePath(call.parser) << ": " << result.archiveError << "\n";
        co_return FileError;
    }
    // The shell's convention for a command ended by a signal: an interrupt, signal 2, gives 130.
    // The records filed before the stop have been told above; their nights are not summarised
    // here.
    if (result.read.cancelled)
        co_return 128 + stop.signalNumber();
    // The nights are summarised before the moves are told, so that a move noted while the twilight
    // is heeded would still be among the lines printed in this run.
    keepNights(archive, result.serial, result.fresh);
    tellMoves(archive, out());
    // This only tells. The exit code hangs on notRead below, so a meter that stopped answering
    // with no record left unread still ends in Success.
    if (result.read.stoppedAt)
        err() << "velmora logger sync: " << stoppedAnsweringText(*result.read.stoppedAt) << "\n";
    if (result.read.notRead > 0) {
        err() << "velmora logger sync: " << recordsNotReadText(result.read.notRead, result.read.notReadNumbers)
              << " (the next sync asks for them again)\n";
        co_return NoAnswer;
    }
    co_return Success;
}

namespace {
// Reading commands never make an archive: a mistyped --archive is told.
bool archiveExists(const QString &command, const QString &path)
{
    // isFile() follows a symbolic link and refuses a directory, so a folder given as --archive is
    // told as no archive rather than handed to open().
    if (QFileInfo(path).isFile())
        return true;
    err() << "velmora " << command << ": no archive at " << path << "\n";
    return false;
}

} // namespace

// Sync and import share this wording. With fresh 1 and total 250 it reads "1 new record (250 in
// all)"; zero takes the plural, "0 new records".
QString newRecordsText(qint64 fresh, qint64 total)
{
    return QStringLiteral("%1 new %2 (%3 in all)")
        .arg(fresh)
        .arg(fresh == 1 ? QStringLiteral("record") : QStringLiteral("records"))
        .arg(total);
}

// For commands that only read. The existence test must come before open(), and each way of failing
// has already been told when false comes back, so callers just return their exit code. Moves go to
// the error stream here, which keeps standard output clear for the JSON or the exported records.
bool openArchive(const QString &command, const QString &path, Archive &archive)
{
    if (!archiveExists(command, path))
        return false;
    if (!archive.open(path, Archive::Access::ReadOnly)) {
        err() << "velmora " << command << ": " << path << ": " << archive.error() << "\n";
        return false;
    }
    // Brought up to date, what moved is told.
    tellMoves(archive, err());
    return true;
}

// The calls that read records, nights and clocks hand back data with no sign of failure, so the
// archive is asked afterwards whether a read went wrong. Call it after the last read whose data is
// to be used; the list and the export do so before they print, since a short answer looks just
// like a complete one.
bool readsSucceeded(const QString &command, const QString &path, const Archive &archive)
{
    if (archive.readProblem().isEmpty())
        return true;
    err() << "velmora " << command << ": " << path << ": " << archive.readProblem() << "\n";
    return false;
}

namespace {
// What the archive knows of a meter's clock: the zone named for it, or its
// measurements, runs of one offset at a time, and the spans whose times are
// uncertain; as lines of text (each indented, each ended) and as JSON.
struct MeterClockSummary {
    QString lines;
    QJsonObject json;
    // Kept out of `json` because the list writes them beside the "clock" object, not inside it.
    QJsonArray spans, history; // clock_spans, clock_history
};
// The text is built in two parts: `told` gathers what holds for every meter, and one of three
// openings goes before it, for a named zone, an unmeasured clock or a measured one. The JSON is
// finished before the first early return, so it has the same content whichever opening is chosen.
// Without a site the dates fall back on this computer's zone and the sky is not consulted.
MeterClockSummary meterClockSummary(Archive &archive, qint32 serial, const std::optional<Site> &site)
{
    MeterClockSummary summary;
    const auto day = [](qint64 utc) { return QDateTime::fromMSecsSinceEpoch(utc).date().toString(Qt::ISODate); };
    const auto iso = [](qint64 utc) {
        return QDateTime::fromMSecsSinceEpoch(utc, QTimeZone::utc())
                   .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
               u'Z';
    };
    const std::optional<QTimeZone> named = archive.namedClockZone(serial);
    const QList<ClockMeasurement> measured = archive.clockMeasurements(serial);
    QJsonArray measurements, uncertain;
    // The meter's own wall time goes through the UTC formatter just to print its digits as they
    // stand; the Z is then cut off, or the time would claim to be UTC. The drift is divided as a
    // double to keep its fraction: 1500 ms is written 1.5.
    for (const ClockMeasurement &m : measured)
        measurements.append(QJsonObject{{"utc", iso(m.utc)},
                                        {"meter_time", iso(m.wall).chopped(1)},
                                        {"offset", utcOffsetText(m.offset())},
                                        {"offset_s", m.offset()},
                                        {"drift_s", double(m.driftMs()) / 1000},
                                        {"set", m.set},
                                        {"sky", m.sky}});
    for (const UncertainSpan &span : archive.uncertainSpans(serial))
        uncertain.append(QJsonObject{{"from", iso(span.from)},
                                     {"to", iso(span.to)},
                                     {"before", utcOffsetText(span.before)},
                                     {"after", utcOffsetText(span.after)}});
    // A clock with no zone named gets "zone": null; the key is there either way.
    summary.json = QJsonObject{{"zone", named ? QJsonValue(QString::fromUtf8(named->id())) : QJsonValue()},
                               {"measurements", measurements},
                               {"uncertain", uncertain}};
    // What read each stretch of records, and what steps moved them.
    const QTimeZone nights = site ? site->zone() : QTimeZone::systemTimeZone();
    // Spans and moves count whole seconds where measurements count milliseconds, hence a formatter
    // of their own. 1700000000 is 2023-11-14T22:13:20Z here; given to `iso`, the same number would
    // land in January 1970.
    const auto isoSeconds = [](qint64 utc) {
        return QDateTime::fromSecsSinceEpoch(utc, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
               u'Z';
    };
    const QList<Archive::ClockSpan> spans = archive.clockSpans(serial);
    QStringList spanWords;
    for (const Archive::ClockSpan &span : spans) {
        summary.spans.append(QJsonObject{{"from", isoSeconds(span.from)},
                                         {"to", isoSeconds(span.to)},
                                         {"offset_s", span.offset},
                                         {"source", clockSourceName(span.source)},
                                         {"uncertain", span.uncertain}});
        // The dates are taken in the nights' zone, and a span that begins and ends on one date
        // there reads "on" that date instead of naming it twice.
        const QString from = QDateTime::fromSecsSinceEpoch(span.from, nights).date().toString(Qt::ISODate);
        const QString to = QDateTime::fromSecsSinceEpoch(span.to, nights).date().toString(Qt::ISODate);
        spanWords << QStringLiteral("%1 %2 (%3%4)")
                         .arg(utcOffsetText(span.offset),
                              from == to ? QStringLiteral("on ") + from : QStringLiteral("from %1 to %2").arg(from, to),
                              clockSourceName(span.source), span.uncertain ? QStringLiteral(", uncertain") : QString());
    }
    QString told;
    if (const QString store = archive.storeWords(serial, nights); !store.isEmpty())
        told += QStringLiteral("  ") + store + u'\n';
    // With a site, what the nights' twilight says of the clock.
    if (site)
        if (const auto summaries = archive.nights(serial, site)) {
            // An empty text adds no line for the reader, while the JSON below takes the same value
            // even when it is empty.
            if (const QString sky = skyClockText(*summaries); !sky.isEmpty())
                told += QStringLiteral("  ") + sky + u'\n';
            const QList<std::pair<QDate, QString>> disagree = skyDisagreements(*summaries);
            QJsonArray nightsAgainst;
            for (const auto &[evening, words] : disagree)
                nightsAgainst.append(words);
            // These two keys exist only when there is a site and the archive could give the
            // nights' summaries, so whoever reads the JSON must allow for their absence. The array
            // holds every disagreeing night; the text gives their number and the words of the
            // first, with "; ..." when there are more.
            summary.json["sky_disagrees"] = nightsAgainst;
            summary.json["sky"] = skyClockText(*summaries);
            if (!disagree.isEmpty())
                told += QStringLiteral("  times uncertain on %1 %2 by the sky (%3%4)\n")
                            .arg(disagree.size())
                            .arg(disagree.size() == 1 ? QStringLiteral("night") : QStringLiteral("nights"),
                                 disagree.first().second, disagree.size() > 1 ? QStringLiteral("; ...") : QString());
        }
    if (!spanWords.isEmpty())
        told += QStringLiteral("  records read at: ") + spanWords.join(QStringLiteral("; ")) + u'\n';
    const QList<Archive::ClockMove> history = archive.clockHistory(serial);
    // Every move goes into the JSON, but the text stops after the first three in the order the
    // archive gives them. left(10) keeps the length of a date written YYYY-MM-DD.
    for (qsizetype i = 0; i < history.size(); ++i) {
        const Archive::ClockMove &move = history[i];
        summary.history.append(QJsonObject{{"at", move.at},
                                           {"records", move.records},
                                           {"from", isoSeconds(move.from)},
                                           {"to", isoSeconds(move.to)},
                                           {"shift_s", move.shift},
                                           {"why", move.why}});
        if (i < 3)
            told += QStringLiteral("  moved on %1: %2\n").arg(move.at.left(10), clockMoveText(move, nights));
    }
    // A named zone overrules the measurements, so the text leaves out their runs and uncertain
    // spans; both are still in the JSON.
    if (named) {
        summary.lines =
            QStringLiteral("  clock: read in %1 (named for it)\n").arg(QString::fromUtf8(named->id())) + told;
        return summary;
    }
    // This return also guards what follows: measured.last() below needs a list that is not empty.
    if (measured.isEmpty()) {
        summary.lines = QStringLiteral("  clock: not measured yet; read in this computer's zone\n") + told;
        return summary;
    }
    QStringList runs;
    // Neighbouring measurements are joined while the offset and the `sky` mark stay the same; one
    // marked `set` always opens a new run, even at an equal offset. Offsets 0, 0, 3600 (set), 3600
    // give two runs: items 0 to 1, then 2 to 3, the second worded "set" from its first item. As j
    // is never below i, each round moves on by at least one.
    for (qsizetype i = 0; i < measured.size();) {
        qsizetype j = i;
        while (j + 1 < measured.size() && measured[j + 1].offset() == measured[i].offset() && !measured[j + 1].set &&
               measured[j + 1].sky == measured[i].sky)
            ++j;
        const QString from = day(measured[i].utc), to = day(measured[j].utc);
        runs << utcOffsetText(measured[i].offset()) +
                    (measured[i].set   ? QStringLiteral(" set")
                     : measured[i].sky ? QStringLiteral(" by the sky")
                                       : QString()) +
                    (from == to ? QStringLiteral(" on ") + from : QStringLiteral(" from %1 to %2").arg(from, to));
        i = j + 1;
    }
    summary.lines = QStringLiteral("  clock: %1; %2 at the last%3\n")
                        .arg(runs.join(QStringLiteral("; ")), driftText(measured.last().driftMs()),
                             measured.size() == 1 ? QStringLiteral(" (its drift before then unknown)") : QString());
    for (const UncertainSpan &span : archive.uncertainSpans(serial))
        summary.lines += QStringLiteral("  times uncertain from %1 to %2: %3 then %4, set elsewhere\n")
                             .arg(day(span.from), day(span.to), utcOffsetText(span.before), utcOffsetText(span.after));
    summary.lines += told;
    return summary;
}
} // namespace

// Output is gathered in `list` or `text` and printed only after the reads are known to have
// succeeded, so a failure midway leaves standard output empty. Nothing is awaited, so the command
// runs through without giving the event loop a turn, as do the other archive commands below.
QCoro::Task<int> archiveList(Invocation &call)
{
    Archive archive;
    if (!openArchive(call.name, archivePath(call.parser), archive))
        co_return FileError;
    QJsonArray list;
    QString text;
    // Nights are the site's (the one named, else the one remembered),
    // whatever zone a meter's clock ran in.
    std::optional<Site> site;
    if (!siteOf(call, &site))
        co_return UsageError;
    if (!site)
        site = settings::site();
    for (const Archive::MeterSummary &m : archive.meters(site ? site->zone() : QTimeZone::systemTimeZone())) {
        const MeterClockSummary clock = meterClockSummary(archive, m.serial, site);
        if (call.parser.isSet("json"))
            list.append(QJsonObject{{"serial", m.serial},
                                    {"model", m.model},
                                    {"first_seen", m.firstSeen},
                                    {"last_seen", m.lastSeen},
                                    {"epochs", m.epochs},
                                    {"records", m.records},
                                    {"first_night", m.firstNight},
                                    {"last_night", m.lastNight},
                                    {"clock", clock.json},
                                    {"clock_spans", clock.spans},
                                    {"clock_history", clock.history}});
        else
            text += QStringLiteral("Meter %1 (model %2): %3 records in %4 %5, nights %6 to %7\n")
                        .arg(m.serial)
                        .arg(m.model)
                        .arg(m.records)
                        .arg(m.epochs)
                        .arg(m.epochs == 1 ? QStringLiteral("epoch") : QStringLiteral("epochs"),
                             nightText(m.firstNight), nightText(m.lastNight)) +
                    clock.lines;
    }
    // What could not be read is told, and nothing of the rest as if it were all.
    if (!readsSucceeded(call.name, archivePath(call.parser), archive))
        co_return FileError;
    // An archive without meters gives an empty array as JSON, which a script can still parse, and
    // no output at all as text.
    if (call.parser.isSet("json"))
        out() << QJsonDocument(list).toJson(QJsonDocument::Compact) << "\n";
    else
        out() << text;
    co_return Success;
}

// With no zone given the command only shows what the clock is read by; with one it sets it first
// and then shows the outcome the same way. The word "computer" takes the named zone away.
QCoro::Task<int> archiveClockZone(Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    bool ok = false;
    const qint32 serial = p.value("meter").toInt(&ok);
    const QStringList args = p.positionalArguments();
    if (!p.isSet("meter") || !ok || args.size() > 1)
        co_return usageError(call.name, "name the meter, and the zone to set: --meter SERIAL [ZONE]");
    // value(0) is empty when no argument was given, and "computer" ends up empty as well. So
    // `zone` cannot tell showing from clearing: every later test of whether to write looks at
    // `args`, and must go on doing so.
    QByteArray zone = args.value(0).toUtf8();
    if (zone == "computer")
        zone.clear();
    else if (!args.isEmpty() && !QTimeZone(zone).isValid())
        co_return usageError(call.name,
                             "not a time zone: " + args.first() + " (an IANA name such as UTC, or computer)");
    Archive archive;
    if (!archiveExists(call.name, archivePath(p)))
        co_return FileError;
    // Write access is asked for only when there is something to set. openArchive() always opens
    // for reading only, which is why the steps are spelled out here.
    if (!archive.open(archivePath(p), args.isEmpty() ? Archive::Access::ReadOnly : Archive::Access::ReadWrite)) {
        err() << "velmora archive clock-zone: " << archivePath(p) << ": " << archive.error() << "\n";
        co_return FileError;
    }
    tellMoves(archive, err());
    if (!args.isEmpty() && !archive.soundForWriting()) {
        err() << "velmora archive clock-zone: " << archivePath(p) << ": " << archive.readProblem() << "\n";
        co_return FileError;
    }
    // The start of the archive's message decides the exit code: a serial it does not hold is the
    // user's mistake, anything else a file error. Whoever rewords that message has to change the
    // comparison with it.
    if (!args.isEmpty() && !archive.setClockZone(serial, zone)) {
        err() << "velmora archive clock-zone: " << archive.error() << "\n";
        co_return archive.error().startsWith("the archive holds no meter") ? UsageError : FileError;
    }
    // What the records are read by: a zone named for the clock, else its
    // measurements, else this computer's zone.
    const QList<ClockMeasurement> measured = archive.clockMeasurements(serial);
    if (archive.namedClockZone(serial) || measured.isEmpty())
        out() << "Meter " << serial << ": clock in " << QString::fromUtf8(archive.clockZone(serial).id())
              << (archive.namedClockZone(serial) ? "" : " (this computer's zone; the clock not measured yet)") << "\n";
    else
        out() << "Meter " << serial << ": clock read by its measurements (" << utcOffsetText(measured.last().offset())
              << " at the last), not by a zone\n";
    if (!readsSucceeded(call.name, archivePath(p), archive))
        co_return FileError;
    // Moves found on opening went to the error stream above; those still to be told after the zone
    // was set are part of the command's answer and go to standard output.
    tellMoves(archive, out());
    co_return Success;
}

// Arguments are checked before the archive is opened, and all reading is done and checked before
// the target is touched, so no failure up to that point alters an existing file.
QCoro::Task<int> archiveExport(Invocation &call)
{
    QCommandLineParser &p = call.parser;
    bool ok = false;
    const qint32 serial = p.value("meter").toInt(&ok);
    if (!p.isSet("meter") || !ok)
        co_return usageError(call.name, "name the meter with --meter SERIAL");
    // An option left out gives an invalid date, which stands for an open end. That is why validity
    // is an error only where the option was set.
    const QDate from = QDate::fromString(p.value("from"), Qt::ISODate);
    const QDate to = QDate::fromString(p.value("to"), Qt::ISODate);
    if ((p.isSet("from") && !from.isValid()) || (p.isSet("to") && !to.isValid()))
        co_return usageError(call.name, "dates are written YYYY-MM-DD");
    const QString format = p.isSet("format") ? p.value("format") : QStringLiteral("csv");
    if (format != "csv" && format != "iso")
        co_return usageError(call.name, "--format is csv or iso: " + format);
    std::optional<Site> site;
    if (!siteOf(call, &site))
        co_return UsageError;
    Archive archive;
    if (!openArchive(call.name, archivePath(p), archive))
        co_return FileError;
    // Dates name nights, noon to noon: a night is never cut at midnight.
    const QList<Archive::Record> records =
        archive.records(serial, from, to, site ? site->zone() : QTimeZone::systemTimeZone());
    // A part of the records is not the records: nothing is written.
    if (!readsSucceeded(call.name, archivePath(p), archive))
        co_return FileError;
    if (records.isEmpty()) {
        // Nothing to write: an existing file is left as it is.
        err() << "velmora archive export: no records of meter " << serial << " in the archive";
        // The line begun above is continued by whichever limits were given, or by none; its line
        // break is written only after the last branch.
        if (from.isValid() && to.isValid())
            err() << " between " << from.toString(Qt::ISODate) << " and " << to.toString(Qt::ISODate);
        else if (from.isValid())
            err() << " from the night of " << from.toString(Qt::ISODate);
        else if (to.isValid())
            err() << " up to the night of " << to.toString(Qt::ISODate);
        err() << "\n";
        co_return NoAnswer;
    }
    const ExportDescription about =
        exportDescription(archive, serial, site, QStringLiteral("velmora " VELMORA_VERSION));
    // The description is made from the archive too, so the reads are checked a second time before
    // its words go into the export.
    if (!readsSucceeded(call.name, archivePath(p), archive))
        co_return FileError;
    // The format was held to csv or iso above, so whatever is not iso here is csv.
    const QByteArray text = exportText(records, format == "iso" ? ExportFormat::Iso : ExportFormat::Retrieval, about);
    const QString target = p.isSet("out") ? p.value("out") : QStringLiteral("-");
    if (target == QStringLiteral("-")) {
        out() << text;
        co_return Success;
    }
    // Written whole or not at all: an existing file is replaced only by a
    // complete export; a device is written where it is.
    if (const QString why = writeOutput(target, text); !why.isEmpty()) {
        err() << "velmora archive export: " << target << ": " << why << "\n";
        co_return FileError;
    }
    co_return Success;
}

// Unlike the reading commands, this one does not ask for the archive to exist first. Problems with
// the arguments return before it is opened, so a mistyped command does not touch it.
QCoro::Task<int> archiveImport(Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    ImportRequest request;
    request.files = p.positionalArguments();
    bool ok = true;
    // `ok` starts out true so that a missing --meter passes: the serial is then left unset, and
    // the import itself may come back with NeedsSerial.
    if (p.isSet("meter"))
        request.serial = p.value("meter").toInt(&ok);
    if (request.files.isEmpty() || !ok)
        co_return usageError(call.name,
                             "name the files and the meter: velmora archive import FILE... [--meter SERIAL]");
    if (p.isSet("model")) {
        request.model = p.value("model").toInt(&ok);
        if (!ok)
            co_return usageError(call.name, "--model takes the meter's model number");
    }
    // Times without an offset (Retrieve All's) are of the zone the meter's
    // clock runs in: --clock-tz, else the one the archive keeps for the
    // meter, else the computer's.
    if (p.isSet("clock-tz")) {
        QTimeZone clock;
        if (!clockZoneOf(call, &clock))
            co_return UsageError;
        // "computer" becomes an empty name, the same form in which the clock-zone command hands it
        // to the archive.
        request.clockZone = p.value("clock-tz") == "computer" ? QByteArray() : clock.id();
    }
    const QString path = archivePath(p);
    Archive archive;
    if (!archive.open(path)) {
        err() << "velmora archive import: " << path << ": " << archive.error() << "\n";
        co_return FileError;
    }
    tellMoves(archive, err());
    // The soundness test applies only when a file stands at the path; an archive that has none yet
    // has nothing to be damaged.
    if (QFileInfo::exists(path) && !archive.soundForWriting()) {
        err() << "velmora archive import: " << path << ": " << archive.readProblem() << "\n";
        co_return FileError;
    }
    const ImportResult result = importRecordFiles(archive, request, QDateTime::currentDateTime());
    // Told before the outcome is looked at, so the lines left out are named even when the import
    // is then refused.
    for (const QString &line : result.leftOut)
        err() << "velmora archive import: " << line << "\n";
    // Every case but Imported leaves the command. There is no default, so an outcome added to the
    // enum needs its own case, or it would run on below as if the files had been imported.
    switch (result.outcome) {
    case ImportResult::NeedsSerial:
        co_return usageError(call.name, result.why);
    case ImportResult::Refused:
        err() << "velmora archive import: " << result.why << "\n";
        co_return NoAnswer;
    case ImportResult::FileProblem:
        err() << "velmora archive import: " << result.why << "\n";
        co_return FileError;
    case ImportResult::Imported:
        break;
    }
    // No added records counts as already archived only if no epoch was begun. A new epoch is
    // remarked on only when the meter had others before; a meter's first import begins one without
    // comment.
    if (result.added == 0 && !result.newEpoch)
        out() << "0 new records: already archived as epoch " << result.epoch << "\n";
    else
        out() << newRecordsText(result.added, result.total)
              << (result.newEpoch && result.hadEpochs ? "; another store than the one archived: a new epoch" : "")
              << "\n";
    keepNights(archive, result.serial, result.added);
    tellMoves(archive, out());
    // The lines that could be filed stay filed and were counted above; the exit code still tells a
    // script that the import was not complete.
    if (result.notFiled > 0) {
        err() << "velmora archive import: " << result.notFiled << (result.notFiled == 1 ? " line was" : " lines were")
              << " not filed\n";
        co_return NoAnswer;
    }
    co_return Success;
}

// The findings are the command's answer, so they go to standard output even when the archive is
// damaged; a script tells the two apart by the exit code, Success or FileError.
QCoro::Task<int> archiveCheck(Invocation &call)
{
    const QString path = archivePath(call.parser);
    Archive archive;
    if (!openArchive(call.name, path, archive))
        co_return FileError;
    const QStringList problems = archive.integrityProblems();
    if (problems.isEmpty()) {
        out() << path << ": the archive is sound\n";
        co_return Success;
    }
    out() << path << ": the archive is damaged:\n";
    for (const QString &problem : problems)
        out() << "  " << problem << "\n";
    // What can still be read, meter by meter: velmora archive export takes
    // what it can of a meter whose records read whole.
    for (const Archive::Readable &meter : archive.readableRecords()) {
        // Serial 0 marks an entry that belongs to no meter: its problem is printed alone, with no
        // count of records.
        if (meter.serial == 0)
            out() << meter.problem << "\n";
        else
            out() << "Meter " << meter.serial << ": " << meter.records << " records can be read"
                  << (meter.problem.isEmpty() ? QString() : QStringLiteral(", the rest not (") + meter.problem + u')')
                  << "\n";
    }
    out() << "A sync and an import do not write into a damaged archive; keep a copy of the file before mending it\n";
    co_return FileError;
}

// Exactly one file name is accepted, and the source is opened for reading only. The archive's own
// error is told under the target's name, since that is the file being written.
QCoro::Task<int> archiveBackup(Invocation &call)
{
    const QStringList args = call.parser.positionalArguments();
    if (args.size() != 1)
        co_return usageError(call.name, "name the file to write: velmora archive backup FILE");
    const QString path = archivePath(call.parser);
    Archive archive;
    if (!openArchive(call.name, path, archive))
        co_return FileError;
    if (!archive.backupTo(args.first())) {
        err() << "velmora archive backup: " << args.first() << ": " << archive.error() << "\n";
        co_return FileError;
    }
    out() << "Archive " << path << " copied to " << args.first() << "\n";
    co_return Success;
}

} // namespace cli
