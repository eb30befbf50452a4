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
    Result find(const QStringList &extra = {})
    {
        QProcess process;
        process.start(QStringLiteral(VELMORA_CLI), QStringList{"find"} + extra);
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
    }
};

QTEST_MAIN(TestCliFind)
#include "tst_cli_find.moc"
