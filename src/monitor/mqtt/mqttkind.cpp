// The monitor's readings to an MQTT broker: the settings, checked, and the
// outbox's address of a broker and topic prefix, written and read here alone.

#include "monitor/mqtt/mqttsink.h"

#include <QRegularExpression>

namespace {
const QString kMqtt = QStringLiteral("mqtt");
const QString kPrefix = QStringLiteral("topic-prefix");
const QString kCafile = QStringLiteral("mqtt-cafile");
const QString kCredentials = QStringLiteral("mqtt-credentials");
const QString kDiscovery = QStringLiteral("ha-discovery");
// Marks the second line of an outbox's address. MqttSink::target() writes it and mqttFromOutbox()
// refuses an address without it, so changing this text would make outboxes already on disk
// unreadable there.
const QString kPrefixField = QStringLiteral("prefix=");

// Holds checked options until the sink is wanted: check() only describes them, start() builds the
// MqttSink from a copy, so starting leaves the plan as it was.
class MqttPlan : public SinkPlan
{
public:
    explicit MqttPlan(MqttOptions options) : m_options(std::move(options)) {}
    StartedSink start(const SinkStart &start) const override
    {
        return startWithOutbox(std::make_unique<MqttSink>(m_options, start.events), start.outboxFolder);
    }

    SinkCheck check() const override
    {
        SinkCheck check{QStringLiteral("MQTT broker %1:%2, topics %3NAME/…, through an outbox")
                            .arg(m_options.host)
                            .arg(m_options.port)
                            .arg(m_options.topicPrefix),
                        {}};
        if (!m_options.cafile.isEmpty()) {
            check.what += QStringLiteral(", TLS checked against ") + m_options.cafile;
            // An unreadable CA file is listed as a problem rather than ending the check, so the
            // description is still completed.
            if (const QString problem = readableProblem(m_options.cafile); !problem.isEmpty())
                check.problems << problem;
        }
        if (!m_options.user.isEmpty())
            check.what += QStringLiteral(", as user ") + m_options.user;
        // The discovery prefix is kept without a trailing slash, unlike the topic prefix, so one
        // is added here, as homeAssistantDiscovery() adds its own.
        if (!m_options.discoveryPrefix.isEmpty())
            check.what += QStringLiteral(", Home Assistant discovery under ") + m_options.discoveryPrefix + u'/';
        return check;
    }

private:
    MqttOptions m_options;
};

SinkPlanned planMqtt(const FleetSettings &fleet)
{
    std::optional<MqttOptions> options;
    // The error is tested first because options stays empty both after an error and when no broker
    // was asked for.
    if (const QString error = mqttOptionsOf(fleet, &options); !error.isEmpty())
        return error;
    if (!options)
        return noSink();
    return std::make_unique<MqttPlan>(*options);
}

// Rebuilds a plan from the address an outbox recorded. The CA file and credentials are not part of
// that address, so they come from the given settings; meters, will topic and discovery keep their
// defaults.
SinkPlanned mqttFromOutbox(const QString &path, const QString &address, const QHash<QString, QString> &given)
{
    const QString first = address.section(u'\n', 0, 0);
    const QString second = address.section(u'\n', 1);
    MqttOptions options;
    LinkSettings broker;
    if (!second.startsWith(kPrefixField) || !parseHostAddress(first, broker, QStringLiteral("1883")))
        return path + QStringLiteral(" records no broker address: ") + first;
    options.host = broker.ethernetIP;
    options.port = broker.ethernetPort.toInt();
    options.topicPrefix = second.mid(kPrefixField.size());
    options.cafile = given.value(kCafile);
    if (given.contains(kCredentials))
        if (const QString why = readCredentials(given.value(kCredentials), options.user, options.password);
            !why.isEmpty())
            return why;
    return std::make_unique<MqttPlan>(options);
}
} // namespace

// The port is always written out, so a host given with or without the default port yields the same
// address. User and CA file are left out: changing them does not change the address.
QString MqttSink::target(const MqttOptions &options)
{
    return options.host + u':' + QString::number(options.port) + u'\n' + kPrefixField + options.topicPrefix;
}

