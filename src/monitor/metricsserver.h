#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QHttpServer;
class QTcpServer;

// Serves GET /metrics over HTTP on the event loop's thread: the text is
// made at each scrape from the run's state, with no lock and no copy kept;
// and GET /safety/NAME, a meter's roof safety document (404 for a meter
// without one).
class MetricsServer
{
public:
    using Source = std::function<QByteArray()>;
    using SafetySource = std::function<std::optional<QByteArray>(const QString &meter)>;
    explicit MetricsServer(Source source, SafetySource safety = {});
    ~MetricsServer();

    // Listens on ADDRESS:PORT (an IP address, or localhost); an error text
    // when it cannot.
    QString listen(const QString &host, quint16 port);
    quint16 port() const;

private:
    Source m_source;
    SafetySource m_safety;
    std::unique_ptr<QHttpServer> m_http;
    QTcpServer *m_tcp = nullptr; // owned by m_http
};
