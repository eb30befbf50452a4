#include "monitor/mqtt/mqttsink.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "async/signalwait.h"
#include "async/timescale.h"

#include <QFile>
#include <QSysInfo>

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

namespace {
constexpr int kMqttKeepAliveS = 30;
constexpr int kMqttWindow = 200; // messages handed to the library and not yet acknowledged

void mqttLibraryOnce()
{
    static const int ready = mosquitto_lib_init();
    Q_UNUSED(ready);
}

QString mqttError(int rc)
{
    QString text =
        rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno)) : QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}
} // namespace

QString readCredentials(const QString &fileName, QString &user, QString &password)
{
    struct stat info {
    };
    const QByteArray path = QFile::encodeName(fileName);
    if (::stat(path.constData(), &info) != 0)
        return fileName + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        return fileName + QStringLiteral(" holds a password and can be read by others; make it private "
                                         "(chmod 600)");
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return fileName + QStringLiteral(": ") + file.errorString();
    const QList<QByteArray> lines = file.readAll().split('\n');
    user = QString::fromUtf8(lines.value(0)).trimmed();
    password = QString::fromUtf8(lines.value(1));
    if (password.endsWith(u'\r'))
        password.chop(1);
    if (user.isEmpty())
        return fileName + QStringLiteral(": the user goes on the first line, the password on the second");
    return {};
}

QList<QPair<QByteArray, QByteArray>> homeAssistantDiscovery(const MqttOptions &options)
{
    QList<QPair<QByteArray, QByteArray>> configurations;
    if (options.discoveryPrefix.isEmpty())
        return configurations;
    static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9_-]"));
    for (const QString &meter : options.meters) {
        const QString id = QStringLiteral("velmora_") + QString(meter).replace(outside, QStringLiteral("_"));
        QJsonArray availability{QJsonObject{{"topic", options.topicPrefix + meter + QStringLiteral("/status")}}};
        if (options.willIsMonitors)
            availability.append(QJsonObject{{"topic", options.willTopic}});
        const QJsonObject device{{"identifiers", QJsonArray{id}},
                                 {"name", meter},
                                 {"manufacturer", "NBX"},
                                 {"model", "night-sky brightness meter"}};
        const auto sensor = [&](const char *key, const char *name, const char *unit, const char *value,
                                const char *deviceClass) {
            QJsonObject config{{"name", name},
                               {"unique_id", id + u'_' + QLatin1String(key)},
                               {"default_entity_id", QStringLiteral("sensor.") + id + u'_' + QLatin1String(key)},
                               {"state_topic", options.topicPrefix + meter + QStringLiteral("/reading")},
                               {"value_template", QStringLiteral("{{ value_json.%1 }}").arg(QLatin1String(value))},
                               {"unit_of_measurement", QString::fromUtf8(unit)},
                               {"state_class", "measurement"},
                               {"availability", availability},
                               {"availability_mode", "all"},
                               {"payload_available", "online"},
                               {"payload_not_available", "offline"},
                               {"device", device}};
            if (deviceClass)
                config.insert("device_class", deviceClass);
            configurations.append({(options.discoveryPrefix + QStringLiteral("/sensor/") + id + u'/' +
                                    QLatin1String(key) + QStringLiteral("/config"))
                                       .toUtf8(),
                                   QJsonDocument(config).toJson(QJsonDocument::Compact)});
        };
        sensor("sky_brightness", "Sky brightness", "mag/arcsec²", "mpsas", nullptr);
        sensor("temperature", "Temperature", "°C", "temperature_c", "temperature");
    }
    return configurations;
}

MqttSink::MqttSink(MqttOptions options, SinkEvents events) : m_options(std::move(options)), m_events(std::move(events))
{
    m_askAgain.setSingleShot(true);
    connect(&m_askAgain, &QTimer::timeout, this, [this] {
        {
            const std::lock_guard lock(m_loopMutex);
            m_holdLoop = false;
        }
        m_loopWake.notify_all();
    });
    m_removal.setSingleShot(true);
    connect(&m_removal, &QTimer::timeout, this, &MqttSink::removeAcknowledged);
}

