#include "monitor/httpserver.h"

#include "async/timescale.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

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

HttpServer::HttpServer(Limits limits) : m_limits(limits) {}

HttpServer::~HttpServer() = default;

HttpResponse HttpServer::plain(int status, const QByteArray &text)
{
    return {status, "text/plain; charset=utf-8", text, {}};
}

QString HttpServer::listen(const QString &host, quint16 port, const QString &what)
{
    QHostAddress address;
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(host))
        return QStringLiteral("--%1 takes an IP address (or localhost) and a port: ").arg(what) + host;
    m_tcp = new QTcpServer(this);
    // Connections accepted but not yet taken hold descriptors too: a few at most.
    m_tcp->setMaxPendingConnections(std::min(4, m_limits.connections));
    if (!m_tcp->listen(address, port))
        return QStringLiteral("cannot serve %1 on ").arg(what) + host + u':' + QString::number(port) +
               QStringLiteral(": ") + m_tcp->errorString();
    connect(m_tcp, &QTcpServer::newConnection, this, &HttpServer::accept);
    return {};
}

quint16 HttpServer::port() const
{
    return m_tcp ? m_tcp->serverPort() : 0;
}

void HttpServer::accept()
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

void HttpServer::drop(QTcpSocket *socket)
{
    if (!m_clients.remove(socket))
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (m_tcp) {
        m_tcp->resumeAccepting();
        QTimer::singleShot(0, this, &HttpServer::accept);
    }
}

void HttpServer::readFrom(QTcpSocket *socket)
{
    auto found = m_clients.find(socket);
    if (found == m_clients.end() || found->closing || socket->bytesToWrite() > 0)
        return; // one answer at a time: the next request waits until this one went out
    Client &client = *found;
    const qsizetype room = m_limits.requestBytes + m_limits.bodyBytes + 4 - client.buffer.size();
    if (room > 0)
        client.buffer += socket->read(room);
    const qsizetype end = client.buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (client.buffer.size() > m_limits.requestBytes)
            send(socket, plain(431, "request too large\n"), false, true);
        return;
    }
    if (end > m_limits.requestBytes) {
        send(socket, plain(431, "request too large\n"), false, true);
        return;
    }
    const QByteArray head = client.buffer.left(end);
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
        send(socket, plain(400, "not an HTTP request\n"), false, true);
        return;
    }
    const QByteArray &method = requestLine[0];
    const bool headOnly = method == "HEAD";
    // A body larger than this server takes is refused, never read; so is
    // one in chunks, whose size is not said.
    const QByteArray lengthText = header(lines, "Content-Length");
    bool lengthOk = true;
    const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
    if (!lengthOk || length < 0 || length > m_limits.bodyBytes || !header(lines, "Transfer-Encoding").isEmpty()) {
        send(socket, plain(413, m_limits.bodyBytes > 0 ? "request body too large\n" : "no request here takes a body\n"),
             headOnly, true);
        return;
    }
    if (client.buffer.size() < end + 4 + length)
        return; // the rest of the body is still on its way
    client.idle->start();
    HttpRequest request;
    request.method = method;
    request.target = requestLine[1];
    const qsizetype question = request.target.indexOf('?');
    request.path = QUrl::fromPercentEncoding(question < 0 ? request.target : request.target.left(question));
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    request.contentType = header(lines, "Content-Type");
    request.body = client.buffer.mid(end + 4, length);
    client.buffer.remove(0, end + 4 + length);
    const QByteArray connection = header(lines, "Connection").toLower();
    const bool close =
        connection.contains("close") || (requestLine[2] == "HTTP/1.0" && !connection.contains("keep-alive"));
    send(socket, respond(request), headOnly, close);
}

void HttpServer::send(QTcpSocket *socket, const HttpResponse &response, bool head, bool close)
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
