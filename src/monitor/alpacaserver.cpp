/*
 * Serves the meters over HTTP as Alpaca devices, each meter once as ObservingConditions and once
 * as SafetyMonitor under the same number, and answers discovery datagrams on UDP. respond() checks
 * method, path and device number and hands over to management() or device(), whose JSON answers
 * are built by reply(). A request wrong in form gets a plain-text 400 or 405, while a device's own
 * error travels in ErrorNumber of an HTTP 200 answer. Meter values are asked of the source at each
 * request; what stays between requests is the connected flags, the transaction counter and the
 * discovery socket.
 */
#include "monitor/alpacaserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>

#include <cmath>

namespace {
// ASCOM's reserved error numbers.
constexpr int kNotImplemented = 0x400;
constexpr int kInvalidValue = 0x401;
constexpr int kValueNotSet = 0x402;
constexpr int kNotConnected = 0x407;

// In lower case because they are compared with path segments as they come; deviceTypeName gives
// the spelling for the device list.
const QString kObservingConditions = QStringLiteral("observingconditions");
const QString kSafetyMonitor = QStringLiteral("safetymonitor");

// The sensors an ObservingConditions device can have; the meter gives two.
const QStringList kSensors = {"cloudcover",    "dewpoint",   "humidity",       "pressure", "rainrate",
                              "skybrightness", "skyquality", "skytemperature", "starfwhm", "temperature",
                              "winddirection", "windgust",   "windspeed"};
// Must stay a subset of kSensors: a sensor named there but not here is answered as not
// implemented, one in neither list as unknown.
const QStringList kMeterSensors = {"skyquality", "temperature"};

// A form's or a query's fields by their names in lower case (the standard
// takes them whatever their case), '+' a space, percent-decoded.
QHash<QString, QString> fieldsOf(const QByteArray &encoded)
{
    QHash<QString, QString> fields;
    for (const QByteArray &pair : encoded.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        // A pair without '=' becomes a field with an empty value, which device() tells apart from
        // an absent one.
        QByteArray name = equals < 0 ? pair : pair.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        // Done before the percent-decoding, so that an encoded plus survives: "a%2Bb+c" becomes
        // "a+b c".
        name.replace('+', ' ');
        value.replace('+', ' ');
        // A name given twice, in whatever case, keeps its last value.
        fields.insert(QUrl::fromPercentEncoding(name).toLower(), QUrl::fromPercentEncoding(value));
    }
    return fields;
}

// A transaction id as the standard gives it: 0 to 4294967295, 0 when absent or not one.
quint32 transactionId(const QString &text)
{
    bool ok = false;
    // Read at 64 bits so that a number too large is seen as such: 4294967297 gives 0, where a bare
    // cast would wrap it to 1.
    const qulonglong value = text.trimmed().toULongLong(&ok);
    return ok && value <= 0xFFFFFFFFULL ? quint32(value) : 0;
}

// Any other type would be named SafetyMonitor, so callers pass one of the two constants.
QString deviceTypeName(const QString &type)
{
    return type == kObservingConditions ? QStringLiteral("ObservingConditions") : QStringLiteral("SafetyMonitor");
}

// For requests that are wrong in form; it uses no server transaction number, as reply() does.
HttpResponse badRequest(const QString &why)
{
    return HttpServer::plain(400, why.toUtf8() + '\n');
}
} // namespace

// What one request carries through the handlers: its fields by lower-case name, and the client's
// transaction id, which reply() sends back.
struct AlpacaServer::Call {
    QHash<QString, QString> fields;
    quint32 clientTransaction = 0;
};

AlpacaServer::AlpacaServer(Source meters, Limits limits) : HttpServer(limits), m_meters(std::move(meters)) {}

AlpacaServer::~AlpacaServer() = default;