// An empty return means no error. *options is set only when a broker was given and every check
// passed; without a broker it is left untouched.
QString mqttOptionsOf(const FleetSettings &fleet, std::optional<MqttOptions> *options)
{
    const QHash<QString, QString> &given = fleet.sinkSettings;
    const QString host = given.value(kMqtt);
    QString discovery = given.value(kDiscovery);
    if (discovery.isEmpty() && given.contains(kDiscovery))
        discovery = QStringLiteral("yes"); // the flag alone
    // Has to come before the plain return for an empty host, which would otherwise drop the
    // discovery setting silently.
    if (host.isEmpty() && !discovery.isEmpty())
        return QStringLiteral("--ha-discovery needs --mqtt, the broker Home Assistant reads");
    if (host.isEmpty())
        return {};
    MqttOptions mqtt;
    const QString cafile = given.value(kCafile);
    LinkSettings address;
    // A CA file means TLS, so it also moves the default port from 1883 to 8883.
    if (!parseHostAddress(host, address, cafile.isEmpty() ? QStringLiteral("1883") : QStringLiteral("8883")))
        return "--mqtt takes host[:port]: " + host;
    mqtt.host = address.ethernetIP;
    mqtt.port = address.ethernetPort.toInt();
    if (const QString prefix = given.value(kPrefix); !prefix.isEmpty())
        mqtt.topicPrefix = prefix;
    // Tested after the default is settled, so whichever prefix is used is covered. MQTT allows
    // wildcards in subscriptions only; a publish to such a topic fails, and feed() would stop at
    // the same row each time.
    if (mqtt.topicPrefix.contains(u'+') || mqtt.topicPrefix.contains(u'#'))
        return "--topic-prefix cannot hold the wildcards + and #: " + mqtt.topicPrefix;
    mqtt.cafile = cafile;
    if (const QString credentials = given.value(kCredentials); !credentials.isEmpty())
        if (const QString error = readCredentials(credentials, mqtt.user, mqtt.password); !error.isEmpty())
            return error;
    mqtt.willIsMonitors = fleet.meters.size() > 1;
    // Home Assistant's discovery: "yes" takes its usual prefix.
    static const QRegularExpression yes(QStringLiteral("^(yes|true|on|1)$"), QRegularExpression::CaseInsensitiveOption);
    // "YES" gives "homeassistant", "0" sets no prefix and so announces nothing, and other text
    // such as "ha" is itself the prefix.
    static const QRegularExpression no(QStringLiteral("^(no|false|off|0)$"), QRegularExpression::CaseInsensitiveOption);
    if (yes.match(discovery).hasMatch())
        mqtt.discoveryPrefix = QStringLiteral("homeassistant");
    else if (!discovery.isEmpty() && !no.match(discovery).hasMatch())
        mqtt.discoveryPrefix = discovery;
    if (mqtt.discoveryPrefix.contains(u'+') || mqtt.discoveryPrefix.contains(u'#'))
        return "--ha-discovery takes yes or a topic prefix without + and #: " + mqtt.discoveryPrefix;
    for (const FleetMeter &meter : fleet.meters)
        mqtt.meters << meter.name;
    // A connection has one will. With a single meter "roof" and prefix "sky/" it is that meter's
    // own "sky/roof/status"; with several it is "sky/monitor/status". The list must not be empty,
    // as first() needs an element.
    mqtt.willTopic = mqtt.topicPrefix + (mqtt.willIsMonitors ? QStringLiteral("monitor") : fleet.meters.first().name) +
                     QStringLiteral("/status");
    *options = mqtt;
    return {};
}

// Built on the first call and shared afterwards. The first settings list serves planMqtt; the
// second, shorter one serves mqttFromOutbox, which takes host and prefix from the outbox's
// address.
const SinkKind &mqttSinkKind()
{
    static const SinkKind kind{
        QStringLiteral("mqtt"),
        {{kMqtt, QStringLiteral("Also publish each reading to this MQTT broker."), QStringLiteral("host[:port]")},
         {kPrefix, QStringLiteral("The MQTT topics' prefix (default sky/)."), QStringLiteral("prefix")},
         {kCafile, QStringLiteral("Connect to the broker over TLS, trusting this CA."), QStringLiteral("file")},
         {kCredentials, QStringLiteral("The broker's user (first line) and password (second line)."),
          QStringLiteral("file")},
         {kDiscovery,
          QStringLiteral("Announce each meter's sky brightness and temperature to Home Assistant\n"
                         "(MQTT discovery under homeassistant/)."),
          {}}},
        planMqtt,
        {{kCafile, QStringLiteral("For a broker over TLS: the CA to trust."), QStringLiteral("file")},
         {kCredentials, QStringLiteral("For a broker with a password: user (first line), password (second)."),
          QStringLiteral("file")}},
        mqttFromOutbox};
    return kind;
}
