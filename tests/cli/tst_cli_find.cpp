#include "privatenetwork.h"
#include "simmeter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QTest>

// velmora find with the real broadcast, inside the private network
// namespace of scripts/in-private-network, against simulated meters.
class TestCliFind : public QObject
{
    Q_OBJECT

    struct Result {
        int exitCode = -1;
        QString out;
        QString err;
    };
    Result find(const QStringList &extra = {}, const QString &standardOutput = {})
    {
        return velmora(QStringList{"find"} + extra, standardOutput);
    }
    Result velmora(const QStringList &arguments, const QString &standardOutput = {})
    {
        QProcess process;
        // A name lookup asks the configured server once, briefly; inside the
        // private network nothing answers it and nothing leaves.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("RES_OPTIONS", "timeout:1 attempts:1");
        process.setProcessEnvironment(environment);
        if (!standardOutput.isEmpty())
            process.setStandardOutputFile(standardOutput);
        process.start(QStringLiteral(VELMORA_CLI), arguments);
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000))
            process.kill();
        return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

private slots:
    void initTestCase()
    {
        // Broadcast only where it cannot leave: the namespace made by the wrapper.
        if (!inPrivateNetwork())
            QSKIP("needs the private network namespace of scripts/in-private-network (unshare -n), "
                  "which this machine does not allow");
    }

    void noMeter()
    {
        const Result result = find();
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.out, QString());
        QCOMPARE(result.err, "velmora find: no meter answered\n");
    }

    void twoMeters()
    {
        SimMeter::Options options;
        options.otherMacs = {QByteArray::fromHex("0011223344FF")};
        SimMeter meter(options);
        QVERIFY(meter.listenDiscovery());
        const Result text = find();
        QCOMPARE(text.exitCode, 0);
        QStringList lines = text.out.split(u'\n', Qt::SkipEmptyParts);
        lines.sort();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(QRegularExpression(R"(^Ethernet 00:11:22:33:44:FF 10\.203\.0\.\d$)").match(lines[0]).hasMatch(),
                 qPrintable(lines[0]));
        QVERIFY2(QRegularExpression(R"(^Ethernet 00:11:22:AA:BB:CC 10\.203\.0\.\d$)").match(lines[1]).hasMatch(),
                 qPrintable(lines[1]));

        const Result json = find({"--json"});
        QCOMPARE(json.exitCode, 0);
        const QJsonArray found = QJsonDocument::fromJson(json.out.toUtf8()).array();
        QCOMPARE(found.size(), 2);
        QStringList macs;
        for (const QJsonValue &entry : found) {
            macs << entry.toObject().value("mac").toString();
            QCOMPARE(entry.toObject().value("kind").toString(), "ethernet");
            QVERIFY(entry.toObject().value("address").toString().startsWith("10.203.0."));
        }
        macs.sort();
        QCOMPARE(macs, (QStringList{"00:11:22:33:44:FF", "00:11:22:AA:BB:CC"}));

        // Found, but standard output is a full disk: a failed run.
        const Result full = find({}, "/dev/full");
        QCOMPARE(full.exitCode, 3);
        QVERIFY2(full.err.contains("cannot write to standard output: No space left on device"), qPrintable(full.err));
    }

    // --host takes names and IPv6 addresses in brackets; a name that cannot
    // be found says so. Lookups happen here, where they cannot leave.
    void hostNamesAndAddresses()
    {
        const Result unknown = velmora({"info", "--host", "no-such-meter.invalid", "--timeout", "300"});
        QCOMPARE(unknown.exitCode, 2);
        QVERIFY2(unknown.err.contains("no-such-meter.invalid:10001: No host of that name could be found"),
                 qPrintable(unknown.err));

        SimMeter meter(SimMeter::Options{});
        if (!meter.listenTcp(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
        const Result v6 = velmora({"info", "--host", QString("[::1]:%1").arg(meter.tcpPort())});
        QCOMPARE(v6.exitCode, 0);
        QVERIFY2(v6.out.startsWith("Protocol: 2\n"), qPrintable(v6.out));
    }
};

QTEST_MAIN(TestCliFind)
#include "tst_cli_find.moc"
