#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QTimer;

// What an HTTP server of the monitor takes from clients at most.
struct HttpLimits {
    int connections = 32;
    int idleMs = 10000;
    int requestBytes = 8192; // a request's head
    int bodyBytes = 0;       // a request's body (0: none is taken)
};

// One request as the server read it.
struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QString path;      // percent-decoded, without the query
    QByteArray query;  // after '?', still encoded
    QByteArray contentType;
    QByteArray body;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QByteArray allow; // for a 405
};

// HTTP/1.1 on the event loop's thread, bounded so that nothing a client
// sends can take from the meters what they need: at most
// `Limits::connections` connections at once (the rest wait in the kernel's
// queue, holding no descriptor of ours), each closed after `idleMs` without
// a whole request, a request's head at most `requestBytes` (431) and its
// body at most `bodyBytes` (413, never read; chunked bodies are refused),
// one request answered at a time with nothing more read until its answer
// went out (pipelining cannot pile up answers), `Connection: close` and
// HTTP/1.0 honoured, HEAD answered without the body. What to answer is the
// subclass's (respond).
class HttpServer : public QObject
{
public:
    using Limits = HttpLimits;
    explicit HttpServer(Limits limits = {});
    ~HttpServer() override;

    // Listens on ADDRESS:PORT (an IP address, or localhost); an error text
    // when it cannot. `what` names the server in it ("metrics").
    QString listen(const QString &host, quint16 port, const QString &what);
    quint16 port() const;
    int openConnections() const { return int(m_clients.size()); }
    const Limits &limits() const { return m_limits; }

    // The answer to one request (a HEAD's is sent without its body).
    virtual HttpResponse respond(const HttpRequest &request) = 0;
    static HttpResponse plain(int status, const QByteArray &text);

private:
    struct Client {
        QByteArray buffer;
        QTimer *idle = nullptr;
        bool closing = false; // the answer going out is the last
    };
    void accept();
    void readFrom(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    void send(QTcpSocket *socket, const HttpResponse &response, bool head, bool close);

    Limits m_limits;
    QTcpServer *m_tcp = nullptr;
    QHash<QTcpSocket *, Client> m_clients;
};
