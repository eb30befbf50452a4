#include "monitor/fleetconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

bool parseHostAddress(const QString &host, LinkSettings &settings, const QString &defaultPort)
{
    settings.kind = ConnectionEthernet;
    QString address = host;
    QString port = defaultPort;
    bool shaped = true;
    if (host.startsWith(u'[')) {
        const qsizetype close = host.indexOf(u']');
        shaped = close > 1 && (close + 1 == host.size() || host.at(close + 1) == u':');
        address = host.mid(1, close - 1);
        if (shaped && close + 1 < host.size())
            port = host.mid(close + 2);
    } else if (host.count(u':') == 1) {
        address = host.section(u':', 0, 0);
        port = host.section(u':', 1);
    } else if (host.count(u':') > 1) {
        shaped = false; // an IPv6 address goes in brackets
    }
    settings.ethernetIP = address;
    settings.ethernetPort = port;
    bool ok = false;
    const uint number = port.toUInt(&ok);
    return shaped && !address.isEmpty() && ok && number > 0 && number <= 65535;
}

bool isMeterName(const QString &name)
{
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9._:-]{1,64}$"));
    return shape.match(name).hasMatch();
}

QString defaultMeterName(const LinkSettings &settings)
{
    QString name = settings.kind == ConnectionEthernet ? settings.ethernetIP + u':' + settings.ethernetPort
                                                       : QFileInfo(settings.usbPort).fileName();
    for (QChar &c : name)
        if (!isMeterName(QString(c)))
            c = u'_';
    return name.left(64);
}

std::optional<QString> addFleetMeter(FleetSettings &settings, const QString &host, const QString &serial,
                                     const QString &name, const QString &where)
{
    FleetMeter meter;
    meter.where = where;
    if (!host.isEmpty()) {
        if (!parseHostAddress(host, meter.settings))
            return kNotAnAddress + host;
    } else {
        meter.settings.kind = ConnectionUSB;
        meter.settings.usbPort = serial;
    }
    meter.name = name.isEmpty() ? defaultMeterName(meter.settings) : name;
    if (!isMeterName(meter.name))
        return QStringLiteral("a meter's name is letters, digits, '.', '_', '-' and ':' (at most 64): ") + meter.name;
    settings.meters.append(meter);
    return std::nullopt;
}

namespace {
// The monitor's own shared keys, by the member each sets (every and
// timeout are numbers, read apart).
constexpr std::pair<const char *, QString FleetSettings::*> kSharedSettings[] = {
    {"outbox-folder", &FleetSettings::outboxFolder},
    {"spool", &FleetSettings::outboxFolder}, // its name in earlier versions
    {"lat", &FleetSettings::lat},
    {"lon", &FleetSettings::lon},
    {"bright-limit", &FleetSettings::brightLimit},
    {"metrics", &FleetSettings::metrics},
    {"fill-hours", &FleetSettings::fillHours},
    {"alpaca", &FleetSettings::alpaca},
    {"alpaca-discovery", &FleetSettings::alpacaDiscovery},
    {"safety-sun", &FleetSettings::safetySun},
    {"safety-darker-than", &FleetSettings::safetyDarkerThan},
    {"safety-readings", &FleetSettings::safetyReadings}};
const QStringList kMeterKeys = {"host", "serial", "name", "lat", "lon"};

QString unquoted(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        value = value.mid(1, value.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\""));
    return value;
}
} // namespace

QStringList sharedSettingNames()
{
    QStringList names;
    for (const auto &[name, member] : kSharedSettings)
        names << QString::fromLatin1(name);
    return names;
}

QString *sharedSetting(FleetSettings &settings, const QString &name)
{
    for (const auto &[key, member] : kSharedSettings)
        if (name == QLatin1StringView(key))
            return &(settings.*member);
    return nullptr;
}

