#include "monitorplan.h"

#include <QRegularExpression>

#include <cmath>
#include <utility>

namespace {
// The shared settings the command line can give over the file, by option name.
constexpr std::pair<const char *, QString FleetSettings::*> kSharedSettings[] = {
    {"out", &FleetSettings::out},
    {"db", &FleetSettings::db},
    {"pg", &FleetSettings::pg},
    {"pg-table", &FleetSettings::pgTable},
    {"mqtt", &FleetSettings::mqtt},
    {"topic-prefix", &FleetSettings::topicPrefix},
    {"mqtt-cafile", &FleetSettings::mqttCafile},
    {"mqtt-credentials", &FleetSettings::mqttCredentials},
    {"spool", &FleetSettings::spoolDir}};
} // namespace

QStringList MonitorArguments::settingNames()
{
    QStringList names;
    for (const auto &[name, member] : kSharedSettings)
        names << QString::fromLatin1(name);
    return names;
}

std::variant<MonitorPlan, QString> planMonitor(const MonitorArguments &arguments)
{
    MonitorPlan plan;
    FleetSettings &fleet = plan.fleet;
    const QHash<QString, QString> &given = arguments.given;
    if (!arguments.config.isEmpty())
        if (const auto error = readFleetConfig(arguments.config, fleet))
            return *error;
    for (const QString &host : arguments.hosts)
        if (const auto error = addFleetMeter(fleet, host, {}, {}, "--host " + host))
            return *error;
    for (const QString &device : arguments.serials)
        if (const auto error = addFleetMeter(fleet, {}, device, {}, "--serial " + device))
            return *error;
    if (const auto error = checkFleet(fleet))
        return *error;
    // The command line wins over the file.
    for (const auto &[name, member] : kSharedSettings)
        if (given.contains(QLatin1StringView(name)))
            fleet.*member = given.value(QLatin1StringView(name));
    bool ok = false;
    double every = fleet.everyS.value_or(0);
    if (given.contains(QStringLiteral("every")))
        every = given.value(QStringLiteral("every")).toDouble(&ok);
    else
        ok = fleet.everyS.has_value();
    if (!ok || !std::isfinite(every) || every < 0.1 || every > 86400)
        return "--every takes a number of seconds from 0.1 to 86400: " +
               given.value(QStringLiteral("every"), QString::number(every));
    plan.intervalMs = qint64(every * 1000);
    plan.timeoutMs = arguments.timeoutMs;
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
    // A password never on the command line or in a file others may read.
    static const QRegularExpression password(QStringLiteral(R"((^|\s)password\s*=)"));
    if (password.match(fleet.pg).hasMatch())
        return QStringLiteral("the PostgreSQL password goes in ~/.pgpass or PGPASSWORD, not in --pg");
    plan.table = fleet.pgTable.isEmpty() ? QStringLiteral("readings") : fleet.pgTable;
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    if (!identifier.match(plan.table).hasMatch())
        return "--pg-table takes a lower-case SQL name (letters, digits, _): " + plan.table;
    if (!fleet.mqtt.isEmpty()) {
        MqttOptions &mqtt = plan.mqtt;
        LinkSettings address;
        if (!parseHostAddress(fleet.mqtt, address,
                              fleet.mqttCafile.isEmpty() ? QStringLiteral("1883") : QStringLiteral("8883")))
            return "--mqtt takes host[:port]: " + fleet.mqtt;
        mqtt.host = address.ethernetIP;
        mqtt.port = address.ethernetPort.toInt();
        if (!fleet.topicPrefix.isEmpty())
            mqtt.topicPrefix = fleet.topicPrefix;
        if (mqtt.topicPrefix.contains(u'+') || mqtt.topicPrefix.contains(u'#'))
            return "--topic-prefix cannot hold the wildcards + and #: " + mqtt.topicPrefix;
        mqtt.cafile = fleet.mqttCafile;
        if (!fleet.mqttCredentials.isEmpty())
            if (const QString error = readCredentials(fleet.mqttCredentials, mqtt.user, mqtt.password);
                !error.isEmpty())
                return error;
        mqtt.willIsMonitors = fleet.meters.size() > 1;
        mqtt.willTopic = mqtt.topicPrefix +
                         (mqtt.willIsMonitors ? QStringLiteral("monitor") : fleet.meters.first().name) +
                         QStringLiteral("/status");
    }
    return plan;
}
