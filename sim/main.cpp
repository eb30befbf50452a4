/*
 * Builds a simulated meter from the command line and runs it in the Qt event loop until a signal
 * ends it. The options are first read and checked into one SimMeter::Options, from which the meter
 * is constructed; the trigger mode and the faults are then set on the meter itself. Only after
 * that are the ways in opened, in the order TCP, pseudo-terminal, UDP discovery, each printing a
 * line on stdout. A value refused along the way goes through fail(), which ends the process with
 * status 2.
 */
#include "common/programinfo.h"

#include <cstdio>
// velmora-meter-sim: a simulated NBX meter for trying the program out and
// for tests. See --help.

#include "simmeter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimeZone>

#include <csignal>

namespace {
// The words accepted after the colon in --fault. They are matched exactly, capitals included, and
// the help text lists them by hand in two places, so a new entry here needs adding there too.
const QHash<QString, SimMeter::Fault> kFaults = {
    {"silent", SimMeter::Fault::Silent},
    {"delay", SimMeter::Fault::Delay},
    {"bytewise", SimMeter::Fault::ByteByByte},
    {"garbage", SimMeter::Fault::Garbage},
    {"cut", SimMeter::Fault::CutAndDrop},
    {"cr", SimMeter::Fault::CrOnly},
    {"lf", SimMeter::Fault::LfOnly},
    {"one-more", SimMeter::Fault::OneMore},
    {"one-less", SimMeter::Fault::OneLess},
    {"extra-line", SimMeter::Fault::ExtraLine},
    {"previous-first", SimMeter::Fault::PreviousFirst},
};
// The words of --discovery-fault. "29" and "31" are text keys like the others and are never
// converted to numbers, so no other length can be asked for.
const QHash<QString, SimMeter::DiscoveryFault> kDiscoveryFaults = {
    {"silent", SimMeter::DiscoveryFault::Silent},
    {"twice", SimMeter::DiscoveryFault::Twice},
    {"29", SimMeter::DiscoveryFault::Short29},
    {"31", SimMeter::DiscoveryFault::Long31},
};

// Being noreturn, it lets the code after a failed check count on the value being good, with no
// else branch. std::exit does not unwind main, so the destructors of main's local objects do not
// run on this path.
[[noreturn]] void fail(const QString &message)
{
    // Errors go to stderr, which keeps stdout to the lines a calling script may read, such as the
    // pseudo-terminal's path.
    QTextStream(stderr) << "velmora-meter-sim: " << message << Qt::endl;
    std::exit(2);
}

// Colons and dashes are dropped before decoding, so 00:11:22:AA:BB:CC, 00-11-22-AA-BB-CC and
// 001122AABBCC all give the same six bytes.
QByteArray parseMac(const QString &text)
{
    // remove() edits the string in place, hence the copy of the const argument.
    const QByteArray mac = QByteArray::fromHex(QString(text).remove(':').remove('-').toLatin1());
    if (mac.size() != 6)
        fail("a MAC address has six bytes, for example 00:11:22:AA:BB:CC: " + text);
    return mac;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-meter-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A simulated NBX meter. It answers on TCP (one client at a time, like the meter's Ethernet\n"
        "adapter), on a pseudo-terminal (the serial side), and to UDP discovery on port 30718.\n"
        "Faults: silent, delay, bytewise, garbage, cut, cr, lf, one-more, one-less, extra-line,\n"
        "previous-first (the previous command's answer comes again before this one's).\n"
        "Installed beside velmora-device-manager to try the program without a meter: run\n"
        "  velmora-meter-sim --model 6 --records 300 --address 127.0.0.1 --port 10001\n"
        "and point the program's Ethernet page at 127.0.0.1, port 10001.");
    // Help and version are declared as ordinary options instead of through addHelpOption() and
    // addVersionOption(): with those, process() would print Qt's own text and exit before the
    // program's extra lines could be added.
    const QCommandLineOption help({"h", "help"}, "Displays help on commandline options.");
    const QCommandLineOption version({"v", "version"}, "Displays version information.");
    parser.addOption(help);
    parser.addOption(version);
    const QCommandLineOption model("model", "Model number: 1, 3, 4, 5, 6 (logger), 7 (logger, GPS) or 8.", "n", "6");
    const QCommandLineOption serial("serial", "Serial number.", "n", "345");
    const QCommandLineOption locked("locked", "The calibration is locked.");
    const QCommandLineOption records("records", "Prefill the logger with n records of a night.", "n", "0");
    const QCommandLineOption address("address", "TCP address to listen on.", "address", "127.0.0.1");
    const QCommandLineOption port("port", "TCP port; 0 turns TCP off.", "port", "10001");
    const QCommandLineOption pty("pty", "Open a pseudo-terminal as the serial side and print its path.");
    const QCommandLineOption ptyLink("pty-link", "Also make a symlink to the pseudo-terminal at this path.", "path");
    const QCommandLineOption paced("paced", "Serial output as slow as a real 115200-baud line.");
    const QCommandLineOption noDiscovery("no-discovery", "Do not answer discovery broadcasts.");
    const QCommandLineOption discoveryPort("discovery-port", "UDP discovery port.", "port", "30718");
    const QCommandLineOption mac("mac", "MAC address reported to discovery.", "mac", "00:11:22:AA:BB:CC");
    const QCommandLineOption otherMac("other-mac", "A further meter answering discovery (repeatable).", "mac");
    const QCommandLineOption fault("fault", "A fault for one command or all (*): COMMAND:FAULT[:MS].", "plan");
    const QCommandLineOption discoveryFault("discovery-fault", "silent, twice, 29 or 31 (datagram length).", "fault");
    const QCommandLineOption refuse("refuse", "Refuse TCP connections.");
    const QCommandLineOption start(
        "start",
        "The live readings see the sky of this time of day, for example 22:30 (the meter's clock keeps the true time).",
        "hh:mm");
    const QCommandLineOption verbose("verbose", "Print every command received.");
    const QCommandLineOption trigger("trigger", "The logger's trigger mode, 0 (off) to 7.", "n", "0");
    const QCommandLineOption realTime("log-in-real-time",
                                      "The logger logs as its trigger mode and period say while the meter runs.");
    const QCommandLineOption sky("sky",
                                 "A demonstration sky over this site: twilight and the moon at their places, nights "
                                 "unlike each other, a cloudy spell and a night cut short (unless given, the same "
                                 "fixed night every night).",
                                 "lat,lon,zone");
    const QCommandLineOption skyTrend("sky-trend",
                                      "With --sky: the sky's change, in mpsas a year from 2020 (a brightening sky is "
                                      "negative).",
                                      "mpsas", "0");
    const QCommandLineOption ageing("ageing",
                                    "With --sky: the meter's sensitivity loss, in mpsas a year from 2020 (every "
                                    "reading, twilight's too, comes out darker).",
                                    "mpsas", "0");
    const QCommandLineOption clockOffset(
        "clock-offset",
        "The meter's clock runs at this offset from UTC, with no summer time, as a clock set once and left alone "
        "does (default: this computer's local time, summer time and all).",
        "+hh:mm");
    const QCommandLineOption clockFollows(
        "clock-follows-zone",
        "The meter's clock runs at this zone's time and follows its summer time, as a clock its owner sets after "
        "each change does (the sky keeps the true time).",
        "zone");
    const QCommandLineOption clockDrift(
        "clock-drift",
        "With --clock-offset or --clock-follows-zone: the clock gains this many seconds a day (negative: "
        "loses), from the oldest record prefilled (or the start) on.",
        "s", "0");
    parser.addOptions({model,          serial,      locked,      records,       address, port,     pty,
                       ptyLink,        paced,       noDiscovery, discoveryPort, mac,     otherMac, fault,
                       discoveryFault, refuse,      start,       verbose,       trigger, sky,      skyTrend,
                       ageing,         clockOffset, clockDrift,  clockFollows,  realTime});
    // Ends the program itself, with a message, on an unknown option or a missing value. Past this
    // line value() gives either what the user typed or the option's default.
    parser.process(app);
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText() + "\n" VELMORA_REPORT_LINE VELMORA_LICENCE_LINE), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::fputs("velmora-meter-sim " VELMORA_VERSION "\n" VELMORA_VERSION_TAIL, stdout);
        return 0;
    }

    SimMeter::Options options;
    // Text that is not a number becomes 0, which is not in the list below, so the one check
    // refuses both "abc" and the absent model 2.
    options.meter.model = parser.value(model).toInt();
    if (!QList<int>{1, 3, 4, 5, 6, 7, 8}.contains(options.meter.model))
        fail("unknown model: " + parser.value(model));
    options.meter.serial = parser.value(serial).toInt();
    options.meter.locked = parser.isSet(locked);
    // A count out of range is brought into it without a message: -5 gives 0, and more than the
    // logger holds gives a full logger.
    options.records = std::clamp(parser.value(records).toInt(), 0, MeterModel::kCapacity);
    options.logsInRealTime = parser.isSet(realTime);
    options.paced = parser.isSet(paced);
    if (parser.isSet(sky)) {
        const QStringList parts = parser.value(sky).split(',');
        bool latOk = false, lonOk = false;
        // parts.value(i) gives an empty string past the end of the list where parts[i] would be
        // out of bounds, so a short input such as "48.21" gets as far as the check below and its
        // message.
        const Site site{QString(), parts.value(0).toDouble(&latOk), parts.value(1).toDouble(&lonOk), 0, parts.value(2)};
        // The order matters: the site is asked for its problem only once there are three parts and
        // both coordinates were numbers.
        if (parts.size() != 3 || !latOk || !lonOk || !site.problem().isEmpty())
            fail("--sky takes a site as LAT,LON,ZONE, for example 48.21,16.37,Europe/Vienna: " + parser.value(sky));
        options.meter.sky = site;
    }
    // Each option is paired with the address of the field it fills, so both figures share one
    // parse and one range: --ageing 0.05 writes 0.05 straight into options.meter.ageing. The check
    // runs without --sky too, where the defaults of 0 pass.
    for (const auto &[option, figure] :
         {std::pair{&skyTrend, &options.meter.skyTrend}, std::pair{&ageing, &options.meter.ageing}}) {
        bool ok = false;
        *figure = parser.value(*option).toDouble(&ok);
        if (!ok || std::abs(*figure) > 1)
            fail("--" + option->names().first() + " takes mpsas a year, -1 to 1: " + parser.value(*option));
    }
    if (parser.isSet(clockOffset)) {
        static const QRegularExpression offsetShape(QStringLiteral("^([+-])(\\d\\d):(\\d\\d)$"));
        const auto match = offsetShape.match(parser.value(clockOffset));
        // Computed before the match is known to have succeeded. That does no harm, as a failed
        // match captures empty strings, which count as 0, and hasMatch() is tested next.
        const int minutes = match.captured(2).toInt() * 60 + match.captured(3).toInt();
        // The pattern admits any two digits, so the ranges are checked here: +00:75 fails on its
        // minutes, and +14:30 fails as 870 minutes against the limit of 840.
        if (!match.hasMatch() || minutes > 14 * 60 || match.captured(3).toInt() >= 60)
            fail("--clock-offset takes an offset from UTC such as +01:00 or -03:30: " + parser.value(clockOffset));
        // Kept in seconds east of UTC: -03:30 is 210 minutes, times -60, so -12600.
        options.meter.clockOffset = (match.captured(1) == "-" ? -60 : 60) * minutes;
    }
    bool driftOk = false;
    // Read whether or not the option was given, since its default of 0 parses and means no drift.
    options.meter.clockDriftPerDay = parser.value(clockDrift).toDouble(&driftOk);
    if (!driftOk || std::abs(options.meter.clockDriftPerDay) > 3600)
        fail("--clock-drift takes seconds a day, -3600 to 3600: " + parser.value(clockDrift));
    if (parser.isSet(clockFollows)) {
        if (parser.isSet(clockOffset))
            fail("--clock-offset and --clock-follows-zone are two clocks: give one");
        // QTimeZone built from an unknown name is invalid rather than an error, so a misspelt zone
        // has to be caught here.
        if (!QTimeZone(parser.value(clockFollows).toUtf8()).isValid())
            fail("--clock-follows-zone takes a time zone such as Europe/Vienna: " + parser.value(clockFollows));
        options.meter.clockFollows = parser.value(clockFollows).toUtf8();
    }
    // isSet() tells whether the option was typed, not whether its value differs from the default,
    // so even --clock-drift 0 needs one of the two clocks.
    if (parser.isSet(clockDrift) && !parser.isSet(clockOffset) && !parser.isSet(clockFollows))
        fail("--clock-drift is for a clock of the meter's own: give --clock-offset or --clock-follows-zone too");
    options.mac = parseMac(parser.value(mac));
    // Gives one entry for each time the option was typed, and none when it was absent, as it has
    // no default.
    for (const QString &other : parser.values(otherMac))
        options.otherMacs.append(parseMac(other));

    if (parser.isSet(start)) {
        // The live sky is that of this time of day today; the meter's clock
        // and the nights in its store keep their true times.
        const QTime time = QTime::fromString(parser.value(start), QStringLiteral("HH:mm"));
        if (!time.isValid())
            fail("--start takes a time of day such as 22:30: " + parser.value(start));
        // A signed shift, taken once at the start: with 22:30 asked for at 14:00 it is 8.5 hours,
        // 30600000 ms; at 23:00 it is -1800000 ms, back to earlier the same evening and not on to
        // the next day's.
        options.meter.skyShiftMs = QDateTime::currentDateTime().msecsTo(QDateTime(QDate::currentDate(), time));
    }
    // The options must be complete by here. What follows is set on the meter, still before
    // anything listens, so the first client already meets it.
    SimMeter meter(options);
    bool triggerOk = false;
    meter.model().triggerMode = parser.value(trigger).toInt(&triggerOk);
    // triggerOk is needed besides the range, because text that is not a number converts to 0,
    // itself a valid mode.
    if (!triggerOk || meter.model().triggerMode < 0 || meter.model().triggerMode > 7)
        fail("--trigger takes a mode from 0 to 7: " + parser.value(trigger));
    for (const QString &plan : parser.values(fault)) {
        const QStringList parts = plan.split(':');
        // The size is tested first, so parts[1] exists when it is looked up. The lookup must
        // succeed before kFaults[...] is used, as a const QHash answers an unknown key with a
        // default value instead of failing.
        if (parts.size() < 2 || !kFaults.contains(parts[1]))
            fail("a fault is written COMMAND:FAULT[:MS], for example rx:delay:500 or *:silent: " + plan);
        // rx:delay:500 sets Delay with 500 for rx; *:silent passes an empty command, which stands
        // for all of them, and 0 for the missing time.
        meter.setFault(parts[0] == "*" ? QByteArray() : parts[0].toLatin1(),
                       {kFaults[parts[1]], parts.size() > 2 ? parts[2].toInt() : 0});
    }
    if (parser.isSet(discoveryFault)) {
        if (!kDiscoveryFaults.contains(parser.value(discoveryFault)))
            fail("unknown discovery fault: " + parser.value(discoveryFault));
        meter.setDiscoveryFault(kDiscoveryFaults[parser.value(discoveryFault)]);
    }

    // Each line written here ends in Qt::endl, which flushes, so a script reading through a pipe
    // sees it at once and not when a buffer fills.
    QTextStream out(stdout);
    const QString modelText = QString::number(options.meter.model);
    out << "Simulated meter: model " << modelText << ", serial " << options.meter.serial << ", "
        << meter.model().records().size() << " records" << Qt::endl;
    // 0 skips the whole block, and so does text that is not a number, since it converts to 0.
    // --refuse then has nothing to act on.
    if (const int tcpPort = parser.value(port).toInt(); tcpPort > 0) {
        if (!meter.listenTcp(QHostAddress(parser.value(address)), quint16(tcpPort)))
            fail(QString("cannot listen on TCP %1 port %2").arg(parser.value(address)).arg(tcpPort));
        out << "TCP: " << parser.value(address) << " port " << meter.tcpPort() << Qt::endl;
        // Set after listening but before app.exec(), so the event loop has not yet delivered a
        // connection when it takes effect.
        meter.setRefuseConnections(parser.isSet(refuse));
    }
    // --pty-link is enough by itself to open the pseudo-terminal; --pty need not be given with it.
    if (parser.isSet(pty) || parser.isSet(ptyLink)) {
        const QString path = meter.openPty(parser.value(ptyLink));
        if (path.isEmpty())
            fail("cannot open a pseudo-terminal");
        out << "Serial: " << path;
        if (parser.isSet(ptyLink))
            out << " (also " << parser.value(ptyLink) << ")";
        out << Qt::endl;
    }
    if (!parser.isSet(noDiscovery)) {
        // Listens on all IPv4 interfaces, whatever --address says, as that option is for TCP
        // alone. Failing to get the port ends the program even when TCP is already open;
        // --no-discovery or another --discovery-port avoids that.
        if (!meter.listenDiscovery(QHostAddress::AnyIPv4, quint16(parser.value(discoveryPort).toUInt())))
            fail("cannot listen for discovery on UDP port " + parser.value(discoveryPort));
        out << "Discovery: UDP port " << meter.discoveryPort() << ", MAC " << options.mac.toHex(':').toUpper()
            << Qt::endl;
    }
    // The lambda holds out by reference, so out has to live as long as commands can arrive, which
    // is until exec() returns.
    if (parser.isSet(verbose))
        QObject::connect(&meter, &SimMeter::commandHandled,
                         [&out](const QByteArray &command) { out << "received " << command << Qt::endl; });
    return app.exec();
}
