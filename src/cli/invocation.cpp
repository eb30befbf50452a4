/*
 * Turns a command's arguments into a filled Invocation and supplies the steps that commands share
 * when they talk to one meter. A command calls parse first: it registers the options, then writes
 * the timeout and the meter's address or device into the Invocation. An empty result means go on,
 * a value means leave with that exit code. MeterSession is then built from those fields, and
 * clockZoneOf and siteOf read the same parser, so they only work after parse was given their
 * options. Failures are put into words here and come back as exit codes or false, so callers just
 * pass them on.
 */
#include "cli/invocation.h"

#include "async/signalwait.h"
#include "cli/cliout.h"
#include "logger/loggerformat.h"
#include "meter/commands.h"
#include "monitor/fleetconfig.h"
#include "settings/settings.h"

namespace cli {

QString outputFailure()
{
    // The cast is unchecked, so the stream from out() must have a CliOutput as its device; any
    // other device there would be undefined behaviour.
    return static_cast<CliOutput *>(out().device())->failure();
}

namespace {
// Shared by the whole process and only ever turned on: nothing sets it back to false.
bool g_outputFailureTold = false;
} // namespace

void noteOutputFailureTold()
{
    g_outputFailureTold = true;
}

bool outputFailureTold()
{
    return g_outputFailureTold;
}

// Reads the name out of the help text, so the layout of kTriggerModes matters: two spaces, the
// digit, two spaces, the name. Mode 1 matches "  1  " and is cut at the first " (", which gives
// "every S seconds, always on". A mode without a line gives an empty string.
QString triggerModeName(int mode)
{
    const QStringList lines = QString::fromLatin1(kTriggerModes).split(u'\n');
    const QString prefix = QStringLiteral("  %1  ").arg(mode);
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).section(QStringLiteral(" ("), 0, 0);
    return {};
}

QCommandLineOption option(const QString &name, const QString &help, const QString &value)
{
    // A value name makes Qt expect a value after the option; without one the option is a plain
    // switch.
    return value.isEmpty() ? QCommandLineOption(name, help) : QCommandLineOption(name, help, value);
}

std::optional<int> parse(Invocation &call, const QStringList &arguments, const QList<QCommandLineOption> &extra,
                         Asks asks, const QString &positional, const QString &about)
{
    QCommandLineParser &p = call.parser;
    p.setApplicationDescription(about);
    p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
    // Only commands that ask meters wait for answers.
    if (asks != Asks::NoMeter)
        p.addOption(option("timeout", "How long to wait for an answer, in milliseconds (default 1000).", "ms"));
    if (asks == Asks::OneMeter || asks == Asks::MaybeOneMeter) {
        p.addOption(option("host", "The meter's address, with :PORT when not 10001.", "address[:port]"));
        p.addOption(option("serial", "The meter's serial device, for example /dev/ttyUSB0.", "device"));
    }
    // Options have to be registered before p.parse, which reports unregistered ones as errors.
    for (const QCommandLineOption &o : extra)
        p.addOption(o);
    // The first word of `positional` is the argument's name and the rest is its description.
    if (!positional.isEmpty())
        p.addPositionalArgument(positional.section(' ', 0, 0), positional.section(' ', 1));
    const auto usage = [&](const QString &message) { return std::optional<int>(usageError(call.name, message)); };
    // Qt skips the first entry as the program's name, so one is put in front; without it the
    // command's first argument would be lost. Unlike process(), parse() does not exit on an error,
    // so the message and exit code stay with this function.
    if (!p.parse(QStringList{QStringLiteral("velmora")} + arguments))
        return usage(p.errorText());
    // Help is answered before any value is checked, so it still appears beside a bad --timeout or
    // with no meter named.
    if (p.isSet("help")) {
        // The usage line names the command, not the path the program was started by.
        QString help = p.helpText();
        const qsizetype lineEnd = help.indexOf(u'\n');
        const QString usageLine = help.left(lineEnd);
        // Keeps Qt's line from " [options]" on and replaces what precedes it: "Usage:
        // /usr/bin/velmora [options] N" becomes "Usage: velmora logger record [options] N". The
        // marker is there because --help is always registered.
        help = QStringLiteral("Usage: velmora ") + call.name +
               usageLine.mid(usageLine.indexOf(QStringLiteral(" [options]"))) + help.mid(lineEnd);
        out() << help;
        if (call.name == "logger set-trigger")
            out() << "\n" << kTriggerModes;
        return Success;
    }
    // Without --timeout the Invocation keeps the default it was created with. Both bounds are
    // accepted, and text that is no number is refused through `ok`.
    if (asks != Asks::NoMeter && p.isSet("timeout")) {
        bool ok = false;
        call.timeoutMs = p.value("timeout").toInt(&ok);
        if (!ok || call.timeoutMs < 1 || call.timeoutMs > 600000)
            return usage("--timeout takes a number of milliseconds from 1 to 600000: " + p.value("timeout"));
    }
    if (asks == Asks::MaybeOneMeter && p.isSet("host") && p.isSet("serial"))
        return usage("name the meter with either --host ADDRESS[:PORT] or --serial DEVICE, not both");
    // With MaybeOneMeter and neither option given, this block is skipped and the settings stay
    // untouched, which is not an error.
    if (asks == Asks::OneMeter || (asks == Asks::MaybeOneMeter && (p.isSet("host") || p.isSet("serial")))) {
        // Equal means both or neither, so one test refuses the two wrong cases.
        if (p.isSet("host") == p.isSet("serial"))
            return usage("name the meter with either --host ADDRESS[:PORT] or --serial DEVICE");
        if (p.isSet("host")) {
            if (!parseHostAddress(p.value("host"), call.settings))
                return usage(kNotAnAddress + p.value("host"));
        } else {
            // The device is not opened here; a wrong path shows up later as the link's open
            // failure, which noAnswer reports.
            call.settings.kind = ConnectionUSB;
            call.settings.usbPort = p.value("serial");
        }
    }
    return std::nullopt;
}