MqttSink::~MqttSink()
{
    if (!m_mosq)
        return;
    // A clean disconnection: the broker leaves the will unsent, and the
    // library's loop ends. A loop still inside a connection attempt to a host
    // that does not answer is not waited for: it is cancelled, as the
    // library's own loop thread is.
    {
        const std::lock_guard lock(m_loopMutex);
        m_stopping = true;
    }
    m_loopWake.notify_all();
    mosquitto_disconnect(m_mosq);
    if (m_loop.joinable()) {
        if (!m_connected)
            ::pthread_cancel(m_loop.native_handle());
        m_loop.join();
    }
    mosquitto_destroy(m_mosq);
}

void MqttSink::runLoop()
{
    for (;;) {
        const int rc = mosquitto_loop_forever(m_mosq, 1000, 1);
        std::unique_lock lock(m_loopMutex);
        if (m_stopping)
            return;
        if (m_holdLoop) {
            // Refused for good: no attempt until the sink asks again.
            m_loopWake.wait(lock, [this] { return m_stopping || !m_holdLoop; });
            if (m_stopping)
                return;
            lock.unlock();
            mosquitto_reconnect_async(m_mosq);
            continue;
        }
        // The library's loop ends for good after some errors (a TLS
        // handshake that failed among them) where it rides out others: it
        // is started again after a pause, as a lost connection is.
        QMetaObject::invokeMethod(
            this, [this, rc] { onLoopEnded(rc); }, Qt::QueuedConnection);
        const int pauseS = m_loopPauseS.load();
        if (m_loopWake.wait_for(lock, std::chrono::seconds(pauseS), [this] { return m_stopping; }))
            return;
        lock.unlock();
        m_loopPauseS = std::min(pauseS * 2, 10);
        mosquitto_reconnect_async(m_mosq);
    }
}

void MqttSink::onLoopEnded(int rc)
{
    m_connected = false;
    ++m_errorCount;
    if (m_failed || !m_refused.isEmpty())
        return;
    if (!m_reportedDown)
        m_events.report(QStringLiteral("MQTT: ") + m_options.host + QStringLiteral(": ") + mqttError(rc) +
                        QStringLiteral("; connecting again, readings wait in ") + m_outbox.path() +
                        QStringLiteral(" and are sent once it is"));
    m_reportedDown = true;
    emit settled();
}

