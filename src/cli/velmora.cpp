// velmora: the meter work of Velmora Device Manager from the command line,
// for headless and unattended use. Same link, discovery, formats and logger
// operations as the window; no window system.

#include "archive.h"
#include "archivesync.h"
#include "cliout.h"
#include "csvsink.h"
#include "ethdiscovery.h"
#include "fleetconfig.h"
#include "loggerformat.h"
#include "loggerops.h"
#include "meterlink.h"
#include "mqttsink.h"
#include "nightsummary.h"
#include "outbox.h"
#include "pgsink.h"
#include "programinfo.h"
#include "reading.h"
#include "retrieval.h"
#include "signalwait.h"
#include "sqlitesink.h"
#include "stopsignal.h"
#include "usbports.h"
#include "version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <qcoro/qcorotask.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Unscoped, so that an enumerator converts to the int a command coroutine returns. A run ended by
// a signal gives a value outside this list, 128 plus the signal's number: SIGINT is 2, which makes
// 130.
enum Exit : int { Success = 0, UsageError = 1, NoAnswer = 2, FileError = 3 };

// Why standard output could not be written, empty while it can.
QString outputFailure()
{
    // The cast is unchecked: it relies on out() writing to a CliOutput and would be undefined
    // behaviour with another device there. The stream buffers text, so a failure shows here only
    // after a flush has handed the text to the device; callers that need the truth about their
    // last write flush first.
    return static_cast<CliOutput *>(out().device())->failure();
}
// A command that ended on that failure has told it already.
bool g_outputFailureTold = false;

// Goes to standard output when it was asked for, and to standard error, with a usage status, when
// no command or an unknown one was given. The option limits and exit numbers in the text are typed
// by hand: a change to parse() or to Exit has to be made here too.
const char *const kSummary =
    "Usage: velmora <command> [options]\n"
    "\n"
    "The meter work of Velmora Device Manager without a window.\n"
    "\n"
    "Commands:\n"
    "  find                 list the meters that answer the network discovery, and USB adapters\n"
    "  info                 a meter's version and reading\n"
    "  monitor              readings of one or many meters into CSV, SQLite, PostgreSQL, MQTT\n"
    "  logger status        the data logger's settings, record count and clock\n"
    "  logger record N      stored record N (counting from 1)\n"
    "  logger retrieve      every stored record into a file\n"
    "  logger set-clock     set the meter's clock to this computer's\n"
    "  logger set-trigger   set the trigger mode (and its period)\n"
    "  logger set-threshold set the logging threshold\n"
    "  logger log-one       log one record now\n"
    "  logger erase --yes   erase every stored record\n"
    "  logger sync          fetch what the night archive lacks of the meter's store\n"
    "  archive list         the archive's meters, epochs, records and nights\n"
    "  archive export       a meter's archived records as CSV\n"
    "  nights FILE...       a table of the nights in retrieved files: darkest reading,\n"
    "                       dark median, NELM and Bortle class (estimates), temperature\n"
    "\n"
    "A meter is named with --host ADDRESS[:PORT] (port 10001 unless given; an IPv6\n"
    "address in brackets, [::1]:10001) or --serial DEVICE. Every command takes\n"
    "--help (or -h; also: velmora help COMMAND) and --timeout MS (1 to 600000,\n"
    "default 1000).\n"
    "Exit status: 0 success, 1 usage error, 2 the meter did not answer, gave an\n"
    "answer that could not be read, or readings or records were lost, 3 a file,\n"
    "database or output error; 129, 130, 143 a retrieval ended by SIGHUP, SIGINT,\n"
    "SIGTERM (the records read so far are in FILE.part).\n"
    "\n" VELMORA_REPORT_LINE VELMORA_LICENCE_LINE;

// Printed for "velmora logger --help". A bare "velmora logger" gets a shorter list on standard
// error from run() instead, so a new subcommand has to be added in both places and in commands().
const char *const kLoggerSummary = "Usage: velmora logger <status | record N | retrieve | set-clock | set-trigger |\n"
                                   "                       set-threshold | log-one | erase | sync> [options]\n"
                                   "\n"
                                   "The meter's data logger. velmora logger COMMAND --help tells more of each.\n";

// parse() appends this to the help of "logger set-trigger", found by the command's name.
const char *const kTriggerModes = "Trigger modes: 0 off, 1 every S seconds, 2 every M minutes, 3 to 7 the\n"
                                  "meter's other modes (as on the Data Logging page).\n";

// One command's options, parsed.
struct Invocation {
    // The full two-word name where there is a group word. It serves as the key compared in
    // parse(), as the name in the help's usage line and as the prefix of usage errors.
    QString name; // "info", "logger retrieve", ...
    // QCommandLineParser cannot be copied, so an Invocation cannot be either; commands take it by
    // reference, and run() keeps it alive until the command has ended.
    QCommandLineParser parser;
    // Filled by parse() only for commands that talk to one meter. monitor leaves it alone in its
    // own Invocation and builds a separate one for each meter of the fleet.
    LinkSettings settings;
    int timeoutMs = 1000;
};

// An empty `value` makes a plain flag such as --json; a non-empty one is the placeholder shown in
// the help and makes the option demand a value.
QCommandLineOption option(const QString &name, const QString &help, const QString &value = {})
{
    return value.isEmpty() ? QCommandLineOption(name, help) : QCommandLineOption(name, help, value);
}

// Parses `arguments` (the command's own, after its name) with the common
// options and `extra`; prints the command's help or a usage error itself.
std::optional<int> parse(Invocation &call, const QStringList &arguments, const QList<QCommandLineOption> &extra,
                         bool meter, const QString &positional = {}, const QString &about = {})
{
    // The result is empty when the command should go on. A value means that the matter is settled,
    // by help shown or by an error told, and it is the exit status run() has to return without
    // starting the command.
    QCommandLineParser &p = call.parser;
    p.setApplicationDescription(about);
    // Declared like an ordinary option: parse() on the parser just records that it was given, and
    // nothing exits the process. The answer to it is made further down.
    p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
    p.addOption(option("timeout", "How long to wait for an answer, in milliseconds (default 1000).", "ms"));
    // monitor passes false and brings its own repeatable --host and --serial in `extra`.
    // QCommandLineParser refuses a second option of the same name, so the common pair and a
    // command's own must not both be added.
    if (meter) {
        p.addOption(option("host", "The meter's address, with :PORT when not 10001.", "address[:port]"));
        p.addOption(option("serial", "The meter's serial device, for example /dev/ttyUSB0.", "device"));
    }
    for (const QCommandLineOption &o : extra)
        p.addOption(o);
    // One string carries both parts: the first word is the argument's name, the rest its
    // description. "n Record number, counting from 1." gives the name "n" and the help text
    // "Record number, counting from 1."
    if (!positional.isEmpty())
        p.addPositionalArgument(positional.section(' ', 0, 0), positional.section(' ', 1));
    const auto usage = [&](const QString &message) { return std::optional<int>(usageError(call.name, message)); };
    // The parser skips the first entry of the list as the program's name. Without the one put in
    // front here, the command's first argument would be lost.
    if (!p.parse(QStringList{QStringLiteral("velmora")} + arguments))
        return usage(p.errorText());
    // Help is answered after the syntax check but before the checks on values, so "velmora info
    // --help" works without a meter being named, while an unknown option next to --help is still a
    // usage error.
    if (p.isSet("help")) {
        // The usage line names the command, not the path the program was started by.
        QString help = p.helpText();
        // Only the first line of the help is rewritten. For "logger record", a line like "Usage:
        // ./velmora [options] n" is cut at " [options]" and becomes "Usage: velmora logger record
        // [options] n"; everything from the line end on is kept as it came.
        const qsizetype lineEnd = help.indexOf(u'\n');
        const QString usageLine = help.left(lineEnd);
        help = QStringLiteral("Usage: velmora ") + call.name +
               usageLine.mid(usageLine.indexOf(QStringLiteral(" [options]"))) + help.mid(lineEnd);
        out() << help;
        if (call.name == "logger set-trigger")
            out() << "\n" << kTriggerModes;
        return Success;
    }
    if (p.isSet("timeout")) {
        bool ok = false;
        // toInt gives 0 and clears `ok` for text that is not a whole number or does not fit an
        // int. Both ends of the range are allowed, so 1 and 600000 pass and 0 and 600001 do not.
        call.timeoutMs = p.value("timeout").toInt(&ok);
        if (!ok || call.timeoutMs < 1 || call.timeoutMs > 600000)
            return usage("--timeout takes a number of milliseconds from 1 to 600000: " + p.value("timeout"));
    }
    if (meter) {
        // The two flags are equal when both options are given and when neither is, so one
        // comparison refuses both mistakes. Below this point exactly one of them is set.
        if (p.isSet("host") == p.isSet("serial"))
            return usage("name the meter with either --host ADDRESS[:PORT] or --serial DEVICE");
        if (p.isSet("host")) {
            if (!parseHostAddress(p.value("host"), call.settings))
                return usage(kNotAnAddress + p.value("host"));
        } else {
            call.settings.kind = ConnectionUSB;
            call.settings.usbPort = p.value("serial");
        }
    }
    return std::nullopt;
}

