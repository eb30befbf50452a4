// velmora logger: the data logger's status, records, settings, retrieval
// and erase.

#include "cli/commands.h"

#include "archive/archive.h"
#include "cli/cliout.h"
#include "logger/loggerformat.h"
#include "loggerops/loggerops.h"
#include "loggerops/retrieval.h"
#include "meter/commands.h"
#include "meter/version.h"
#include "monitor/stopsignal.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

// Prints whatever part of the logger's state could be read. The report goes to standard output and
// complaints go to standard error, so a partial report stays usable while the exit code still
// tells that it is partial.
QCoro::Task<int> loggerStatus(Invocation &call)
{
    MeterSession meter(call);
    const auto status = co_await readLoggerStatus(meter.channel());
    // Only when all four answers are missing is nothing printed; one readable answer is enough for
    // a report.
    if (!status->settings && !status->mode && !status->count && !status->clock)
        co_return meter.noAnswer("the logger's requests");
    // A field that could not be read is told as such, never as a made-up 0.
    const QString unknown = QStringLiteral("unknown");
    if (status->settings) {
        out() << "Trigger seconds: " << status->settings->seconds << " (current " << status->settings->secondsCurrent
              << ")\n";
        out() << "Trigger minutes: " << status->settings->minutes << " (current " << status->settings->minutesCurrent
              << ")\n";
        out() << "Threshold: " << thresholdText(status->settings->threshold) << " mpsas\n";
    } else {
        // These three values come from one answer, so they are unknown together.
        out() << "Trigger seconds: " << unknown << "\nTrigger minutes: " << unknown << "\nThreshold: " << unknown
              << "\n";
    }
    out() << "Trigger mode: "
          << (status->mode
                  ? QString::number(*status->mode) + QStringLiteral(" (") + triggerModeName(*status->mode) + u')'
                  : unknown)
          << "\n";
    out() << "Records: " << (status->count ? capacityText(*status->count) : unknown) << "\n";
    out() << "Meter clock: " << status->clock.value_or(unknown) << "\n";
    // Tested apart from the clock's text above, since the text can be there without a measurement
    // to compare.
    if (status->measured) {
        const ClockWords clock = clockWords(*status->measured);
        out() << clock.text << "\n";
        if (!clock.warning.isEmpty())
            out() << clock.warning << "\n";
    }
    if (!status->settings || !status->mode || !status->count || !status->clock) {
        err() << "velmora logger status: some of the logger's answers could not be read";
        // An answer may also have come and been unreadable, so the unanswered requests are named
        // only when there are some.
        if (meter.anyUnanswered())
            err() << " (no answer to " << meter.unanswered() << ")";
        err() << "\n";
        co_return NoAnswer;
    }
    co_return Success;
}

ClockWords clockWords(const ClockMeasurement &measured)
{
    // Takes the computer's offset at the moment of the measurement, not at the time of the call,
    // so a change to or from summer time in between does not distort the comparison. The offset is
    // in seconds: 7200 for a zone two hours ahead of UTC.
    const int here = computerZone().offsetFromUtc(QDateTime::fromMSecsSinceEpoch(measured.utc));
    return {meterClockText(measured, here),
            meterClockWarning(measured, here, QStringLiteral("velmora logger set-clock corrects it."))};
}