// Starts answering discovery on `udpPort`; returns an empty text on success, otherwise the reason.
// A second call replaces the socket of the first.
QString AlpacaServer::discover(quint16 udpPort)
{
    m_discovery = std::make_unique<QUdpSocket>();
    // Sharing the address lets other Alpaca servers on this computer listen on the same discovery
    // port.
    if (!m_discovery->bind(QHostAddress::AnyIPv4, udpPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        // Taken before the reset, which destroys the socket that holds the text.
        const QString error = m_discovery->errorString();
        m_discovery.reset();
        return QStringLiteral("cannot answer Alpaca discovery on UDP port %1: %2").arg(udpPort).arg(error);
    }
    connect(m_discovery.get(), &QUdpSocket::readyRead, this, [this] {
        // Each waiting datagram is read, also one that is no discovery request: readyRead does not
        // come again while one is left pending.
        while (m_discovery->hasPendingDatagrams()) {
            QHostAddress from;
            quint16 fromPort = 0;
            // At most 256 bytes are kept, enough for the prefix test below; readDatagram drops the
            // rest of a longer datagram.
            QByteArray datagram(int(std::min<qint64>(m_discovery->pendingDatagramSize(), 256)), '\0');
            const qint64 n = m_discovery->readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
            // Only the start is compared, so text after the prefix does no harm. The answer goes
            // to the sender alone and carries the port of the HTTP server at that moment.
            if (n > 0 && datagram.left(int(n)).startsWith("alpacadiscovery1"))
                m_discovery->writeDatagram(
                    QJsonDocument(QJsonObject{{"AlpacaPort", int(HttpServer::port())}}).toJson(QJsonDocument::Compact),
                    from, fromPort);
        }
    });
    return {};
}

// An id that stays the same from one run to the next: a version 5 UUID is a hash of the namespace
// and the key, for example "serial:1234/safetymonitor". A meter without a serial number is keyed
// by its name, so renaming it gives its devices new ids. Changing the namespace or the key's form
// would change the id of every device, and clients would take them for new ones.
QString AlpacaServer::uniqueId(const AlpacaMeter &meter, const QString &deviceType)
{
    static const QUuid kNamespace(QStringLiteral("{6f3b1c52-8a4e-4c1e-9a55-3d2b0e7f4a10}"));
    const QString key =
        (meter.serial ? QStringLiteral("serial:%1").arg(*meter.serial) : QStringLiteral("name:") + meter.name) + u'/' +
        deviceType.toLower();
    return QUuid::createUuidV5(kNamespace, key).toString(QUuid::WithoutBraces);
}

quint32 AlpacaServer::nextServerTransaction()
{
    // From 1, rising; past the largest it starts again at 1 (0 means none).
    m_serverTransaction = m_serverTransaction == 0xFFFFFFFFU ? 1 : m_serverTransaction + 1;
    return m_serverTransaction;
}

// Builds the JSON answer to one call. Each use takes the next server transaction number, so a
// request must pass here only once. Callers with nothing to return pass Undefined.
HttpResponse AlpacaServer::reply(const Call &call, const QJsonValue &value, int error, const QString &message)
{
    // Widened to 64 bits because ids go up to 4294967295; as an int, those above 2147483647 would
    // come out negative.
    QJsonObject object{{"ClientTransactionID", qint64(call.clientTransaction)},
                       {"ServerTransactionID", qint64(nextServerTransaction())},
                       {"ErrorNumber", error},
                       {"ErrorMessage", message}};
    // Value is left out after an error and for calls that return nothing, rather than sent as
    // null.
    if (!value.isUndefined() && error == 0)
        object.insert("Value", value);
    return {200, "application/json; charset=utf-8", QJsonDocument(object).toJson(QJsonDocument::Compact), {}};
}

HttpResponse AlpacaServer::respond(const HttpRequest &request)
{
    const bool put = request.method == "PUT";
    // HEAD goes the same way as GET from here on.
    if (!put && request.method != "GET" && request.method != "HEAD") {
        HttpResponse response = plain(405, "only GET and PUT\n");
        response.allow = "GET, HEAD, PUT";
        return response;
    }
    Call call;
    // GET's parameters in the query, PUT's in its form body.
    call.fields = fieldsOf(put ? request.body : request.query);
    call.clientTransaction = transactionId(call.fields.value(QStringLiteral("clienttransactionid")));
    const QString &path = request.path;
    if (path != path.toLower())
        return badRequest(QStringLiteral("Alpaca's paths are in lower case"));
    // Empty parts are dropped, so a doubled or trailing slash does not matter for a device's path;
    // management() compares the whole path and does not allow it.
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (parts.value(0) == QLatin1String("management") || parts.value(0) == QLatin1String("setup"))
        return management(request, call);
    // "/api/v1/safetymonitor/0/issafe" splits into exactly these five parts: api, v1, type,
    // number, member.
    if (parts.size() != 5 || parts[0] != QLatin1String("api") || parts[1] != QLatin1String("v1"))
        return badRequest(QStringLiteral("not an Alpaca path: /api/v1/TYPE/NUMBER/MEMBER, /management/…, /setup"));
    const QString &type = parts[2];
    if (type != kObservingConditions && type != kSafetyMonitor)
        return badRequest(QStringLiteral("no device of this type here: observingconditions and safetymonitor"));
    bool ok = false;
    const uint number = parts[3].toUInt(&ok);
    // A sign is refused so that "+1" is not a second spelling of device 1.
    if (!ok || parts[3].startsWith(u'+') || parts[3].startsWith(u'-'))
        return badRequest(QStringLiteral("the device number is not a number"));
    const int count = m_meters.count();
    // The number must be below the count before device() asks the source for that meter. Both
    // types share this range, as every meter is a device of each.
    if (number >= uint(count))
        return badRequest(QStringLiteral("no %1 device %2 here (0 to %3)").arg(type).arg(number).arg(count - 1));
    return device(request, call, type, int(number), parts[4]);
}

// Answers the server's own paths, which belong to no device and need no connection.
HttpResponse AlpacaServer::management(const HttpRequest &request, const Call &call)
{
    // respond() lets PUT through for the devices' sake, so it is turned away here.
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse response = plain(405, "only GET\n");
        response.allow = "GET, HEAD";
        return response;
    }
    QList<AlpacaMeter> meters;
    // The second argument is true only for a safety monitor's request, in device(); the names and
    // serial numbers needed here do without it.
    for (int i = 0; i < m_meters.count(); ++i)
        meters.append(m_meters.meter(i, false));
    const QString &path = request.path;
    // The list of API versions served; 1 is the "v1" that respond() demands in a device's path.
    if (path == QLatin1String("/management/apiversions"))
        return reply(call, QJsonArray{1});
    if (path == QLatin1String("/management/v1/description"))
        return reply(call, QJsonObject{{"ServerName", "velmora monitor"},
                                       {"Manufacturer", "Velmora"},
                                       {"ManufacturerVersion", QStringLiteral(VELMORA_VERSION)},
                                       {"Location", ""}});
    if (path == QLatin1String("/management/v1/configureddevices")) {
        QJsonArray devices;
        // Numbers start at 0 within each type: two meters give ObservingConditions 0 and 1, then
        // SafetyMonitor 0 and 1. DeviceNumber is the index respond() takes from the path, so the
        // order of the source decides it.
        for (const QString &type : {kObservingConditions, kSafetyMonitor})
            for (qsizetype i = 0; i < meters.size(); ++i)
                devices.append(QJsonObject{{"DeviceName", meters[i].name},
                                           {"DeviceType", deviceTypeName(type)},
                                           {"DeviceNumber", int(i)},
                                           {"UniqueID", uniqueId(meters[i], type)}});
        return reply(call, devices);
    }
    // The pages a browser opens: nothing is set up here, the monitor's
    // configuration file says it all.
    if (path == QLatin1String("/setup") || path.startsWith(QLatin1String("/setup/v1/"))) {
        QByteArray page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>velmora monitor</title></head>"
                          "<body><h1>velmora monitor</h1><p>Its meters and their devices are set in the monitor's "
                          "configuration file; nothing is set up here.</p><ul>";
        // Names are escaped, so that one holding "<" or "&" shows as written.
        for (qsizetype i = 0; i < meters.size(); ++i)
            page += "<li>" + meters[i].name.toHtmlEscaped().toUtf8() + ": ObservingConditions and SafetyMonitor " +
                    QByteArray::number(i) + "</li>";
        page += "</ul></body></html>\n";
        return {200, "text/html; charset=utf-8", page, {}};
    }
    return badRequest(QStringLiteral("not a management path: /management/apiversions, /management/v1/description, "
                                     "/management/v1/configureddevices"));
}