// The link for one command, quiet on standard output; its last status line
// explains a failure.
class Meter
{
public:
    // The link is given a callback on `this` and reads the settings through it, so a Meter must
    // stay at one address as long as it lives; monitor holds each behind a unique_ptr for that.
    // Settings and timeout are copied, so the Invocation may go once the constructor has returned.
    explicit Meter(const Invocation &call)
        : m_settings(call.settings), m_timeoutMs(call.timeoutMs), m_link([this] { return m_settings; })
    {
        // The same limit serves for the TCP side and, in ask(), for each exchange.
        m_link.setTcpTimeout(call.timeoutMs);
        m_link.setDiagnosticsOnStdout(false);
        QObject::connect(&m_link, &MeterLink::statusMessage, &m_link, [this](const QString &text) { m_status = text; });
    }

    // The answer line, or nothing when none came.
    QCoro::Task<std::optional<QString>> ask(QString command)
    {
        // `command` is a parameter by value, so the coroutine's frame owns the text across the
        // suspension; a reference could outlive the caller's string.
        const MeterLink::Exchange reply = co_await m_link.exchange(command, false, m_timeoutMs, true);
        if (!reply.answered) {
            m_unanswered = command;
            co_return std::nullopt;
        }
        // An answer that came but makes no sense is returned as it is. Only silence gives an empty
        // optional, and callers rely on that difference to choose between "no answer" and "not a
        // reading".
        co_return reply.answer;
    }
    // For the logger operations: an unanswered command reads as an empty answer.
    LoggerChannel channel()
    {
        // Both functions are coroutines that reach `this` through their closures. The returned
        // channel, and the Meter, must therefore live until the operation using them has ended;
        // the callers here pass it as a temporary inside the awaited expression, which lasts that
        // long.
        return {[this](QString command) -> QCoro::Task<std::optional<QString>> {
                    const auto answer = co_await ask(std::move(command));
                    co_return answer.value_or(QString());
                },
                [this](int ms) -> QCoro::Task<bool> {
                    // The pause runs on the event loop with the link as its context object, so
                    // other coroutines go on meanwhile. It reports true each time.
                    co_await pauseFor(&m_link, ms);
                    co_return true;
                }};
    }
    // Says on standard error that the meter did not answer, and why when
    // the link could not be opened.
    int noAnswer(const QString &what) const
    {
        // A link that could not be opened is told first and with its cause, since no command was
        // ever put to the meter then. The later message names the request and adds the link's last
        // status line, if there was one.
        if (const QString &failure = m_link.openFailure(); !failure.isEmpty()) {
            const bool serial = isSerialKind(m_settings.kind);
            err() << "velmora: cannot reach the meter at "
                  << (serial ? m_settings.usbPort : m_settings.ethernetIP + u':' + m_settings.ethernetPort) << ": "
                  << failure;
            // The hint depends on this exact text of the system's error, and is given for serial
            // devices only; over the network the same words would not be about the dialout group.
            if (serial && failure == QStringLiteral("Permission denied"))
                err() << " (add your user to the dialout group, then log in again)";
            err() << "\n";
            // Both ways out give the same status, so a command can write "co_return
            // meter.noAnswer(...)" in one step. monitor ignores the value and goes on with its
            // next reading.
            return NoAnswer;
        }
        err() << "velmora: no answer from the meter to " << what;
        if (!m_status.isEmpty())
            err() << " (" << m_status << ")";
        err() << "\n";
        return NoAnswer;
    }
    // Set by the first unanswered command and never cleared, so it speaks of the whole life of
    // this Meter and not of the latest exchange. A later good answer does not take it back.
    bool anyUnanswered() const { return !m_unanswered.isEmpty(); }
    // Holds the last command that got no answer, if several did not.
    const QString &unanswered() const { return m_unanswered; }
    MeterLink &link() { return m_link; }
    const MeterLink &link() const { return m_link; }
    int kind() const { return m_settings.kind; }

private:
    // Must stay declared before m_link: members are built in this order, and the link's callback
    // returns this one.
    LinkSettings m_settings;
    int m_timeoutMs;
    MeterLink m_link;
    QString m_status;
    QString m_unanswered;
};

// ---- find -----------------------------------------------------------------

QCoro::Task<int> find(Invocation &call)
{
    QObject owner;
    const DiscoveryTarget target; // named: GCC 12 mishandles temporaries across a co_await
    const QList<FoundDevice> found = co_await discoverEthernet(&owner, target);
    const bool json = call.parser.isSet("json");
    QJsonArray list;
    for (const FoundDevice &device : found) {
        // A colon goes in after every second digit, from the right end, so that an insertion does
        // not shift the places still to come: AABBCCDDEEFF gets its colons at 10, 8, 6, 4 and 2
        // and becomes AA:BB:CC:DD:EE:FF. The loop counts on twelve digits; QString::insert pads a
        // shorter string with spaces.
        QString mac = device.SerialNumber;
        for (int i = 10; i > 0; i -= 2)
            mac.insert(i, u':');
        if (json)
            list.append(QJsonObject{{"kind", "ethernet"}, {"mac", mac}, {"address", device.Connection}});
        else
            out() << "Ethernet " << mac << " " << device.Connection << "\n";
    }
    // USB adapters of the meters' kind: what is behind one is not known until it answers.
    const QList<FoundDevice> adapters = usbMeterAdapters(systemSerialPorts());
    // These count as something found, so a computer with just an adapter plugged in gives Success
    // even though nothing has been asked of what is behind it.
    for (const FoundDevice &adapter : adapters) {
        if (json)
            list.append(QJsonObject{{"kind", "usb"}, {"serial", adapter.SerialNumber}, {"device", adapter.Connection}});
        else
            out() << "USB " << adapter.SerialNumber << " " << adapter.Connection << "\n";
    }
    // An empty result still prints an empty array, so a program reading the JSON gets a valid
    // document together with the NoAnswer status.
    if (json)
        out() << QJsonDocument(list).toJson(QJsonDocument::Compact) << "\n";
    if (found.isEmpty() && adapters.isEmpty())
        err() << "velmora find: no meter answered\n";
    co_return found.isEmpty() && adapters.isEmpty() ? NoAnswer : Success;
}

// ---- info -----------------------------------------------------------------

QJsonObject readingJson(const ReadingValues &r)
{
    return {{"mpsas", r.mpsas},
            {"frequency_hz", r.frequencyHz},
            {"counter", r.counter},
            {"period_s", r.periodS},
            {"temperature_c", r.temperatureC}};
}

// Asks for the version first, since the model decides how the reading is laid out. Whatever could
// be learned is printed before a missing or unreadable reading turns the exit status into
// NoAnswer, so a caller may get output and a failure together.
QCoro::Task<int> info(Invocation &call)
{
    Meter meter(call);
    // Asked twice, as the window does, when the first answer is not a version.
    VersionAnswer version;
    // A valid first answer ends the loop at once; silence and an unreadable answer both get the
    // one further try. An unanswered request is parsed as an empty string, which keeps the loop
    // free of a special case.
    for (int attempt = 0; attempt < 2 && !version.valid; ++attempt) {
        const auto answer = co_await meter.ask(QStringLiteral("ix"));
        version = parseVersion(answer.value_or(QString()));
    }
    if (!version.valid) {
        // One unanswered try is enough to have the trouble told as silence, even when the other
        // try brought something unreadable. The message about other software is left for the case
        // where both were answered.
        if (meter.anyUnanswered())
            co_return meter.noAnswer("the version request (ix)");
        err() << "velmora info: " << kOtherSoftware << "\n";
        co_return NoAnswer;
    }
    const auto reading = co_await meter.ask(QStringLiteral("rx"));
    if (call.parser.isSet("json")) {
        QJsonObject object{{"protocol", version.protocol},
                           {"model", version.model},
                           {"model_name", modelName(version.model, meter.kind())},
                           {"feature", version.feature},
                           {"serial", version.serial}};
        // The "reading" key is left out when there was no answer or it could not be parsed. A
        // consumer has to test for the key; no zero or null stands in for it.
        if (const auto values = parseReading(reading.value_or(QString())); values && reading)
            object.insert("reading", readingJson(*values));
        out() << QJsonDocument(object).toJson(QJsonDocument::Compact) << "\n";
    } else {
        for (const QString &line : versionLines(version, meter.kind()))
            out() << line << "\n";
        for (const QString &line : readingLines(reading.value_or(QString()), version.model))
            out() << line << "\n";
    }
    // Checked only now, after the version has been printed, and before the optional is
    // dereferenced below.
    if (!reading)
        co_return meter.noAnswer("the reading request (rx)");
    // Read as the model's answer: "No response" is an answer that is not one.
    if (readingLines(*reading, version.model) == QStringList{kNoResponse}) {
        err() << "velmora info: the answer to the reading request (rx) is not a reading: " << *reading << "\n";
        co_return NoAnswer;
    }
    co_return Success;
}

// ---- monitor --------------------------------------------------------------

QString isoLocal(const QDateTime &when)
{
    return isoWithOffset(when.toLocalTime());
}

