/*
 * Runs the velmora program as a child process against simulated meters and judges it from outside:
 * by its HTTP answers, its files, its standard error, its exit code and what a real broker holds.
 * A test adds its meters first, as their ports go into the command line or configuration, then
 * starts the monitor, waits with QTest::qWaitFor for the state it needs, and stops it or lets its
 * --count run out. The broker is shared by the whole run: tests that stop it start it again at
 * their end and note the outcome in m_brokerUp, which tests needing it check first.
 */
#include "loopback.h"
#include "monitor/mqtt/mqtttestbroker.h"
#include "monitortest.h"
#include "signalprocess.h"
#include "simfleet.h"
#include "simmeter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// `velmora monitor` run as a service is run: watched through its metrics
// by a real Prometheus and promtool, told to systemd through the notify
// protocol, its health retained on a real broker, its output file reopened
// on SIGHUP, and an orderly stop a success whatever its meters did.
class TestService : public MonitorTest
{
    Q_OBJECT

    servers::Mosquitto m_broker; // one for the whole executable
    bool m_brokerUp = false;

    // One HTTP GET on loopback; the body.
    static QByteArray get(quint16 port, const QByteArray &target, const QByteArray &method = "GET",
                          const QByteArray &form = {})
    {
        // Gives the body alone, whatever the status, so a 404's document reads like any other. No
        // connection, no complete headers and an empty body all come back as an empty array, which
        // callers polling a monitor that is still starting take as "not yet".
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(2000))
            return {};
        socket.write(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     (form.isEmpty() ? QByteArray()
                                     : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                           QByteArray::number(form.size()) + "\r\n") +
                     "\r\n" + form);
        QByteArray reply;
        // The whole body is there once Content-Length bytes follow the
        // headers: the server may keep the connection open.
        const auto whole = [&reply] {
            const qsizetype end = reply.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            // The leading line break ties the match to the start of a header line, and the status
            // line before guarantees there is one. A reply that gives no length is not taken as
            // whole; it ends when the peer closes or the 5 s run out.
            static const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length:\\s*(\\d+)"));
            const QRegularExpressionMatch found = length.match(QString::fromLatin1(reply.left(end)));
            return found.hasMatch() && reply.size() - end - 4 >= found.captured(1).toLongLong();
        };
        (void)QTest::qWaitFor(
            [&] {
                reply += socket.readAll();
                return whole() || socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000);
        reply += socket.readAll();
        const qsizetype body = reply.indexOf("\r\n\r\n");
        return body < 0 ? QByteArray() : reply.mid(body + 4);
    }

private slots:
    void initTestCase()
    {
        QString why;
        m_brokerUp = m_broker.start(&why);
        // Only a warning, so that the tests which need no broker still run; the others fail at
        // their own check of m_brokerUp.
        if (!m_brokerUp)
            qWarning("the broker cannot start: %s", qPrintable(why));
    }
    void init() { freshStart(); }
    // Meters go after each test, so m_meters[0] in the next one is the first meter it adds itself.
    void cleanup() { m_meters.clear(); }