QString MqttSink::start(const QString &folder)
{
    if (const QString error = m_outbox.open(folder, QStringLiteral("mqtt"), target(m_options),
                                            QStringLiteral("MQTT (%1:%2, topics %3)")
                                                .arg(m_options.host)
                                                .arg(m_options.port)
                                                .arg(m_options.topicPrefix + QStringLiteral("...")));
        !error.isEmpty())
        return error;
    if (!m_outbox.damage().isEmpty())
        m_events.report(QStringLiteral("MQTT: ") + m_outbox.damage());
    if (!m_outbox.foreign().isEmpty())
        m_events.report(QStringLiteral("MQTT: ") + m_outbox.foreign());
    m_outbox.setNotice([this](const QString &line) { m_events.report(QStringLiteral("MQTT: ") + line); });
    mqttLibraryOnce();
    QByteArray host = QSysInfo::machineHostName().toUtf8();
    for (char &c : host)
        if (!std::isalnum(uchar(c)) && c != '-' && c != '.')
            c = '_';
    m_clientId = QByteArrayLiteral("velmora-") + host + '-' + m_outbox.id().toLatin1();
    // A session of its own that the broker keeps across reconnections.
    m_mosq = mosquitto_new(m_clientId.constData(), false, this);
    if (!m_mosq)
        return QStringLiteral("MQTT: ") + QString::fromLocal8Bit(std::strerror(errno));
    // The loop runs on a thread of this sink's (runLoop); publishing from here takes the library's locks.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The window is kept here; the library sends what it is handed.
    mosquitto_max_inflight_messages_set(m_mosq, 0);
    // Tried again after 1 s, then 2, 3 ... up to every 10 s: a broker back
    // from a restart is found within seconds.
    mosquitto_reconnect_delay_set(m_mosq, 1, 10, false);
    const QByteArray will = m_options.willTopic.toUtf8();
    if (!will.isEmpty())
        mosquitto_will_set(m_mosq, will.constData(), 7, "offline", 1, true);
    if (!m_options.user.isEmpty()) {
        const QByteArray user = m_options.user.toUtf8();
        const QByteArray password = m_options.password.toUtf8();
        mosquitto_username_pw_set(m_mosq, user.constData(), password.constData());
    }
    if (!m_options.cafile.isEmpty()) {
        const QByteArray cafile = QFile::encodeName(m_options.cafile);
        if (const int rc = mosquitto_tls_set(m_mosq, cafile.constData(), nullptr, nullptr, nullptr, nullptr);
            rc != MOSQ_ERR_SUCCESS)
            return QStringLiteral("MQTT: cannot use ") + m_options.cafile + QStringLiteral(": ") + mqttError(rc);
    }
    // The library's callbacks run on its thread; the work is done here.
    mosquitto_connect_callback_set(m_mosq, [](struct mosquitto *, void *self, int rc) {
        auto *sink = static_cast<MqttSink *>(self);
        QMetaObject::invokeMethod(
            sink, [sink, rc] { sink->onConnect(rc); }, Qt::QueuedConnection);
    });
    mosquitto_disconnect_callback_set(m_mosq, [](struct mosquitto *, void *self, int rc) {
        auto *sink = static_cast<MqttSink *>(self);
        QMetaObject::invokeMethod(
            sink, [sink, rc] { sink->onDisconnect(rc); }, Qt::QueuedConnection);
    });
    mosquitto_publish_callback_set(m_mosq, [](struct mosquitto *, void *self, int mid) {
        auto *sink = static_cast<MqttSink *>(self);
        QMetaObject::invokeMethod(
            sink, [sink, mid] { sink->onPublish(mid); }, Qt::QueuedConnection);
    });
    const QByteArray address = m_options.host.toUtf8();
    // A broker away at the start is tried again by the library's loop, as a
    // lost connection is.
    if (const int rc = mosquitto_connect_async(m_mosq, address.constData(), m_options.port, kMqttKeepAliveS);
        rc != MOSQ_ERR_SUCCESS)
        onDisconnect(rc);
    m_loop = std::thread([this] { runLoop(); });
    return {};
}

void MqttSink::onConnect(int rc)
{
    if (m_failed)
        return;
    // The broker's refusals that waiting does not mend (MQTT 3.1.1 CONNACK codes).
    const QString broker = QStringLiteral("the MQTT broker at %1:%2 ").arg(m_options.host).arg(m_options.port);
    QString refusal;
    if (rc == 1)
        refusal = broker + QStringLiteral("refused the protocol version (MQTT 3.1.1)");
    else if (rc == 2)
        refusal = broker + QStringLiteral("refused the client id ") + QString::fromUtf8(m_clientId);
    else if (rc == 4)
        refusal = broker + QStringLiteral("refused the user name or password; check the file of --mqtt-credentials");
    else if (rc == 5)
        refusal = broker + (m_options.user.isEmpty()
                                ? QStringLiteral("refused an anonymous client (not authorised); give a user and "
                                                 "password with --mqtt-credentials")
                                : QStringLiteral("refused user ") + m_options.user +
                                      QStringLiteral(" (not authorised); check the password in the file of "
                                                     "--mqtt-credentials and the broker's access rules"));
    if (!refusal.isEmpty()) {
        // Only this sink stops; it asks again now and then, as a password
        // or the broker's rules may be mended while the monitor runs.
        m_refused = refusal;
        m_connected = false;
        {
            const std::lock_guard lock(m_loopMutex);
            m_holdLoop = true; // the loop waits instead of connecting again at once
        }
        mosquitto_disconnect(m_mosq);
        m_events.refused(refusal);
        if (!m_finishing)
            m_askAgain.start(scaledMs(kRefusedRetryMs));
        emit settled();
        return;
    }
    if (rc != 0) {
        onDisconnect(rc);
        return;
    }
    m_connected = true;
    m_loopPauseS = 1;
    if (!m_refused.isEmpty())
        m_reportedDown = true; // said "connected again" below
    m_refused.clear();
    if (m_reportedDown)
        m_events.report(QStringLiteral("MQTT: connected again to ") + m_options.host);
    m_reportedDown = false;
    if (m_options.willIsMonitors)
        mosquitto_publish(m_mosq, nullptr, m_options.willTopic.toUtf8().constData(), 6, "online", 1, true);
    for (auto it = m_online.cbegin(); it != m_online.cend(); ++it)
        publishStatus(it.key(), it.value());
    for (auto it = m_health.cbegin(); it != m_health.cend(); ++it)
        publishHealth(it.key(), it.value());
    if (!m_discoverySent) {
        for (const auto &[topic, payload] : homeAssistantDiscovery(m_options))
            mosquitto_publish(m_mosq, nullptr, topic.constData(), int(payload.size()), payload.constData(), 1, true);
        m_discoverySent = true;
    }
    feed();
}