// One meter of a monitored network: read on its own schedule by its own
// coroutine, so that a meter that is slow or away delays no other.
struct MonitoredMeter {
    // Its name goes into the rows, into error messages and, for a single meter, into the MQTT
    // status topic.
    FleetMeter meter;
    std::unique_ptr<Meter> link;
    // Empty until a version answer could be parsed. Rows taken before that are handed to the sinks
    // without a serial number and are not held back or filled in later.
    std::optional<qint32> serial;
    // Raised before the exchange begins, so a reading abandoned at the end of the run counts as
    // asked for but not as lost.
    qint64 asked = 0;
    // Counts silence and unreadable answers alike. monitor sums it over the meters and judges it
    // only when --count was given.
    qint64 lost = 0;
    // Starts true so that the first pass is not treated as following a failure, and so that a
    // meter stopped before it was asked does not fail the run.
    bool lastTaken = true;
    bool reading = false; // its coroutine has not ended
};

// Shared by reference among the reader coroutines, the sinks' event callbacks and monitor itself.
// It has to outlive them all, and its settings have to be final before the first reader is
// created.
struct MonitorRun {
    // Not owned: the sinks are locals of monitor. readMeter hands a reading to them in list order
    // and stops at the first that fails.
    QList<ReadingSink *> sinks; // those with an outbox first: a reading is in them before it is anywhere else
    StopSignal stop;
    // The first error wins: each place that sets it after the run has begun tests that it is still
    // empty, so later failures that follow from the first do not hide the cause.
    QString fatal;                                  // an error the run ended on
    bool refused = false;                           // a server refused for good
    // "Forever" doubles as the sign that no stop has been asked for; isForever() is tested in that
    // sense throughout monitor.
    QDeadlineTimer stopBy{QDeadlineTimer::Forever}; // set when the run begins to end
    // readMeter divides by it, so it must be above zero before a reader starts. The limits on
    // --every see to that: 0.1 seconds is 100.
    qint64 intervalMs = 0;
    // Negative means no limit. monitor refuses a count of zero or less from the user, so -1 cannot
    // be typed in.
    qint64 count = -1;
    bool several = false;
};

// A stop signal gives the whole run this long to end, whatever a meter or
// a server does; what is not delivered by then waits in the outboxes.
constexpr qint64 kStopWithinMs = 8000;
// How much of it a meter's exchange in progress may take.
constexpr qint64 kReadersEndWithinMs = 2500;

// Reads one meter until the count is reached or a stop is raised. One lost reading does not end
// it; the loop goes on with the next slot. A sink that fails ends the run for all meters through
// run.stop.
QCoro::Task<> readMeter(MonitorRun &run, MonitoredMeter &m)
{
    // A QCoro task runs at once up to its first suspension, so this flag is already up when
    // monitor has created the readers and begins to watch it.
    m.reading = true;
    try {
        QElapsedTimer clock;
        clock.start();
        const QString of = run.several ? QStringLiteral(" of meter ") + m.meter.name : QString();
        for (qint64 slot = 0; run.count < 0 || m.asked < run.count; ++slot) {
            // Readings keep to the interval from the start, whatever each took;
            // slots missed while the meter did not answer are skipped, not made up at once.
            if (m.asked > 0) {
                // Rounds the elapsed time up to the next whole slot, never going back behind the
                // current one. With an interval of 1000 ms and 2300 ms gone, slot 1 becomes 2 + 1
                // = 3 and the wait is 700 ms; slots 1 and 2 are dropped. After exactly 2000 ms it
                // is slot 2 and there is no wait.
                slot = std::max(slot, clock.elapsed() / run.intervalMs + (clock.elapsed() % run.intervalMs ? 1 : 0));
                const qint64 wait = slot * run.intervalMs - clock.elapsed();
                // The stop may have been raised during the previous exchange, in which case no
                // further wait is begun. One that comes during the wait cuts it short, and the
                // test that follows catches both cases before a new reading is counted.
                if (wait > 0 && !run.stop.raised())
                    co_await run.stop.wait(wait);
            }
            if (run.stop.raised())
                break;
            ++m.asked;
            // Taken before the requests are sent, so the row's time is that of asking. A slow
            // answer does not move it, and the error messages quote the same moment.
            const QDateTime when = QDateTime::currentDateTime();
            // The serial number the rows carry, from the version answer: asked
            // for until it comes, but not again of a meter that is not answering.
            if (!m.serial && (m.asked == 1 || m.lastTaken)) {
                const auto version = co_await m.link->ask(QStringLiteral("ix"));
                if (const VersionAnswer parsed = parseVersion(version.value_or(QString())); parsed.valid)
                    m.serial = parsed.serial;
            }
            // Asked whether or not the version came: a missing serial number does not cost the
            // reading.
            const auto answer = co_await m.link->ask(QStringLiteral("rx"));
            const auto values = parseReading(answer.value_or(QString()));
            m.lastTaken = values.has_value();
            // Every sink is told whether the meter gave a reading, also when it did not, and
            // before the reading itself is added.
            for (ReadingSink *sink : run.sinks)
                sink->meterAnswered(m.meter.name, values.has_value());
            if (!values) {
                ++m.lost;
                // Silence and an unreadable answer count the same but are told differently.
                // noAnswer is called here for its message alone; its return value plays no part,
                // as the run goes on.
                if (!answer)
                    m.link->noAnswer("the reading request (rx)" + of + " at " + isoLocal(when));
                else
                    err() << "velmora monitor: not a reading" << of << " at " << isoLocal(when) << ": " << *answer
                          << "\n"
                          << Qt::flush;
                continue; // the link is opened again for the next reading
            }
            const FleetReading reading{m.meter.name, m.serial, when, *values};
            for (ReadingSink *sink : run.sinks) {
                // Because sinks with an outbox come first, a reading that a later sink fails on is
                // already with those before it.
                if (const QString failure = sink->add(reading); !failure.isEmpty()) {
                    if (run.fatal.isEmpty())
                        run.fatal = failure;
                    // Asks all the readers to end, this one too. The break below leaves just the
                    // loop over the sinks; the outer loop ends at its own stop test in the next
                    // pass, or at its count.
                    run.stop.stopNow();
                    break;
                }
            }
        }
    } catch (const OperationAbandoned &) {
        // The run ended while this meter's exchange was still waiting.
    }
    // Reached on the ordinary way out and after an abandoned exchange alike. monitor waits for
    // this flag, so a way out that skipped it would keep the run from ending.
    m.reading = false;
}

