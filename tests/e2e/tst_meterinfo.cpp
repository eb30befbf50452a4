#include "heartbeat.h"
#include "simmeter.h"
#include "tform1.h"
#include "window.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

Q_DECLARE_METATYPE(SimMeter::Fault)

// Version, reading and lock check: the real window against the simulated
// meter, in-process on the same event loop.
class TestMeterInfo : public WindowTest
{
    Q_OBJECT

    std::unique_ptr<SimMeter> m_meter;

    QByteArray commands()
    {
        return m_meter->received(SimMeter::Transport::Tcp) + m_meter->received(SimMeter::Transport::Serial);
    }

    void startMeter(int model, bool serial, bool locked = false)
    {
        SimMeter::Options options;
        options.meter.model = model;
        options.meter.locked = locked;
        m_meter = std::make_unique<SimMeter>(options);
        if (serial) {
            widget<QLineEdit>("USBPort")->setText(m_meter->openPty());
            widget<QTabWidget>("CommNotebook")->setCurrentIndex(ConnectionUSB);
        } else {
            QVERIFY(m_meter->listenTcp(QHostAddress::LocalHost, 0));
            widget<QLineEdit>("EthernetIP")->setText("127.0.0.1");
            widget<QLineEdit>("EthernetPort")->setText(QString::number(m_meter->tcpPort()));
            widget<QTabWidget>("CommNotebook")->setCurrentIndex(ConnectionEthernet);
        }
    }
    void click(const char *button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }

private slots:
    void init() { m_form = startWindow(); }
    void cleanup()
    {
        m_form.reset();
        m_meter.reset();
    }

    void eachModel_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("readingLines");
        for (bool serial : {false, true}) {
            const char *via = serial ? "pty" : "tcp";
            const auto row = [&](int model, const char *name, int readingLines) {
                QTest::addRow("%d %s", model, via) << model << serial << name << readingLines;
            };
            row(1, "KTE", 5);
            row(3, serial ? "NBX-LU" : "NBX-LE", 5);
            row(4, "Chroma", 0);
            row(5, "NBX-LR", 5);
            row(6, "NBX-LU-DL", 5);
            row(7, "NBX-LU-GPS", 5);
            row(8, "Fluxmeter", 2);
        }
    }
    void eachModel()
    {
        QFETCH(int, model);
        QFETCH(bool, serial);
        QFETCH(QString, name);
        QFETCH(int, readingLines);
        startMeter(model, serial);

        click("VersionButton");
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QCOMPARE(lines("VersionListBox"), (QStringList{"Protocol: 2", QString("   Model: %1 (%2)").arg(model).arg(name),
                                                       " Feature: 12", "  Serial: 345"}));
        QCOMPARE(m_form->SelectedModel, model);
        QCOMPARE(tabShown("DataLoggingTab"), model == 6 || model == 7);
        QCOMPARE(tabShown("GPSTab"), model == 7);
        QCOMPARE(widget("CheckLock")->isEnabled(), model == 3 && !serial);
        QCOMPARE(widget("CheckLockResult")->isEnabled(), model == 3 && !serial);

        click("RequestButton");
        QTRY_VERIFY(m_form->statusText().startsWith("Sent: rx"));
        QCOMPARE(lines("ReadingListBox").size(), readingLines);
        QCOMPARE(commands(), QByteArray("ixrx"));
        if (readingLines == 5 && model != 1)
            QVERIFY2(lines("ReadingListBox").first().startsWith("  Reading: "),
                     qPrintable(lines("ReadingListBox").first()));
    }

    // A silent meter: two "ix" attempts and the message; a reading then runs
    // the version query again, still sends "rx" and says it could not get
    // the version. The window stays live all along.
    void silentMeter()
    {
        startMeter(6, false);
        m_meter->setFault({}, {SimMeter::Fault::Silent, 0});
        QSignalSpy printed(m_form.get(), &TForm1::diagnosticPrinted);
        Heartbeat heartbeat;

        click("VersionButton");
        QTRY_COMPARE_WITH_TIMEOUT(lines("VersionListBox"), QStringList{"Other software may be accessing the device!"},
                                  5000);
        QCOMPARE(commands(), QByteArray("ixix"));
        QCOMPARE(printed.size(), 1);
        QCOMPARE(printed.first().first().toString(), "Other software may be accessing the device!");
        QCOMPARE(m_form->SelectedModel, 0);
        QVERIFY(!tabShown("DataLoggingTab"));

        click("RequestButton");
        QTRY_COMPARE_WITH_TIMEOUT(lines("ReadingListBox"), QStringList{"Could not get version."}, 5000);
        QCOMPARE(commands(), QByteArray("ixixixixrx"));
        QCOMPARE(m_form->statusText(), "Sent: rx   To: 127.0.0.1   Received: Connection timed out");
        QVERIFY2(heartbeat.longestGapMs() < 50, qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    void firstAnswerInvalidSecondValid()
    {
        startMeter(3, false);
        m_meter->setFault("ix", {SimMeter::Fault::Garbage, 0});
        connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(), [this] { m_meter->clearFaults(); });
        QSignalSpy printed(m_form.get(), &TForm1::diagnosticPrinted);
        click("VersionButton");
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QCOMPARE(commands(), QByteArray("ixix"));
        QCOMPARE(printed.size(), 0);
        QCOMPARE(m_form->statusText(), "Sent: ix   To: 127.0.0.1   Received: i,00000002,00000003,00000012,00000345");
    }

    void modelWithoutLayout()
    {
        startMeter(3, false);
        m_form->SelectedModel = 2;
        click("RequestButton");
        QTRY_COMPARE(lines("ReadingListBox"), QStringList{"Could not get version."});
        QCOMPARE(commands(), QByteArray("rx"));
    }

    void lockCheck_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("status");
        QTest::newRow("locked") << true << false << "Locked"
                                << "zcalDL";
        QTest::newRow("unlocked") << false << false << "Unlocked"
                                  << "zcalDU";
        QTest::newRow("silent") << false << true << "Unknown"
                                << "";
    }
    void lockCheck()
    {
        QFETCH(bool, locked);
        QFETCH(bool, silent);
        QFETCH(QString, result);
        QFETCH(QString, status);
        startMeter(3, false, locked);
        widget<QLineEdit>("CheckLockResult")->setText("stale");
        click("VersionButton");
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QVERIFY(widget("CheckLock")->isEnabled());
        QCOMPARE(widget<QLineEdit>("CheckLockResult")->text(), QString()); // emptied by the version query
        if (silent)
            m_meter->setFault("zcalDx", {SimMeter::Fault::Silent, 0});

        click("CheckLock");
        QTRY_COMPARE_WITH_TIMEOUT(widget<QLineEdit>("CheckLockResult")->text(), result, 3000);
        QCOMPARE(m_form->statusText(), status);
        QCOMPARE(commands(), QByteArray("ixzcalDx"));
    }

    void lockCheckDisabledForOtherModelsAndUsb_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("serial");
        QTest::newRow("model 3 over USB") << 3 << true;
        QTest::newRow("model 6 over Ethernet") << 6 << false;
    }
    void lockCheckDisabledForOtherModelsAndUsb()
    {
        QFETCH(int, model);
        QFETCH(bool, serial);
        startMeter(model, serial);
        click("VersionButton");
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QVERIFY(!widget("CheckLock")->isEnabled());
        QVERIFY(!widget("CheckLockResult")->isEnabled());
        QCOMPARE(widget<QLineEdit>("CheckLockResult")->text(), QString());
    }
};

QTEST_MAIN(TestMeterInfo)
#include "tst_meterinfo.moc"
