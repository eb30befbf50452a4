#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;

// What the metrics server takes from clients at most.
struct MetricsLimits {
    int connections = 32;
    int idleMs = 10000;
    int requestBytes = 8192;
};

// Serves GET (and HEAD) /metrics over HTTP/1.1 on the event loop's thread:
// the text is made at each scrape from the run's state, with no lock and no
// copy kept; and /safety/NAME, a meter's roof safety document (404 with a
// closed roof's document for a meter without one). There is no authentication: whoever reaches the port
// reads the fleet's state.
//
// Nothing a client sends can take from the meters what they need: at most
// `Limits::connections` connections at once (the rest wait in the kernel's
// queue, holding no descriptor of ours), each closed after `idleMs` without
// a whole request, a request's head at most `requestBytes` and no body
// (413), one request answered at a time with nothing more read until its
// answer went out (pipelining cannot pile up answers), other methods 405,
// an unknown path a 404 that does not repeat it.
class MetricsServer : public QObject
{
public:
    using Limits = MetricsLimits;
    using Source = std::function<QByteArray()>;
    // A meter's roof safety document, and its status: 404 for a meter the
    // monitor does not know or one without a site, the document then
    // saying open_ok 0 and why (INDI's proxy reads every answer as JSON).
    struct SafetyDocument {
        int status = 200;
        QByteArray json;
    };
    using SafetySource = std::function<SafetyDocument(const QString &meter)>;
    explicit MetricsServer(Source source, SafetySource safety = {}, Limits limits = {});
    ~MetricsServer() override;

    // Listens on ADDRESS:PORT (an IP address, or localhost); an error text
    // when it cannot.
    QString listen(const QString &host, quint16 port);
    quint16 port() const;
    int openConnections() const { return int(m_clients.size()); }
    const Limits &limits() const { return m_limits; }

    struct Response {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QByteArray allow; // for a 405
    };
    // The answer to one request's method and target, as sent (a HEAD's
    // without its body): what the server does with every request.
    Response respond(const QByteArray &method, const QByteArray &target) const;

private:
    struct Client {
        QByteArray buffer;
        QTimer *idle = nullptr;
        bool closing = false; // the answer going out is the last
    };
    void accept();
    void readFrom(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    void send(QTcpSocket *socket, const Response &response, bool head, bool close);

    Source m_source;
    SafetySource m_safety;
    Limits m_limits;
    QTcpServer *m_tcp = nullptr;
    QHash<QTcpSocket *, Client> m_clients;
};