// Works in a fixed order: settle and check all settings, open the sinks, start one reader a meter,
// wait until they have ended, let the sinks finish, then derive the exit status. Nothing is opened
// before the settings have passed, so a usage error leaves no file or outbox behind.
QCoro::Task<int> monitor(Invocation &call)
{
    QCommandLineParser &p = call.parser;
    FleetSettings fleet;
    if (p.isSet("config"))
        if (const auto error = readFleetConfig(p.value("config"), fleet))
            co_return usageError(call.name, *error);
    // Meters on the command line are added to those of the config file and do not replace them,
    // unlike the single settings further down, where the option wins.
    for (const QString &host : p.values("host"))
        if (const auto error = addFleetMeter(fleet, host, {}, {}, "--host " + host))
            co_return usageError(call.name, *error);
    for (const QString &device : p.values("serial"))
        if (const auto error = addFleetMeter(fleet, {}, device, {}, "--serial " + device))
            co_return usageError(call.name, *error);
    if (const auto error = checkFleet(fleet))
        co_return usageError(call.name, *error);
    // The command line wins over the file.
    for (const auto &[key, target] :
         std::initializer_list<std::pair<const char *, QString *>>{{"out", &fleet.out},
                                                                   {"db", &fleet.db},
                                                                   {"pg", &fleet.pg},
                                                                   {"pg-table", &fleet.pgTable},
                                                                   {"mqtt", &fleet.mqtt},
                                                                   {"topic-prefix", &fleet.topicPrefix},
                                                                   {"mqtt-cafile", &fleet.mqttCafile},
                                                                   {"mqtt-credentials", &fleet.mqttCredentials},
                                                                   {"spool", &fleet.spoolDir}})
        if (p.isSet(key))
            *target = p.value(key);
    // `ok` stands for "an interval was given and is a number". Without --every it is true only if
    // the file set one, so an interval missing from both places ends in the usage error below.
    bool ok = false;
    double every = fleet.everyS.value_or(0);
    if (p.isSet("every"))
        every = p.value("every").toDouble(&ok);
    else
        ok = fleet.everyS.has_value();
    if (!ok || !std::isfinite(every) || every < 0.1 || every > 86400)
        co_return usageError(call.name, "--every takes a number of seconds from 0.1 to 86400: " +
                                            (p.isSet("every") ? p.value("every") : QString::number(every)));
    // parse() has checked the range of --timeout but knows nothing of the file, so the file's
    // value gets the same check here. It is used only when the option is absent.
    if (!p.isSet("timeout") && fleet.timeoutMs) {
        call.timeoutMs = *fleet.timeoutMs;
        if (call.timeoutMs < 1 || call.timeoutMs > 600000)
            co_return usageError(call.name, "timeout takes a number of milliseconds from 1 to 600000");
    }
    qint64 count = -1;
    if (p.isSet("count")) {
        count = p.value("count").toLongLong(&ok);
        if (!ok || count <= 0)
            co_return usageError(call.name, "--count takes a number above 0: " + p.value("count"));
    }
    // A password never on the command line or in a file others may read.
    static const QRegularExpression password(QStringLiteral(R"((^|\s)password\s*=)"));
    // Finds the keyword at the start of the connection string or after white space, with or
    // without spaces before the equals sign: "host=db password = x" is refused, "host=db user=x"
    // is not.
    if (password.match(fleet.pg).hasMatch())
        co_return usageError(call.name, "the PostgreSQL password goes in ~/.pgpass or PGPASSWORD, not in --pg");
    const QString table = fleet.pgTable.isEmpty() ? QStringLiteral("readings") : fleet.pgTable;
    // One leading character and up to 62 more make 63, PostgreSQL's limit for a name. A name that
    // begins with a digit or holds a capital, a space or a quote is refused. The check also runs
    // without --pg, so a bad --pg-table is told in any case.
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    if (!identifier.match(table).hasMatch())
        co_return usageError(call.name, "--pg-table takes a lower-case SQL name (letters, digits, _): " + table);
    MqttOptions mqtt;
    if (!fleet.mqtt.isEmpty()) {
        // Borrowed for its parser only: host and port are taken out of it and the rest is dropped.
        // The default port follows the usual MQTT pair, 1883 plain and 8883 over TLS, and a CA
        // file is what selects TLS.
        LinkSettings address;
        if (!parseHostAddress(fleet.mqtt, address,
                              fleet.mqttCafile.isEmpty() ? QStringLiteral("1883") : QStringLiteral("8883")))
            co_return usageError(call.name, "--mqtt takes host[:port]: " + fleet.mqtt);
        mqtt.host = address.ethernetIP;
        mqtt.port = address.ethernetPort.toInt();
        if (!fleet.topicPrefix.isEmpty())
            mqtt.topicPrefix = fleet.topicPrefix;
        // MQTT keeps these two characters for subscriptions; a topic that is published to may not
        // hold them.
        if (mqtt.topicPrefix.contains(u'+') || mqtt.topicPrefix.contains(u'#'))
            co_return usageError(call.name, "--topic-prefix cannot hold the wildcards + and #: " + mqtt.topicPrefix);
        mqtt.cafile = fleet.mqttCafile;
        if (!fleet.mqttCredentials.isEmpty())
            if (const QString error = readCredentials(fleet.mqttCredentials, mqtt.user, mqtt.password);
                !error.isEmpty())
                co_return usageError(call.name, error);
        // A broker connection can carry one will only. With a single meter it may speak for that
        // meter, as in sky/NAME/status; with several it speaks for the monitor as a whole,
        // sky/monitor/status with the same prefix.
        mqtt.willIsMonitors = fleet.meters.size() > 1;
        mqtt.willTopic = mqtt.topicPrefix +
                         (mqtt.willIsMonitors ? QStringLiteral("monitor") : fleet.meters.first().name) +
                         QStringLiteral("/status");
    }

    // A reader of standard output that goes away ends the run in order
    // (what waits for a server stays in its outbox), not by SIGPIPE.
    CliOutput::keepRunningOnBrokenPipe();
    // Declared before the sinks and the event callbacks that refer to it, so it is destroyed after
    // them.
    MonitorRun run;
    const SinkEvents events{[](const QString &line) { err() << "velmora monitor: " << line << "\n"
                                                            << Qt::flush; },
                            [&run](const QString &why) {
                                // A server may report more than one refusal, or one after another
                                // sink has failed. The first reason is kept for the closing
                                // message, while the stop below is asked for each time.
                                if (run.fatal.isEmpty()) {
                                    run.fatal = why;
                                    run.refused = true;
                                }
                                run.stop.stopNow();
                            }};
    // The servers' outboxes first: a second monitor on the same target, or
    // a missing driver, stops the run before any meter is read.
    const QString outboxFolder = fleet.spoolDir.isEmpty() ? defaultOutboxFolder() : fleet.spoolDir;
    // Collects the outbox files this run works with; readingsLeftElsewhere gets the list to tell
    // them from others in the folder.
    QStringList outboxesInUse;
    std::unique_ptr<PgSink> pg;
    if (!fleet.pg.isEmpty()) {
        pg = std::make_unique<PgSink>(fleet.pg, table, events);
        // An outbox held by another monitor is a mistake in how the program was started and gives
        // UsageError; any other trouble gives FileError. The same split is made for the broker
        // below.
        if (const QString error = pg->start(outboxFolder); !error.isEmpty()) {
            err() << "velmora monitor: " << error << "\n";
            co_return pg->outbox().held() ? UsageError : FileError;
        }
        outboxesInUse << pg->outbox().path();
        run.sinks.append(pg.get());
    }
    std::unique_ptr<MqttSink> broker;
    if (!fleet.mqtt.isEmpty()) {
        broker = std::make_unique<MqttSink>(mqtt, events);
        if (const QString error = broker->start(outboxFolder); !error.isEmpty()) {
            err() << "velmora monitor: " << error << "\n";
            co_return broker->outbox().held() ? UsageError : FileError;
        }
        outboxesInUse << broker->outbox().path();
        run.sinks.append(broker.get());
    }
    for (const QString &line : readingsLeftElsewhere(outboxFolder, outboxesInUse))
        err() << "velmora monitor: " << line << "\n" << Qt::flush;

    // CSV (standard output unless --out names a file) and SQLite.
    CsvSink csv;
    // The callback is the way to standard output. It flushes after each row, which lets a reader
    // of a pipe see the row at once and makes outputFailure() speak of this very row. An empty
    // string means success, as with the other sinks.
    if (const QString error = csv.open(fleet.out,
                                       [](const QByteArray &row) {
                                           out() << row << Qt::flush;
                                           const QString failure = outputFailure();
                                           return failure.isEmpty() ? failure
                                                                    : "cannot write to standard output: " + failure;
                                       });
        !error.isEmpty()) {
        err() << "velmora monitor: " << error << "\n";
        co_return FileError;
    }
    // Declared whether used or not, and put in the list only after it opened, so readMeter cannot
    // reach an unopened database.
    SqliteSink sqlite;
    if (!fleet.db.isEmpty()) {
        if (const QString error = sqlite.open(fleet.db); !error.isEmpty()) {
            err() << "velmora monitor: cannot use the database " << fleet.db << ": " << error << "\n";
            co_return FileError;
        }
        run.sinks.append(&sqlite);
    }
    // Last in the list, so when standard output goes away the other sinks have been given the
    // reading already.
    run.sinks.append(&csv);

    // Whole milliseconds, the fraction cut off: 2.5 seconds gives 2500.
    run.intervalMs = qint64(every * 1000);
    run.count = count;
    run.several = fleet.meters.size() > 1;
    // Held by pointer because the readers keep references to these objects across their
    // suspensions; growth of the vector moves the pointers and leaves the objects where they are.
    std::vector<std::unique_ptr<MonitoredMeter>> meters;
    for (const FleetMeter &meter : fleet.meters) {
        Invocation one;
        one.settings = meter.settings;
        one.timeoutMs = call.timeoutMs;
        auto monitored = std::make_unique<MonitoredMeter>();
        monitored->meter = meter;
        monitored->link = std::make_unique<Meter>(one);
        meters.push_back(std::move(monitored));
    }
    // The deadline is set by the first stop only. A second Ctrl-C, or a sink failing while the run
    // is ending, finds it no longer "Forever" and cannot push the end further away.
    QObject::connect(&run.stop, &StopSignal::stopped, &run.stop, [&run] {
        if (run.stopBy.isForever())
            run.stopBy = QDeadlineTimer(kStopWithinMs);
    });
    // Creating a task starts it, so the first requests go out while this vector is being filled.
    // The run's settings, the sinks and the stop handler all have to be in place above this line.
    std::vector<QCoro::Task<>> readers;
    for (auto &meter : meters)
        readers.push_back(readMeter(run, *meter));
    // Once the run is ending, a meter's exchange in progress gets a little
    // time; one still waiting after it is abandoned.
    QObject clock;
    // True while at least one reader has not come to its end.
    const auto reading = [&] {
        return std::any_of(meters.begin(), meters.end(), [](const auto &m) { return m->reading; });
    };
    // Looks every 20 ms. After a stop, 8000 - 2500 = 5500: once no more than 5500 ms remain, that
    // is 2.5 seconds into the ending, the exchanges still waiting are broken off. They end with
    // OperationAbandoned, which readMeter catches before it clears its flag.
    while (reading()) {
        if (!run.stopBy.isForever() && run.stopBy.remainingTime() <= kStopWithinMs - kReadersEndWithinMs) {
            for (auto &meter : meters)
                if (meter->reading)
                    endSuspendedOperations(&meter->link->link());
        }
        co_await pauseFor(&clock, 20);
    }
    // All flags are down, so this wait is short; it takes the results of the tasks before what
    // they refer to goes away.
    for (auto &reader : readers)
        co_await reader;

    // Every sink delivers what it can in the time left, all at once.
    const QDeadlineTimer deadline = run.stopBy.isForever() ? QDeadlineTimer(kStopWithinMs) : run.stopBy;
    // All the finishes are started in the first loop and awaited in the second, so they share the
    // one deadline side by side. Starting each after the previous one had ended could let one slow
    // server use up the time of the rest.
    std::vector<QCoro::Task<QString>> finishing;
    for (ReadingSink *sink : run.sinks)
        finishing.push_back(sink->finish(deadline));
    // The await comes first in the condition, so each sink is waited for even after an error is
    // known. Only the first error is kept.
    for (auto &finished : finishing)
        if (const QString error = co_await finished; !error.isEmpty() && run.fatal.isEmpty())
            run.fatal = error;
    int code = Success;
    if (!run.fatal.isEmpty()) {
        err() << "velmora monitor: " << run.fatal << "\n";
        // If standard output is what failed, the message above has said so, and main must not say
        // it a second time.
        g_outputFailureTold = !outputFailure().isEmpty();
        code = FileError;
    } else {
        // Success only when every reading asked for was taken (or, ended by
        // a signal, the last one of every meter was).
        qint64 asked = 0;
        qint64 lost = 0;
        bool lastTaken = true;
        for (const auto &meter : meters) {
            asked += meter->asked;
            lost += meter->lost;
            lastTaken = lastTaken && meter->lastTaken;
        }
        // With --count every loss matters: 2 lost of 10 asked ends in NoAnswer with that line
        // printed. A run without a count may go on for months, so past losses are left aside there
        // and only each meter's last reading decides.
        if (count > 0 && lost > 0) {
            err() << lost << " of " << asked << " readings lost\n";
            code = NoAnswer;
        } else {
            code = lastTaken ? Success : NoAnswer;
        }
    }
    if (std::any_of(run.sinks.begin(), run.sinks.end(), [](const ReadingSink *s) { return s->abandoned(); })) {
        // A server's call is still in progress on its thread and cannot be
        // interrupted: the process ends without it. What it was sending is
        // still in the outbox.
        out() << Qt::flush;
        err() << "velmora monitor: a server did not answer in time; what it was sent is still in its outbox\n"
              << Qt::flush;
        // Leaves without running destructors and without returning to main, so main's last flush
        // and its check of standard output are not reached. That is why both streams are flushed
        // just before.
        std::_Exit(code);
    }
    co_return code;
}

