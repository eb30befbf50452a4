// A network of logging meters (simulated, in the bench's process, each
// logging a record every --log-every seconds as it runs) read by one
// `velmora monitor` into PostgreSQL every --every seconds; the monitor is
// stopped for --stop seconds and started again. Measured: every logger
// record the meters made in the gap (strictly between the last reading of
// the first run and the first of the second) against those in PostgreSQL
// marked as the logger's, each once; how long after the restart the last
// of them was in; the slots of the second run missed and how late its
// readings came (the monitor's own metrics, scraped when the fill is done
// and at the end).
//
//   bench_gapfill [--meters 200] [--every 1] [--log-every 30] [--before 60] [--stop 600] [--after 120]

#include "monitor/postgresql/pgtestserver.h"
#include "rununtil.h"
#include "simmeter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The monitor's metrics page, fetched while the event loop runs.
QByteArray scrape(quint16 port)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray page = reply->readAll();
    reply->deleteLater();
    return page;
}

// The sum of a metric's samples; with `le`, the lateness histogram's bucket.
double metricSum(const QByteArray &page, const QString &name)
{
    double sum = 0;
    for (const QByteArray &line : page.split('\n'))
        if (line.startsWith(name.toUtf8() + '{') || line.startsWith(name.toUtf8() + ' '))
            sum += line.mid(line.lastIndexOf(' ') + 1).toDouble();
    return sum;
}