// Shows one record. The count is read first, so a number beyond the store is refused with a clear
// message and is never requested from the meter.
QCoro::Task<int> loggerRecord(Invocation &call)
{
    const QStringList args = call.parser.positionalArguments();
    bool ok = false;
    // value(0) gives an empty string when there is no argument, and its conversion fails, so a
    // missing number ends in the same usage error as a bad one.
    const qint32 number = args.value(0).toInt(&ok);
    if (args.size() != 1 || !ok || number < 1)
        co_return usageError(call.name, "give the record's number, counting from 1: " + args.join(' '));
    MeterSession meter(call);
    const auto count = co_await recordCount(meter);
    if (!count)
        co_return countUnreadable(meter, call.name);
    if (number > *count) {
        err() << "velmora logger record: the meter holds " << *count << " records; there is no record " << number
              << "\n";
        co_return UsageError;
    }
    // Users count from 1 and the request from 0. With 5 records, number 5 asks for 4, and 6 was
    // refused above.
    const auto answer = co_await meter.ask(recordRequest(number - 1));
    const auto record = parseRecordAnswer(answer.value_or(QString()));
    // Reached for silence and for an answer that is no record; both end with NoAnswer.
    if (!record)
        co_return meter.noAnswer(QStringLiteral("the record request (") + recordRequest(number - 1) + ")");
    for (const QString &line : recordViewerLines(number - 1, *record))
        out() << line << "\n";
    co_return Success;
}

namespace {
// Pushes a rename in `folder` to the disk.
bool syncFolder(const QString &folder)
{
    // A rename changes the folder's entries, not the file's data, so the folder itself has to be
    // synced for the new name to survive a power cut.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // EINVAL means the file system cannot sync a folder, which is accepted as done; other errors
    // count as failures. errno is looked at only when fsync failed.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return synced;
}

} // namespace