// ---- logger ---------------------------------------------------------------

QCoro::Task<int> loggerStatus(Invocation &call)
{
    // The four answers are independent. All missing is told as silence; with some missing, the
    // rest are printed, the gaps are marked, and the status is NoAnswer.
    Meter meter(call);
    const auto status = co_await readLoggerStatus(meter.channel());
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
        out() << "Trigger seconds: " << unknown << "\nTrigger minutes: " << unknown << "\nThreshold: " << unknown
              << "\n";
    }
    out() << "Trigger mode: " << (status->mode ? QString::number(*status->mode) : unknown) << "\n";
    out() << "Records: " << (status->count ? capacityText(*status->count) : unknown) << "\n";
    out() << "Meter clock: " << status->clock.value_or(unknown) << "\n";
    if (!status->settings || !status->mode || !status->count || !status->clock) {
        err() << "velmora logger status: some of the logger's answers could not be read";
        // Adds the last command that went unanswered. Without one, the answers came but could not
        // be understood, and the bare sentence stands.
        if (meter.anyUnanswered())
            err() << " (no answer to " << meter.unanswered() << ")";
        err() << "\n";
        co_return NoAnswer;
    }
    co_return Success;
}

// A count that did not come, or came as no count (negative, not a number).
int countUnreadable(const Meter &meter, const QString &command)
{
    // The second test covers retrieval and sync, which work on the link directly. Their commands
    // do not pass through ask(), so m_unanswered knows nothing of them.
    if (meter.anyUnanswered() || !meter.link().openFailure().isEmpty())
        return meter.noAnswer("the record count request (L1x)");
    err() << "velmora " << command << ": the record count could not be read\n";
    return NoAnswer;
}

// Empty both when nothing came and when the answer is not a usable count; countUnreadable() then
// tells the two apart from what the Meter remembers.
QCoro::Task<std::optional<qint32>> recordCount(Meter &meter)
{
    const auto answer = co_await meter.ask(QStringLiteral("L1x"));
    co_return parseStoreSize(answer.value_or(QString()));
}

QCoro::Task<int> loggerRecord(Invocation &call)
{
    const QStringList args = call.parser.positionalArguments();
    bool ok = false;
    // With no argument, value(0) is an empty string and `ok` turns false, so a missing number, a
    // word and a number that does not fit all end in the same usage error.
    const qint32 number = args.value(0).toInt(&ok);
    if (args.size() != 1 || !ok || number < 1)
        co_return usageError(call.name, "give the record's number, counting from 1: " + args.join(' '));
    Meter meter(call);
    // The count is asked for first so that a number past the end can be told as such. An empty
    // logger has a count of 0, and even record 1 is refused.
    const auto count = co_await recordCount(meter);
    if (!count)
        co_return countUnreadable(meter, call.name);
    if (number > *count) {
        err() << "velmora logger record: the meter holds " << *count << " records; there is no record " << number
              << "\n";
        co_return UsageError;
    }
    // People count from 1 and the meter's requests from 0: record 1 is recordRequest(0). The same
    // shifted number goes to recordViewerLines below.
    const auto answer = co_await meter.ask(recordRequest(number - 1));
    const auto record = parseRecordAnswer(answer.value_or(QString()));
    if (!record)
        co_return meter.noAnswer(QStringLiteral("the record request (") + recordRequest(number - 1) + ")");
    for (const QString &line : recordViewerLines(number - 1, *record))
        out() << line << "\n";
    co_return Success;
}

// Pushes a rename in `folder` to the disk.
bool syncFolder(const QString &folder)
{
    // A rename lives in the folder, not in the file, so it is sure to survive a power cut only
    // once the folder has been synced as well.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // EINVAL is what fsync gives where the file system has no sync for folders. That counts as
    // done, since nothing more can be asked for there.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return synced;
}

// Copies the store to FILE.part, or straight to standard output or a device, and gives the file
// its name only at the end. The checks after the retrieval go from "nothing was read" through
// output errors and a stop signal to records missed, and the first that applies sets the exit
// status.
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
    // The retrieval writes to the descriptor itself, past the text stream. Whatever the stream
    // still holds has to go out first or it would turn up behind the records.
    out() << Qt::flush;
    // For standard output this is just the wording of error messages; the descriptor set below
    // says where the records go.
    const QString part = toStdout ? QStringLiteral("standard output") : target.written;

    Meter meter(call);
    StopSignal stop;
    RetrievalHooks hooks;
    hooks.timeoutMs = call.timeoutMs;
    // Asked by the retrieval as it goes, so a signal ends it in order and the records read so far
    // are kept. The hook refers to `stop`, which has to outlive the retrieval.
    hooks.cancelRequested = [&stop] { return stop.raised(); };
    if (toStdout)
        hooks.descriptor = STDOUT_FILENO;
    // Only the ISO format replaces the header and the line function; csv uses the ones the hooks
    // come with.
    if (format == "iso") {
        hooks.header = kRetrievalIsoHeader;
        hooks.line = retrievalIsoLine;
    }
    // Progress on a terminal only: records, share and time left.
    QElapsedTimer clock;
    clock.start();
    if (::isatty(STDERR_FILENO))
        hooks.progress = [&clock](qint32 done, qint32 total) {
            // Time left from the average pace so far, rounded up: 100 of 400 records in 5000 ms
            // gives 5000 * 300 / 100 = 15000 ms, shown as 15 s. Before the first record it is 0,
            // which also avoids a division by zero; an empty store shows 100%.
            const qint64 left = done > 0 ? (clock.elapsed() * (total - done) / done + 999) / 1000 : 0;
            progressLine(QStringLiteral("\rRecords: %1 / %2 (%3%), %4 s left   ")
                             .arg(done)
                             .arg(total)
                             .arg(total ? done * 100 / total : 100)
                             .arg(left)
                             .toLatin1() +
                         (done == total ? "\n" : ""));
        };
    const RetrievalResult result = co_await retrieveRecords(meter.link(), part, std::move(hooks));
    // Says where the partial file is, if there is one. Output that goes straight to its target has
    // no .part to speak of.
    const auto keptPart = [&] {
        if (!target.direct && QFileInfo::exists(part))
            err() << "velmora logger retrieve: the records read so far are in " << part << "\n";
    };
    // In these cases no record was copied, so the count's trouble is told and the partial file is
    // not mentioned.
    if (result.linkBusy || result.countUnreadable)
        co_return countUnreadable(meter, call.name);
    if (result.error != NoRetrievalError) {
        err() << "velmora logger retrieve: " << part << ": " << result.errorText << "\n";
        keptPart();
        co_return FileError;
    }
    // 128 plus the signal's number is the shell's convention: SIGTERM is 15 and gives 143.
    if (result.cancelled) {
        keptPart();
        co_return 128 + stop.signalNumber();
    }
    if (result.stoppedAt)
        err() << "velmora logger retrieve: " << stoppedAnsweringText(*result.stoppedAt) << "\n";
    if (result.notRead > 0)
        err() << "velmora logger retrieve: " << recordsNotReadText(result.notRead, result.notReadNumbers) << "\n";
    // A meter that fell silent midway leaves the file as .part. Single records that could not be
    // read do not: the file is complete otherwise and gets its name, and only the status at the
    // end tells of the gaps.
    if (result.stoppedAt) {
        keptPart();
        co_return NoAnswer;
    }
    if (!target.direct) {
        // rename() replaces an existing file in one step, so a reader sees the old file or the new
        // one and no mixture. The folder is synced only after the rename has worked.
        if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(target.finalName).constData()) != 0 ||
            !syncFolder(QFileInfo(target.finalName).absolutePath())) {
            err() << "velmora logger retrieve: cannot name the file " << target.finalName << ": "
                  << std::strerror(errno) << "\n";
            keptPart();
            co_return FileError;
        }
    }
    co_return result.notRead > 0 ? NoAnswer : Success;
}

