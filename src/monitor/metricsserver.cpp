#include "monitor/metricsserver.h"

#include "monitor/metricstext.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>

MetricsServer::MetricsServer(Source source, SafetySource safety)
    : m_source(std::move(source)), m_safety(std::move(safety))
{}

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
    m_http->route(QStringLiteral("/safety/<arg>"), [this](const QString &meter) {
        const std::optional<QByteArray> document = m_safety ? m_safety(meter) : std::nullopt;
        if (!document)
            return QHttpServerResponse(QByteArrayLiteral("text/plain"),
                                       "no safety for meter " + meter.toUtf8() +
                                           ": not a meter of this monitor, or no site (lat and lon) for it\n",
                                       QHttpServerResponse::StatusCode::NotFound);
        return QHttpServerResponse(QByteArrayLiteral("application/json"), *document + '\n');
    });
    m_tcp = new QTcpServer(m_http.get());
    if (!m_tcp->listen(address, port))
        return QStringLiteral("cannot serve metrics on ") + host + u':' + QString::number(port) + QStringLiteral(": ") +
               m_tcp->errorString();
    m_http->bind(m_tcp);
    return {};
}

quint16 MetricsServer::port() const
{
    return m_tcp ? m_tcp->serverPort() : 0;
}
