/*
 * Merges the configuration file with the command line and checks the result as one plan.
 * planMonitor() fills the fleet's settings from the file, adds the command line's meters, lays its
 * options over the file's, and only then derives sinks, sites and server addresses from the merged
 * settings. Sinks plan from that same fleet, so the overlay has to stay ahead of them. The first
 * error found is returned as text and the unfinished plan is dropped.
 */
#include "monitor/monitorplan.h"

#include <QRegularExpression>

#include <cmath>
#include <tuple>
#include <utility>

namespace {
// The keys come in the order of the kinds, and planMonitor() uses them both to read the file and
// to pick the sinks' options from the command line.
QStringList sinkKeys(const QList<const SinkKind *> &kinds)
{
    QStringList keys;
    for (const SinkKind *kind : kinds)
        for (const SinkSetting &setting : kind->settings)
            keys << setting.key;
    return keys;
}
} // namespace

// Each value is stored before it is checked, so after an error the rules may hold a refused number
// and must not be used.
QString safetyRulesOf(const QString &sun, const QString &darkerThan, const QString &readings, SafetyRules *rules)
{
    bool ok = true;
    if (!sun.isEmpty()) {
        rules->sunBelow = sun.toDouble(&ok);
        if (!ok || !std::isfinite(rules->sunBelow) || std::abs(rules->sunBelow) > 90)
            return "--safety-sun takes degrees from -90 to 90: " + sun;
    }
    if (!darkerThan.isEmpty()) {
        rules->darkerThan = darkerThan.toDouble(&ok);
        if (!ok || !std::isfinite(*rules->darkerThan))
            return "--safety-darker-than takes mpsas: " + darkerThan;
    }
    if (!readings.isEmpty()) {
        rules->hysteresis = readings.toInt(&ok);
        if (!ok || rules->hysteresis < 1 || rules->hysteresis > 100)
            return "--safety-readings takes a number of readings from 1 to 100: " + readings;
    }
    return {};
}

QStringList MonitorArguments::settingNames(const QList<const SinkKind *> &kinds)
{
    return sinkKeys(kinds) + sharedSettingNames();
}