// Sends a setting and prints the meter's answer. No answer fails; so does an
// answer that does not start with `echo`, the letters of the command that
// the meter repeats when it took the setting.

QCoro::Task<int> sendSetting(Meter &meter, QString command, QString echo)
{
    // Silence is named by the command itself, so with several settings sent in a row the message
    // tells which one was lost.
    const auto answer = co_await meter.ask(command);
    if (!answer)
        co_return meter.noAnswer(command);
    // The meter's own words are printed even when they do not confirm the setting, so the user
    // sees what it said instead.
    out() << *answer << "\n";
    if (!echo.isEmpty() && !answer->startsWith(echo)) {
        err() << "velmora: the meter did not confirm " << command << "\n";
        co_return NoAnswer;
    }
    co_return Success;
}

// The time is read at the moment the command is built, with nothing asked of the meter in between,
// which keeps the difference between the clocks small.
QCoro::Task<int> loggerSetClock(Invocation &call)
{
    Meter meter(call);
    co_return co_await sendSetting(meter, clockCommand(QDateTime::currentDateTime()), QStringLiteral("LC"));
}

// Everything typed is checked before the Meter is even made. A period goes with its own mode only:
// --seconds with mode 1, --minutes with mode 2, and no period at all with the others.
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
        // Empty when the text is not a value the setting can take; the message for it quotes the
        // text and nothing has been sent.
        period = settingCommand(seconds ? Setting::TriggerSeconds : Setting::TriggerMinutes, text);
        if (!period)
            co_return usageError(call.name, notSentText(text));
    }
    Meter meter(call);
    if (period) {
        // The period goes first, so the meter does not start the new mode on its old period. If
        // the meter does not confirm it, the mode is not sent and stays as it was.
        const int sent = co_await sendSetting(meter, *period, period->left(3)); // LPS or LPM
        if (sent != Success)
            co_return sent;
    }
    co_return co_await sendSetting(meter, triggerModeCommand(QString::number(mode)), QStringLiteral("LM"));
}

QCoro::Task<int> loggerSetThreshold(Invocation &call)
{
    const QStringList args = call.parser.positionalArguments();
    // A missing argument becomes an empty text here. The test below also refuses more than one
    // argument, although the first alone might have been valid.
    const auto command = settingCommand(Setting::Threshold, args.value(0));
    if (args.size() != 1 || !command)
        co_return usageError(call.name, notSentText(args.join(' ')) + u' ' + kThresholdRule + u'.');
    Meter meter(call);
    co_return co_await sendSetting(meter, *command, QStringLiteral("LT"));
}

// The record is stored before the count is asked for. When only the count fails, the command ends
// in NoAnswer although the meter has logged; running it again adds another record.
QCoro::Task<int> loggerLogOne(Invocation &call)
{
    Meter meter(call);
    const int logged = co_await sendSetting(meter, QStringLiteral("L3x"), QStringLiteral("L3"));
    if (logged != Success)
        co_return logged;
    const auto count = co_await recordCount(meter);
    if (!count)
        co_return countUnreadable(meter, call.name);
    out() << "Records: " << capacityText(*count) << "\n";
    co_return Success;
}

// Declared ahead because the erase command needs it and stands before the archive section.
QString archivePath(const QCommandLineParser &p);

QCoro::Task<int> loggerErase(Invocation &call)
{
    // Tested before a Meter exists, so without --yes no word reaches the meter.
    if (!call.parser.isSet("yes"))
        co_return usageError(call.name, "erasing every record needs --yes");
    Meter meter(call);
    // With an archive, what it holds of the store is said before the store
    // goes, and the erase ends the meter's epoch there.
    const QString path = archivePath(call.parser);
    // Stays empty when there is no archive or the meter's serial number could not be read. The
    // erase goes ahead all the same, and noting it in the archive is then skipped.
    std::optional<qint32> serial;
    if (QFileInfo::exists(path)) {
        const auto version = co_await meter.ask(QStringLiteral("ix"));
        serial = versionSerial(version.value_or(QString()));
        Archive archive;
        if (serial && archive.open(path)) {
            const auto count = co_await recordCount(meter);
            // A record read back tells whether the store is the one archived.
            std::optional<Archive::SeenRecord> seen;
            // Needs a readable count, from which the archive picks a record to compare. If that
            // record cannot be read back, `seen` stays empty and the archive judges by serial
            // number and count alone.
            const std::optional<qint32> probe = count ? archive.probeNumber(*serial, *count) : std::nullopt;
            if (probe) {
                const auto answer = co_await meter.ask(recordRequest(*probe));
                if (const auto record = parseStoredRecord(answer.value_or(QString())))
                    seen = Archive::SeenRecord{*probe, *record};
            }
            // Information only: whatever the archive holds or lacks, the erase follows, since
            // --yes has already been given.
            if (count)
                if (const QString held = archiveHoldsText(*count, archive.heldOfStore(*serial, *count, seen));
                    !held.isEmpty())
                    err() << held << "\n";
        }
    }
    err() << kErasing << "\n";
    const auto result = co_await eraseStore(meter.channel());
    out() << result->message << "\n";
    // The message is the result: just the one text for a finished erase counts as success, and any
    // other is printed and ends in NoAnswer before the archive is touched.
    if (result->message != kErased)
        co_return NoAnswer;
    if (serial) {
        // Opened afresh, as the first Archive was closed at the end of its block, before the
        // erase. A failure here is told but does not change the status, because the store itself
        // has been erased.
        Archive archive;
        if (!archive.open(path) || !archive.noteErased(*serial, QDateTime::currentDateTime()))
            err() << "velmora logger erase: " << path << ": " << archive.error()
                  << " (the next sync starts a new epoch all the same)\n";
    }
    co_return Success;
}

// ---- archive --------------------------------------------------------------

QString archivePath(const QCommandLineParser &p)
{
    return p.isSet("archive") ? p.value("archive") : Archive::defaultPath();
}

QCoro::Task<int> loggerSync(Invocation &call)
{
    Meter meter(call);
    Archive archive;
    // Opened before anything is asked of the meter, so a bad path is told at once and not after a
    // long transfer.
    if (!archive.open(archivePath(call.parser))) {
        err() << "velmora logger sync: " << archivePath(call.parser) << ": " << archive.error() << "\n";
        co_return FileError;
    }
    StopSignal stop;
    RetrievalHooks hooks;
    hooks.timeoutMs = call.timeoutMs;
    hooks.cancelRequested = [&stop] { return stop.raised(); };
    // The archive keeps a meter's records under the serial number it answers.
    const SyncResult result = co_await syncArchive(meter.link(), archive, std::move(hooks));
    // The checks follow the order of the work: first who the meter is, then how much it holds,
    // then whether the archived part still matches. Each of these ends the command before the line
    // that tells how many records were new.
    if (result.unidentified) {
        if (meter.anyUnanswered() || !meter.link().openFailure().isEmpty())
            co_return meter.noAnswer("the version request (ix)");
        err() << "velmora logger sync: " << kNoSerial << "\n";
        co_return NoAnswer;
    }
    if (result.linkBusy || result.countUnreadable)
        co_return countUnreadable(meter, call.name);
    if (result.checkUnreadable) {
        err() << "velmora logger sync: the last archived record could not be read back; nothing was fetched\n";
        co_return NoAnswer;
    }
    // Printed before the remaining checks, so a sync cut short by a signal or by lost records
    // still tells how far it came.
    out() << result.fresh << " new records (" << result.total << " in all)\n";
    if (!result.archiveError.isEmpty()) {
        err() << "velmora logger sync: " << archivePath(call.parser) << ": " << result.archiveError << "\n";
        co_return FileError;
    }
    // The same convention as for a retrieval: 130 for Ctrl-C, 143 for SIGTERM.
    if (result.read.cancelled)
        co_return 128 + stop.signalNumber();
    if (result.read.stoppedAt)
        err() << "velmora logger sync: " << stoppedAnsweringText(*result.read.stoppedAt) << "\n";
    if (result.read.notRead > 0) {
        err() << "velmora logger sync: " << recordsNotReadText(result.read.notRead, result.read.notReadNumbers)
              << " (the next sync asks for them again)\n";
        co_return NoAnswer;
    }
    co_return Success;
}

