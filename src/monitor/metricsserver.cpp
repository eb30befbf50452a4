#include "monitor/metricsserver.h"

#include "async/timescale.h"
#include "monitor/metricstext.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include "nights/roofsafety.h"

#include <algorithm>

namespace {
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Error";
    }
}

MetricsServer::Response plain(int status, const QByteArray &text)
{
    return {status, "text/plain; charset=utf-8", text, {}};
}

// A header's value, its name matched without regard to case; empty when absent.
QByteArray header(const QList<QByteArray> &lines, const QByteArray &name)
{
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return lines[i].mid(colon + 1).trimmed();
    }
    return {};
}
} // namespace

MetricsServer::MetricsServer(Source source, SafetySource safety, Limits limits)
    : m_source(std::move(source)), m_safety(std::move(safety)), m_limits(limits)
{}

MetricsServer::~MetricsServer() = default;

QString MetricsServer::listen(const QString &host, quint16 port)
{
    QHostAddress address;
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(host))
        return QStringLiteral("--metrics takes an IP address (or localhost) and a port: ") + host;
    m_tcp = new QTcpServer(this);
    // Connections accepted but not yet taken hold descriptors too: a few at most.
    m_tcp->setMaxPendingConnections(std::min(4, m_limits.connections));
    if (!m_tcp->listen(address, port))
        return QStringLiteral("cannot serve metrics on ") + host + u':' + QString::number(port) + QStringLiteral(": ") +
               m_tcp->errorString();
    connect(m_tcp, &QTcpServer::newConnection, this, &MetricsServer::accept);
    return {};
}

quint16 MetricsServer::port() const
{
    return m_tcp ? m_tcp->serverPort() : 0;
}

void MetricsServer::accept()
{
    while (m_tcp->hasPendingConnections() && m_clients.size() < m_limits.connections) {
        QTcpSocket *socket = m_tcp->nextPendingConnection();
        // What waits unread stays in the kernel: the buffer holds one head at most.
        socket->setReadBufferSize(m_limits.requestBytes);
        Client &client = m_clients[socket];
        client.idle = new QTimer(socket);
        client.idle->setSingleShot(true);
        client.idle->setInterval(scaledMs(m_limits.idleMs));
        connect(client.idle, &QTimer::timeout, socket, [this, socket] { drop(socket); });
        client.idle->start();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (socket->bytesToWrite() > 0)
                return;
            if (m_clients.value(socket).closing)
                socket->disconnectFromHost();
            else
                readFrom(socket); // the next request, if one came meanwhile
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
    }
    // The rest wait in the kernel's queue until a connection ends.
    if (m_clients.size() >= m_limits.connections)
        m_tcp->pauseAccepting();
}

void MetricsServer::drop(QTcpSocket *socket)
{
    if (!m_clients.remove(socket))
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (m_tcp) {
        m_tcp->resumeAccepting();
        QTimer::singleShot(0, this, &MetricsServer::accept);
    }
}

void MetricsServer::readFrom(QTcpSocket *socket)
{
    auto found = m_clients.find(socket);
    if (found == m_clients.end() || found->closing || socket->bytesToWrite() > 0)
        return; // one answer at a time: the next request waits until this one went out
    Client &client = *found;
    client.buffer += socket->read(m_limits.requestBytes - client.buffer.size() + 4);
    const qsizetype end = client.buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (client.buffer.size() > m_limits.requestBytes)
            send(socket, plain(431, "request too large\n"), false, true);
        return;
    }
    client.idle->start();
    const QByteArray head = client.buffer.left(end);
    client.buffer.remove(0, end + 4);
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) {
        send(socket, plain(400, "not an HTTP request\n"), false, true);
        return;
    }
    const QByteArray &method = request[0];
    const bool headOnly = method == "HEAD";
    // No request here has a body: one announced is refused, never read.
    const QByteArray length = header(lines, "Content-Length");
    if ((!length.isEmpty() && length != "0") || !header(lines, "Transfer-Encoding").isEmpty()) {
        send(socket, plain(413, "no request here takes a body\n"), headOnly, true);
        return;
    }
    const QByteArray connection = header(lines, "Connection").toLower();
    const bool close = connection.contains("close") || (request[2] == "HTTP/1.0" && !connection.contains("keep-alive"));
    send(socket, respond(method, request[1]), headOnly, close);
}

MetricsServer::Response MetricsServer::respond(const QByteArray &method, const QByteArray &target) const
{
    if (method != "GET" && method != "HEAD") {
        Response response = plain(405, "only GET and HEAD\n");
        response.allow = "GET, HEAD";
        return response;
    }
    const QString path =
        QUrl::fromPercentEncoding(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
    if (path == QLatin1String("/metrics"))
        return {200, QByteArray(MetricsText::kContentType), m_source(), {}};
    const QString prefix = QStringLiteral("/safety/");
    if (path.startsWith(prefix)) {
        const SafetyDocument document =
            m_safety ? m_safety(path.mid(prefix.size()))
                     : SafetyDocument{404, safetyJson({QDateTime::currentMSecsSinceEpoch(), false,
                                                       QStringLiteral("no roof safety is served here")})};
        return {document.status, "application/json", document.json + '\n', {}};
    }
    return plain(404, "not found: the paths are /metrics and /safety/NAME\n");
}

void MetricsServer::send(QTcpSocket *socket, const Response &response, bool head, bool close)
{
    auto found = m_clients.find(socket);
    if (found == m_clients.end())
        return;
    found->closing = close;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (!response.allow.isEmpty())
        out += "Allow: " + response.allow + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!head)
        out += response.body;
    socket->write(out);
}
