/*
 * Answers HTTP requests for /metrics by calling the source given at construction, so each scrape
 * gets text made at that moment. listen() builds the server and returns an error text, empty on
 * success.
 */
#include "monitor/metricsserver.h"

#include "monitor/metricstext.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>

MetricsServer::MetricsServer(Source source) : m_source(std::move(source)) {}

MetricsServer::~MetricsServer() = default;

QString MetricsServer::listen(const QString &host, quint16 port)
{
    QHostAddress address;
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(host))
        return QStringLiteral("--metrics takes an IP address (or localhost) and a port: ") + host;
    m_http = std::make_unique<QHttpServer>();
    m_http->route(QStringLiteral("/metrics"),
                  [this] { return QHttpServerResponse(QByteArray(MetricsText::kContentType), m_source()); });
    // A child of the HTTP server, which deletes it, so nothing here frees m_tcp.
    m_tcp = new QTcpServer(m_http.get());
    if (!m_tcp->listen(address, port))
        return QStringLiteral("cannot serve metrics on ") + host + u':' + QString::number(port) + QStringLiteral(": ") +
               m_tcp->errorString();
    m_http->bind(m_tcp);
    return {};
}

quint16 MetricsServer::port() const
{
    // 0 before listen() has created the server, and also after listening failed.
    return m_tcp ? m_tcp->serverPort() : 0;
}
