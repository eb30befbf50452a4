// velmora monitor: the options, the sinks, the messages and the exit
// code; the run itself (each meter on its own schedule, the batches, the
// health) is monitor/monitorrun.

#include "cli/commands.h"

#include "async/signalwait.h"
#include "async/timescale.h"
#include "cli/cliout.h"
#include "monitor/alpacaserver.h"
#include "monitor/descriptors.h"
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

namespace cli {

namespace {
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
        err() << "velmora monitor: " << run.fatal() << "\n";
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
                    err() << "velmora monitor: meter " << meter->meter.name << ": slots " << meter->tally.text()
                          << "\n";
        err() << "velmora monitor: slots " << total.text() << "\n";
    }
    if (plan.count > 0 && lost > 0) {
        err() << lost << " of " << asked << (asked == 1 ? " reading lost\n" : " readings lost\n");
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
    } else if (const QString problem = writableProblem(folder); !problem.isEmpty()) {
        problems << problem;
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
    const auto say = [](const QString &line) { err() << "velmora monitor: " << line << "\n" << Qt::flush; };
    MonitorRun run(plan, say);
    const SinkEvents events{say, [&run](const QString &why) { run.fail(why, true); },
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
                err() << "velmora monitor: " << started.error << "; waiting for it to end\n" << Qt::flush;
            started = {};
            co_await pauseFor(&clock, scaledMs(500));
            started = sink->start(start);
        }
        if (!started.error.isEmpty() && started.outbox && started.outbox->heldBySend()) {
            err() << "velmora monitor: " << started.error << "; try again once it has ended\n";
            co_return TryAgain;
        }
        if (!started.error.isEmpty()) {
            err() << "velmora monitor: " << started.error << "\n";
            co_return started.held ? UsageError : FileError;
        }
        if (started.outbox)
            outboxesInUse << started.outbox->path();
        run.addSink(started.sink.get());
        sinks.push_back(std::move(started.sink));
    }
    for (const QString &line : readingsLeftElsewhere(start.outboxFolder, outboxesInUse))
        err() << "velmora monitor: " << line << "\n" << Qt::flush;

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
        err() << "velmora monitor: " << budget.shortfall << "\n";
        co_return UsageError;
    }
    limits.connections = std::max(1, budget.forClients / std::max(1, servers));
    MetricsServer metrics([&run] { return run.metrics(); }, [&run](const QString &meter) { return run.safety(meter); },
                          limits);
    if (!plan.metricsHost.isEmpty()) {
        if (const QString error = metrics.listen(plan.metricsHost, plan.metricsPort); !error.isEmpty()) {
            err() << "velmora monitor: " << error << "\n";
            co_return UsageError;
        }
        const QString where = plan.metricsHost.contains(u':') ? u'[' + plan.metricsHost + u']' : plan.metricsHost;
        err() << "velmora monitor: metrics at http://" << where << ':' << metrics.port()
              << "/metrics and roof safety at /safety/NAME, without authentication (at most " << limits.connections
              << " clients at once)\n"
              << Qt::flush;
    }
    // ASCOM Alpaca for imaging software: the same bounds, small form bodies.
    MetricsServer::Limits alpacaLimits = limits;
    alpacaLimits.bodyBytes = 4096;
    AlpacaServer alpaca({[&run] { return int(run.meters().size()); },
                         [&run](int number, bool judged) { return run.alpacaMeter(number, judged); }},
                        alpacaLimits);
    if (!plan.alpacaHost.isEmpty()) {
        if (const QString error = alpaca.listen(plan.alpacaHost, plan.alpacaPort); !error.isEmpty()) {
            err() << "velmora monitor: " << error << "\n";
            co_return UsageError;
        }
        if (plan.alpacaDiscoveryPort != 0)
            if (const QString error = alpaca.discover(plan.alpacaDiscoveryPort); !error.isEmpty()) {
                err() << "velmora monitor: " << error << "\n";
                co_return UsageError;
            }
        const QString where = plan.alpacaHost.contains(u':') ? u'[' + plan.alpacaHost + u']' : plan.alpacaHost;
        err() << "velmora monitor: ASCOM Alpaca at http://" << where << ':' << alpaca.port() << "/api/v1/, "
              << fleet.meters.size() << " ObservingConditions and " << fleet.meters.size()
              << " SafetyMonitor devices, without authentication"
              << (plan.alpacaDiscoveryPort != 0
                      ? QStringLiteral("; discovery on UDP port %1").arg(alpaca.discoveryPort())
                      : QString())
              << "\n"
              << Qt::flush;
    }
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
        err() << "velmora monitor: a server did not answer in time; what it was sent is still in its outbox\n"
              << Qt::flush;
        std::_Exit(code);
    }
    co_return code;
}

} // namespace cli
