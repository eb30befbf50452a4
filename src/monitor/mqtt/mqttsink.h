#pragma once

#include "monitor/outbox.h"
#include "monitor/readingsink.h"
#include "monitor/sinkkind.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct MqttOptions {
    QString host;
    int port = 1883;
    QString topicPrefix = QStringLiteral("sky/");
    QString cafile;
    QString user;
    QString password;
    QString willTopic; // "offline" left here, retained, if the connection is lost
    // The will is the monitor's own status (several meters on one
    // connection), "online" while it runs; else it is the one meter's.
    bool willIsMonitors = false;
    // Home Assistant's MQTT discovery: a retained configuration for each
    // meter's sky brightness and temperature under this prefix (empty: none).
    QString discoveryPrefix;
    QStringList meters;
};

// The retained discovery configurations for Home Assistant, topic to
// payload: a sensor each for the sky brightness (mag/arcsec²) and the
// temperature of every meter, with their availability.
QList<QPair<QByteArray, QByteArray>> homeAssistantDiscovery(const MqttOptions &options);

// One JSON message a reading to <prefix><meter>/reading at QoS 1, and a
// retained <prefix><meter>/status of "online" or "offline", through
// libmosquitto (its network thread; one for all meters). Each reading is
// committed to the target's outbox first, and leaves it when the broker's
// PUBACK for it comes; at most a window of messages is in flight, read from
// the outbox as acknowledgements free room, so neither memory nor the event
// loop's work grows with an outage.
class MqttSink : public QObject, public ReadingSink
{
    Q_OBJECT

public:
    explicit MqttSink(MqttOptions options, SinkEvents events);
    ~MqttSink() override;
    // The outbox in `folder` and the connection (tried again in the
    // background while the broker is away); an error when it cannot begin.
    QString start(const QString &folder);
    Outbox &outbox() { return m_outbox; }
    // The client id: the host's name and the outbox's id, the same for every
    // run that uses this outbox, so the broker keeps its session.
    const QByteArray &clientId() const { return m_clientId; }

    QString add(const FleetReading &reading) override;
    QString addAll(const QList<FleetReading> &readings) override;
    BatchWritten writeBatch(const QList<FleetReading> &readings) override;
    void taken(const QList<FleetReading> &readings) override;
    void closeWriter() override { m_outbox.closeWriter(); }
    void meterAnswered(const QString &meter, bool online) override;
    // Retained at PREFIX/METER/health, and again after every reconnection.
    void meterHealth(const QString &meter, const QByteArray &json) override;
    std::optional<DeliveryStatus> deliveryStatus() override;
    bool connected() const { return m_connected; }
    bool reaching() const override { return !m_connected; }
    QCoro::Task<QString> finish(QDeadlineTimer deadline) override;

    static QString target(const MqttOptions &options);

signals:
    void settled();

private:
    void onConnect(int rc);
    void onDisconnect(int rc);
    void onPublish(int mid);
    // The library's loop, on a thread of its own; started again when it ends.
    void runLoop();
    void onLoopEnded(int rc);
    void feed();
    void removeAcknowledged();
    void failOutbox(const QString &error);
    void publishStatus(const QString &meter, bool online);
    void publishHealth(const QString &meter, const QByteArray &json);
    bool m_discoverySent = false;

    MqttOptions m_options;
    SinkEvents m_events;
    Outbox m_outbox;
    QByteArray m_clientId;
    struct mosquitto *m_mosq = nullptr;
    std::thread m_loop;
    std::mutex m_loopMutex;
    std::condition_variable m_loopWake;
    bool m_stopping = false; // under m_loopMutex
    bool m_holdLoop = false; // under m_loopMutex: refused, no attempt until asked again
    QTimer m_askAgain;       // the pause after a refusal for good
    QString m_refused;       // why the broker refuses, while it does
    bool m_finishing = false;
    std::atomic<int> m_loopPauseS{1}; // before the loop is started again; doubles to 10 s

    bool m_connected = false;
    bool m_reportedDown = false;
    bool m_failed = false;
    qint64 m_cursor = 0;           // the last outbox row handed to the library
    QHash<int, qint64> m_inFlight; // message id to outbox row, not yet acknowledged
    QList<qint64> m_acknowledged;  // rows to remove from the outbox
    QTimer m_removal;              // removes them once per pass of the event loop
    QHash<QString, bool> m_online;
    QHash<QString, QByteArray> m_health;
    qint64 m_deliveredCount = 0;
    qint64 m_errorCount = 0;
};

// The broker, its topics and Home Assistant's discovery from the fleet's
// settings: none in `options` when they name no broker; the usage error
// when they are wrong.
QString mqttOptionsOf(const FleetSettings &fleet, std::optional<MqttOptions> *options);

// The sink of a broker: its settings and its outboxes.
const SinkKind &mqttSinkKind();

// "user" and "password" from a credentials file: the user on the first line,
// the password on the second. The file must be private to its owner, as a
// password file is.
QString readCredentials(const QString &file, QString &user, QString &password);