std::optional<QString> readFleetConfig(const QString &fileName, FleetSettings &settings, const QStringList &sinkKeys)
{
    const QStringList sharedKeys = QStringList{"every", "timeout"} + sinkKeys + sharedSettingNames();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return fileName + QStringLiteral(": ") + file.errorString();
    // A file others can change could send the readings, and a broker's
    // password, elsewhere: refused, as ssh refuses such keys.
    struct stat info {
    };
    if (::fstat(file.handle(), &info) == 0) {
        if (info.st_mode & (S_IWGRP | S_IWOTH))
            return fileName + QStringLiteral(": others can write to it (mode %1); chmod go-w %2")
                                  .arg(QString::number(info.st_mode & 07777, 8).rightJustified(4, u'0'), fileName);
        if (info.st_uid != ::geteuid() && info.st_uid != 0)
            return fileName +
                   QStringLiteral(": it belongs to another user (uid %1); it must be yours or root's").arg(info.st_uid);
    }
    struct Group {
        QString id;
        int line = 0;
        QString host, serial, name, lat, lon;
    };
    QList<Group> groups;
    bool inMeter = false;
    int lineNumber = 0;
    const auto at = [&](int line) { return fileName + u':' + QString::number(line) + QStringLiteral(": "); };
    const auto finishGroup = [&]() -> std::optional<QString> {
        if (!inMeter)
            return std::nullopt;
        const Group &group = groups.last();
        if (group.host.isEmpty() == group.serial.isEmpty())
            return at(group.line) + QStringLiteral("meter [") + group.id +
                   QStringLiteral("] needs either host or serial");
        if (auto error = addFleetMeter(settings, group.host, group.serial, group.name.isEmpty() ? group.id : group.name,
                                       fileName + u':' + QString::number(group.line)))
            return at(group.line) + *error;
        settings.meters.last().lat = group.lat;
        settings.meters.last().lon = group.lon;
        return std::nullopt;
    };
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                return at(lineNumber) + QStringLiteral("a group is written [name]: ") + line;
            if (auto error = finishGroup())
                return error;
            const QString id = line.mid(1, line.size() - 2).trimmed();
            if (id.compare(QStringLiteral("General"), Qt::CaseInsensitive) == 0) {
                inMeter = false;
                continue;
            }
            if (id.isEmpty())
                return at(lineNumber) + QStringLiteral("a group needs a name");
            inMeter = true;
            groups.append(Group{id, lineNumber, {}, {}, {}, {}, {}});
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (equals <= 0)
            return at(lineNumber) + QStringLiteral("not a key = value line: ") + line;
        const QString key = line.left(equals).trimmed();
        QString value = unquoted(line.mid(equals + 1));
        if (inMeter) {
            if (!kMeterKeys.contains(key))
                return at(lineNumber) + QStringLiteral("unknown key '") + key +
                       QStringLiteral("' in a meter's group (") + kMeterKeys.join(QStringLiteral(", ")) + u')';
            Group &group = groups.last();
            (key == "host"     ? group.host
             : key == "serial" ? group.serial
             : key == "lat"    ? group.lat
             : key == "lon"    ? group.lon
                               : group.name) = value;
            continue;
        }
        if (!sharedKeys.contains(key))
            return at(lineNumber) + QStringLiteral("unknown key '") + key + QStringLiteral("' (") +
                   sharedKeys.join(QStringLiteral(", ")) + u')';
        if (value.isEmpty())
            return at(lineNumber) + key + QStringLiteral(" needs a value");
        // The folders systemd gives a service instance, so that one file
        // serves any instance's name.
        for (const char *variable : {"STATE_DIRECTORY", "CREDENTIALS_DIRECTORY"}) {
            const QString name = u'$' + QLatin1String(variable);
            if (!value.startsWith(name + u'/') && value != name)
                continue;
            const QString folder = qEnvironmentVariable(variable).section(u':', 0, 0);
            if (folder.isEmpty())
                return at(lineNumber) + key + QStringLiteral(" names ") + name +
                       QStringLiteral(", which only the service's systemd sets (StateDirectory=, LoadCredential=)");
            value = folder + value.mid(name.size());
        }
        if (key == "every") {
            bool ok = false;
            settings.everyS = value.toDouble(&ok);
            if (!ok)
                return at(lineNumber) + QStringLiteral("every takes a number of seconds: ") + value;
        } else if (key == "timeout") {
            bool ok = false;
            settings.timeoutMs = value.toInt(&ok);
            if (!ok)
                return at(lineNumber) + QStringLiteral("timeout takes a number of milliseconds: ") + value;
        } else if (QString *shared = sharedSetting(settings, key)) {
            *shared = value;
        } else {
            settings.sinkSettings.insert(key, value);
        }
    }
    return finishGroup();
}

std::optional<QString> checkFleet(const FleetSettings &settings)
{
    if (settings.meters.isEmpty())
        return QStringLiteral("name a meter with --host, --serial or --config FILE");
    // Two meters of one name would mix their rows.
    QSet<QString> seen;
    for (const FleetMeter &meter : settings.meters) {
        if (seen.contains(meter.name))
            return meter.where + QStringLiteral(": a second meter named ") + meter.name;
        seen.insert(meter.name);
    }
    return std::nullopt;
}