// Reading commands never make an archive: a mistyped --archive is told.
bool archiveExists(const QString &command, const QString &path)
{
    // A folder of that name does not count as an archive. The test has to come before
    // Archive::open, which logger sync uses to start a new one.
    if (QFileInfo(path).isFile())
        return true;
    err() << "velmora " << command << ": no archive at " << path << "\n";
    return false;
}

QCoro::Task<int> archiveList(Invocation &call)
{
    Archive archive;
    if (!archiveExists(call.name, archivePath(call.parser)))
        co_return FileError;
    if (!archive.open(archivePath(call.parser))) {
        err() << "velmora archive list: " << archivePath(call.parser) << ": " << archive.error() << "\n";
        co_return FileError;
    }
    QJsonArray list;
    // An archive without meters is no error: the text form prints nothing, the JSON form an empty
    // array, and both end in Success.
    for (const Archive::MeterSummary &m : archive.meters()) {
        if (call.parser.isSet("json"))
            list.append(QJsonObject{{"serial", m.serial},
                                    {"model", m.model},
                                    {"first_seen", m.firstSeen},
                                    {"last_seen", m.lastSeen},
                                    {"epochs", m.epochs},
                                    {"records", m.records},
                                    {"first_night", m.firstNight},
                                    {"last_night", m.lastNight}});
        else
            out() << "Meter " << m.serial << " (model " << m.model << "): " << m.records << " records in " << m.epochs
                  << (m.epochs == 1 ? " epoch" : " epochs") << ", nights " << nightText(m.firstNight) << " to "
                  << nightText(m.lastNight) << "\n";
    }
    if (call.parser.isSet("json"))
        out() << QJsonDocument(list).toJson(QJsonDocument::Compact) << "\n";
    co_return Success;
}

QCoro::Task<int> archiveExport(Invocation &call)
{
    QCommandLineParser &p = call.parser;
    bool ok = false;
    const qint32 serial = p.value("meter").toInt(&ok);
    if (!p.isSet("meter") || !ok)
        co_return usageError(call.name, "name the meter with --meter SERIAL");
    // A missing option gives an invalid date, which stands for an open end. The test below
    // therefore looks at isSet too, to tell a mistyped date from none. Dates name evenings: a
    // record made at 02:00 on Tuesday belongs to Monday's night, so --to with Monday's date still
    // includes it.
    const QDate from = QDate::fromString(p.value("from"), Qt::ISODate);
    const QDate to = QDate::fromString(p.value("to"), Qt::ISODate);
    if ((p.isSet("from") && !from.isValid()) || (p.isSet("to") && !to.isValid()))
        co_return usageError(call.name, "dates are written YYYY-MM-DD");
    const QString format = p.isSet("format") ? p.value("format") : QStringLiteral("csv");
    if (format != "csv" && format != "iso")
        co_return usageError(call.name, "--format is csv or iso: " + format);
    Archive archive;
    if (!archiveExists(call.name, archivePath(p)))
        co_return FileError;
    if (!archive.open(archivePath(p))) {
        err() << "velmora archive export: " << archivePath(p) << ": " << archive.error() << "\n";
        co_return FileError;
    }
    // Dates name nights, noon to noon: a night is never cut at midnight.
    const QList<Archive::Record> records = archive.records(serial, from, to);
    if (records.isEmpty()) {
        // Nothing to write: an existing file is left as it is.
        err() << "velmora archive export: no records of meter " << serial << " in the archive";
        if (from.isValid() && to.isValid())
            err() << " between " << from.toString(Qt::ISODate) << " and " << to.toString(Qt::ISODate);
        else if (from.isValid())
            err() << " from the night of " << from.toString(Qt::ISODate);
        else if (to.isValid())
            err() << " up to the night of " << to.toString(Qt::ISODate);
        err() << "\n";
        co_return NoAnswer;
    }
    const QByteArray text = exportText(records, format == "iso" ? ExportFormat::Iso : ExportFormat::Retrieval);
    // Without --out the text goes to standard output, the same as with "-".
    const OutputTarget target = outputTarget(p.isSet("out") ? p.value("out") : QStringLiteral("-"));
    if (target.toStdout) {
        // No check is needed at this point: main flushes the stream and turns a failed write into
        // FileError.
        out() << text;
        co_return Success;
    }
    // A target such as a device has to be written in place, because the rename that QSaveFile ends
    // with would put a plain file where the device was.
    if (target.direct) {
        QFile device(target.written);
        // write() may only fill a buffer, so flush() is what brings out an error of the device
        // itself.
        if (!device.open(QIODevice::WriteOnly) || device.write(text) != text.size() || !device.flush()) {
            err() << "velmora archive export: " << device.fileName() << ": " << device.errorString() << "\n";
            co_return FileError;
        }
        co_return Success;
    }
    // Written whole or not at all: an existing file is replaced only by a complete export.
    QSaveFile file(target.finalName);
    // QSaveFile writes to a temporary file beside the target, and commit() renames it. When one of
    // the three steps fails the temporary is dropped and the old file stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        err() << "velmora archive export: " << file.fileName() << ": " << file.errorString() << "\n";
        co_return FileError;
    }
    co_return Success;
}

// ---- nights ---------------------------------------------------------------