// Answers one member of one device. The order of the branches matters: unknown members and wrong
// methods first, then what holds without a connection, then the connection check, and after it the
// members that need one. A new branch must go on the right side of that check. `number` must
// already be within the source's count.
HttpResponse AlpacaServer::device(const HttpRequest &request, const Call &call, const QString &type, int number,
                                  const QString &member)
{
    // Asked once, so that all parts of one answer come from the same state of the meter.
    const AlpacaMeter meter = m_meters.meter(number, type == kSafetyMonitor);
    const bool put = request.method == "PUT";
    const bool observing = type == kObservingConditions;
    // The connected flag belongs to the device, not to a client: one client's disconnect holds for
    // all. The type is part of the key, so "observingconditions/0" and "safetymonitor/0" connect
    // separately.
    const QString key = type + u'/' + QString::number(number);
    const bool connected = m_connected.value(key, false);
    static const QStringList commonGets = {"connected",  "connecting",       "description",
                                           "driverinfo", "driverversion",    "interfaceversion",
                                           "name",       "supportedactions", "devicestate"};
    static const QStringList commonPuts = {"connected",    "connect",     "disconnect",   "action",
                                           "commandblind", "commandbool", "commandstring"};
    static const QStringList observingGets =
        kSensors + QStringList{"averageperiod", "sensordescription", "timesincelastupdate"};
    static const QStringList observingPuts = {"averageperiod", "refresh"};
    // These two lists decide between 400 and 405 below: a member in neither is unknown, one only
    // in the other method's list is known but wrongly called. A new member needs an entry here as
    // well as a branch.
    const QStringList gets = commonGets + (observing ? observingGets : QStringList{"issafe"});
    const QStringList puts = commonPuts + (observing ? observingPuts : QStringList());
    if (!gets.contains(member) && !puts.contains(member))
        return badRequest(QStringLiteral("no member %1 of %2").arg(member, type));
    if (!(put ? puts : gets).contains(member)) {
        HttpResponse response = plain(405, (put ? "this member is read with GET\n" : "this member is set with PUT\n"));
        response.allow = put ? "GET, HEAD" : "PUT";
        return response;
    }
    // Nothing when the field is absent, an empty text when it was sent empty. `name` must be in
    // lower case, as fieldsOf stores it.
    const auto field = [&](const char *name) -> std::optional<QString> {
        const auto found = call.fields.constFind(QString::fromLatin1(name));
        return found == call.fields.cend() ? std::nullopt : std::optional(*found);
    };
    // Milliseconds since the last reading; a negative value stands for no reading.
    const qint64 sinceMs = meter.readAt.isValid() ? meter.readAt.msecsTo(QDateTime::currentDateTimeUtc()) : -1;

    // The members every device has.
    if (put && member == QLatin1String("connected")) {
        // "True" and "FALSE" count too; anything else, or no field at all, leaves the flag as it
        // was.
        const std::optional<QString> value = field("connected");
        if (!value || (value->compare(QStringLiteral("true"), Qt::CaseInsensitive) != 0 &&
                       value->compare(QStringLiteral("false"), Qt::CaseInsensitive) != 0))
            return badRequest(QStringLiteral("Connected must be true or false"));
        m_connected.insert(key, value->compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0);
        return reply(call, QJsonValue::Undefined);
    }
    // Connecting only sets the flag and is done when the answer goes out, which is why
    // "connecting" is false at all times.
    if (put && (member == QLatin1String("connect") || member == QLatin1String("disconnect"))) {
        m_connected.insert(key, member == QLatin1String("connect"));
        return reply(call, QJsonValue::Undefined);
    }
    // Takes the action and the commands. Past this point a PUT can only be averageperiod or
    // refresh, so the branches for other members need not look at the method.
    if (put && member != QLatin1String("averageperiod") && member != QLatin1String("refresh"))
        return reply(call, QJsonValue::Undefined, kNotImplemented,
                     QStringLiteral("%1 is not implemented: no actions or commands").arg(member));
    if (member == QLatin1String("connected"))
        return reply(call, connected);
    if (member == QLatin1String("connecting"))
        return reply(call, false);
    if (member == QLatin1String("description"))
        return reply(call, observing ? QStringLiteral("NBX night-sky brightness meter %1: the sky's quality at the "
                                                      "zenith and the meter's own temperature")
                                           .arg(meter.name)
                                     : QStringLiteral("The roof's safety by NBX night-sky brightness meter %1: the "
                                                      "sun, the meter answering and a clear, dark sky")
                                           .arg(meter.name));
    if (member == QLatin1String("driverinfo"))
        return reply(call, QStringLiteral("velmora monitor: a network of NBX night-sky brightness meters, read on "
                                          "their own schedules"));
    if (member == QLatin1String("driverversion"))
        return reply(call, QStringLiteral(VELMORA_VERSION));
    // The interface versions that brought connect, connecting and devicestate: 2 for
    // ObservingConditions, 3 for SafetyMonitor.
    if (member == QLatin1String("interfaceversion"))
        return reply(call, observing ? 2 : 3);
    if (member == QLatin1String("name"))
        return reply(call, meter.name);
    if (member == QLatin1String("supportedactions"))
        return reply(call, QJsonArray());
    if (member == QLatin1String("devicestate")) {
        QJsonArray state;
        // Without a connection the list is empty and no error is given. A value the meter does not
        // have yet is left out, not sent as 0.
        if (connected) {
            if (observing) {
                if (meter.mpsas)
                    state.append(QJsonObject{{"Name", "SkyQuality"}, {"Value", *meter.mpsas}});
                if (meter.temperatureC)
                    state.append(QJsonObject{{"Name", "Temperature"}, {"Value", *meter.temperatureC}});
                if (sinceMs >= 0)
                    state.append(QJsonObject{{"Name", "TimeSinceLastUpdate"}, {"Value", double(sinceMs) / 1000}});
            } else {
                state.append(QJsonObject{{"Name", "IsSafe"}, {"Value", meter.safe}});
            }
            // No TimeStamp (it may be left out): the definition's "oneOf" takes
            // any date string for both of its string forms and refuses it.
        }
        return reply(call, state);
    }

    // The safety monitor: not connected, or a meter silent, is not safe.
    if (member == QLatin1String("issafe"))
        return reply(call, connected && meter.safe);

    // The sensors: what each one is, whether connected or not.
    const QString sensorName = field("sensorname").value_or(QString()).trimmed().toLower();
    if (member == QLatin1String("sensordescription") || member == QLatin1String("timesincelastupdate")) {
        // The field must be there even for timesincelastupdate, where it may be empty: that asks
        // for the latest update of any sensor.
        if (!field("sensorname"))
            return badRequest(QStringLiteral("%1 needs SensorName").arg(member));
        const bool any = sensorName.isEmpty() && member == QLatin1String("timesincelastupdate");
        // Three cases: "foo" is no sensor of the standard and an invalid value, "humidity" is one
        // the meter lacks and not implemented, "skyquality" goes on.
        if (!any && !kSensors.contains(sensorName))
            return reply(call, QJsonValue::Undefined, kInvalidValue,
                         QStringLiteral("no sensor %1").arg(field("sensorname").value_or(QString())));
        if (!any && !kMeterSensors.contains(sensorName))
            return reply(call, QJsonValue::Undefined, kNotImplemented,
                         QStringLiteral("the meter has no %1 sensor").arg(field("sensorname").value_or(QString())));
        // Answered ahead of the connection check; timesincelastupdate, with its sensor name now
        // checked, falls through to it.
        if (member == QLatin1String("sensordescription"))
            return reply(call, sensorName == QLatin1String("skyquality")
                                   ? QStringLiteral("NBX meter %1: the sky's brightness at the zenith, "
                                                    "magnitudes per square arc second")
                                         .arg(meter.name)
                                   : QStringLiteral("NBX meter %1: the meter's own sensor, inside its enclosure; "
                                                    "not the air's temperature")
                                         .arg(meter.name));
    }
    // Sky brightness is illuminance (lux), which a zenith reading in
    // magnitudes per square arc second cannot give: never a made-up value.
    if (kSensors.contains(member) && !kMeterSensors.contains(member))
        return reply(call, QJsonValue::Undefined, kNotImplemented,
                     QStringLiteral("the meter has no %1 sensor").arg(member));
    // From here on a device must be connected, for setting averageperiod and for refresh as well
    // as for the values.
    if (!connected)
        return reply(call, QJsonValue::Undefined, kNotConnected, QStringLiteral("not connected: PUT connected first"));
    if (member == QLatin1String("timesincelastupdate")) {
        if (sinceMs < 0)
            return reply(call, QJsonValue::Undefined, kValueNotSet, QStringLiteral("no reading of the meter yet"));
        // In seconds: 12500 ms gives 12.5. Both sensors share the time of the meter's last
        // reading, so the sensor's name makes no difference.
        return reply(call, double(sinceMs) / 1000);
    }
    if (member == QLatin1String("averageperiod") && !put)
        return reply(call, 0.0);
    if (member == QLatin1String("averageperiod")) {
        bool ok = false;
        const double hours = field("averageperiod").value_or(QString()).toDouble(&ok);
        if (!ok || !std::isfinite(hours))
            return badRequest(QStringLiteral("AveragePeriod must be a number of hours"));
        // A proper number other than 0 is a device error within a 200 answer, unlike the
        // unreadable text above, which is a 400.
        if (hours != 0)
            return reply(call, QJsonValue::Undefined, kInvalidValue,
                         QStringLiteral("only 0: each value is the meter's latest reading, not averaged"));
        return reply(call, QJsonValue::Undefined);
    }
    if (member == QLatin1String("refresh"))
        return reply(call, QJsonValue::Undefined); // the meters are read on their own schedule
    if (member == QLatin1String("skyquality") || member == QLatin1String("temperature")) {
        const std::optional<double> value = member == QLatin1String("skyquality") ? meter.mpsas : meter.temperatureC;
        // Before the first reading the client gets an error, never a 0 it could take for a
        // measurement.
        if (!value)
            return reply(call, QJsonValue::Undefined, kValueNotSet, QStringLiteral("no reading of the meter yet"));
        return reply(call, *value);
    }
    // A member added to the lists above without a branch of its own ends here.
    return reply(call, QJsonValue::Undefined, kNotImplemented, QStringLiteral("%1 is not implemented").arg(member));
}