std::variant<MonitorPlan, QString> planMonitor(const MonitorArguments &arguments, const QList<const SinkKind *> &kinds)
{
    MonitorPlan plan;
    FleetSettings &fleet = plan.fleet;
    const QHash<QString, QString> &given = arguments.given;
    if (!arguments.config.isEmpty())
        if (const auto error = readFleetConfig(arguments.config, fleet, sinkKeys(kinds)))
            return *error;
    // Meters from the command line join before checkFleet(), so that it sees them together with
    // the file's.
    for (const QString &host : arguments.hosts)
        if (const auto error = addFleetMeter(fleet, host, {}, {}, "--host " + host))
            return *error;
    for (const QString &device : arguments.serials)
        if (const auto error = addFleetMeter(fleet, {}, device, {}, "--serial " + device))
            return *error;
    if (const auto error = checkFleet(fleet))
        return *error;
    // The command line wins over the file.
    for (const QString &name : sharedSettingNames())
        if (given.contains(name))
            *sharedSetting(fleet, name) = given.value(name);
    for (const QString &key : sinkKeys(kinds))
        if (given.contains(key))
            fleet.sinkSettings.insert(key, given.value(key));
    bool ok = false;
    double every = fleet.everyS.value_or(0);
    if (given.contains(QStringLiteral("every")))
        every = given.value(QStringLiteral("every")).toDouble(&ok);
    else if (!fleet.everyS)
        return QStringLiteral("say how often to read each meter: --every SECONDS (or every = SECONDS in the "
                              "configuration file)");
    else
        ok = true;
    if (!ok || !std::isfinite(every) || every < 0.1 || every > 86400)
        return "--every takes a number of seconds from 0.1 to 86400: " +
               given.value(QStringLiteral("every"), QString::number(every));
    // A fraction of a millisecond is dropped; 2.5 seconds give 2500. The lower bound of 0.1 keeps
    // this at 100 or more, and MonitorRun divides by it.
    plan.intervalMs = qint64(every * 1000);
    plan.timeoutMs = arguments.timeoutMs;
    // The file's timeout counts only when the command line gave none; arguments.timeoutMs holds a
    // default then, so its value alone cannot tell.
    if (!given.contains(QStringLiteral("timeout")) && fleet.timeoutMs) {
        plan.timeoutMs = *fleet.timeoutMs;
        if (plan.timeoutMs < 1 || plan.timeoutMs > 600000)
            return QStringLiteral("timeout takes a number of milliseconds from 1 to 600000");
    }
    if (given.contains(QStringLiteral("count"))) {
        plan.count = given.value(QStringLiteral("count")).toLongLong(&ok);
        if (!ok || plan.count <= 0)
            return "--count takes a number above 0: " + given.value(QStringLiteral("count"));
    }
    for (const SinkKind *kind : kinds) {
        SinkPlanned sink = kind->plan(fleet);
        if (const auto *error = std::get_if<QString>(&sink))
            return *error;
        // A null plan is no error: the kind is left out, as the settings do not ask for it.
        if (auto &planned = std::get<std::unique_ptr<SinkPlan>>(sink))
            plan.sinks.push_back(std::move(planned));
    }
    // Where each meter stands (its own site, else the shared one): with a
    // site, a meter at its bright limit while the sun is up is in daylight.
    const auto siteOf = [](const QString &lat, const QString &lon, const QString &where,
                           std::optional<Site> *site) -> QString {
        // With neither given, the site is left as the caller set it, and that is no error.
        if (lat.isEmpty() && lon.isEmpty())
            return {};
        if (lat.isEmpty() || lon.isEmpty())
            return where + QStringLiteral("a site needs both lat and lon");
        Site given;
        const std::optional<double> latitude = parseDegrees(lat, u'N', u'S');
        const std::optional<double> longitude = parseDegrees(lon, u'E', u'W');
        // Zero only stands in for a text that could not be read, which the checks below refuse by
        // the empty optional.
        given.latitude = latitude.value_or(0);
        given.longitude = longitude.value_or(0);
        if (!latitude || !std::isfinite(given.latitude) || std::abs(given.latitude) > 90)
            return where + QStringLiteral("lat takes degrees from -90 to 90 (48.2083 or 48°12′30″N): ") + lat;
        if (!longitude || !std::isfinite(given.longitude) || std::abs(given.longitude) > 180)
            return where + QStringLiteral("lon takes degrees from -180 to 180 (16.37 or 16°22′E): ") + lon;
        *site = given;
        return {};
    };
    std::optional<Site> shared;
    if (const QString error = siteOf(fleet.lat, fleet.lon, {}, &shared); !error.isEmpty())
        return error;
    for (const FleetMeter &meter : fleet.meters) {
        // A meter's own site replaces the shared one as a pair: a meter with just a lat is an
        // error, not completed with the shared lon.
        std::optional<Site> own = shared;
        if (!meter.lat.isEmpty() || !meter.lon.isEmpty())
            if (const QString error = siteOf(meter.lat, meter.lon, meter.where + QStringLiteral(": "), &own);
                !error.isEmpty())
                return error;
        // An entry is added for a meter without a site too, since MonitorRun finds the site by the
        // meter's index.
        plan.sites.push_back(own);
    }
    if (!fleet.brightLimit.isEmpty()) {
        plan.health.brightLimit = fleet.brightLimit.toDouble(&ok);
        if (!ok || !std::isfinite(plan.health.brightLimit))
            return "--bright-limit takes mpsas: " + fleet.brightLimit;
    }
    // Copied after the option is read, so that health and roof safety judge by the same limit.
    plan.safety.brightLimit = plan.health.brightLimit;
    if (const QString error =
            safetyRulesOf(fleet.safetySun, fleet.safetyDarkerThan, fleet.safetyReadings, &plan.safety);
        !error.isEmpty())
        return error;
    if (!fleet.fillHours.isEmpty()) {
        const double hours = fleet.fillHours.toDouble(&ok);
        if (!ok || !std::isfinite(hours) || hours < 0 || hours > 24 * 31)
            return "--fill-hours takes a number of hours from 0 to 744: " + fleet.fillHours;
        // 1.5 hours become 5400000 ms; the upper bound of 744 hours is 31 days.
        plan.fillMs = std::llround(hours * 3600000);
    }
    if (!fleet.alpacaDiscovery.isEmpty()) {
        const int port = fleet.alpacaDiscovery.toInt(&ok);
        if (!ok || port < 0 || port > 65535)
            return "--alpaca-discovery takes a UDP port (0: none): " + fleet.alpacaDiscovery;
        plan.alpacaDiscoveryPort = quint16(port);
    }
    // The servers' ADDRESS:PORT, each empty when not asked for.
    for (const auto &[name, text, host, port] :
         {std::tuple{"alpaca", &fleet.alpaca, &plan.alpacaHost, &plan.alpacaPort},
          std::tuple{"metrics", &fleet.metrics, &plan.metricsHost, &plan.metricsPort}}) {
        if (text->isEmpty())
            continue;
        LinkSettings address;
        // toInt() gives 0 for a port that is no number, so the one comparison refuses both that
        // and port 0.
        if (!parseHostAddress(*text, address, QStringLiteral("0")) || address.ethernetPort.toInt() <= 0)
            return QStringLiteral("--%1 takes ADDRESS:PORT: ").arg(QLatin1String(name)) + *text;
        *host = address.ethernetIP;
        *port = quint16(address.ethernetPort.toInt());
    }
    return plan;
}
