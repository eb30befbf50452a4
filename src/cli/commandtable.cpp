// The command table of velmora: the names, options and help of every
// command, and the dispatch of a command line to them.

#include "cli/commands.h"

#include "cli/cliout.h"
#include "common/programinfo.h"
#include "monitor/sinks/sinks.h"

#include <algorithm>

namespace cli {

namespace {
// Goes to standard output when asked for (--help, -h, help) and to standard error after a bare
// velmora or an unknown command. The list is written by hand and not made from commands(): a
// command added, renamed or dropped there has to be changed here too. The exit statuses told here
// are what scripts go by, so the commands' codes and this text have to change together. The two
// macros at the end are joined to the text while compiling, which works only as long as they are
// string literals.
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
    "  archive import       records from retrieved files into the archive\n"
    "  archive clock-zone   the zone an archived meter's clock runs in\n"
    "  archive check        whether the archive is sound, and what can still be read\n"
    "  archive backup FILE  a copy of the archive, safe while a sync runs\n"
    "  outbox list          the readings waiting for a server, by outbox\n"
    "  outbox send FILE     deliver an outbox's readings to the target recorded in it\n"
    "  outbox discard FILE  drop an outbox's readings\n"
    "  nights FILE...       a table of the nights in retrieved files: darkest reading,\n"
    "                       dark median, NELM and Bortle class (estimates), temperature,\n"
    "                       clear fraction; --trend: the sky's trend and the ageing check\n"
    "  safety               whether an observatory's roof may open (INDI's JSON)\n"
    "\n"
    "A meter is named with --host ADDRESS[:PORT] (port 10001 unless given; an IPv6\n"
    "address in brackets, [::1]:10001) or --serial DEVICE. Every command takes\n"
    "--help (or -h; also: velmora help COMMAND); those that ask meters take\n"
    "--timeout MS, how long to wait for an answer (1 to 600000, default 1000).\n"
    "Exit status: 0 success, 1 usage error, 2 the meter did not answer, gave an\n"
    "answer that could not be read, or readings or records were lost, 3 a file,\n"
    "database or output error; 129, 130, 143 a retrieval ended by SIGHUP, SIGINT,\n"
    "SIGTERM (the records read so far are in FILE.part).\n"
    "\n" VELMORA_REPORT_LINE VELMORA_LICENCE_LINE;

// runVelmora prints this when no command word follows "archive". The names stand here without
// their group, while the table in commands() holds them whole: "list" here is "archive list"
// there.
const char *const kArchiveSummary =
    "Usage: velmora archive <list | export | import | clock-zone | check | backup> [options]\n"
    "\n"
    "The night archive (~/.local/share/velmora/archive.sqlite unless --archive\n"
    "names another):\n"
    "  list     the archive's meters, epochs, records and nights\n"
    "  export   a meter's archived records as CSV\n"
    "  import   records from retrieved files into the archive\n"
    "  clock-zone  the zone a meter's clock runs in (UTC, ...)\n"
    "  check    whether the archive is sound, and what can still be read\n"
    "  backup   a copy of the archive, safe while a sync runs\n"
    "velmora archive COMMAND --help tells more of each.\n";

// The outbox counterpart of the archive text, chosen by the same loop in runVelmora. The default
// folder is spelled out again in the option help of monitor and of outbox list, so a change of
// folder touches all three texts.
const char *const kOutboxSummary =
    "Usage: velmora outbox <list | send | discard> [options]\n"
    "\n"
    "The readings velmora monitor keeps for a server until it has them, one outbox file a\n"
    "target (in ~/.local/state/velmora unless --outbox-folder names another folder):\n"
    "  list     each outbox: its target, the readings waiting, the oldest, whether a monitor has it\n"
    "  send     delivers an outbox's readings to the target recorded in it, and no other\n"
    "  discard  drops an outbox's readings\n"
    "velmora outbox COMMAND --help tells more of each.\n";

// Printed only for velmora logger --help or -h. A bare velmora logger gets a shorter hint instead,
// written out in runVelmora, which names the same nine commands again and has to be kept in step
// with this one.
const char *const kLoggerSummary = "Usage: velmora logger <status | record N | retrieve | set-clock | set-trigger |\n"
                                   "                       set-threshold | log-one | erase | sync> [options]\n"
                                   "\n"
                                   "The meter's data logger. velmora logger COMMAND --help tells more of each.\n";

// One row of the table. The rows in commands() are filled by position, so a field moved or put in
// between here shifts the meaning of every row. The texts are plain pointers to string literals,
// which last for the whole run, so a row owns nothing but its options.
struct Command {
    // The whole name, the group and the command with one space between them, as runVelmora puts it
    // together from two arguments. It is compared exactly, upper and lower case included, and the
    // first row that fits is run, so no two rows may share a name.
    const char *name;
    // Which meters the command wants on its command line; parse() is given it with the options.
    // The row with ItsMeters, monitor, lists --host and --serial among its own options, as
    // repeatable ones; no other row lists them.
    Asks asks;
    QList<QCommandLineOption> options;
    // The rows write an argument's name first, then a space and what it is, as in "n Record
    // number, counting from 1.". Never null, because runVelmora reads its first character: a row
    // without this text refuses positional arguments.
    const char *positional;
    const char *about;
    // The coroutine that does the work. It gets the Invocation by reference and may be suspended
    // while it waits, so whoever calls it has to keep that object alive until the task is done;
    // runVelmora does so by awaiting the task in the same scope.
    QCoro::Task<int> (*run)(Invocation &);
};

// Where the outboxes are; --spool is its name in earlier versions.
QCommandLineOption outboxFolderOption(const QString &help)
{
    // Two names on one option are aliases to QCommandLineParser: a value given as --spool is found
    // under outbox-folder too, and the code that reads it needs to ask for one name only. The help
    // comes from the caller because monitor and outbox list word it differently.
    return QCommandLineOption({QStringLiteral("outbox-folder"), QStringLiteral("spool")}, help,
                              QStringLiteral("folder"));
}

// The roof's safety rules, for velmora monitor and velmora safety.
QList<QCommandLineOption> safetyOptions()
{
    // One list for both commands, so that a rule has the same name and meaning in each. The
    // defaults named here (-12 degrees, 3 readings) are words of the help: changing them here
    // changes what is told, not what is done.
    return {
        option("safety-sun", "The roof may open with the sun below this altitude (default -12 degrees).", "degrees"),
        option("safety-darker-than", "The roof may open with the sky at least this dark (default: any).", "mpsas"),
        option("safety-readings", "Readings in a row that open or close the roof for clouds (default 3).", "n")};
}

// Makes one option of each setting, in the order given; an empty list gives no options. The
// setting's key becomes the option's name, so keys have to differ between all the sinks whose
// options meet in one command: QCommandLineParser takes a name only once.
QList<QCommandLineOption> optionsOf(const QList<SinkSetting> &settings)
{
    QList<QCommandLineOption> options;
    for (const SinkSetting &setting : settings)
        options << option(setting.key, setting.help, setting.valueName);
    return options;
}

// Every sink's settings, the files' before the servers'.
QList<QCommandLineOption> sinkOptions()
{
    // A list of its own: QList detaches before it is changed, so the reversal leaves the order
    // that sinkKinds() gives to others as it was.
    QList<const SinkKind *> kinds = sinkKinds();
    // Only the kinds change places, the settings within a kind do not. With kinds A (a1, a2) and B
    // (b1), the options come out as b1, a1, a2. A new kind thus gets its place in monitor's help
    // from its place in sinkKinds().
    std::reverse(kinds.begin(), kinds.end());
    QList<QCommandLineOption> options;
    for (const SinkKind *kind : kinds)
        options << optionsOf(kind->settings);
    return options;
}

// `velmora outbox send`'s options of every kind of outbox.
QList<QCommandLineOption> outboxSendOptions()
{
    // Takes the kinds in the order sinkKinds() gives them, not reversed as for monitor, and reads
    // outboxSettings instead of settings: a kind without such settings adds nothing here, though
    // it may still have options for monitor.
    QList<QCommandLineOption> options;
    for (const SinkKind *kind : sinkKinds())
        options << optionsOf(kind->outboxSettings);
    return options;
}

QList<Command> commands()
{
    // Shared by five rows (find, info, archive list, outbox list, nights), so that the option
    // reads the same in each. A row takes a copy, which is cheap because Qt shares the contents.
    const QCommandLineOption json("json", "Print JSON instead of text.");
    // Shared by the archive's commands, nights, and the logger commands that touch the archive:
    // set-clock, erase and sync. The path in the help is only told here; archivePath() is what
    // turns the option, or its absence, into a file.
    const QCommandLineOption archiveOption("archive",
                                           "The archive file (default ~/.local/share/velmora/archive.sqlite).", "file");
    // Plain braces are enough where a row lists its options outright. Where lists are joined with
    // + or <<, the first one has to be spelled QList<QCommandLineOption>, since a bare brace list
    // has no operators. << adds a single option or a whole list such as siteOptions(), and the
    // options keep the order in which they were joined.
    return {
        {"find",
         Asks::NoMeter,
         {json},
         "",
         "Lists the meters that answer the network discovery (UDP port 30718), then the USB serial\n"
         "adapters of the kind the meters carry (FTDI 0403:6001), which may have a meter behind them.",
         find},
        {"info",
         Asks::OneMeter,
         {json},
         "",
         "Prints a meter's version and reading, laid out as the window shows them.",
         info},
        {"monitor", Asks::ItsMeters,
         QList<QCommandLineOption>{
             option("host", "A meter's address, with :PORT when not 10001 (repeatable).", "address[:port]"),
             option("serial", "A meter's serial device, for example /dev/ttyUSB0 (repeatable).", "device"),
             option("config", "The meters and settings from an INI file (see velmora(1)).", "file"),
             option("check-config",
                    "Read FILE as --config would, check what can be checked without a server (addresses,\n"
                    "files, folders, permissions), say what the run would do, and exit: 0 when all is well.",
                    "file"),
             option("every", "Seconds between readings (required, here or as every = in --config).", "seconds"),
             option("count", "Stop after N readings of each meter.", "n")} +
             sinkOptions() +
             QList<QCommandLineOption>{
                 outboxFolderOption("The folder of the outboxes, where readings wait until a server has them (default "
                                    "~/.local/state/velmora)."),
                 option("lat",
                        "The meters' site, degrees north (with --lon): a meter at its bright limit while the\n"
                        "sun is up there is in daylight, not at fault.",
                        "degrees"),
                 option("lon", "The meters' site, degrees east.", "degrees"),
                 option("bright-limit", "A reading this bright or brighter reads as daylight (default 6 mpsas).",
                        "mpsas"),
                 option("metrics",
                        "Serve Prometheus metrics at http://ADDRESS:PORT/metrics, and each meter's roof safety\n"
                        "(with a site) at http://ADDRESS:PORT/safety/NAME.",
                        "address:port"),
                 option("alpaca",
                        "Serve ASCOM Alpaca at http://ADDRESS:PORT: each meter an ObservingConditions device\n"
                        "(its sky quality and temperature) and a SafetyMonitor (the roof's safety), numbered\n"
                        "in the meters' order.",
                        "address:port"),
                 option("alpaca-discovery",
                        "The UDP port Alpaca discovery is answered on, with --alpaca (default 32227; 0: none).",
                        "port"),
                 option("fill-hours",
                        "Fill a gap in a logging meter's readings (the monitor stopped, the meter silent) from\n"
                        "its logger's records, at most this far back (default 24; 0: never).",
                        "hours")} +
             safetyOptions(),
         "",
         "Takes a reading of every meter named every interval, each meter on its own schedule, and\n"
         "writes it as a CSV row: UTC and local time (ISO 8601), reading (mpsas), frequency, counter,\n"
         "period, temperature, the meter's name and serial number, and its source (reading, or\n"
         "logger for a record filled from the meter's logger); with --db, --pg and --mqtt also\n"
         "into SQLite, PostgreSQL and MQTT. A reading for a server waits in an outbox\n"
         "(--outbox-folder) until the server has it. Each meter's health (answering, silent,\n"
         "unreadable, stuck, daylight) is told on standard error when it changes. Ctrl-C or SIGTERM\n"
         "ends it within eight seconds; SIGHUP reopens the --out file.",
         monitor},
        {"logger status",
         Asks::OneMeter,
         {},
         "",
         "Prints the data logger's settings, record count and clock.",
         loggerStatus},
        {"logger record",
         Asks::OneMeter,
         {},
         "n Record number, counting from 1.",
         "Prints one stored record.",
         loggerRecord},
        {"logger retrieve",
         Asks::OneMeter,
         {option("out", "The file to write.", "file"),
          option("format",
                 "csv (as the window writes it) or iso (a header and ISO 8601 times; unless a zone is named for "
                 "the meter's clock, its clock is read first and each record is given at its offset).",
                 "format"),
          clockZoneOption()},
         "",
         "Copies every stored record into a file.",
         loggerRetrieve},
        {"logger set-clock",
         Asks::OneMeter,
         {archiveOption},
         "",
         "Sets the meter's clock to this computer's. With an archive, the set is kept there as a measurement\n"
         "of the meter's clock: its records from then on are read at the offset it set.",
         loggerSetClock},
        {"logger set-trigger",
         Asks::OneMeter,
         {option("seconds", "The period for mode 1, in seconds.", "s"),
          option("minutes", "The period for mode 2, in minutes.", "m")},
         "mode The trigger mode, 0 to 7 (below).",
         "Sets the logger's trigger mode. With --seconds (mode 1) or --minutes (mode 2) the period is\n"
         "sent first, then the mode; each is confirmed by the meter, and its answer printed.",
         loggerSetTrigger},
        {"logger set-threshold",
         Asks::OneMeter,
         {},
         "mpsas The threshold.",
         "Sets the logging threshold.",
         loggerSetThreshold},
        {"logger log-one", Asks::OneMeter, {}, "", "Logs one record now and prints the record count.", loggerLogOne},
        {"logger erase",
         Asks::OneMeter,
         {option("yes", "Yes, erase every record."), archiveOption},
         "",
         "Erases every stored record.",
         loggerErase},
        {"logger sync",
         Asks::OneMeter,
         {archiveOption},
         "",
         "Fetches what the night archive lacks of the meter's store: only records it does not hold yet,\n"
         "or the whole store when it was erased since. Prints \"N new records (M in all)\".",
         loggerSync},
        {"archive list", Asks::NoMeter, QList<QCommandLineOption>{archiveOption, json} << siteOptions(), "",
         "Lists the archive's meters and what it holds of each: how their records' times were read\n"
         "(clock_spans), what moved them (clock_history), and with a site what the nights' twilight\n"
         "says of each meter's clock.",
         archiveList},
        {"archive export", Asks::NoMeter,
         QList<QCommandLineOption>{
             archiveOption, option("meter", "The meter's serial number.", "serial"),
             option("from", "The first night, by its evening's date YYYY-MM-DD (nights run noon to noon).", "date"),
             option("to", "The last night, by its evening's date YYYY-MM-DD.", "date"),
             option("format",
                    "csv (as Retrieve All writes it) or iso (described: # lines naming the meter, the site and the\n"
                    "columns, then UTC and local times, the sun's and the moon's altitude).",
                    "format"),
             option("out", "The file to write (- or none: standard output).", "file")}
             << siteOptions(),
         "", "Writes a meter's archived records, oldest first.", archiveExport},
        {"archive import", Asks::NoMeter,
         QList<QCommandLineOption>{
             archiveOption,
             option("meter", "The meter's serial number (default: the one a described file names).", "serial"),
             option("model", "The meter's model, when the archive does not know it.", "n"),
             option("clock-tz",
                    "The zone the meter's clock was set in, kept for the meter from now on "
                    "(default: the one kept, else the computer's).",
                    "zone")},
         "FILE... Records in Retrieve All's format, the ISO or the described format.",
         "Files a meter's records from files into the archive by the time the meter wrote: the records\n"
         "it does not hold yet, under the store they belong to in whichever epoch holds it (a new epoch\n"
         "for a store it does not hold). Prints \"N new records (M in all)\", or \"0 new records: already\n"
         "archived as epoch N\". Refuses (exit 2, nothing filed) files holding two stores, another\n"
         "meter's described file, one of another clock zone than the archive's, and monitor readings;\n"
         "lines it cannot file are told, and it exits 2 after filing the rest.",
         archiveImport},
        {"archive clock-zone", Asks::NoMeter,
         QList<QCommandLineOption>{archiveOption, option("meter", "The meter's serial number.", "serial")},
         "zone The zone its clock was set in: an IANA name (UTC, Europe/Berlin) or computer.",
         "Prints what an archived meter's records are read by (a zone named for its clock, else its\n"
         "measurements, else this computer's zone), or names the zone its clock ran in. Record times are\n"
         "read in it: the nights, the plot and exports follow (the records themselves are kept as the meter\n"
         "gave them), and the records it moves are told.",
         archiveClockZone},
        {"archive check",
         Asks::NoMeter,
         {archiveOption},
         "",
         "Checks the archive with SQLite's integrity check: prints \"the archive is sound\", or what is\n"
         "wrong and, of each meter, how many records can still be read (exit 3). Reads only.",
         archiveCheck},
        {"archive backup",
         Asks::NoMeter,
         {archiveOption},
         "FILE The copy to write (it must not exist).",
         "Copies the archive as it is into FILE, whole and consistent while a sync writes to it.",
         archiveBackup},
        {"outbox list",
         Asks::NoMeter,
         {json, outboxFolderOption("The folder of the outboxes (default ~/.local/state/velmora).")},
         "",
         "Lists the outboxes: each one's target, the readings waiting and when the oldest was taken,\n"
         "and whether a running monitor has it.",
         outboxList},
        {"outbox send", Asks::NoMeter,
         QList<QCommandLineOption>{option("within", "Gives up after this many seconds (default 60).", "seconds")} +
             outboxSendOptions(),
         "FILE The outbox file.",
         "Delivers the readings of an outbox no monitor has to the target recorded in it (never to\n"
         "another), each leaving the file only when the server has it, as the monitor does. Prints\n"
         "\"N readings delivered, M wait in FILE\"; exit 2 when some still wait, 3 when the server\n"
         "refused for good.",
         outboxSend},
        {"outbox discard",
         Asks::NoMeter,
         {option("yes", "Yes, drop the readings (asked on a terminal otherwise).")},
         "FILE The outbox file.",
         "Drops an outbox's readings: the file is removed. Says how many readings were dropped.",
         outboxDiscard},
        {"nights", Asks::NoMeter,
         QList<QCommandLineOption>(siteOptions())
             << json << archiveOption
             << option("meter", "The archive's nights of this meter instead of files.", "serial")
             << option("from", "With --meter: the first night, by its evening's date YYYY-MM-DD.", "date")
             << option("to", "With --meter: the last night, by its evening's date.", "date")
             << option("trend", "The sky's trend over the nights, and the ageing check, instead of the table.")
             << clockZoneOption(),
         "FILE... Files in Retrieve All's format, the ISO or the described format (or --meter).",
         "A line a night (local noon to noon): records, the darkest reading, and with a site the median\n"
         "of readings taken with the sun below -18 degrees and the moon down (dark readings), the naked-eye\n"
         "limiting magnitude from it (NELM = 7.93 - 5 log10(10^(4.316 - mpsas/5) + 1)), the Bortle class it\n"
         "falls in (NELM and Bortle class are estimates), the temperature range, and:\n"
         "  Cloudy?: the clear fraction, the share of the dark readings that are clear: those whose dark\n"
         "    readings within 15 minutes either side, at least 3, have a standard deviation of at most\n"
         "    0.10 mpsas. Below one half, the night is cloudy.\n"
         "  Clear median: the median of the clear dark readings.\n"
         "  Without Milky Way: the dark median of the readings taken while the zenith was 20 degrees or\n"
         "    more from the galactic plane.\n"
         "  Twilight (-10°): the evening sky when the sun is 10 degrees down, from the readings within 15\n"
         "    minutes of that moment lying within 0.10 mpsas of their straight line, the moon down.\n"
         "With --trend: the slope, in mpsas and in percent a year, of the clear nights' clear median\n"
         "without the Milky Way, as the median of the slopes between every two nights (Theil-Sen) with\n"
         "its 95 % interval (Sen 1968), over --from to --to; and the same of the twilight figure, the\n"
         "ageing check: a drift there is the meter's own, and the sky's trend is given less it.",
         nightsTable},
        {"safety", Asks::MaybeOneMeter,
         QList<QCommandLineOption>(siteOptions())
             << option("meter", "With --monitor: the meter's name in the monitor.", "name")
             << option("monitor", "Ask a running velmora monitor, served at ADDRESS:PORT (its --metrics).",
                       "address:port")
             << option("readings", "Without --monitor: readings to take of the meter (default 5).", "n")
             << option("every", "Without --monitor: seconds between them (default 10).", "seconds") << safetyOptions(),
         "",
         "Whether an observatory's roof may open, as INDI's Weather Safety Proxy reads it:\n"
         "{\"timestamp_utc\": \"…Z\", \"roof_status\": {\"open_ok\": 0 or 1, \"reasons\": \"…\"}}.\n"
         "open_ok is 1 only while the sun is below --safety-sun at the site, the meter answered within\n"
         "the last 3 slots, the readings of the last 15 minutes (at least 3) lie within 0.10 mpsas of\n"
         "their straight line (clear), and the sky is at least --safety-darker-than. Clouds and\n"
         "brightness open or close it only after --safety-readings readings in a row agree; the sun,\n"
         "a sky that reads as daylight (or brighter than any night) and a silent meter close it at\n"
         "once. reasons says why not.\n"
         "With --monitor and --meter: the document a running velmora monitor keeps for its meter\n"
         "(http://ADDRESS:PORT/safety/NAME). With --host or --serial: the meter read --readings\n"
         "times, --every seconds apart, then judged (its site from --lat and --lon).\n"
         "A document is printed whatever the verdict; exit status 2 when it could not be had\n"
         "(the document then says open_ok 0 and why).",
         safety},
    };
}

} // namespace

// Takes words off the front of the list until the command's name is whole, looks the name up in
// the table and leaves the rest to parse(). For logger record 5 the name becomes "logger record"
// and "5" remains. The list comes by value because a coroutine keeps its parameters in its own
// frame: a reference could outlive the caller's list while a command waits.
QCoro::Task<int> runVelmora(QStringList arguments)
{
    // The program's own name goes first. The list must hold at least that, since removeFirst() may
    // not be called on an empty list.
    arguments.removeFirst();
    // The test for an empty list has to come first, as first() needs an element. The same text
    // serves both cases: asked for, it is the result and goes to standard output with Success;
    // after a bare velmora it is a complaint and goes to standard error with UsageError.
    if (arguments.isEmpty() || arguments.first() == "--help" || arguments.first() == "-h") {
        (arguments.isEmpty() ? err() : out()) << kSummary;
        co_return arguments.isEmpty() ? UsageError : Success;
    }
    // Looked for only as the first word: in velmora find --version it is left to parse() like any
    // other option of the command.
    if (arguments.first() == "--version") {
        out() << "velmora " << VELMORA_VERSION << "\n" VELMORA_VERSION_TAIL;
        co_return Success;
    }
    // "velmora help COMMAND" is "velmora COMMAND --help".
    if (arguments.first() == "help") {
        arguments.removeFirst();
        if (arguments.isEmpty()) {
            out() << kSummary;
            co_return Success;
        }
        // Put at the end, so that the words before it are taken as a command's name in the usual
        // way. help logger status becomes logger status --help and reaches parse() with --help
        // alone; help logger becomes logger --help and prints the group's summary.
        arguments << QStringLiteral("--help");
    }
    // There is a word to take here: an empty list has returned above, and the help branch has just
    // added one.
    QString name = arguments.takeFirst();
    // archive and outbox: the group's summary alone, or its command's name.
    for (const auto &[group, summary] : {std::pair{"archive", kArchiveSummary}, std::pair{"outbox", kOutboxSummary}}) {
        // Once a group has matched, the name has gained a second word and equals no other group's,
        // so the loop can go on without a break.
        if (name != QLatin1String(group))
            continue;
        // An option where the command should stand names no command. velmora archive --json gets
        // the summary on standard error and UsageError, velmora archive -h the same summary on
        // standard output and Success.
        if (arguments.isEmpty() || arguments.first().startsWith('-')) {
            const bool help = !arguments.isEmpty() && (arguments.first() == "--help" || arguments.first() == "-h");
            (help ? out() : err()) << summary;
            co_return help ? Success : UsageError;
        }
        // Joined with one space to match the table: "archive" and "list" give "archive list". The
        // second word is not checked here; archive foo finds no row below and ends as an unknown
        // command.
        name += u' ' + arguments.takeFirst();
    }
    if (name == "logger") {
        // Help is looked for before the general test for a leading dash, which --help and -h would
        // meet as well and so end as usage errors.
        if (!arguments.isEmpty() && (arguments.first() == "--help" || arguments.first() == "-h")) {
            out() << kLoggerSummary;
            co_return Success;
        }
        if (arguments.isEmpty() || arguments.first().startsWith('-')) {
            // Not flushed here, unlike in usageError(): the text waits in the stream until
            // finishVelmora flushes it at the end of the run.
            err() << "velmora logger: name what to do: status, record, retrieve, set-clock, set-trigger, "
                     "set-threshold, log-one, erase or sync\n"
                  << "Try: velmora logger --help\n";
            co_return UsageError;
        }
        name += u' ' + arguments.takeFirst();
    }
    // The table is a temporary, but the range-for keeps it until the loop ends, and in a coroutine
    // that means in the frame. So command stays valid while the co_await below is suspended.
    for (const Command &command : commands()) {
        if (name != command.name)
            continue;
        Invocation call;
        call.name = name;
        // An exit code from parse() means the run ends here with that code, and the command is not
        // started. Without one, the parsed options are in call and the run goes on.
        if (const auto done = parse(call, arguments, command.options, command.asks, command.positional, command.about))
            co_return *done;
        // Stray words are refused instead of being dropped in silence: velmora find abc ends with
        // "velmora find: unexpected argument: abc", and several are told together, with spaces
        // between them. For a command that does take arguments, nothing is checked here about how
        // many there are.
        if (!command.positional[0] && !call.parser.positionalArguments().isEmpty())
            co_return usageError(name, "unexpected argument: " + call.parser.positionalArguments().join(' '));
        // Awaited, not merely started: call and the table live in this frame, and the command
        // works on call by reference until it has its exit code.
        co_return co_await command.run(call);
    }
    // Reached when no row has the name, also for a group with an unknown second word. The message
    // comes first, then the whole summary, both on standard error so that a pipe reading the
    // output gets none of it.
    err() << "velmora: no command " << name << "\n" << kSummary;
    co_return UsageError;
}

// The last step of a run, after the command has given its code: it takes that code and returns the
// one to exit with. The order inside matters, because each stream holds text back until it is
// flushed.
int finishVelmora(int code)
{
    // Every write to standard output counts: one that failed (a full disk)
    // is a failed run, told with the system's reason.
    out() << Qt::flush;
    // Asked only after the flush above, since the last of the text may fail only then. The stream
    // itself tells nothing: CliOutput reports each write as done even when it failed.
    if (const QString failure = outputFailure(); !failure.isEmpty()) {
        // A failure already told is not told twice, but it still changes the exit code below.
        if (!outputFailureTold())
            err() << "velmora: cannot write to standard output: " << failure << "\n";
        // Takes the place of whatever code came in: a Success becomes a failure, and a command's
        // own failure code gives way to this one as well.
        code = FileError;
    }
    // Comes last so that it also carries the message above and whatever the command left unflushed
    // on standard error.
    err() << Qt::flush;
    return code;
}

} // namespace cli
