// velmora monitor: the options, the sinks, the messages and the exit
// code; the run itself (each meter on its own schedule, the batches, the
// health) is monitor/monitorrun.

#include "cli/commands.h"

#include "async/signalwait.h"
#include "async/timescale.h"
#include "cli/cliout.h"
#include "monitor/alpacaserver.h"
#include "monitor/descriptors.h"
#include "monitor/journal.h"
#include "monitor/metricsserver.h"
#include "monitor/monitorplan.h"
#include "monitor/monitorrun.h"
#include "monitor/outbox.h"
#include "monitor/servicenotify.h"
#include "monitor/sinkkind.h"
#include "monitor/sinks/sinks.h"
#include "monitor/stopsignal.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <variant>

#include <unistd.h>

namespace cli {

namespace {
// One line of the monitor's, with its priority for the journal.
void tell(LinePriority priority, const QString &line, const QString &meter = {})
{
    err().flush();
    monitorLine(priority, line, meter);
}
// How long a monitor waits for `velmora outbox send` to finish with its
// outbox (a send gives up after its --within, 60 s unless given).
constexpr int kWaitForSendMs = 90000;
// How often systemd is told the one-line status.
constexpr int kServiceStatusMs = 5000;

// What the command line gives the plan: the configuration file, the
// meters and the settings as given.
MonitorArguments monitorArguments(const Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    MonitorArguments arguments;
    arguments.config = p.value("config");
    arguments.hosts = p.values("host");
    arguments.serials = p.values("serial");
    for (const char *name : {"every", "count", "timeout"})
        if (p.isSet(name))
            arguments.given.insert(QString::fromLatin1(name), p.value(name));
    for (const QString &name : MonitorArguments::settingNames(sinkKinds()))
        if (p.isSet(name))
            arguments.given.insert(name, p.value(name));
    arguments.timeoutMs = call.timeoutMs;
    return arguments;
}

// The end of a run: why it failed, or every slot accounted for (each meter
// that missed some, then all); the exit code.
int endOfRun(MonitorRun &run, const MonitorPlan &plan)
{
    const auto &meters = run.meters();
    if (!run.fatal().isEmpty()) {
        tell(LinePriority::Error, run.fatal());
        if (!outputFailure().isEmpty())
            noteOutputFailureTold();
        return FileError;
    }
    // With --count, success only when every reading asked for was taken.
    SlotCounts total;
    for (const auto &meter : meters)
        total += meter->tally;
    const qint64 asked = total.due;
    const qint64 lost = total.missed();
    if (lost > 0) {
        if (run.several())
            for (const auto &meter : meters)
                if (meter->tally.missed() > 0)
                    tell(LinePriority::Warning, "meter " + meter->meter.name + ": slots " + meter->tally.text(),
                         meter->meter.name);
        tell(LinePriority::Warning, "slots " + total.text());
    }
    if (plan.count > 0 && lost > 0) {
        err().flush();
        monitorPlainLine(LinePriority::Warning,
                         QStringLiteral("%1 of %2 %3 lost")
                             .arg(lost)
                             .arg(asked)
                             .arg(asked == 1 ? QStringLiteral("reading") : QStringLiteral("readings")));
        return NoAnswer;
    }
    // An orderly stop is a success whatever the meters did: their trouble
    // was told as it came, and the slots counted above.
    return Success;
}
} // namespace

// velmora monitor --check-config FILE: the file read as a start reads it,
// every check made that needs no server, and what the run would do.
int checkConfig(const Invocation &call)
{
    MonitorArguments arguments = monitorArguments(call);
    arguments.config = call.parser.value("check-config");
    // Outside the service, the folders its systemd would give the instance
    // that reads this file (/etc/velmora/NAME.ini: velmora-monitor@NAME).
    const QString instance = QFileInfo(arguments.config).completeBaseName();
    QString made; // the state folder systemd makes at the start
    if (qEnvironmentVariableIsEmpty("STATE_DIRECTORY")) {
        made = QStringLiteral("/var/lib/velmora-monitor/") + instance;
        qputenv("STATE_DIRECTORY", QFile::encodeName(made));
    }
    if (qEnvironmentVariableIsEmpty("CREDENTIALS_DIRECTORY"))
        qputenv("CREDENTIALS_DIRECTORY",
                QFile::encodeName(QStringLiteral("/run/credentials/velmora-monitor@%1.service").arg(instance)));
    const auto planned = planMonitor(arguments, sinkKinds());
    if (const auto *error = std::get_if<QString>(&planned)) {
        err() << "velmora monitor: " << *error << "\n";
        return UsageError;
    }
    const MonitorPlan &plan = std::get<MonitorPlan>(planned);
    QStringList problems;
    out() << arguments.config << ": as velmora monitor would run it\n";
    out() << "  every " << double(plan.intervalMs) / 1000 << " s, each answer waited for " << plan.timeoutMs << " ms\n";
    for (size_t i = 0; i < size_t(plan.fleet.meters.size()); ++i) {
        const FleetMeter &meter = plan.fleet.meters[qsizetype(i)];
        const LinkSettings &at = meter.settings;
        out() << "  meter " << meter.name << ": "
              << (at.ethernetIP.isEmpty() ? at.usbPort : at.ethernetIP + u':' + at.ethernetPort)
              << (plan.sites.at(i)
                      ? QStringLiteral(", site %1, %2").arg(plan.sites.at(i)->latitude).arg(plan.sites.at(i)->longitude)
                      : QString())
              << " (" << meter.where << ")\n";
    }
    for (const auto &sink : plan.sinks) {
        const SinkCheck check = sink->check();
        out() << "  " << check.what << "\n";
        problems << check.problems;
    }
    const QString folder = plan.fleet.outboxFolder.isEmpty() ? defaultOutboxFolder() : plan.fleet.outboxFolder;
    out() << "  outboxes and the newest readings kept in " << folder << "\n";
    if (QFileInfo(folder).exists()) {
        if (const QString problem = outboxFolderProblem(folder); !problem.isEmpty())
            problems << problem;
    } else {
        // Made at the start: under the nearest folder that is there.
        QString there = QFileInfo(folder).absolutePath();
        while (!QFileInfo(there).exists() && there != QLatin1String("/"))
            there = QFileInfo(there).absolutePath();
        if (there != made && !there.startsWith(made.isEmpty() ? QStringLiteral("\n") : made) &&
            ::access(QFile::encodeName(there).constData(), W_OK | X_OK) != 0)
            problems << folder + QStringLiteral(": cannot be made in ") + there;
    }
    out() << "  gaps filled from the meters' loggers: "
          << (plan.fillMs > 0 ? QStringLiteral("up to %1 h back").arg(double(plan.fillMs) / 3600000)
                              : QStringLiteral("no"))
          << "\n";
    if (!plan.metricsHost.isEmpty())
        out() << "  metrics at http://" << plan.metricsHost << ':' << plan.metricsPort
              << "/metrics, roof safety at /safety/NAME\n";
    if (!plan.alpacaHost.isEmpty())
        out() << "  ASCOM Alpaca at http://" << plan.alpacaHost << ':' << plan.alpacaPort << "/api/v1/"
              << (plan.alpacaDiscoveryPort ? QStringLiteral(", discovery on UDP port %1").arg(plan.alpacaDiscoveryPort)
                                           : QString())
              << "\n";
    if (!made.isEmpty()) {
        out() << "  as velmora-monitor@" << instance << " (" << made << " made by systemd at its start)\n";
        // What systemd makes is not missing.
        problems.erase(std::remove_if(problems.begin(), problems.end(),
                                      [&](const QString &problem) {
                                          return problem.startsWith(made) && problem.contains("does not exist");
                                      }),
                       problems.end());
    }
    out() << Qt::flush;
    for (const QString &problem : std::as_const(problems))
        err() << "velmora monitor: " << arguments.config << ": " << problem << "\n";
    if (!problems.isEmpty())
        return UsageError;
    out() << "no problem found\n";
    return Success;
}

QCoro::Task<int> monitor(Invocation &call)
{
    if (call.parser.isSet("check-config"))
        co_return checkConfig(call);
    const auto planned = planMonitor(monitorArguments(call), sinkKinds());
    if (const auto *error = std::get_if<QString>(&planned))
        co_return usageError(call.name, *error);
    const MonitorPlan &plan = std::get<MonitorPlan>(planned);
    const FleetSettings &fleet = plan.fleet;

    // A reader of standard output that goes away ends the run in order
    // (what waits for a server stays in its outbox), not by SIGPIPE.
    CliOutput::keepRunningOnBrokenPipe();
    const auto say = [](LinePriority priority, const QString &line, const QString &meter) {
        err().flush();
        monitorLine(priority, line, meter);
    };
    MonitorRun run(plan, say);
    // A server's trouble that is ridden out is a warning.
    const auto warn = [say](const QString &line) { say(LinePriority::Warning, line, {}); };
    const SinkEvents events{warn, [&run](const QString &why) { run.fail(why, true); },
                            [&run](const QString &why) { run.refused(why); }};
    // The servers' outboxes first: a second monitor on the same target, or
    // a missing driver, stops the run before any meter is read.
    SinkStart start;
    start.outboxFolder = fleet.outboxFolder.isEmpty() ? defaultOutboxFolder() : fleet.outboxFolder;
    start.events = events;
    start.writeFailed = [&run](const QString &why) { run.fail(why); };
    // CSV on standard output unless --out names a file.
    start.toStdout = [](const QByteArray &row) {
        out() << row << Qt::flush;
        const QString failure = outputFailure();
        return failure.isEmpty() ? failure : "cannot write to standard output: " + failure;
    };
    std::vector<std::unique_ptr<ReadingSink>> sinks;
    QStringList outboxesInUse;
    QObject clock;
    for (const auto &sink : plan.sinks) {
        StartedSink started = sink->start(start);
        // An outbox that velmora outbox send is delivering is waited for:
        // the send ends by itself, within its --within.
        const QDeadlineTimer sendEnds(scaledMs(kWaitForSendMs));
        bool told = false;
        while (!started.error.isEmpty() && started.outbox && started.outbox->heldBySend() && !sendEnds.hasExpired()) {
            if (!std::exchange(told, true))
                tell(LinePriority::Warning, started.error + "; waiting for it to end");
            started = {};
            co_await pauseFor(&clock, scaledMs(500));
            started = sink->start(start);
        }
        if (!started.error.isEmpty() && started.outbox && started.outbox->heldBySend()) {
            tell(LinePriority::Error, started.error + "; try again once it has ended");
            co_return TryAgain;
        }
        if (!started.error.isEmpty()) {
            tell(LinePriority::Error, started.error);
            co_return started.held ? UsageError : FileError;
        }
        if (started.outbox)
            outboxesInUse << started.outbox->path();
        run.addSink(started.sink.get());
        sinks.push_back(std::move(started.sink));
    }
    for (const QString &line : readingsLeftElsewhere(start.outboxFolder, outboxesInUse))
        tell(LinePriority::Warning, line);

    // A rotated --out file is opened again by its name.
    QObject::connect(&run.stop(), &StopSignal::reopen, &run.stop(), [&run] { run.reopenFiles(); });
    // What a stop misses is filled from the loggers, from the newest
    // reading kept beside the outboxes.
    run.setStateFolder(start.outboxFolder);
    // The meters' descriptors first; the metrics' clients get what is left.
    MetricsServer::Limits limits;
    const int servers = (plan.metricsHost.isEmpty() ? 0 : 1) + (plan.alpacaHost.isEmpty() ? 0 : 1);
    const DescriptorBudget budget =
        descriptorBudget(int(fleet.meters.size()), int(plan.sinks.size()), limits.connections * std::max(1, servers));
    if (!budget.shortfall.isEmpty()) {
        tell(LinePriority::Error, budget.shortfall);
        co_return UsageError;
    }
    limits.connections = std::max(1, budget.forClients / std::max(1, servers));
    MetricsServer metrics([&run] { return run.metrics(); }, [&run](const QString &meter) { return run.safety(meter); },
                          limits);
    if (!plan.metricsHost.isEmpty()) {
        if (const QString error = metrics.listen(plan.metricsHost, plan.metricsPort); !error.isEmpty()) {
            tell(LinePriority::Error, error);
            co_return UsageError;
        }
        const QString where = plan.metricsHost.contains(u':') ? u'[' + plan.metricsHost + u']' : plan.metricsHost;
        tell(LinePriority::Info, QStringLiteral("metrics at http://%1:%2/metrics and roof safety at /safety/NAME, "
                                                "without authentication (at most %3 clients at once)")
                                     .arg(where)
                                     .arg(metrics.port())
                                     .arg(limits.connections));
    }
    // ASCOM Alpaca for imaging software: the same bounds, small form bodies.
    MetricsServer::Limits alpacaLimits = limits;
    alpacaLimits.bodyBytes = 4096;
    AlpacaServer alpaca({[&run] { return int(run.meters().size()); },
                         [&run](int number, bool judged) { return run.alpacaMeter(number, judged); }},
                        alpacaLimits);
    if (!plan.alpacaHost.isEmpty()) {
        if (const QString error = alpaca.listen(plan.alpacaHost, plan.alpacaPort); !error.isEmpty()) {
            tell(LinePriority::Error, error);
            co_return UsageError;
        }
        if (plan.alpacaDiscoveryPort != 0)
            if (const QString error = alpaca.discover(plan.alpacaDiscoveryPort); !error.isEmpty()) {
                tell(LinePriority::Error, error);
                co_return UsageError;
            }
        const QString where = plan.alpacaHost.contains(u':') ? u'[' + plan.alpacaHost + u']' : plan.alpacaHost;
        tell(LinePriority::Info,
             QStringLiteral("ASCOM Alpaca at http://%1:%2/api/v1/, %3 ObservingConditions and %3 SafetyMonitor "
                            "devices, without authentication")
                     .arg(where)
                     .arg(alpaca.port())
                     .arg(fleet.meters.size()) +
                 (plan.alpacaDiscoveryPort != 0
                      ? QStringLiteral("; discovery on UDP port %1").arg(alpaca.discoveryPort())
                      : QString()));
    }
    // What the run does, in one line for the service's log: where it reads
    // from, where it writes (a terminal's run stays quiet while all is well).
    QStringList into;
    for (const auto &sink : plan.sinks)
        into << sink->check().what;
    if (stderrIsJournal())
        tell(LinePriority::Notice,
             QStringLiteral("started: %1 every %2 s%3; %4; outboxes and the newest readings in %5")
                 .arg(fleet.meters.size() == 1 ? QStringLiteral("1 meter")
                                               : QStringLiteral("%1 meters").arg(fleet.meters.size()))
                 .arg(double(plan.intervalMs) / 1000)
                 .arg(call.parser.isSet("config") ? QStringLiteral(" from ") + call.parser.value("config") : QString())
                 .arg(into.join(QStringLiteral("; ")), start.outboxFolder));
    // Under systemd: ready once every meter is scheduled, a status line now
    // and then and at every change of a meter's health, the watchdog pinged
    // while the event loop turns.
    ServiceNotify service;
    QTimer serviceStatus;
    QObject::connect(&serviceStatus, &QTimer::timeout, &serviceStatus, [&] { service.status(run.statusLine()); });
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [&service] { service.watchdog(); });
    QObject::connect(&run.stop(), &StopSignal::stopped, &run.stop(), [&service] { service.stopping(); });
    const auto scheduled = [&] {
        service.ready(run.statusLine());
        run.setHealthChanged([&] { service.status(run.statusLine()); });
        serviceStatus.start(kServiceStatusMs);
        if (service.watchdogIntervalMs() > 0)
            watchdog.start(int(std::min<qint64>(service.watchdogIntervalMs(), 3600000)));
    };
    co_await run.run(scheduled);
    const int code = endOfRun(run, plan);
    if (run.abandoned() ||
        std::any_of(run.sinks().begin(), run.sinks().end(), [](const ReadingSink *s) { return s->abandoned(); })) {
        // A server's call is still in progress on its thread and cannot be
        // interrupted: the process ends without it. What it was sending is
        // still in the outbox.
        out() << Qt::flush;
        tell(LinePriority::Error,
             QStringLiteral("a server did not answer in time; what it was sent is still in its outbox"));
        err() << Qt::flush;
        std::_Exit(code);
    }
    co_return code;
}

} // namespace cli