void MqttSink::onDisconnect(int rc)
{
    m_connected = false;
    if (rc != MOSQ_ERR_SUCCESS)
        ++m_errorCount;
    if (m_failed || !m_refused.isEmpty())
        return; // refused: said so, and asked again later
    if (!m_reportedDown && rc != MOSQ_ERR_SUCCESS)
        m_events.report(QStringLiteral("MQTT: ") + m_options.host + QStringLiteral(": ") + mqttError(rc) +
                        QStringLiteral("; readings wait in ") + m_outbox.path() +
                        QStringLiteral(" and are sent later"));
    m_reportedDown = rc != MOSQ_ERR_SUCCESS;
    emit settled();
}

void MqttSink::onPublish(int mid)
{
    const auto it = m_inFlight.constFind(mid);
    if (it == m_inFlight.cend())
        return; // a status
    m_acknowledged.append(*it);
    m_inFlight.erase(it);
    ++m_deliveredCount;
    if (!m_removal.isActive())
        m_removal.start(0);
}

// The broker has these: they leave the outbox, all of one pass of the event
// loop in one transaction, and room is made for the next.
void MqttSink::removeAcknowledged()
{
    // An outbox that cannot be written ends the run: never a silent stall.
    if (const QString error = m_outbox.remove(m_acknowledged); !error.isEmpty())
        failOutbox(error);
    m_acknowledged.clear();
    feed();
    emit settled();
}

// Hands the library the next readings of the outbox, as many as the window
// has room for. Those in flight when the connection is lost are sent again
// by the library once it is back.
void MqttSink::feed()
{
    if (!m_connected || m_failed)
        return;
    const int room = kMqttWindow - int(m_inFlight.size());
    if (room <= 0)
        return;
    QString error;
    const QList<Outbox::Row> rows = m_outbox.next(m_cursor, room, &error);
    if (!error.isEmpty()) {
        failOutbox(error);
        return;
    }
    for (const Outbox::Row &row : rows) {
        const auto reading = fleetReadingFromJson(row.payload);
        if (!reading) {
            m_cursor = row.id;
            m_acknowledged.append(row.id); // not a reading: nothing any broker could take
            continue;
        }
        // A name that is no single topic level (a row not written by a
        // monitor) would publish elsewhere or stall the broker's session.
        static const QRegularExpression notALevel(QStringLiteral("[+#/\\x00]"));
        if (reading->meter.isEmpty() || reading->meter.contains(notALevel)) {
            m_cursor = row.id;
            if (const QString error = m_outbox.setAside({row.id}, QStringLiteral("meter name is no topic level"));
                !error.isEmpty()) {
                failOutbox(error);
                return;
            }
            m_events.report(QStringLiteral("MQTT: a reading of meter \"") + reading->meter.left(64) +
                            QStringLiteral("\" set aside in ") + m_outbox.path() +
                            QStringLiteral(" (table aside), never sent: a meter's name cannot hold + # or /"));
            continue;
        }
        const QByteArray topic = (m_options.topicPrefix + reading->meter + QStringLiteral("/reading")).toUtf8();
        // The broker keeps each meter's latest reading: a reader that comes
        // later (Home Assistant after a restart, an all-sky camera's tool)
        // has it at once. A record filled from the logger is older than
        // that and is not kept.
        const bool retain = reading->source == ReadingSource::Reading;
        int mid = 0;
        if (mosquitto_publish(m_mosq, &mid, topic.constData(), int(row.payload.size()), row.payload.constData(), 1,
                              retain) != MOSQ_ERR_SUCCESS)
            break; // tried again on the next acknowledgement or reading
        m_inFlight.insert(mid, row.id);
        m_cursor = row.id;
    }
}