// Copies the records to a file or to standard output. The options become hooks, retrieveRecords
// does the reading and writing and calls them as it goes, and its result is then sorted into
// messages and an exit code. The order of those checks matters: the reasons for which the run
// failed or was stopped come before the rename, so only a run that reached its end takes the final
// name.
QCoro::Task<int> loggerRetrieve(Invocation &call)
{
    QCommandLineParser &p = call.parser;
    const QString format = p.isSet("format") ? p.value("format") : QStringLiteral("csv");
    if (!p.isSet("out"))
        co_return usageError(call.name, "name the file with --out FILE (- for standard output)");
    if (format != "csv" && format != "iso")
        co_return usageError(call.name, "--format is csv or iso: " + format);
    // A file is written as FILE.part and takes the name only when the run
    // is done: a good file is never replaced by a torn one.
    const OutputTarget target = outputTarget(p.value("out"));
    const bool toStdout = target.toStdout;
    // The records go straight to the descriptor, past this stream's buffer, so text still waiting
    // in it must go out first or it would land after them.
    out() << Qt::flush;
    const QString part = toStdout ? QStringLiteral("standard output") : target.written;

    MeterSession meter(call);
    StopSignal stop;
    RetrievalHooks hooks;
    hooks.timeoutMs = call.timeoutMs;
    // The hooks refer to locals of this coroutine (stop, written, the timer), which must stay
    // alive until retrieveRecords has finished.
    hooks.cancelRequested = [&stop] { return stop.raised(); };
    qint32 written = 0;
    hooks.lineWritten = [&written](qint32, qint32) { ++written; };
    // With a descriptor set, `part` serves only as the name shown in messages.
    if (toStdout)
        hooks.descriptor = STDOUT_FILENO;
    if (format == "iso") {
        QTimeZone clock;
        bool named = false;
        // clockZoneOf has already told the usage error, so only the exit code is left to return.
        if (!clockZoneOf(call, &clock, &named))
            co_return UsageError;
        hooks.header = kRetrievalIsoHeader;
        // One reader for the run: records come in order, so an hour the
        // zone repeats is read with its two offsets. Unless a zone is named
        // for the meter's clock, the clock is read first and the records are
        // read at its offset, as the archive reads them at a first sync.
        const auto reader = std::make_shared<MeterClockReader>(clock);
        if (!named)
            hooks.clockRead = [reader, clock](const std::optional<ClockMeasurement> &measured) {
                // Without a measurement that fits an offset, the reader keeps the computer's zone.
                if (!measured || !measured->atAnOffset())
                    return;
                *reader = MeterClockReader({*measured}, clock);
                // Goes to standard error, since standard output may be carrying the records.
                if (const ClockWords words = clockWords(*measured); !words.warning.isEmpty())
                    err() << "velmora logger retrieve: " << words.text << ". " << words.warning << "\n";
            };
        hooks.line = [reader](qint32 record, const RecordAnswer &answer) {
            return retrievalIsoLine(record, answer, readRecordTime(answer.date, *reader, record).instant());
        };
    }
    // Progress on a terminal only: records, share and time left.
    QElapsedTimer clock;
    clock.start();
    // When standard error is redirected, no hook is set, so a log is not filled with redrawn
    // lines.
    if (::isatty(STDERR_FILENO))
        hooks.progress = [&clock](qint32 done, qint32 total) {
            // Scales the time spent so far to the records left and rounds up to whole seconds.
            // After 3100 ms with 20 of 100 done: 3100 * 80 / 20 = 12400 ms, plus 999, divided by
            // 1000, gives 13 s. With none done there is no rate yet, so 0 is shown and the
            // division by zero is avoided.
            const qint64 left = done > 0 ? (clock.elapsed() * (total - done) / done + 999) / 1000 : 0;
            // The carriage return redraws the same line, and the trailing spaces cover leftovers
            // of a longer one. An empty store counts as 100%, and the line is ended once
            // everything is done.
            progressLine(QStringLiteral("\rRecords: %1 / %2 (%3%), %4 s left   ")
                             .arg(done)
                             .arg(total)
                             .arg(total ? done * 100 / total : 100)
                             .arg(left)
                             .toLatin1() +
                         (done == total ? "\n" : ""));
        };
    // The hooks are moved away here and must not be used afterwards.
    const RetrievalResult result = co_await retrieveRecords(meter.link(), part, std::move(hooks));
    // Tells where a partial file lies, but only when a separate part file was in use and really
    // exists.
    const auto keptPart = [&] {
        if (!target.direct && QFileInfo::exists(part))
            err() << "velmora logger retrieve: the records read so far are in " << part << "\n";
    };
    // Neither case got as far as a usable count, so there is no partial file to mention.
    if (result.linkBusy || result.countUnreadable)
        co_return countUnreadable(meter, call.name);
    if (result.error != NoRetrievalError) {
        err() << "velmora logger retrieve: " << part << ": " << result.errorText << "\n";
        keptPart();
        co_return FileError;
    }
    if (result.cancelled) {
        keptPart();
        // The shell's convention for a run ended by a signal: SIGINT is 2, so the exit code is
        // 130.
        co_return 128 + stop.signalNumber();
    }
    // Told here but returned on further down, so that the records not read are reported as well.
    if (result.stoppedAt)
        err() << "velmora logger retrieve: " << stoppedAnsweringText(*result.stoppedAt) << "\n";
    if (result.notRead > 0)
        err() << "velmora logger retrieve: " << recordsNotReadText(result.notRead, result.notReadNumbers) << "\n";
    if (result.stoppedAt) {
        keptPart();
        co_return NoAnswer;
    }
    if (!target.direct) {
        // rename replaces an older file in one step. The folder is synced only if the rename
        // worked; if the sync then fails, the part file no longer exists under its old name and
        // keptPart says nothing.
        if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(target.finalName).constData()) != 0 ||
            !syncFolder(QFileInfo(target.finalName).absolutePath())) {
            err() << "velmora logger retrieve: cannot name the file " << target.finalName << ": "
                  << std::strerror(errno) << "\n";
            keptPart();
            co_return FileError;
        }
    }
    // Written to standard error so that `--out -` leaves nothing but the retrieved data on
    // standard output.
    err() << "velmora logger retrieve: " << written << (written == 1 ? " record" : " records") << " written to "
          << (toStdout        ? QStringLiteral("standard output")
              : target.direct ? target.written
                              : target.finalName)
          << "\n";
    // A file with gaps still gets its final name; only the exit code and the message above tell
    // that records are missing.
    co_return result.notRead > 0 ? NoAnswer : Success;
}