QCoro::Task<int> nightsTable(Invocation &call)
{
    // Reads all the files into one set of records, splits it into nights by the site's time zone
    // and prints a summary a night, meter by meter. Without a site the table still comes, with the
    // columns that depend on sun and moon left out.
    const QCommandLineParser &p = call.parser;
    const QStringList files = p.positionalArguments();
    if (files.isEmpty())
        co_return usageError(call.name, "name the files: velmora nights FILE...");
    // The site: --lat and --lon, else the window's (View > Site...).
    std::optional<Site> site = savedSite();
    // One of the two is enough to enter here, so that a lone --lat is told as an error and not
    // silently replaced by the saved site.
    if (p.isSet("lat") || p.isSet("lon")) {
        bool latOk = false, lonOk = false;
        Site given{QString(), p.value("lat").toDouble(&latOk), p.value("lon").toDouble(&lonOk), 0, p.value("tz")};
        if (!p.isSet("lat") || !p.isSet("lon") || !latOk || !lonOk)
            co_return usageError(call.name, "--lat and --lon go together, in degrees (north and east positive)");
        if (const QString problem = given.problem(); !problem.isEmpty())
            co_return usageError(call.name, problem);
        // Replaces the saved site whole, its time zone included; --tz is the only source of a zone
        // for a site given this way.
        site = given;
    } else if (site && p.isSet("tz")) {
        // Changes the copy used for this run and nothing that is saved.
        site->timeZone = p.value("tz");
    }
    // The zone decides where local noon falls and with it which night a record belongs to. Without
    // a site it is the zone of this computer.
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
            // Just some of the line numbers may have been kept; when the count is larger than the
            // list, ", ..." shows that there were more.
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
    // The reasons are told before the closing message, as they may explain why no record was left,
    // for instance when the clock was never set. In the ordinary case they come after the table.
    if (result.data.records.isEmpty()) {
        tellLeftOut();
        err() << "velmora nights: no line of " << files.join(", ")
              << " is a record (of Retrieve All, its ISO format, or velmora monitor)\n";
        co_return NoAnswer;
    }
    // Files of velmora monitor may hold several meters: a table each.
    const QStringList &meters = result.data.meters;
    QJsonArray json;
    // Files that name no meter give an empty list, and the maximum makes that one pass over all
    // the records. With one meter named there is also one pass, and the split by meter is skipped.
    for (qsizetype m = 0; m < std::max<qsizetype>(1, meters.size()); ++m) {
        const QList<NightRecord> records =
            meters.size() > 1 ? recordsOfMeter(result.data, quint16(m)) : result.data.records;
        const QList<NightSummary> table = summarizeNights(records, splitNights(records), site);
        if (p.isSet("json")) {
            for (const QJsonValue &night : summaryJson(table)) {
                // The JSON is one flat array over all meters. "meter" is added to a night only
                // when the files name meters, which also keeps meters[m] from being read in an
                // empty list.
                QJsonObject object = night.toObject();
                if (!meters.isEmpty())
                    object.insert("meter", meters[m]);
                json.append(object);
            }
        } else {
            // The heading, and the blank line before the second and later tables, appear only when
            // there are several meters.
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

// ---- dispatch -------------------------------------------------------------

struct Command {
    // Compared with the whole name run() has put together, so a subcommand's entry holds both
    // words with one space between them.
    const char *name;
    // True makes parse() add --host and --serial and demand exactly one of them. monitor has false
    // here although it reads meters, because it takes many of them.
    bool meter;
    QList<QCommandLineOption> options;
    // First word the argument's name, the rest its description, as parse() splits it. An empty
    // string means the command takes none, and run() then refuses what is left over.
    const char *positional;
    const char *about;
    QCoro::Task<int> (*run)(Invocation &);
};

// The table behind both dispatch and the commands' help; a command missing here cannot be run.
// Built anew at each call, after the application object exists.
QList<Command> commands()
{
    const QCommandLineOption json("json", "Print JSON instead of text.");
    const QCommandLineOption archiveOption("archive",
                                           "The archive file (default ~/.local/share/velmora/archive.sqlite).", "file");
    return {
        {"find",
         false,
         {json},
         "",
         "Lists the meters that answer the network discovery (UDP port 30718), then the USB serial\n"
         "adapters of the kind the meters carry (FTDI 0403:6001), which may have a meter behind them.",
         find},
        {"info", true, {json}, "", "Prints a meter's version and reading, laid out as the window shows them.", info},
        {"monitor",
         false,
         {option("host", "A meter's address, with :PORT when not 10001 (repeatable).", "address[:port]"),
          option("serial", "A meter's serial device, for example /dev/ttyUSB0 (repeatable).", "device"),
          option("config", "The meters and settings from an INI file (see velmora(1)).", "file"),
          option("every", "Seconds between readings.", "seconds"),
          option("count", "Stop after N readings of each meter.", "n"),
          option("out", "Append the CSV rows to FILE instead of standard output.", "file"),
          option("db", "Also write each row into this SQLite database.", "file.sqlite"),
          option("pg", "Also write each row into PostgreSQL (a libpq connection string, no password).", "conninfo"),
          option("pg-table", "The PostgreSQL table (default readings).", "name"),
          option("mqtt", "Also publish each reading to this MQTT broker.", "host[:port]"),
          option("topic-prefix", "The MQTT topics' prefix (default sky/).", "prefix"),
          option("mqtt-cafile", "Connect to the broker over TLS, trusting this CA.", "file"),
          option("mqtt-credentials", "The broker's user (first line) and password (second line).", "file"),
          option("spool",
                 "The folder of the outboxes, where readings wait until a server has them (default "
                 "~/.local/state/velmora).",
                 "folder")},
         "",
         "Takes a reading of every meter named every interval, each meter on its own schedule, and\n"
         "writes it as a CSV row: UTC and local time (ISO 8601), reading (mpsas), frequency, counter,\n"
         "period, temperature, the meter's name and serial number. Ctrl-C or SIGTERM ends it after\n"
         "the current readings.",
         monitor},
        {"logger status", true, {}, "", "Prints the data logger's settings, record count and clock.", loggerStatus},
        {"logger record", true, {}, "n Record number, counting from 1.", "Prints one stored record.", loggerRecord},
        {"logger retrieve",
         true,
         {option("out", "The file to write.", "file"),
          option("format", "csv (as the window writes it) or iso (a header and ISO 8601 times).", "format")},
         "",
         "Copies every stored record into a file.",
         loggerRetrieve},
        {"logger set-clock", true, {}, "", "Sets the meter's clock to this computer's.", loggerSetClock},
        {"logger set-trigger",
         true,
         {option("seconds", "The period for mode 1, in seconds.", "s"),
          option("minutes", "The period for mode 2, in minutes.", "m")},
         "mode The trigger mode, 0 to 7.",
         "Sets the trigger mode, and its period when given.",
         loggerSetTrigger},
        {"logger set-threshold", true, {}, "mpsas The threshold.", "Sets the logging threshold.", loggerSetThreshold},
        {"logger log-one", true, {}, "", "Logs one record now and prints the record count.", loggerLogOne},
        {"logger erase",
         true,
         {option("yes", "Yes, erase every record."), archiveOption},
         "",
         "Erases every stored record.",
         loggerErase},
        {"logger sync",
         true,
         {archiveOption},
         "",
         "Fetches what the night archive lacks of the meter's store: only records it does not hold yet,\n"
         "or the whole store when it was erased since. Prints \"N new records (M in all)\".",
         loggerSync},
        {"archive list",
         false,
         {archiveOption, json},
         "",
         "Lists the archive's meters and what it holds of each.",
         archiveList},
        {"archive export",
         false,
         {archiveOption, option("meter", "The meter's serial number.", "serial"),
          option("from", "The first night, by its evening's date YYYY-MM-DD (nights run noon to noon).", "date"),
          option("to", "The last night, by its evening's date YYYY-MM-DD.", "date"),
          option("format", "csv (as Retrieve All writes it) or iso (a header and ISO 8601 times).", "format"),
          option("out", "The file to write (- or none: standard output).", "file")},
         "",
         "Writes a meter's archived records, oldest first.",
         archiveExport},
        {"nights",
         false,
         {option("lat", "The site's latitude, degrees north positive.", "degrees"),
          option("lon", "The site's longitude, degrees east positive.", "degrees"),
          option("tz", "The site's time zone (an IANA name; the system's unless given).", "zone"), json},
         "FILE... Files in Retrieve All's format or the ISO format.",
         "A line a night (local noon to noon): records, the darkest reading, and with a site the median\n"
         "of readings taken with the sun below -18 degrees and the moon down, the naked-eye limiting\n"
         "magnitude from it (NELM = 7.93 - 5 log10(10^(4.316 - mpsas/5) + 1)), the Bortle class it falls\n"
         "in, the temperature range and a cloudy? flag. NELM and Bortle class are estimates.",
         nightsTable},
    };
}

// Finds the command, parses its options and awaits it; the result is the process's exit status.
// The list is taken by value, since the coroutine alters it and keeps it across suspensions.
QCoro::Task<int> run(QStringList arguments)
{
    arguments.removeFirst();
    // With no command at all the same text is an error: it goes to standard error with UsageError.
    // Asked for by option, it is ordinary output.
    if (arguments.isEmpty() || arguments.first() == "--help" || arguments.first() == "-h") {
        (arguments.isEmpty() ? err() : out()) << kSummary;
        co_return arguments.isEmpty() ? UsageError : Success;
    }
    if (arguments.first() == "--version") {
        out() << "velmora " << VELMORA_VERSION << "\n" VELMORA_VERSION_TAIL;
        co_return Success;
    }
    // "velmora help COMMAND" is "velmora COMMAND --help".
    if (arguments.first() == "help") {
        // "help logger status" becomes "logger status --help", and "help logger" becomes "logger
        // --help", so both fall to the handling below.
        arguments.removeFirst();
        if (arguments.isEmpty()) {
            out() << kSummary;
            co_return Success;
        }
        arguments << QStringLiteral("--help");
    }
    QString name = arguments.takeFirst();
    if (name == "archive") {
        if (arguments.isEmpty() || arguments.first().startsWith('-')) {
            const bool help = !arguments.isEmpty() && (arguments.first() == "--help" || arguments.first() == "-h");
            (help ? out() : err()) << "Usage: velmora archive <list | export> [options]\n";
            co_return help ? Success : UsageError;
        }
        // The group word and the next one are joined into the name the table uses, as in "archive
        // list". The tests above make sure that there is a next word and that it is not an option.
        name += u' ' + arguments.takeFirst();
    }
    if (name == "logger") {
        if (!arguments.isEmpty() && (arguments.first() == "--help" || arguments.first() == "-h")) {
            out() << kLoggerSummary;
            co_return Success;
        }
        if (arguments.isEmpty() || arguments.first().startsWith('-')) {
            err() << "velmora logger: name what to do: status, record, retrieve, set-clock, set-trigger, "
                     "set-threshold, log-one, erase or sync\n"
                  << "Try: velmora logger --help\n";
            co_return UsageError;
        }
        name += u' ' + arguments.takeFirst();
    }
    // The temporary list lives until the loop is over, across the awaits inside it, so `command`
    // stays valid while the command runs.
    for (const Command &command : commands()) {
        if (name != command.name)
            continue;
        Invocation call;
        call.name = name;
        if (const auto done = parse(call, arguments, command.options, command.meter, command.positional, command.about))
            co_return *done;
        // Only commands that declare no argument are tested here; how many the others take, and of
        // what kind, they check themselves.
        if (!command.positional[0] && !call.parser.positionalArguments().isEmpty())
            co_return usageError(name, "unexpected argument: " + call.parser.positionalArguments().join(' '));
        co_return co_await command.run(call);
    }
    // Also the end of a known group with an unknown second word: "logger foo" is told under its
    // joined name.
    err() << "velmora: no command " << name << "\n" << kSummary;
    co_return UsageError;
}
} // namespace

int main(int argc, char *argv[])
{
    // Must come first: the coroutines, timers and sockets all need the application object and its
    // event loop.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora"));
    // Runs the event loop until the command's coroutine has ended, then hands over its status.
    // This is the one place where the program blocks on a task.
    int code = QCoro::waitFor(run(app.arguments()));
    // Every write to standard output counts: one that failed (a full disk)
    // is a failed run, told with the system's reason.
    out() << Qt::flush;
    if (const QString failure = outputFailure(); !failure.isEmpty()) {
        if (!g_outputFailureTold)
            err() << "velmora: cannot write to standard output: " << failure << "\n";
        // Overrides whatever status the command gave, success and NoAnswer alike, because its
        // output did not arrive whole.
        code = FileError;
    }
    err() << Qt::flush;
    return code;
}