    // The roof's safety at /safety/NAME beside the metrics, and velmora
    // safety reading it: open once the meter's steady sky has held for
    // three readings, closed at once when the meter falls silent; a 404,
    // and a closed document, for a meter the monitor does not have.
    // Clients of the metrics port that idle, send a body of a gigabyte, a
    // URL of 8 MB, or twenty thousand requests without reading an answer:
    // every slot of the meters is read all the while, and the monitor's
    // memory stays small.
    void metricsClientsTakeNothingFromTheMeters()
    {
        addMeter(601);
        addMeter(602);
        const quint16 port = quint16(servers::freePort());
        // Fourteen slots half a second apart make a run of about 7 s that ends by itself. All the
        // clients below have to be attached within it, for the rows counted at the end to say
        // anything about them.
        auto monitor = start({"monitor", "--config", config("every = 0.5\ntimeout = 300", {"east", "west"}), "--count",
                              "14", "--out", path("fleet.csv"), "--metrics", QStringLiteral("127.0.0.1:%1").arg(port)});
        QVERIFY(QTest::qWaitFor([&] { return !get(port, "/metrics").isEmpty(); }, 10000));
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        const auto client = [&] {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            return clients.back().get();
        };
        for (int i = 0; i < 300; ++i)
            client(); // idle
        QTcpSocket *body = client();
        // Announces a gigabyte but sends 2 MiB of it: enough to show up in the memory measured
        // below if the monitor kept what comes in.
        body->write("POST /metrics HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n" + QByteArray(2 << 20, 'x'));
        client()->write("GET /" + QByteArray(8 << 20, 'u') + " HTTP/1.1\r\n\r\n");
        QTcpSocket *pipelined = client();
        // With a read buffer of one byte Qt stops draining the socket, so the system's buffers
        // fill up and the monitor's answers can no longer leave. Answers piled up for 20000
        // requests would then show in its memory.
        pipelined->setReadBufferSize(1); // answers left unread
        QByteArray requests;
        for (int i = 0; i < 20000; ++i)
            requests += "GET /metrics HTTP/1.1\r\n\r\n";
        pipelined->write(requests);
        // The monitor's resident memory at its highest, read as it runs.
        qint64 peakKb = 0;
        // VmHWM is the kernel's own high-water mark, so a peak between two looks is not lost. The
        // file goes away with the process, hence the reading inside the wait, which keeps the
        // largest value seen. "VmHWM:" is 6 characters; the number follows after blanks, then
        // "kB".
        const QString status = QStringLiteral("/proc/%1/status").arg(monitor->processId());
        QString err;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QFile file(status);
                if (file.open(QIODevice::ReadOnly))
                    for (const QByteArray &line : file.readAll().split('\n'))
                        if (line.startsWith("VmHWM:"))
                            peakKb = std::max(peakKb, line.mid(6).trimmed().split(' ').value(0).toLongLong());
                return monitor->state() == QProcess::NotRunning;
            },
            30000));
        QCOMPARE(stop(*monitor, &err), 0); // every slot read: a missed one is exit 2
        QFile rows(path("fleet.csv"));
        QVERIFY(rows.open(QIODevice::ReadOnly));
        // One header and 14 rows for each of the two meters: 29 lines.
        QCOMPARE(rows.readAll().count('\n'), 1 + 2 * 14);
        // A peak of 0 means the status file was never read, which must not pass as small memory.
        // The bound is 200 MiB, counted in kB.
        QVERIFY2(peakKb > 0 && peakKb < 200 * 1024, qPrintable(QString::number(peakKb) + " kB"));
    }

    // Each verdict as the three paths give it: the monitor's /safety/NAME,
    // velmora safety asking the monitor, and Alpaca's issafe (connected
    // first). A silent meter, an unknown one and one without a site are
    // never safe; a daylight reading closes the roof whatever the sun's rule.
    void verdictOnEveryPath_data()
    {
        QTest::addColumn<QString>("sky");    // night, clouds, noon (daylight), silent
        QTest::addColumn<QString>("shared"); // the configuration's shared keys
        QTest::addColumn<QString>("ask");    // the meter asked for
        QTest::addColumn<int>("openOk");
        QTest::addColumn<QString>("reason");
        // The sun's height lies between -90 and 90 degrees, so safety-sun = 90 is met at any hour
        // and -90 is not: the rows give the same verdict whenever the test runs. Leaving this
        // string out makes the row without a site.
        const QString site = "lat = 48\nlon = 11\n";
        // The empty reason is contained in any text, so for this row open_ok alone decides.
        QTest::newRow("clear") << "night" << site + "safety-sun = 90"
                               << "roof" << 1 << "";
        QTest::newRow("clouds") << "clouds" << site + "safety-sun = 90"
                                << "roof" << 0 << "clouds: ";
        QTest::newRow("the sun up") << "night" << site + "safety-sun = -90"
                                    << "roof" << 0 << "the sun is at ";
        QTest::newRow("silent") << "silent" << site + "safety-sun = 90"
                                << "roof" << 0 << "no reading from the meter yet";
        QTest::newRow("a daylight reading") << "noon" << site + "safety-sun = 90"
                                            << "roof" << 0 << "the sky reads as daylight (4.00 mpsas)";
        QTest::newRow("an unknown meter") << "night" << site + "safety-sun = 90"
                                          << "nosuch" << 0 << "no meter of this name in this monitor";
        QTest::newRow("no site") << "night" << QString("safety-sun = 90") << "roof" << 0
                                 << "the meter has no site (lat and lon)";
    }
    void verdictOnEveryPath()
    {
        QFETCH(QString, sky);
        QFETCH(QString, shared);
        QFETCH(QString, ask);
        QFETCH(int, openOk);
        QFETCH(QString, reason);
        SimMeter &roof = addMeter(504);
        // The flag is shared, not captured by value, so that copies of the function go on with one
        // alternation. For "clouds" successive calls give 5:00, 1:00, 5:00 and so on, which makes
        // the sky unsteady; "noon" stays at 12:00 and the other rows at 1:00.
        auto flip = std::make_shared<bool>(false);
        roof.now = [sky, flip] {
            *flip = !*flip;
            const int hour = sky == "noon" ? 12 : sky == "clouds" && *flip ? 5 : 1;
            return QDateTime(QDate::currentDate(), QTime(hour, 0));
        };
        // Set before the monitor starts, so not one reading gets through. A meter that falls
        // silent later is given another reason, as roofSafetyServed() checks.
        if (sky == "silent")
            roof.setFault("rx", {SimMeter::Fault::Silent, 0});
        const quint16 port = quint16(servers::freePort());
        const quint16 alpaca = quint16(servers::freePort());
        auto monitor = start({"monitor", "--config",
                              config("every = 0.2\ntimeout = 150\nsafety-readings = 2\n" + shared, {"roof"}), "--out",
                              path("fleet.csv"), "--metrics", QStringLiteral("127.0.0.1:%1").arg(port), "--alpaca",
                              QStringLiteral("127.0.0.1:%1").arg(alpaca), "--alpaca-discovery", "0"});
        // Until the verdict settles (a slow machine starts the monitor late).
        QJsonObject served;
        (void)QTest::qWaitFor(
            [&] {
                // The reason has to match too, since a roof can be closed for another reason while
                // the monitor is still gathering readings. The default of -1 keeps a missing
                // document from passing as a closed roof, which is 0. The wait's own result is
                // dropped because the comparisons after it show the values found.
                served =
                    QJsonDocument::fromJson(get(port, "/safety/" + ask.toUtf8())).object()["roof_status"].toObject();
                return served["open_ok"].toInt(-1) == openOk && served["reasons"].toString().contains(reason);
            },
            20000);
        QCOMPARE(served["open_ok"].toInt(-1), openOk);
        QVERIFY2(served["reasons"].toString().contains(reason), qPrintable(served["reasons"].toString()));

        auto asked = start({"safety", "--monitor", QStringLiteral("127.0.0.1:%1").arg(port), "--meter", ask});
        QVERIFY(QTest::qWaitFor([&] { return asked->state() == QProcess::NotRunning; }, 10000));
        const QJsonObject said =
            QJsonDocument::fromJson(asked->readAllStandardOutput()).object()["roof_status"].toObject();
        QCOMPARE(said["open_ok"].toInt(-1), openOk);
        QVERIFY2(said["reasons"].toString().contains(reason), qPrintable(said["reasons"].toString()));
        // A closed roof is still a proper answer: "clouds" exits with 0. Only the unknown meter
        // and the one whose reason holds "no site" give 2.
        QCOMPARE(asked->exitCode(), ask == "roof" && reason.indexOf("no site") < 0 ? 0 : 2);

        // Alpaca: the meter's SafetyMonitor; an unknown meter is no device.
        const QByteArray device = ask == "roof" ? "/api/v1/safetymonitor/0/" : "/api/v1/safetymonitor/1/";
        get(alpaca, device + "connected", "PUT", "Connected=true&ClientTransactionID=1");
        const QByteArray issafe = get(alpaca, device + "issafe?ClientTransactionID=2");
        if (ask == "roof") {
            const QJsonObject reply = QJsonDocument::fromJson(issafe).object();
            QCOMPARE(reply["ErrorNumber"].toInt(-1), 0);
            // The default is the opposite of what is expected, so a reply without a Value fails
            // instead of agreeing by chance.
            QCOMPARE(reply["Value"].toBool(!openOk), bool(openOk));
        } else {
            QVERIFY2(issafe.startsWith("no safetymonitor device 1 here"), issafe.constData());
        }
        QCOMPARE(stop(*monitor), 0);
    }

    // Follows one roof from open to closed: first through the monitor's own address, then through
    // velmora safety with its exit codes, and at last after the meter falls silent in the middle
    // of the run.
    void roofSafetyServed()
    {
        SimMeter &roof = addMeter(503);
        const quint16 port = quint16(servers::freePort());
        // The sun below 90 degrees: always, whenever the test runs.
        auto monitor = start({"monitor", "--config",
                              config("every = 0.2\ntimeout = 150\nlat = 48\nlon = 11\nsafety-sun = 90", {"roof"}),
                              "--out", path("fleet.csv"), "--metrics", QStringLiteral("127.0.0.1:%1").arg(port)});
        // Without an answer this is an empty object, whose open_ok reads as 0. Waiting for 1
        // cannot be misled by that; the wait for 0 further down therefore asks for the reason as
        // well.
        const auto served = [&](const QByteArray &meter) {
            return QJsonDocument::fromJson(get(port, "/safety/" + meter)).object()["roof_status"].toObject();
        };
        QVERIFY2(QTest::qWaitFor([&] { return served("roof")["open_ok"].toInt() == 1; }, 10000),
                 get(port, "/safety/roof").constData());
        QVERIFY(served("roof")["reasons"].toString().isEmpty());

        const auto ask = [&](const QString &meter, int *exitCode) {
            auto asked = start({"safety", "--monitor", QStringLiteral("127.0.0.1:%1").arg(port), "--meter", meter});
            [&] { QVERIFY(QTest::qWaitFor([&] { return asked->state() == QProcess::NotRunning; }, 10000)); }();
            *exitCode = asked->exitCode();
            return QJsonDocument::fromJson(asked->readAllStandardOutput()).object();
        };
        int exitCode = -1;
        QJsonObject document = ask("roof", &exitCode);
        QCOMPARE(exitCode, 0);
        // keys() comes sorted, so this fixes the whole set: one key more or less in the document
        // fails.
        QCOMPARE(document.keys(), QStringList({"roof_status", "timestamp_utc"}));
        QCOMPARE(document["roof_status"].toObject()["open_ok"].toInt(), 1);
        document = ask("nosuch", &exitCode);
        QCOMPARE(exitCode, 2);
        QCOMPARE(document["roof_status"].toObject()["open_ok"].toInt(-1), 0);
        QCOMPARE(document["roof_status"].toObject()["reasons"].toString(),
                 QString("no meter of this name in this monitor"));
        // Every answer under /safety/ is the document, a 404 included.
        QCOMPARE(QJsonDocument::fromJson(get(port, "/safety/nosuch"))
                     .object()["roof_status"]
                     .toObject()["open_ok"]
                     .toInt(-1),
                 0);

        roof.setFault("rx", {SimMeter::Fault::Silent, 0});
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QJsonObject status = served("roof");
                         return status["open_ok"].toInt() == 0 &&
                                status["reasons"].toString().contains("the meter has not answered for");
                     },
                     10000),
                 get(port, "/safety/roof").constData());
        QCOMPARE(stop(*monitor), 0);
    }

    // The metrics pass promtool; a real Prometheus scraping them every
    // second sees a meter that stops answering turn silent within a few
    // scrapes, and readings wait for a broker that went away. The stop
    // that follows is a success, though a meter is away.
    void metricsScrapedByPrometheus()
    {
        const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        // Tools that are not installed skip the test; a broker that did not start fails it.
        if (prometheus.isEmpty() || promtool.isEmpty())
            QSKIP("Prometheus is not installed (Debian's package prometheus)");
        QVERIFY(m_brokerUp);
        addMeter(501);
        SimMeter &dying = addMeter(502);
        const quint16 port = quint16(servers::freePort());
        auto monitor = start({"monitor", "--config", config("every = 0.5\ntimeout = 300", {"roof", "mast"}), "--out",
                              path("fleet.csv"), "--mqtt", QStringLiteral("127.0.0.1:%1").arg(m_broker.port()),
                              "--metrics", QStringLiteral("127.0.0.1:%1").arg(port)});
        QByteArray text;
        // The text that meets the condition is kept, so the checks that follow, promtool's
        // included, all look at one and the same scrape.
        QVERIFY(QTest::qWaitFor(
            [&] {
                text = get(port, "/metrics");
                return text.contains("velmora_meter_readings_total{meter=\"mast\"} 2");
            },
            10000));
        for (const char *line :
             {"velmora_meter_health{meter=\"roof\",state=\"answering\"} 1\n", "velmora_target_up{target=\"mqtt\"} 1\n",
              "velmora_reading_lateness_seconds_count ", "velmora_build_info{version=\""})
            QVERIFY2(text.contains(line), text.constData());
        QProcess check;
        check.start(promtool, {"check", "metrics"});
        check.write(text);
        // Ends promtool's input. Left open, it would go on reading until the wait below gives up.
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(20000));
        QCOMPARE(QString::fromUtf8(check.readAll()), QString());
        QCOMPARE(check.exitCode(), 0);
        // The shipped alert rules and dashboard name only metrics served.
        QSet<QString> served;
        // A line reads "# TYPE name kind", so split at the blanks its third part is the metric's
        // name.
        for (const QByteArray &line : text.split('\n'))
            if (line.startsWith("# TYPE "))
                served << QString::fromUtf8(line.split(' ').value(2));
        for (const char *name :
             {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
              "process_start_time_seconds", "velmora_meter_info", "velmora_outbox_bytes",
              "velmora_meter_fill_waiting_seconds", "velmora_meter_last_reading_timestamp_seconds"})
            QVERIFY2(served.contains(QLatin1String(name)), name);
        for (const char *file : {"velmora-grafana-dashboard.json", "velmora-alerts.yml"}) {
            QFile shipped(QStringLiteral(VELMORA_SOURCE_DIR "/packaging/") + QLatin1String(file));
            QVERIFY(shipped.open(QIODevice::ReadOnly));
            QStringList expressions;
            const QByteArray content = shipped.readAll();
            // The dashboard is walked as JSON, from panels through targets to expr. The rules are
            // read line by line, so an expression is seen only if it stands on the line of its
            // "expr:", which is 5 characters long.
            if (QByteArray(file).endsWith(".json")) {
                const QJsonArray panels = QJsonDocument::fromJson(content).object()["panels"].toArray();
                QVERIFY(!panels.isEmpty());
                for (const QJsonValue &panel : panels)
                    for (const QJsonValue &target : panel.toObject()["targets"].toArray())
                        expressions << target.toObject()["expr"].toString();
            } else {
                for (const QByteArray &line : content.split('\n'))
                    if (line.trimmed().startsWith("expr:"))
                        expressions << QString::fromUtf8(line.trimmed().mid(5));
            }
            // Without this, a file whose layout changed would yield no expressions and pass
            // unchecked.
            QVERIFY(!expressions.isEmpty());
            static const QRegularExpression metric(QStringLiteral("\\b(?:velmora|process)_[a-z_]+\\b"));
            for (const QString &expression : std::as_const(expressions))
                for (const auto &match : metric.globalMatch(expression)) {
                    QString name = match.captured(0);
                    // A histogram or summary has one TYPE line under its base name, while
                    // expressions use its parts. velmora_reading_lateness_seconds_count is not in
                    // the set, so its last 6 characters go and velmora_reading_lateness_seconds is
                    // looked up. A name served as it stands is left alone.
                    for (const char *suffix : {"_bucket", "_count", "_sum"})
                        if (!served.contains(name) && name.endsWith(QLatin1String(suffix)))
                            name.chop(qstrlen(suffix));
                    QVERIFY2(served.contains(name), qPrintable(QString("%1: %2 in %3").arg(file, name, expression)));
                }
        }

        // Prometheus on loopback, scraping the monitor every second.
        const quint16 web = quint16(servers::freePort());
        QFile scrape(path("prometheus.yml"));
        QVERIFY(scrape.open(QIODevice::WriteOnly));
        scrape.write(QStringLiteral("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                    "scrape_configs:\n  - job_name: velmora\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:%1']\n")
                         .arg(port)
                         .toUtf8());
        // Closed before Prometheus starts, so that the whole configuration is on disk when it is
        // read.
        scrape.close();
        QProcess server;
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(prometheus, {"--config.file=" + path("prometheus.yml"), "--storage.tsdb.path=" + path("tsdb"),
                                  QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(web)});
        QVERIFY(server.waitForStarted());
        // No series gives nullopt, kept apart from a value of 0. Compared with a number it is
        // unequal, so the waits simply go on until Prometheus has scraped something.
        const auto query = [&](const QString &promql) -> std::optional<double> {
            const QByteArray body = get(web, "/api/v1/query?query=" + QUrl::toPercentEncoding(promql, {}, "{}=\"<>"));
            const QJsonArray result = QJsonDocument::fromJson(body).object()["data"].toObject()["result"].toArray();
            if (result.isEmpty())
                return std::nullopt;
            // Prometheus gives a value as a pair, the time and then the number as text, so the
            // number is element 1.
            return result.first().toObject()["value"].toArray().at(1).toString().toDouble();
        };
        QVERIFY2(QTest::qWaitFor([&] { return query("velmora_meter_health{meter=\"mast\",state=\"answering\"}") == 1; },
                                 30000),
                 server.readAll().constData());

        // The mast's meter stops answering; the broker goes away.
        dying.setFault("rx", {SimMeter::Fault::Silent, 0});
        m_broker.stop();
        QVERIFY2(
            QTest::qWaitFor([&] { return query("velmora_meter_health{meter=\"mast\",state=\"silent\"}") == 1; }, 15000),
            get(port, "/metrics").constData());
        QVERIFY(
            QTest::qWaitFor([&] { return query("velmora_outbox_readings{target=\"mqtt\"}").value_or(0) > 0; }, 15000));
        QCOMPARE(query("velmora_target_up{target=\"mqtt\"}"), std::optional<double>(0));
        // increase() extrapolates from the scrapes in its window and seldom gives a whole count,
        // so only more than none is asked for.
        QVERIFY(
            query("increase(velmora_meter_slots_missed_total{meter=\"mast\",reason=\"no_answer\"}[1m])").value_or(0) >
            0);
        QCOMPARE(query("velmora_meter_health{meter=\"roof\",state=\"answering\"}"), std::optional<double>(1));
        server.terminate();
        server.waitForFinished(10000);

        QString err;
        QCOMPARE(stop(*monitor, &err), 0);
        QVERIFY2(err.contains("meter mast: silent since "), qPrintable(err));
        QVERIFY2(err.contains(QRegularExpression("MQTT: \\d+ readings wait in ")), qPrintable(err));
        QString why;
        m_brokerUp = m_broker.startServer(&why);
    }

    // The notify protocol, on a socket of this test's own as NOTIFY_SOCKET:
    // READY once the meters are scheduled, a status line with the meters
    // answering and the readings waiting, watchdog pings at half the time
    // WATCHDOG_USEC gives, STOPPING at the end.
    void notifyProtocol()
    {
        addMeter(601);
        const QString socketPath = path("notify");
        // Non-blocking, because receive() reads until nothing is left; on a blocking socket its
        // last recv would hang the test. The socket must be bound before the monitor starts, or
        // READY would have nowhere to go.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(socketPath);
        // Strictly less, so that one of the zero bytes from the initialiser stays behind the name
        // and ends it.
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QStringList messages;
        const auto receive = [&] {
            char buffer[4096];
            ssize_t size = 0;
            // On a datagram socket each recv gives one message whole, so an entry in the list is
            // exactly one notification.
            while ((size = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                messages << QString::fromUtf8(buffer, int(size));
        };
        QSocketNotifier notifier(fd, QSocketNotifier::Read);
        connect(&notifier, &QSocketNotifier::activated, this, receive);
        QProcessEnvironment env;
        env.insert("NOTIFY_SOCKET", socketPath);
        // In microseconds: 0.6 s, so a ping is due every 0.3 s and three of them take about a
        // second. They are counted as messages of their own, not as a line within another.
        env.insert("WATCHDOG_USEC", "600000");
        auto monitor =
            start({"monitor", "--host", QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort()),
                   "--every", "0.5", "--out", path("one.csv")},
                  env);
        QVERIFY(QTest::qWaitFor([&] { return messages.filter("STATUS=1 of 1 meters answering").size() > 0; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return messages.count("WATCHDOG=1") >= 3; }, 10000));
        QCOMPARE(stop(*monitor), 0);
        // Reads what is still queued. The notifier works only while the event loop runs, so
        // STOPPING, sent just before the monitor ended, may not have been collected yet.
        receive();
        ::close(fd);
        QVERIFY2(messages.value(0).startsWith("READY=1\nSTATUS=0 of 1 meters answering; 0 readings waiting"),
                 qPrintable(messages.join(" | ")));
        QCOMPARE(messages.last(), QStringLiteral("STOPPING=1"));
    }

    // With standard error the journal (JOURNAL_STREAM naming it), each line
    // carries its priority: the start and the reload as notices, a silent
    // meter as a warning (or, where the journal's socket is, sent natively
    // with the meter's name), a refusal that ends the run as an error. On a
    // terminal the same lines have no prefix.
    void journalPriorities()
    {
        addMeter(811);
        const QString log = path("journal.log");
        // The file must exist before the monitor starts, since JOURNAL_STREAM names it by device
        // and inode. By systemd's convention a program compares these with its own standard error
        // to learn whether that is the journal.
        QFile made(log);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        struct stat info {
        };
        QVERIFY(::stat(QFile::encodeName(log).constData(), &info) == 0);
        const QString stream = QStringLiteral("%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
        const auto run = [&](const QStringList &arguments) {
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_STATE_HOME", path("state"));
            env.insert("JOURNAL_STREAM", stream);
            process->setProcessEnvironment(env);
            // Appended, as both runs below write to this one file and it is read only after the
            // second.
            process->setStandardErrorFile(log, QIODevice::Append);
            process->start(QStringLiteral(VELMORA_CLI), arguments);
            process->waitForStarted();
            return process;
        };
        const QString away = QStringLiteral("127.0.0.1:%1").arg(servers::freePort());
        auto monitor =
            run({"monitor", "--host", QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort()),
                 "--host", away, "--every", "0.2", "--timeout", "100", "--out", path("j.csv")});
        // Some seven slots of 0.2 s, time for the second meter, at a port where nobody listens, to
        // be reported silent. The wait also lets the monitor set up its handling of SIGHUP, whose
        // default action would end the process.
        QTest::qWait(1500);
        signalProcess(*monitor, SIGHUP);
        // Lets the reload be carried out and logged before the stop.
        QTest::qWait(300);
        QCOMPARE(stop(*monitor), 0);
        const QString open = path("open");
        QVERIFY(QDir().mkpath(open));
        // Set explicitly, since the process's umask would normally take the others' write
        // permission away from a new folder.
        QVERIFY(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther));
        auto refused = run({"monitor", "--host", away, "--every", "1", "--count", "1", "--out", path("r.csv"), "--mqtt",
                            "127.0.0.1:1", "--outbox-folder", open});
        QCOMPARE(finish(*refused), 3);
        QFile read(log);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QString lines = QString::fromUtf8(read.readAll());
        // The number in brackets is the syslog priority: 5 a notice, 4 a warning, 3 an error. The
        // start may be the very first line of the file, hence the choice of file start or line
        // break before it.
        QVERIFY2(lines.contains(QRegularExpression("(^|\n)<5>velmora monitor: started: 2 meters every 0.2 s; CSV rows "
                                                   "appended to ")),
                 qPrintable(lines));
        QVERIFY2(lines.contains("\n<5>velmora monitor: reloaded: the output files opened again by their names\n"),
                 qPrintable(lines));
        // Without the journal's socket the meter's line goes as the rest do.
        if (!QFileInfo::exists("/run/systemd/journal/socket"))
            QVERIFY2(lines.contains("\n<4>velmora monitor: meter " + away + ": silent since "), qPrintable(lines));
        QVERIFY2(lines.contains("\n<3>velmora monitor: the outbox folder " + open + " can be written by others"),
                 qPrintable(lines));
        for (const QString &line : lines.split(u'\n', Qt::SkipEmptyParts))
            QVERIFY2(QRegularExpression("^<[3-6]>").match(line).hasMatch(), qPrintable(line));
    }

    // A rotated output file: after SIGHUP the rows go to a new file of the
    // name, under its header; the old file keeps what it had, whole.
    void hangupReopensOutput()
    {
        addMeter(701);
        const QString csv = path("fleet.csv");
        auto monitor =
            start({"monitor", "--host", QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort()),
                   "--every", "0.3", "--out", csv});
        // A file that is not there gives no rows, so the wait after SIGHUP also spans the time
        // between the rename and the new file.
        const auto rows = [](const QString &file) {
            QFile in(file);
            return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                                : QStringList();
        };
        QVERIFY(QTest::qWaitFor([&] { return rows(csv).size() >= 3; }, 10000));
        // An open file follows its inode, not its name, so the monitor goes on writing to
        // "fleet.csv.1" until the signal makes it open the name anew. Both waits ask for 3 lines:
        // the header and two rows.
        QVERIFY(QFile::rename(csv, csv + ".1"));
        signalProcess(*monitor, SIGHUP);
        QVERIFY(QTest::qWaitFor([&] { return rows(csv).size() >= 3; }, 10000));
        QCOMPARE(monitor->state(), QProcess::Running);
        QString err;
        QCOMPARE(stop(*monitor, &err), 0);
        const QStringList before = rows(csv + ".1");
        const QStringList after = rows(csv);
        QCOMPARE(before.first(), after.first()); // the header in each
        QVERIFY(after.first().startsWith("utc,local,mpsas"));
        // Nine commas are ten fields. A row cut short in the old file, or continued in the new
        // one, would have fewer.
        for (const QString &row : before.mid(1) + after.mid(1))
            QCOMPARE(row.count(u','), 9);
        QVERIFY2(err.isEmpty(), qPrintable(err));
    }

    // Each meter's health is kept by the broker, and with --ha-discovery
    // Home Assistant's configurations for its sensors: a reader that comes
    // later gets them at once.
    void healthAndDiscoveryRetainedOnTheBroker()
    {
        QVERIFY(m_brokerUp);
        addMeter(801);
        const quint16 away = quint16(servers::freePort());
        auto monitor =
            start({"monitor", "--host", QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort()),
                   "--host", QStringLiteral("127.0.0.1:%1").arg(away), "--every", "0.4", "--timeout", "300", "--out",
                   path("h.csv"), "--mqtt", QStringLiteral("127.0.0.1:%1").arg(m_broker.port()), "--topic-prefix",
                   "health-test/", "--ha-discovery"});
        QTest::qWait(1500);
        QCOMPARE(stop(*monitor), 0);
        // The reader starts after the monitor has ended, so whatever it gets was retained by the
        // broker. It leaves after 7 messages or 3 s: two healths, one reading, as the meter that
        // is away has none, and two sensors for each of the two meters.
        QProcess sub;
        sub.start("mosquitto_sub",
                  {"-h", "127.0.0.1", "-p", QString::number(m_broker.port()), "-t", "health-test/+/health", "-t",
                   "health-test/+/reading", "-t", "homeassistant/#", "-v", "-W", "3", "-C", "7"});
        QVERIFY(sub.waitForFinished(10000));
        const QStringList lines = QString::fromUtf8(sub.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 7);
        const QString meter = QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort());
        const QString awayName = QStringLiteral("127.0.0.1:%1").arg(away);
        int health = 0;
        QStringList sensors;
        const QStringList rows = QString::fromUtf8([&] {
                                     QFile csv(path("h.csv"));
                                     return csv.open(QIODevice::ReadOnly) ? csv.readAll() : QByteArray();
                                 }())
                                     .split(u'\n', Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            // mosquitto_sub -v prints the topic, a blank and the payload. The topic has no blank
            // in it, so all after the first one is the JSON, with any blanks of its own.
            const QString topic = line.section(u' ', 0, 0);
            const QJsonObject object = QJsonDocument::fromJson(line.section(u' ', 1).toUtf8()).object();
            if (topic.endsWith("/reading")) {
                // The latest reading, kept: the last row of the file.
                QCOMPARE(topic, "health-test/" + meter + "/reading");
                QCOMPARE(object["source"].toString(), QStringLiteral("reading"));
                // The payload's milliseconds, written as UTC to the second, must equal the first
                // field of the last row, where the offset +00:00 stands for the Z.
                QCOMPARE(QDateTime::fromMSecsSinceEpoch(qint64(object["ms"].toDouble())).toUTC().toString(Qt::ISODate),
                         rows.last().section(u',', 0, 0).replace("+00:00", "Z"));
                continue;
            }
            if (topic.startsWith("homeassistant/")) {
                sensors << topic;
                // From homeassistant/sensor/x/sky_brightness/config the last part but one is the
                // key and the third is the device's id, which makes the expected entity
                // sensor.x_sky_brightness.
                const QString key = topic.section(u'/', -2, -2);
                QCOMPARE(object["default_entity_id"].toString(), "sensor." + topic.section(u'/', 2, 2) + "_" + key);
                QVERIFY(!object.contains("object_id") && !object["device"].toObject().contains("via_device"));
                QCOMPARE(object["state_class"].toString(), QStringLiteral("measurement"));
                QVERIFY(object["state_topic"].toString().startsWith("health-test/"));
                QVERIFY(object["state_topic"].toString().endsWith("/reading"));
                const bool sky = topic.endsWith("/sky_brightness/config");
                QCOMPARE(object["unit_of_measurement"].toString(),
                         sky ? QStringLiteral("mag/arcsec²") : QStringLiteral("°C"));
                QCOMPARE(object["value_template"].toString(), sky ? QStringLiteral("{{ value_json.mpsas }}")
                                                                  : QStringLiteral("{{ value_json.temperature_c }}"));
                // A sensor's state comes from .../reading and its availability from .../status
                // beside it, under the same meter's name.
                QCOMPARE(object["availability"].toArray().first().toObject()["topic"].toString(),
                         object["state_topic"].toString().replace("/reading", "/status"));
                continue;
            }
            ++health;
            const bool isAway = topic == "health-test/" + awayName + "/health";
            QVERIFY2(isAway || topic == "health-test/" + meter + "/health", qPrintable(topic));
            QCOMPARE(object["meter"].toString(), topic.section(u'/', 1, 1));
            QCOMPARE(object["state"].toString(), isAway ? QStringLiteral("silent") : QStringLiteral("answering"));
            QVERIFY(!object["since"].toString().isEmpty());
            // For the meter that is away the key must be there with an explicit null: a missing
            // key is undefined, which isNull() does not count as null.
            QCOMPARE(object["last_reading"].isNull(), isAway);
            if (isAway)
                QVERIFY2(object["reason"].toString().startsWith("no answer (cannot connect: "), qPrintable(line));
        }
        QCOMPARE(health, 2);
        QCOMPARE(sensors.size(), 4);
    }

    // An outbox folder others can write to is refused, as ssh refuses such
    // keys; a lock file replaced by a link is never written through.
    void outboxFolderKeptPrivate()
    {
        addMeter(902);
        const QString meter = QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort());
        const QStringList run = {"monitor", "--host", meter,         "--every", "0.3",         "--count",
                                 "1",       "--out",  path("o.csv"), "--mqtt",  "127.0.0.1:1", "--outbox-folder"};
        const QString open = path("open");
        QVERIFY(QDir().mkpath(open));
        QVERIFY(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther |
                                                QFileDevice::ExeOther));
        QString err;
        auto monitor = start(run + QStringList{open});
        QCOMPARE(finish(*monitor, &err), 3);
        QVERIFY2(err.contains("the outbox folder " + open + " can be written by others (mode 0707)"), qPrintable(err));

        const QString own = path("own");
        monitor = start(run + QStringList{own});
        // The undelivered reading does not make the run a failure. The run also leaves its lock
        // file behind, whose name is needed for the next step.
        QCOMPARE(finish(*monitor, &err), 0);
        const QStringList locks = QDir(own).entryList({"*.outbox.lock"});
        QCOMPARE(locks.size(), 1);
        const QString victim = path("victim");
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me\n");
        file.close();
        QVERIFY(QFile::remove(own + "/" + locks.first()));
        // The lock's name now leads to a file of someone else's. Opening it for writing through
        // the link would change or empty that file, so the monitor has to stop with 3 and the text
        // must still be there afterwards.
        QVERIFY(QFile::link(victim, own + "/" + locks.first()));
        monitor = start(run + QStringList{own});
        QCOMPARE(finish(*monitor, &err), 3);
        QVERIFY2(err.contains("cannot lock "), qPrintable(err));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me\n"));
    }

    // An outbox is delivered only to the target recorded inside it: a copy
    // put at another target's name is set aside, not sent there. Dropping
    // and sending go by the file itself, never through a link.
    void outboxTruth()
    {
        addMeter(903);
        const QString meter = QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort());
        // The topic prefix is part of what tells targets apart: the same broker with prefix "a/"
        // and with "b/" gives two outbox files.
        const auto run = [&](const QString &prefix) {
            QString err;
            auto monitor = start({"monitor", "--host", meter, "--every", "0.3", "--count", "2", "--out",
                                  path(prefix + ".csv"), "--mqtt", "127.0.0.1:1", "--topic-prefix", prefix + "/"});
            const int code = finish(*monitor, &err);
            return std::pair(code, err);
        };
        const QString folder = path("state/velmora");
        QCOMPARE(run("a").first, 0);
        const QStringList first = QDir(folder).entryList({"*.outbox"});
        QCOMPARE(first.size(), 1);
        QCOMPARE(run("b").first, 0);
        QStringList both = QDir(folder).entryList({"*.outbox"});
        both.removeAll(first.first());
        QCOMPARE(both.size(), 1);
        const QString a = folder + "/" + first.first(), b = folder + "/" + both.first();
        // QFile::copy does not overwrite, so b itself has to go first, by the empty suffix.
        // SQLite's -wal and -shm files go with it: left in place, they would belong to a different
        // database than the one copied in.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(b + suffix);
        QVERIFY(QFile::copy(a, b)); // a's readings under b's name
        const auto [code, err] = run("b");
        QCOMPARE(code, 0);
        QVERIFY2(err.contains("recorded another target (mqtt 127.0.0.1:1): its readings were not sent here"),
                 qPrintable(err));
        const QStringList setAside = QDir(folder).entryList({"*.outbox.foreign-*"});
        // SQLite's side files may have been moved along with the outbox; they are not counted, so
        // exactly one outbox was set aside.
        QCOMPARE(std::count_if(setAside.begin(), setAside.end(),
                               [](const QString &name) { return !name.endsWith("-wal") && !name.endsWith("-shm"); }),
                 1);

        const auto velmora = [&](const QStringList &arguments, QString *said) {
            auto process = start(arguments);
            const int exit = finish(*process, said, 20000);
            return exit;
        };
        QVERIFY(QFile::link(a, path("link.outbox")));
        QString said;
        QCOMPARE(velmora({"outbox", "discard", path("link.outbox"), "--yes"}, &said), 3);
        QVERIFY2(said.contains("is a link"), qPrintable(said));
        QCOMPARE(velmora({"outbox", "send", path("link.outbox"), "--within", "1"}, &said), 3);
        QVERIFY2(said.contains("is a link"), qPrintable(said));
        // A hard link is no link to look at, just a second name for the same file, so the message
        // differs from the one above. Removing one name would leave the readings under the other.
        QVERIFY(::link(QFile::encodeName(a).constData(), QFile::encodeName(path("hard.outbox")).constData()) == 0);
        QCOMPARE(velmora({"outbox", "discard", path("hard.outbox"), "--yes"}, &said), 3);
        QVERIFY2(said.contains("has another name too"), qPrintable(said));
        QVERIFY(QFile::exists(a));
        // The refused commands must leave no lock file beside the names they were given.
        QVERIFY(!QFile::exists(path("link.outbox.lock")) && !QFile::exists(path("hard.outbox.lock")));
    }

    // A monitor that starts while velmora outbox send delivers its outbox
    // waits for the send to end, then runs.
    void monitorWaitsForASend()
    {
        addMeter(904);
        const QString meter = QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort());
        const QStringList run = {"monitor", "--host", meter,         "--every", "0.3",         "--count",
                                 "2",       "--out",  path("w.csv"), "--mqtt",  "127.0.0.1:1", "--topic-prefix",
                                 "wait/"};
        QString err;
        auto first = start(run);
        QCOMPARE(finish(*first, &err), 0);
        const QStringList files = QDir(path("state/velmora")).entryList({"*.outbox"});
        QCOMPARE(files.size(), 1);
        const QString outbox = path("state/velmora/") + files.first();
        // With its broker away the send keeps trying for 3 s, and that is the time in which the
        // second monitor must find the outbox taken.
        auto send = start({"outbox", "send", outbox, "--within", "3"});
        // The send holds the outbox, its broker away: its lock says so.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QFile lock(outbox + ".lock");
                return lock.open(QIODevice::ReadOnly) && lock.readAll().contains(" send");
            },
            10000));
        QElapsedTimer clock;
        clock.start();
        auto second = start(run);
        QCOMPARE(finish(*second, &err), 0);
        QVERIFY2(err.contains("velmora outbox send") && err.contains("waiting for it to end"), qPrintable(err));
        // Two slots 0.3 s apart would be over well before 1.5 s, so a run this long did wait. It
        // is less than the send's 3 s because part of those had passed before the clock started.
        QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(finish(*send), 2); // the broker away: its readings still wait
    }

    // Readings left for a broker that was away: listed with their target
    // and count, sent to that broker (and no other) once it is back, and
    // another outbox's dropped, which needs --yes when nobody can be asked.
    void outboxTools()
    {
        QVERIFY(m_brokerUp);
        addMeter(901);
        const QString meter = QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort());
        const QString broker = QStringLiteral("127.0.0.1:%1").arg(m_broker.port());
        // Closing the input leaves nobody to answer a question, which the discard without --yes
        // below relies on. A program still running after 30 s gives -1, which none of the expected
        // codes is.
        const auto velmora = [&](const QStringList &arguments, QString *output = nullptr, QString *err = nullptr) {
            auto process = start(arguments);
            process->closeWriteChannel();
            const int code = QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, 30000)
                                 ? process->exitCode()
                                 : -1;
            if (output)
                *output = QString::fromUtf8(process->readAllStandardOutput());
            if (err)
                *err = QString::fromUtf8(process->readAllStandardError());
            return code;
        };
        m_broker.stop();
        QCOMPARE(velmora({"monitor", "--host", meter, "--every", "0.3", "--count", "3", "--out", path("o.csv"),
                          "--mqtt", broker, "--topic-prefix", "tools/"}),
                 0);
        QString listed;
        QCOMPARE(velmora({"outbox", "list"}, &listed), 0);
        const QString file = listed.section(u'\n', 0, 0);
        QVERIFY2(file.endsWith(".outbox") && QFile::exists(file), qPrintable(listed));
        QVERIFY2(listed.contains("  target:  MQTT") || listed.contains("  target:  " + broker), qPrintable(listed));
        QVERIFY2(listed.contains("  waiting: 3 readings, the oldest taken "), qPrintable(listed));
        QVERIFY2(listed.contains("  in use:  no\n"), qPrintable(listed));

        // Still away: nothing is delivered, all still wait.
        QString said;
        QCOMPARE(velmora({"outbox", "send", file, "--within", "2"}, &said), 2);
        QCOMPARE(said, QStringLiteral("0 readings delivered, 3 readings wait in %1\n").arg(file));

        // A row no monitor wrote, its meter no topic level: set aside, never sent.
        {
            // The block ends the life of db and planted before removeDatabase() is called; Qt
            // warns when a connection is removed that is still in use.
            auto db = QSqlDatabase::addDatabase("QSQLITE", "planted");
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QSqlQuery planted(db);
            // Copies one waiting row with "x/#" put before its meter's name. In MQTT "/" separates
            // levels and "#" is a wildcard that no published topic may hold, so the outbox now has
            // three rows to send and one that cannot be.
            QVERIFY(planted.exec("INSERT INTO readings (payload) SELECT replace(payload, '\"meter\":\"', "
                                 "'\"meter\":\"x/#') FROM readings LIMIT 1"));
            db.close();
        }
        QSqlDatabase::removeDatabase("planted");

        QString why;
        QVERIFY2(m_broker.startServer(&why), qPrintable(why));
        QProcess sub;
        sub.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(m_broker.port()), "-t", "tools/+/reading",
                                    "-q", "1", "-W", "20", "-C", "3"});
        QVERIFY(sub.waitForStarted());
        // waitForStarted() only says that the process exists. The half second lets it connect and
        // subscribe, so that it is there when the readings are published.
        QTest::qWait(500);
        QString err;
        QCOMPARE(velmora({"outbox", "send", file}, &said, &err), 0);
        // The planted row is counted apart from the three delivered, and having set it aside does
        // not keep the command from exiting with 0.
        QCOMPARE(said, QStringLiteral("3 readings delivered, 0 readings wait in %1 (1 reading set aside, never sent: "
                                      "its table aside)\n")
                           .arg(file));
        QVERIFY2(err.contains("set aside in " + file), qPrintable(err));
        QVERIFY(QTest::qWaitFor([&] { return sub.state() == QProcess::NotRunning; }, 20000));
        const QStringList messages = QString::fromUtf8(sub.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(messages.size(), 3);
        QCOMPARE(QJsonDocument::fromJson(messages.first().toUtf8()).object()["meter"].toString(), meter);

        // Another run's readings for the broker, away again, dropped.
        m_broker.stop();
        // The same broker and topic prefix as before lead to the same outbox, so "file" still
        // names it. It now holds the two readings of this run.
        QCOMPARE(velmora({"monitor", "--host", meter, "--every", "0.3", "--count", "2", "--out", path("p.csv"),
                          "--mqtt", broker, "--topic-prefix", "tools/"}),
                 0);
        // Refused with 1, and the file must still be there: the question that cannot be put counts
        // as a no.
        QCOMPARE(velmora({"outbox", "discard", file}, nullptr, &err), 1);
        QVERIFY2(err.contains("dropping 2 readings for ") && err.contains("needs --yes"), qPrintable(err));
        QVERIFY(QFile::exists(file));
        QCOMPARE(velmora({"outbox", "discard", file, "--yes"}, &said), 0);
        QVERIFY2(said.startsWith("2 readings for ") && said.endsWith(" dropped\n"), qPrintable(said));
        QVERIFY(!QFile::exists(file));
        QCOMPARE(velmora({"outbox", "list"}, &listed), 0);
        QVERIFY2(listed.startsWith("No outbox in "), qPrintable(listed));
        m_brokerUp = m_broker.startServer(&why);
    }
};

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