MeterSession::MeterSession(const Invocation &call) : MeterSession(call.settings, call.timeoutMs) {}

// Both functions capture this session, so it must outlive the channel, and the channel must live
// until the coroutines it started have finished.
LoggerChannel MeterSession::channel()
{
    return {[this](QString command) -> QCoro::Task<std::optional<QString>> {
                const auto answer = co_await ask(std::move(command));
                co_return answer.value_or(QString());
            },
            [this](int ms) -> QCoro::Task<bool> {
                co_await pauseFor(&link(), ms);
                co_return true;
            }};
}

int MeterSession::noAnswer(const QString &what) const
{
    // An open failure is told first, because then no request could have been answered and naming
    // one would mislead.
    if (const QString &failure = link().openFailure(); !failure.isEmpty()) {
        const LinkSettings &target = settings();
        const bool serial = isSerialKind(target.kind);
        err() << "velmora: cannot reach the meter at "
              << (serial ? target.usbPort : target.ethernetIP + u':' + target.ethernetPort) << ": " << failure;
        // The hint depends on this exact text; with any other wording only the hint is missing.
        if (serial && failure == QStringLiteral("Permission denied"))
            err() << " (add your user to the dialout group, then log in again)";
        err() << "\n";
        return NoAnswer;
    }
    err() << "velmora: no answer from the meter to " << what;
    if (!status().isEmpty())
        err() << " (" << status() << ")";
    err() << "\n";
    return NoAnswer;
}

int countUnreadable(const MeterSession &meter, const QString &command)
{
    // Separates silence from a bad answer: an unanswered request or an unopened link goes to
    // noAnswer, and what remains is an answer that is no count. The exit code is the same.
    if (meter.anyUnanswered() || !meter.link().openFailure().isEmpty())
        return meter.noAnswer("the record count request (L1x)");
    err() << "velmora " << command << ": the record count could not be read\n";
    return NoAnswer;
}

QCoro::Task<std::optional<qint32>> recordCount(MeterSession &meter)
{
    const auto answer = co_await meter.ask(MeterCommand::RecordCount);
    // A missing answer is parsed as empty text, so silence and nonsense both come back as nothing;
    // countUnreadable tells them apart from the session's state.
    co_return parseStoreSize(answer.value_or(QString()));
}

QList<QCommandLineOption> siteOptions()
{
    return {option("lat", "The site's latitude, degrees north positive.", "degrees"),
            option("lon", "The site's longitude, degrees east positive.", "degrees"),
            option("tz", "The site's time zone (an IANA name; the system's unless given).", "zone")};
}

QCommandLineOption clockZoneOption()
{
    return option("clock-tz",
                  "The zone the meter's clock was set in (an IANA name such as UTC or Europe/Berlin); record times "
                  "are read in it. Default: the computer's.",
                  "zone");
}

bool clockZoneOf(const Invocation &call, QTimeZone *zone, bool *named)
{
    const QCommandLineParser &p = call.parser;
    // Set before the zone is checked, so it is written even when the call then returns false;
    // *zone is left alone in that case.
    if (named)
        *named = p.isSet("clock-tz") || !settings::meterClockZone().isEmpty();
    if (!p.isSet("clock-tz")) {
        *zone = settings::meterClock();
        return true;
    }
    // Qt gives an invalid zone for a name it does not know, which is how a typing error is caught.
    const QTimeZone given(p.value("clock-tz").toUtf8());
    if (!given.isValid()) {
        usageError(call.name, "--clock-tz takes a time zone, such as UTC or Europe/Berlin: " + p.value("clock-tz"));
        return false;
    }
    *zone = given;
    return true;
}

// True does not promise a site: *site can still be empty, so callers check both.
bool siteOf(const Invocation &call, std::optional<Site> *site)
{
    const settings::SiteOptions chosen = settings::siteFromOptions(call.parser);
    if (!chosen.problem.isEmpty()) {
        usageError(call.name, chosen.problem);
        return false;
    }
    *site = chosen.site;
    return true;
}

} // namespace cli
