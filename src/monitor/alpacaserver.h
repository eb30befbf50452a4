#pragma once

#include "monitor/httpserver.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <optional>

// One meter as ASCOM Alpaca clients see it: an ObservingConditions device
// (its sky quality and its own temperature) and a SafetyMonitor device (the
// roof's verdict), each under the meter's number in the monitor's order.
struct AlpacaMeter {
    QString name;
    std::optional<qint32> serial;
    std::optional<double> mpsas;        // the latest reading's
    std::optional<double> temperatureC; // the meter's own sensor
    QDateTime readAt;                   // when the latest reading was taken (invalid: none yet)
    bool safe = false;                  // the roof's verdict now, when judged (false without a site)
};

// The devices' ASCOM Alpaca API (v1) and its Management API over the
// monitor's bounded HTTP (small form bodies for PUT), as the standard's
// definitions say: every reply JSON with the client's ClientTransactionID
// echoed, a rising ServerTransactionID, ErrorNumber and ErrorMessage; an
// ASCOM error is HTTP 200 with a non-zero ErrorNumber (0x400 not
// implemented, 0x401 invalid value, 0x402 value not set, 0x407 not
// connected); an unknown device, member or a malformed parameter is HTTP
// 400 with a plain message. Parameter names are taken whatever their case.
class AlpacaServer : public HttpServer
{
public:
    // The meters: how many, and one of them (with `judged`, the roof's
    // verdict too, which takes the sun's place: asked for only when needed).
    struct Source {
        std::function<int()> count;
        std::function<AlpacaMeter(int number, bool judged)> meter;
    };
    AlpacaServer(Source meters, Limits limits = {});
    ~AlpacaServer() override;

    QString listen(const QString &host, quint16 port)
    {
        return HttpServer::listen(host, port, QStringLiteral("alpaca"));
    }
    // Answers Alpaca discovery ("alpacadiscovery1") on UDP `port` of every
    // IPv4 interface with {"AlpacaPort": N}; an error text when it cannot.
    QString discover(quint16 port);
    quint16 discoveryPort() const { return m_discovery ? m_discovery->localPort() : 0; }

    HttpResponse respond(const HttpRequest &request) override;

    // A device's id that stays the same across runs: from the meter's
    // serial number (its name while the serial is not known) and the type.
    static QString uniqueId(const AlpacaMeter &meter, const QString &deviceType);

private:
    struct Call;
    HttpResponse management(const HttpRequest &request, const Call &call);
    HttpResponse device(const HttpRequest &request, const Call &call, const QString &type, int number,
                        const QString &member);
    HttpResponse reply(const Call &call, const QJsonValue &value, int error = 0, const QString &message = {});
    quint32 nextServerTransaction();

    Source m_meters;
    quint32 m_serverTransaction = 0;
    // Connected or not, by device type and number: a client's choice, kept while the monitor runs.
    QHash<QString, bool> m_connected;
    std::unique_ptr<QUdpSocket> m_discovery;
};
