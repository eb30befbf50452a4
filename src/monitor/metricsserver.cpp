/*
 * Answers a scrape or a roof safety query by path: the method is checked first, then the served
 * paths are matched, and the documents come from the callbacks given at construction.
 */
#include "monitor/metricsserver.h"

#include "monitor/metricstext.h"
#include "nights/roofsafety.h"

#include <QDateTime>
#include <QUrl>

MetricsServer::MetricsServer(Source source, SafetySource safety, Limits limits)
    : HttpServer(limits), m_source(std::move(source)), m_safety(std::move(safety))
{}

MetricsServer::Response MetricsServer::respond(const QByteArray &method, const QByteArray &target) const
{
    if (method != "GET" && method != "HEAD") {
        Response response = plain(405, "only GET and HEAD\n");
        response.allow = "GET, HEAD";
        return response;
    }
    // The query is cut off before decoding, so an encoded question mark in a meter's name stays in
    // the path.
    const QString path =
        QUrl::fromPercentEncoding(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
    if (path == QLatin1String("/metrics"))
        return {200, QByteArray(MetricsText::kContentType), m_source(), {}};
    const QString prefix = QStringLiteral("/safety/");
    if (path.startsWith(prefix)) {
        // Calling an empty std::function throws, so without a source the answer is a closed roof.
        const SafetyDocument document =
            m_safety ? m_safety(path.mid(prefix.size()))
                     : SafetyDocument{404, safetyJson({QDateTime::currentMSecsSinceEpoch(), false,
                                                       QStringLiteral("no roof safety is served here")})};
        return {document.status, "application/json", document.json + '\n', {}};
    }
    return plain(404, "not found: the paths are /metrics and /safety/NAME\n");
}
