#include "monitortest.h"
#include "privatenetwork.h"
#include "simmeter.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

// The roof's safety as an observatory's INDI reads it: Debian's own
// indiserver and Weather Safety Proxy, in script mode, running
// velmora-indi-safety against a running monitor, read back with
// indi_getprop. indiserver listens on every interface, so this runs only
// inside the private network.
class TestIndi : public MonitorTest
{
    Q_OBJECT

    quint16 m_indiPort = 0;

    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }
    // indi_getprop's or indi_setprop's output, and its exit status.
    QString indi(const QString &program, const QStringList &arguments, int *code = nullptr)
    {
        QProcess process;
        process.start(program, QStringList{"-p", QString::number(m_indiPort)} + arguments);
        // The event loop runs meanwhile: the meters and the monitor go on.
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000))
            process.kill();
        if (code)
            *code = process.exitCode();
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    QString property(const QString &name) { return indi("indi_getprop", {"-1", "Weather Safety Proxy." + name}); }
    // Asks the proxy to poll now and waits for its verdict to be `state`.
    bool becomes(const QString &state, int ms)
    {
        const bool reached = QTest::qWaitFor(
            [&] {
                indi("indi_setprop", {"Weather Safety Proxy.WEATHER_REFRESH.REFRESH=On"});
                QTest::qWait(300);
                return property("WEATHER_STATUS.WEATHER_SAFETY") == state;
            },
            ms);
        if (reached)
            qInfo("INDI: %s, reasons \"%s\"", qPrintable(state),
                  qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));
        return reached;
    }

private slots:
    void init() { freshStart(); }

    // A clear sky: Ok. The monitor stopped: Alert at the next poll (url
    // mode would ride it out as soft errors), Ok again once it is back.
    // Clouds: Alert, with the monitor's reason. In url mode, a meter the
    // monitor does not know: Alert, with why.
    void scriptModeOkThenAlert()
    {
        if (!inPrivateNetwork())
            QSKIP("indiserver listens on every interface: only inside the private network");
        if (QStandardPaths::findExecutable("indiserver").isEmpty() ||
            QStandardPaths::findExecutable("indi_weather_safety_proxy").isEmpty())
            QSKIP("Debian's indi-bin is not installed");
        SimMeter &roof = addMeter(401);
        // A night's sky whenever the test runs; clouds when asked for.
        auto cloudy = std::make_shared<bool>(false);
        auto flip = std::make_shared<bool>(false);
        roof.now = [cloudy, flip] {
            *flip = !*flip;
            return QDateTime(QDate::currentDate(), QTime(*cloudy && *flip ? 5 : 1, 0));
        };
        const quint16 metrics = freePort();
        const QString fleet =
            config("every = 0.2\ntimeout = 200\nlat = 48\nlon = 11\nsafety-sun = 90\nsafety-readings = 2", {"roof"});
        const auto startMonitor = [&] {
            return start({"monitor", "--config", fleet, "--out", path("fleet.csv"), "--metrics",
                          QString("127.0.0.1:%1").arg(metrics)});
        };
        auto monitor = startMonitor();
        QFile conf(path("indi-safety.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(QString("# the test's monitor\nmonitor = 127.0.0.1:%1\nmeter = roof\n").arg(metrics).toUtf8());
        conf.close();

        m_indiPort = freePort();
        QProcess server;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path("home")); // INDI keeps its configuration there
        env.insert("VELMORA_INDI_SAFETY_CONF", conf.fileName());
        env.insert("VELMORA_PROGRAM", VELMORA_CLI);
        QDir().mkpath(path("home"));
        server.setProcessEnvironment(env);
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start("indiserver", {"-p", QString::number(m_indiPort), "indi_weather_safety_proxy"});
        QVERIFY(server.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return !property("CONNECTION.CONNECT").isEmpty(); }, 10000));
        indi("indi_setprop",
             {"Weather Safety Proxy.WEATHER_SAFETY_SCRIPTS.WEATHER_SAFETY_SCRIPT=" VELMORA_INDI_SAFETY});
        indi("indi_setprop", {"Weather Safety Proxy.SCRIPT_OR_CURL.Use script=On"});
        indi("indi_setprop", {"Weather Safety Proxy.CONNECTION.CONNECT=On"});
        QVERIFY(QTest::qWaitFor([&] { return !property("WEATHER_UPDATE.PERIOD").isEmpty(); }, 10000));
        indi("indi_setprop", {"Weather Safety Proxy.WEATHER_UPDATE.PERIOD=1"});

        QVERIFY2(becomes("Ok", 20000), qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));
        QCOMPARE(property("WEATHER_SAFETY_REASONS.Reasons"), QString());

        // The monitor gone: Alert at the next poll, and why.
        QCOMPARE(stop(*monitor), 0);
        QVERIFY2(becomes("Alert", 10000), qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));
        QVERIFY2(property("WEATHER_SAFETY_REASONS.Reasons").contains("cannot ask the monitor"),
                 qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));
        monitor = startMonitor();
        QVERIFY2(becomes("Ok", 20000), qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));

        // Clouds: Alert, with the monitor's reason. In url mode, a meter the
        // monitor does not know: Alert, with why.
        *cloudy = true;
        QVERIFY2(becomes("Alert", 20000), qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));
        QVERIFY2(property("WEATHER_SAFETY_REASONS.Reasons").contains("clouds"),
                 qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));

        // Url mode, a meter the monitor does not know: the proxy reads the
        // closed roof's document (no plain text to choke on) and says why.
        indi("indi_setprop", {"Weather Safety Proxy.WEATHER_SAFETY_URLS.WEATHER_SAFETY_URL=" +
                              QString("http://127.0.0.1:%1/safety/nosuch").arg(metrics)});
        indi("indi_setprop", {"Weather Safety Proxy.SCRIPT_OR_CURL.Use url=On"});
        QVERIFY2(becomes("Alert", 20000) &&
                     property("WEATHER_SAFETY_REASONS.Reasons").contains("no meter of this name in this monitor"),
                 qPrintable(property("WEATHER_SAFETY_REASONS.Reasons")));
        QCOMPARE(property("CONNECTION.CONNECT"), QString("On"));
        QCOMPARE(stop(*monitor), 0);
        server.terminate();
        server.waitForFinished(5000);
    }
};

QTEST_GUILESS_MAIN(TestIndi)
#include "tst_indi.moc"