QString MqttSink::add(const FleetReading &reading)
{
    if (const QString error = m_outbox.append(fleetJson(reading)); !error.isEmpty())
        return error;
    feed();
    return {};
}

QString MqttSink::addAll(const QList<FleetReading> &readings)
{
    if (const QString error = m_outbox.appendReadings(readings); !error.isEmpty())
        return error;
    feed();
    return {};
}

BatchWritten MqttSink::writeBatch(const QList<FleetReading> &readings)
{
    bool replaced = false;
    const QString error = m_outbox.appendOnWriter(readings, &replaced);
    return {error, replaced};
}

void MqttSink::taken(const QList<FleetReading> &)
{
    feed();
}

void MqttSink::publishStatus(const QString &meter, bool online)
{
    const QByteArray topic = (m_options.topicPrefix + meter + QStringLiteral("/status")).toUtf8();
    const char *state = online ? "online" : "offline";
    mosquitto_publish(m_mosq, nullptr, topic.constData(), int(std::strlen(state)), state, 1, true);
}

void MqttSink::meterAnswered(const QString &meter, bool online)
{
    const auto known = m_online.constFind(meter);
    if (known != m_online.cend() && *known == online)
        return;
    m_online.insert(meter, online);
    if (m_connected)
        publishStatus(meter, online);
}

std::optional<DeliveryStatus> MqttSink::deliveryStatus()
{
    DeliveryStatus status = m_outbox.status(QStringLiteral("mqtt"));
    status.delivered = m_deliveredCount;
    status.errors = m_errorCount;
    status.connected = m_connected;
    status.refused = m_refused;
    return status;
}

void MqttSink::publishHealth(const QString &meter, const QByteArray &json)
{
    const QByteArray topic = (m_options.topicPrefix + meter + QStringLiteral("/health")).toUtf8();
    mosquitto_publish(m_mosq, nullptr, topic.constData(), int(json.size()), json.constData(), 1, true);
}

void MqttSink::meterHealth(const QString &meter, const QByteArray &json)
{
    m_health.insert(meter, json);
    if (m_connected)
        publishHealth(meter, json);
}

QCoro::Task<QString> MqttSink::finish(QDeadlineTimer deadline)
{
    m_finishing = true;
    // What the outbox holds goes while the broker is there and time allows.
    while (m_connected && !m_failed && !deadline.hasExpired()) {
        feed();
        if (m_inFlight.isEmpty() && m_acknowledged.isEmpty() && m_outbox.next(m_cursor, 1).isEmpty())
            break;
        co_await SignalWait(
            this, &MqttSink::settled,
            std::chrono::milliseconds(std::min<qint64>(100, std::max<qint64>(1, deadline.remainingTime()))));
    }
    if (!m_acknowledged.isEmpty())
        removeAcknowledged();
    if (m_connected) {
        for (auto it = m_online.cbegin(); it != m_online.cend(); ++it)
            publishStatus(it.key(), false);
        if (m_options.willIsMonitors)
            mosquitto_publish(m_mosq, nullptr, m_options.willTopic.toUtf8().constData(), 7, "offline", 1, true);
        // Give the statuses a moment to leave before the connection closes.
        co_await pauseFor(this, 100);
    }
    // What was not acknowledged waits for the next run (it may come twice
    // then, as QoS 1 allows).
    co_return m_outbox.endOfRun(QStringLiteral("MQTT"), m_events.report);
}

void MqttSink::failOutbox(const QString &error)
{
    if (m_failed)
        return;
    m_failed = true;
    m_events.fail(Outbox::failureText(error));
}