namespace {
// Sends a setting and prints the meter's answer. No answer fails; so does an
// answer that does not start with the letters of the command that the meter
// repeats when it took the setting.

QCoro::Task<int> sendSetting(MeterSession &meter, QString command)
{
    const QString echo = settingEcho(command);
    // The command is copied into the request, since the messages below still need it.
    const auto answer = co_await meter.ask(command);
    if (!answer)
        co_return meter.noAnswer(command);
    out() << *answer << "\n";
    // The answer is printed before it is judged, so the user sees what the meter said even when
    // the setting was not confirmed.
    if (!answer->startsWith(echo)) {
        err() << "velmora: the meter did not confirm " << command << "\n";
        co_return NoAnswer;
    }
    co_return Success;
}

} // namespace

QCoro::Task<int> loggerSetClock(Invocation &call)
{
    MeterSession meter(call);
    // Read once, so the time sent to the meter and the time noted in the archive are the same
    // instant.
    const qint64 instant = computerUtcMs();
    const int sent = co_await sendSetting(meter, clockCommand(QDateTime::fromMSecsSinceEpoch(instant, computerZone())));
    // A set the meter confirmed is kept in the archive, when there is one,
    // under the serial number the meter answers: its records from now on
    // are read at the offset it set.
    const QString path = archivePath(call.parser);
    // An archive is never created here: without an existing file the command ends with the meter's
    // result.
    if (sent != Success || !QFileInfo(path).isFile())
        co_return sent;
    const auto version = co_await meter.ask(MeterCommand::Version);
    const auto serial = versionSerial(version.value_or(QString()));
    Archive archive;
    // The meter's clock has already been set at this point; the failure concerns only the note in
    // the archive.
    if (!serial) {
        err() << "velmora logger set-clock: the meter did not say its serial number: the set is not kept in the "
                 "archive\n";
        co_return NoAnswer;
    }
    // The store's count tells the records logged after the set from those before.
    ClockMeasurement set = clockSetMeasurement(instant, computerZone());
    // An unreadable count becomes -1 and the set is still noted, since losing the whole note would
    // be worse than losing its place among the records.
    set.records = (co_await recordCount(meter)).value_or(-1);
    if (!archive.open(path) || !archive.noteClock(*serial, set)) {
        err() << "velmora logger set-clock: " << path << ": " << archive.error() << "\n";
        co_return FileError;
    }
    co_return Success;
}

// Sets the trigger mode and, for modes 1 and 2, optionally its period. For `1 --seconds 30` the
// period is sent first and the mode second.
QCoro::Task<int> loggerSetTrigger(Invocation &call)
{
    QCommandLineParser &p = call.parser;
    const QStringList args = p.positionalArguments();
    bool ok = false;
    const int mode = args.value(0).toInt(&ok);
    if (args.size() != 1 || !ok || mode < 0 || mode > 7)
        co_return usageError(call.name, "the trigger mode is a digit 0 to 7: " + args.join(' '));
    if (p.isSet("seconds") && p.isSet("minutes"))
        co_return usageError(call.name, "give --seconds or --minutes, not both");
    // A period belongs to the mode that uses it.
    if (p.isSet("seconds") && mode != 1)
        co_return usageError(call.name, "--seconds is the period of mode 1 only");
    if (p.isSet("minutes") && mode != 2)
        co_return usageError(call.name, "--minutes is the period of mode 2 only");
    // Values are checked before anything is sent.
    std::optional<QString> period;
    if (p.isSet("seconds") || p.isSet("minutes")) {
        const bool seconds = p.isSet("seconds");
        const QString text = p.value(seconds ? "seconds" : "minutes");
        // Gives nothing for a value that must not be sent, so the command ends before a session is
        // opened.
        period = settingCommand(seconds ? Setting::TriggerSeconds : Setting::TriggerMinutes, text);
        if (!period)
            co_return usageError(call.name, notSentText(text));
    }
    MeterSession meter(call);
    if (period) {
        const int sent = co_await sendSetting(meter, *period);
        // If the period is not confirmed, the mode is left as it was, so the logger does not start
        // in the new mode with an old period.
        if (sent != Success)
            co_return sent;
    }
    co_return co_await sendSetting(meter, triggerModeCommand(QString::number(mode)));
}

