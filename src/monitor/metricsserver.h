#pragma once

#include "monitor/httpserver.h"

#include <QByteArray>
#include <QString>

#include <functional>

using MetricsLimits = HttpLimits;

// Serves GET (and HEAD) /metrics over HTTP/1.1 (httpserver.h, with its
// bounds and no request bodies): the text is made at each scrape from the
// run's state, with no lock and no copy kept; and /safety/NAME, a meter's
// roof safety document (404 with a closed roof's document for a meter
// without one). There is no authentication: whoever reaches the port reads
// the fleet's state. Other methods are 405, an unknown path a 404 that does
// not repeat it.
class MetricsServer : public HttpServer
{
public:
    using Limits = MetricsLimits;
    using Response = HttpResponse;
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

    QString listen(const QString &host, quint16 port)
    {
        return HttpServer::listen(host, port, QStringLiteral("metrics"));
    }
    // The answer to one request's method and target.
    Response respond(const QByteArray &method, const QByteArray &target) const;
    HttpResponse respond(const HttpRequest &request) override { return respond(request.method, request.target); }

private:
    Source m_source;
    SafetySource m_safety;
};