// "N readings, 99 % within X s of their slot, all within Y s" from the
// lateness histogram.
QString latenessText(const QByteArray &page)
{
    const QByteArray prefix = "velmora_reading_lateness_seconds_bucket{le=\"";
    QList<std::pair<double, double>> buckets; // le, count
    double total = 0;
    for (const QByteArray &line : page.split('\n')) {
        if (!line.startsWith(prefix))
            continue;
        const QByteArray le = line.mid(prefix.size(), line.indexOf('"', prefix.size()) - prefix.size());
        const double count = line.mid(line.lastIndexOf(' ') + 1).toDouble();
        buckets.append({le == "+Inf" ? 1e9 : le.toDouble(), count});
        total = std::max(total, count);
    }
    double p99 = 0, all = 0;
    for (const auto &[le, count] : buckets) {
        if (p99 == 0 && count >= 0.99 * total)
            p99 = le;
        if (all == 0 && count >= total)
            all = le;
    }
    return QStringLiteral("%1 readings, 99 % within %2 s of their slot, all within %3 s").arg(total).arg(p99).arg(all);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"meters", "Logging meters.", "n", "200"},
                       {"every", "Seconds between readings.", "s", "1"},
                       {"log-every", "Seconds between a meter's logger records.", "s", "30"},
                       {"before", "Seconds of the first run.", "s", "60"},
                       {"stop", "Seconds the monitor is stopped.", "s", "600"},
                       {"after", "Seconds of the second run.", "s", "120"}});
    parser.process(app);
    const int count = parser.value("meters").toInt();
    const QString every = parser.value("every");
    const int logEvery = parser.value("log-every").toInt();
    const int before = parser.value("before").toInt();
    const int stopS = parser.value("stop").toInt();
    const int after = parser.value("after").toInt();

    QTemporaryDir dir;
    servers::Postgres pg;
    QString why;
    if (!pg.start(&why)) {
        std::printf("PostgreSQL cannot start here: %s\n", qPrintable(why));
        return 1;
    }
    std::vector<std::unique_ptr<SimMeter>> meters;
    QString config = QStringLiteral("every = %1\ntimeout = 2000\n").arg(every);
    for (int i = 0; i < count; ++i) {
        SimMeter::Options options;
        options.meter.model = 6;
        options.meter.serial = 10000 + i;
        options.keepLog = false;
        options.logsInRealTime = true;
        meters.push_back(std::make_unique<SimMeter>(options));
        meters.back()->model().triggerMode = 1;
        meters.back()->model().triggerSeconds = logEvery;
        if (!meters.back()->listenTcp(QHostAddress::LocalHost, 0)) {
            std::printf("cannot listen\n");
            return 1;
        }
        config += QStringLiteral("[m%1]\nhost = 127.0.0.1:%2\n").arg(i).arg(meters.back()->tcpPort());
    }
    QFile ini(dir.filePath("fleet.ini"));
    ini.open(QIODevice::WriteOnly);
    ini.write(config.toUtf8());
    ini.close();

    const quint16 metricsPort = freePort();
    const auto startMonitor = [&](QProcess &monitor) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_STATE_HOME", dir.filePath("state"));
        monitor.setProcessEnvironment(env);
        monitor.setStandardErrorFile(dir.filePath("monitor.err"), QIODevice::Append);
        monitor.start(QStringLiteral(VELMORA_CLI),
                      {"monitor", "--config", ini.fileName(), "--out", dir.filePath("fleet.csv"), "--pg", pg.conninfo(),
                       "--metrics", QStringLiteral("127.0.0.1:%1").arg(metricsPort)});
        monitor.waitForStarted();
    };
    const auto stopMonitor = [&](QProcess &monitor) {
        ::kill(pid_t(monitor.processId()), SIGTERM);
        while (monitor.state() != QProcess::NotRunning)
            waitFor(50);
    };

    std::printf("%d logging meters (a record every %d s), read every %s s; first run %d s\n", count, logEvery,
                qPrintable(every), before);
    {
        QProcess first;
        startMonitor(first);
        waitFor(before * 1000);
        stopMonitor(first);
    }
    std::printf("monitor stopped for %d s\n", stopS);
    waitFor(stopS * 1000);

    auto watcher = QSqlDatabase::addDatabase("QPSQL", "watch");
    watcher.setConnectOptions(pg.conninfo());
    if (!watcher.open()) {
        std::printf("cannot watch PostgreSQL: %s\n", qPrintable(watcher.lastError().text()));
        return 1;
    }
    // Each meter's gap: the last reading before the stop.
    QHash<QString, qint64> lastBefore; // meter → seconds
    {
        QSqlQuery last("SELECT meter, floor(extract(epoch FROM max(taken_at)))::bigint FROM readings WHERE source = "
                       "'reading' GROUP BY meter",
                       watcher);
        while (last.next())
            lastBefore.insert(last.value(0).toString(), last.value(1).toLongLong());
    }
    const qint64 restartedAt = QDateTime::currentSecsSinceEpoch();
    // What the meters logged in the gap: every record since the last reading (the
    // first reading after the restart bounds it; records after it are not the gap's).
    QProcess second;
    QElapsedTimer clock;
    clock.start();
    startMonitor(second);
    const auto loggerRows = [&] {
        QSqlQuery n("SELECT count(*) FROM readings WHERE source = 'logger'", watcher);
        return n.next() ? n.value(0).toLongLong() : -1;
    };
    // The gap's records, once each meter's first reading of the second run is in.
    qint64 expected = -1;
    QHash<QString, QSet<qint64>> expectedSeconds;
    double filledS = -1;
    QByteArray atFill;
    while (clock.elapsed() < after * 1000LL) {
        waitFor(200);
        if (expected < 0) {
            QHash<QString, qint64> firstAfter;
            QSqlQuery first(
                QStringLiteral("SELECT meter, floor(extract(epoch FROM min(taken_at)))::bigint FROM readings "
                               "WHERE source = 'reading' AND taken_at >= to_timestamp(%1) GROUP BY meter")
                    .arg(restartedAt),
                watcher);
            while (first.next())
                firstAfter.insert(first.value(0).toString(), first.value(1).toLongLong());
            if (firstAfter.size() == count) {
                expected = 0;
                for (int i = 0; i < count; ++i) {
                    const QString name = QStringLiteral("m%1").arg(i);
                    for (const LogRecord &record : meters[size_t(i)]->model().records()) {
                        const qint64 s = record.when.toSecsSinceEpoch();
                        if (s > lastBefore.value(name) && s < firstAfter.value(name)) {
                            expectedSeconds[name].insert(s);
                            ++expected;
                        }
                    }
                }
            }
        }
        if (expected >= 0 && filledS < 0 && loggerRows() >= expected) {
            filledS = double(clock.elapsed()) / 1000;
            atFill = scrape(metricsPort);
        }
    }
    const QByteArray atEnd = scrape(metricsPort);
    stopMonitor(second);

    // Each filled record once, and only the gap's.
    qint64 filled = 0, wrong = 0, missing = 0;
    QHash<QString, QSet<qint64>> got;
    {
        QSqlQuery rows(
            "SELECT meter, floor(extract(epoch FROM taken_at))::bigint FROM readings WHERE source = 'logger'", watcher);
        while (rows.next()) {
            ++filled;
            const QString meter = rows.value(0).toString();
            const qint64 s = rows.value(1).toLongLong();
            if (!expectedSeconds.value(meter).contains(s) || got[meter].contains(s))
                ++wrong;
            got[meter].insert(s);
        }
    }
    for (auto it = expectedSeconds.cbegin(); it != expectedSeconds.cend(); ++it)
        for (const qint64 s : it.value())
            if (!got.value(it.key()).contains(s))
                ++missing;
    std::printf("gap: %lld logger records made; in PostgreSQL as the logger's: %lld (%lld missing, %lld not the "
                "gap's or twice)\n",
                expected, filled, missing, wrong);
    if (filledS >= 0)
        std::printf("all of them in PostgreSQL %.1f s after the restart; meanwhile: %s, %.0f slots missed\n", filledS,
                    qPrintable(latenessText(atFill)), metricSum(atFill, "velmora_meter_slots_missed_total"));
    else
        std::printf("not all of them in PostgreSQL within %d s\n", after);
    std::printf("second run, %d s: %s, %.0f of %.0f slots missed, %.0f records filled (metrics)\n", after,
                qPrintable(latenessText(atEnd)), metricSum(atEnd, "velmora_meter_slots_missed_total"),
                metricSum(atEnd, "velmora_meter_slots_total"), metricSum(atEnd, "velmora_meter_filled_records_total"));
    QFile err(dir.filePath("monitor.err"));
    err.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = err.readAll().split('\n');
    std::printf("monitor said %lld lines; for instance:\n", qint64(lines.size()));
    for (const QByteArray &line : lines)
        if (line.contains("filled from its logger")) {
            std::printf("  %s\n", line.constData());
            break;
        }
    watcher.close();
    return missing == 0 && wrong == 0 ? 0 : 1;
}