QCoro::Task<int> loggerSetThreshold(Invocation &call)
{
    const QStringList args = call.parser.positionalArguments();
    const auto command = settingCommand(Setting::Threshold, args.value(0));
    // The command was built from the first argument alone, so the count is checked too: a valid
    // value followed by a second argument is refused.
    if (args.size() != 1 || !command)
        co_return usageError(call.name, notSentText(args.join(' ')) + u' ' + kThresholdRule + u'.');
    MeterSession meter(call);
    co_return co_await sendSetting(meter, *command);
}

QCoro::Task<int> loggerLogOne(Invocation &call)
{
    MeterSession meter(call);
    // Once the meter has confirmed the record, a failure further down concerns only the count;
    // running the command again would log another one.
    const int logged = co_await sendSetting(meter, MeterCommand::LogOneRecord);
    if (logged != Success)
        co_return logged;
    const auto count = co_await recordCount(meter);
    if (!count)
        co_return countUnreadable(meter, call.name);
    out() << "Records: " << capacityText(*count) << "\n";
    co_return Success;
}

QCoro::Task<int> loggerErase(Invocation &call)
{
    // Checked before the session exists, so nothing is sent to a meter without the confirmation.
    if (!call.parser.isSet("yes"))
        co_return usageError(call.name, "erasing every record needs --yes");
    MeterSession meter(call);
    // With an archive, what it holds of the store is said before the store
    // goes, and the erase ends the meter's epoch there.
    const QString path = archivePath(call.parser);
    // Stays empty when there is no archive or the version answer holds no serial number; the erase
    // still goes ahead, but is then not noted in the archive.
    std::optional<qint32> serial;
    if (QFileInfo::exists(path)) {
        const auto version = co_await meter.ask(MeterCommand::Version);
        serial = versionSerial(version.value_or(QString()));
        Archive archive;
        if (serial && archive.open(path)) {
            const auto count = co_await recordCount(meter);
            // A record read back tells whether the store is the one archived.
            std::optional<Archive::SeenRecord> seen;
            // The archive picks which record to compare, and it can do so only when the store's
            // size is known.
            const std::optional<qint32> probe = count ? archive.probeNumber(*serial, *count) : std::nullopt;
            if (probe) {
                const auto answer = co_await meter.ask(recordRequest(*probe));
                // If the record cannot be read, `seen` stays empty and the archive is asked
                // without that evidence.
                if (const auto record = parseStoredRecord(answer.value_or(QString())))
                    seen = Archive::SeenRecord{*probe, *record};
            }
            // This is advice only: a missing count or an archive that lacks records does not hold
            // back the erase.
            if (count)
                if (const QString held = archiveHoldsText(*count, archive.heldOfStore(*serial, *count, seen));
                    !held.isEmpty())
                    err() << held << "\n";
        }
    }
    err() << kErasing << "\n";
    const auto result = co_await eraseStore(meter.channel());
    out() << result->message << "\n";
    // The message doubles as the status: only the exact text kErased means success, so the two
    // must stay the same string.
    if (result->message != kErased)
        co_return NoAnswer;
    // Noted only after the meter confirmed the erase, since a failed one must not end the epoch.
    // The archive is opened anew because the earlier object ended with its block.
    if (serial) {
        Archive archive;
        // The store is already gone, so trouble with the archive is told but does not change the
        // exit code.
        if (!archive.open(path) || !archive.noteErased(*serial, QDateTime::currentDateTime()))
            err() << "velmora logger erase: " << path << ": " << archive.error()
                  << " (the next sync starts a new epoch all the same)\n";
    }
    co_return Success;
}

} // namespace cli
