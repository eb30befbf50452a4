// velmora safety: whether a roof may open, from a running monitor or a meter.

#include "cli/commands.h"

#include "async/signalwait.h"
#include "cli/cliout.h"
#include "monitor/fleetconfig.h"
#include "monitor/monitorplan.h"
#include "nights/roofsafety.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

namespace cli {

namespace {
// A closed roof, and why: what is printed when no verdict could be had.
int closedBecause(const QString &why)
{
    out() << safetyJson(SafetyVerdict{QDateTime::currentMSecsSinceEpoch(), false, why}) << "\n";
    err() << "velmora safety: " << why << "\n";
    return NoAnswer;
}

QCoro::Task<int> fromMonitor(const Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    LinkSettings address;
    if (!parseHostAddress(p.value("monitor"), address, QStringLiteral("0")) || address.ethernetPort.toInt() <= 0)
        co_return usageError(call.name, "--monitor takes the monitor's ADDRESS:PORT: " + p.value("monitor"));
    const QString meter = p.value("meter");
    if (!isMeterName(meter))
        co_return usageError(call.name, "--meter takes the meter's name in the monitor: " + meter);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.ethernetIP);
    url.setPort(address.ethernetPort.toInt());
    url.setPath(QStringLiteral("/safety/") + meter);
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setTransferTimeout(scaledMs(call.timeoutMs * 5));
    std::unique_ptr<QNetworkReply> reply(co_await network.get(request));
    const QByteArray body = reply->readAll();
    // A closed roof's document with why (a meter the monitor does not know,
    // or without a site), printed as it came.
    const QJsonObject document = QJsonDocument::fromJson(body).object();
    if (reply->error() == QNetworkReply::ContentNotFoundError && document.contains("roof_status")) {
        out() << body.trimmed() << "\n";
        err() << "velmora safety: " << meter << ": " << document["roof_status"].toObject()["reasons"].toString()
              << "\n";
        co_return NoAnswer;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // The monitor's 404 does not repeat the name asked for: it is said here.
        const QString detail = reply->error() == QNetworkReply::ContentNotFoundError
                                   ? "no safety for meter " + meter + ": " + QString::fromUtf8(body.left(200)).trimmed()
                                   : reply->errorString();
        co_return closedBecause(QStringLiteral("cannot ask the monitor at %1: %2").arg(p.value("monitor"), detail));
    }
    out() << body.trimmed() << "\n";
    co_return Success;
}

QCoro::Task<int> fromMeter(Invocation &call, const Site &site, const SafetyRules &rules)
{
    const QCommandLineParser &p = call.parser;
    bool ok = true;
    const int readings = p.isSet("readings") ? p.value("readings").toInt(&ok) : 5;
    if (!ok || readings < 1 || readings > 1000)
        co_return usageError(call.name, "--readings takes a number from 1 to 1000: " + p.value("readings"));
    const double every = p.isSet("every") ? p.value("every").toDouble(&ok) : 10.0;
    if (!ok || !(every >= 0.1 && every <= 3600))
        co_return usageError(call.name, "--every takes seconds from 0.1 to 3600: " + p.value("every"));
    const qint64 slotMs = qint64(every * 1000);
    RoofSafety safety(site, rules, slotMs);
    MeterSession meter(call);
    QObject clock;
    for (int i = 0; i < readings; ++i) {
        if (i > 0)
            co_await pauseFor(&clock, scaledMs(int(slotMs)));
        const auto answer = co_await meter.ask(MeterCommand::Reading);
        const auto values = takenReading(answer.value_or(QString()));
        safety.observe(QDateTime::currentMSecsSinceEpoch(),
                       values ? std::optional(values->mpsas) : std::optional<double>());
    }
    out() << safetyJson(safety.judge(QDateTime::currentMSecsSinceEpoch())) << "\n";
    co_return Success;
}
} // namespace

QCoro::Task<int> safety(Invocation &call)
{
    const QCommandLineParser &p = call.parser;
    const bool direct = p.isSet("host") || p.isSet("serial");
    if (direct == p.isSet("monitor"))
        co_return usageError(call.name, "ask a running monitor (--monitor ADDRESS:PORT --meter NAME) or a meter "
                                        "(--host or --serial), one of them");
    if (!direct)
        co_return co_await fromMonitor(call);
    SafetyRules rules;
    if (const QString error =
            safetyRulesOf(p.value("safety-sun"), p.value("safety-darker-than"), p.value("safety-readings"), &rules);
        !error.isEmpty())
        co_return usageError(call.name, error);
    std::optional<Site> site;
    if (!siteOf(call, &site))
        co_return UsageError;
    if (!site)
        co_return usageError(call.name, "the sun's altitude needs the site: --lat and --lon");
    co_return co_await fromMeter(call, *site, rules);
}

} // namespace cli
