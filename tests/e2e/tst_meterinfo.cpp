/*
 * Clicks through version, reading and lock queries in the real window and compares the lists, the
 * status text and the exact command bytes that the simulated meters received. startMeter makes the
 * meter under test and connects the window to it; listOtherMeter adds a second one that can be
 * reached only through the device list. Window and meters share one event loop, so answers arrive
 * only while a test waits, and a row of clicks without a wait is issued before the first answer is
 * handled. Command bytes add up over a test, so each comparison covers everything sent since the
 * meter was made.
 */
#include "app/tform1.h"
#include "async/timescale.h"
#include "discovery/founddevice.h"
#include "heartbeat.h"
#include "loopback.h"
#include "simmeter.h"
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

    // A test runs its meter on one link only, so one of the two parts is empty and the sum is the
    // traffic in order. With both links in use the order between them would be lost.
    QByteArray commands()
    {
        return m_meter->received(SimMeter::Transport::Tcp) + m_meter->received(SimMeter::Transport::Serial);
    }

    // Makes a new meter in place of the last one, so the record behind commands() starts empty.
    void startMeter(int model, bool serial, bool locked = false)
    {
        SimMeter::Options options;
        options.meter.model = model;
        options.meter.locked = locked;
        m_meter = std::make_unique<SimMeter>(options);
        if (serial) {
            useSerial(m_meter->openPtyUnderOwnName());
        } else {
            QVERIFY(m_meter->listenTcp(ownLoopback(), 0));
            useTcp(m_meter->tcpPort());
        }
    }
    void click(const char *button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }

    // A second meter at 127.0.0.2, port 10001 as selection fills in, listed
    // in the device list as a discovery would list it.
    std::unique_ptr<SimMeter> m_other;
    // Replaces FoundDevicesArray as a whole, so further entries have to be inserted after this
    // call. List rows and array entries must keep the same order, because a row is expected to
    // apply the entry at its own index; the empty entry at the end has no row.
    void listOtherMeter(int serial)
    {
        SimMeter::Options options;
        options.meter.serial = serial;
        m_other = std::make_unique<SimMeter>(options);
        QVERIFY(m_other->listenTcp(QHostAddress("127.0.0.2"), 10001));
        m_form->FoundDevicesArray = {FoundDevice{"0A0B0C0D0E0F", "127.0.0.2", kEthernetHardware}, FoundDevice{}};
        widget<QListWidget>("FoundDevices")->addItem(deviceListLine(m_form->FoundDevicesArray.first()));
    }
    void clickLine(int row)
    {
        // A list widget takes mouse events through its viewport, and the item's rectangle is in
        // viewport coordinates, so the click has to go there and not to the list itself.
        auto *list = widget<QListWidget>("FoundDevices");
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    }
    // The padding is part of the expected text. Numbers lose their leading zeros: the answer
    // i,00000002,00000003,00000012,00000345 becomes protocol 2, model 3, feature 12 and serial
    // 345.
    static QStringList versionOf(int model, const char *name, int serial)
    {
        return {"Protocol: 2", QString("   Model: %1 (%2)").arg(model).arg(name), " Feature: 12",
                QString("  Serial: %1").arg(serial)};
    }

private slots:
    void initTestCase()
    {
        // Every time-out and pause at a tenth of its length: a silent meter costs 100 ms, not a second.
        setTimeScale(0.1);
    }
    void init() { m_form = startWindow(); }
    void cleanup()
    {
        // The window goes before the meters, so that it does not see its peer vanish while a query
        // is still open.
        m_form.reset();
        m_meter.reset();
        m_other.reset();
    }

    // Each list shows the result of the latest query of it, of the meter
    // now selected, whatever the user clicks while answers are on their way;
    // the wire still carries every query, in order.
    void resultsBelongToTheLatestQuery_data()
    {
        // The steps are played by name in the test. "wire" is what the first meter must have
        // received and "otherWire" what the second must have; an empty "delayed" means that no
        // answer is held back.
        QTest::addColumn<int>("model");
        QTest::addColumn<QByteArray>("delayed");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("version");
        QTest::addColumn<int>("readingLines");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QByteArray>("otherWire");
        // The first meter's late reading must not appear: its rx is already on the wire when the
        // second meter is chosen, so the reading list ends empty and the version shown has serial
        // 678.
        QTest::newRow("reading, then another meter while rx waits")
            << 6 << QByteArray("rx") << QStringList{"Version", "wait", "delay", "Reading", "wait rx", "other meter"}
            << versionOf(6, "NBX-LU-DL", 678) << 0 << QByteArray("ixrx") << QByteArray("ix");
        // Both queries are sent, yet the list holds four lines and not eight: the later result
        // replaces the earlier one.
        QTest::newRow("Version twice") << 6 << QByteArray() << QStringList{"Version", "Version"}
                                       << versionOf(6, "NBX-LU-DL", 345) << 0 << QByteArray("ixix") << QByteArray();
        // With the model unknown, a reading first asks for the version. The second click comes
        // before the first ix is answered, so it asks too, which gives both ix before both rx.
        QTest::newRow("Reading twice, model unknown")
            << 6 << QByteArray() << QStringList{"Reading", "Reading"} << versionOf(6, "NBX-LU-DL", 345) << 5
            << QByteArray("ixixrxrx") << QByteArray();
        // Another meter named on the connection page: the reading shown, and
        // one still on its way, were the previous meter's.
        QTest::newRow("reading, then the port edited")
            << 6 << QByteArray() << QStringList{"Version", "wait", "Reading", "wait", "port edited"}
            << versionOf(6, "NBX-LU-DL", 345) << 0 << QByteArray("ixrx") << QByteArray();
        QTest::newRow("port edited while rx waits")
            << 6 << QByteArray("rx") << QStringList{"Version", "wait", "delay", "Reading", "wait rx", "port edited"}
            << versionOf(6, "NBX-LU-DL", 345) << 0 << QByteArray("ixrx") << QByteArray();
        // The version is still shown, and model 3 keeps the name it has over Ethernet: the answer
        // is taken by the link it was asked over, not by the page chosen since.
        QTest::newRow("USB page chosen while ix waits")
            << 3 << QByteArray("ix") << QStringList{"delay", "Version", "USB page"} << versionOf(3, "NBX-LE", 345) << 0
            << QByteArray("ix") << QByteArray();
    }
    void resultsBelongToTheLatestQuery()
    {
        QFETCH(int, model);
        QFETCH(QByteArray, delayed);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, version);
        QFETCH(int, readingLines);
        QFETCH(QByteArray, wire);
        QFETCH(QByteArray, otherWire);
        startMeter(model, false);
        // Listed for every row, also where no step selects it, so that a query sent to the wrong
        // meter would show in the comparison.
        listOtherMeter(678);
        for (const QString &step : steps) {
            if (step == "Version" || step == "Reading")
                click(step == "Version" ? "VersionButton" : "RequestButton");
            else if (step == "wait")
                QTRY_VERIFY(!m_form->link().isBusy());
            else if (step == "delay")
                m_meter->setFault(delayed, {SimMeter::Fault::Delay, scaledMs(300)});
            else if (step == "wait rx")
                QTRY_VERIFY(commands().endsWith("rx"));
            else if (step == "other meter")
                clickLine(0);
            else if (step == "port edited")
                QTest::keyClick(widget<QLineEdit>("EthernetPort"), Qt::Key_0);
            else if (step == "USB page")
                widget<QTabWidget>("CommNotebook")->setCurrentIndex(ConnectionUSB);
        }
        // The bar between the two parts keeps a command that went to the wrong meter from passing
        // as one that went to the right one.
        QTRY_COMPARE(commands() + "|" + m_other->received(SimMeter::Transport::Tcp), wire + "|" + otherWire);
        QTRY_VERIFY(!m_form->link().isBusy());
        // The link being free does not prove that nothing more will be written to the lists; the
        // pause lets a late result show itself before they are compared.
        QTest::qWait(50);
        QCOMPARE(lines("VersionListBox"), version);
        QCOMPARE(lines("ReadingListBox").size(), readingLines);
        QCOMPARE(m_form->SelectedModel, model);
        QCOMPARE(widget("CheckLock")->isEnabled(), model == 3);
    }

    // Moving through the device list with the keyboard applies each meter
    // as a click does; the program's own selection runs nothing again.
    void keyboardSelectionAppliesTheMeter()
    {
        const FullTime contentOnly;
        m_meter = std::make_unique<SimMeter>(SimMeter::Options{});
        // Selecting a device fills in port 10001, so this meter has to listen there and cannot use
        // startMeter, which takes any free port. The second meter has the same port at another
        // address.
        QVERIFY(m_meter->listenTcp(QHostAddress::LocalHost, 10001));
        listOtherMeter(678);
        auto *list = widget<QListWidget>("FoundDevices");
        // Inserted at the front of both the array and the list, which moves the other meter to row
        // 1 in each and keeps the two in step.
        m_form->FoundDevicesArray.insert(0, FoundDevice{"001122AABBCC", "127.0.0.1", kEthernetHardware});
        list->insertItem(0, deviceListLine(m_form->FoundDevicesArray.first()));

        clickLine(0);
        QTRY_COMPARE(lines("VersionListBox"), versionOf(6, "NBX-LU-DL", 345));
        QCOMPARE(widget<QLineEdit>("EthernetIP")->text(), "127.0.0.1");
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentRow(), 1);
        QTRY_COMPARE(lines("VersionListBox"), versionOf(6, "NBX-LU-DL", 678));
        QCOMPARE(widget<QLineEdit>("EthernetIP")->text(), "127.0.0.2");
        QCOMPARE(widget<QLineEdit>("EthernetMAC")->text(), "0A0B0C0D0E0F");
        QTRY_VERIFY(!m_form->link().isBusy());
        QTest::qWait(50);
        // One ix per meter: a selection set by the program while it applies a device must not
        // start a second query.
        QCOMPARE(commands(), QByteArray("ix"));
        QCOMPARE(m_other->received(SimMeter::Transport::Tcp), QByteArray("ix"));
        QCOMPARE(list->currentRow(), 1);
    }

    // Seven models over two links make 14 rows. Only model 3 is named differently by link; the
    // number of reading lines depends on the model alone, with none for model 4 and two for model
    // 8.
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
        const FullTime contentOnly;
        QFETCH(int, model);
        QFETCH(bool, serial);
        QFETCH(QString, name);
        QFETCH(int, readingLines);
        startMeter(model, serial);

        click("VersionButton");
        // Waits for the line count first, so that the full comparison after it runs once and
        // reports the differing text if it fails.
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QCOMPARE(lines("VersionListBox"), (QStringList{"Protocol: 2", QString("   Model: %1 (%2)").arg(model).arg(name),
                                                       " Feature: 12", "  Serial: 345"}));
        QCOMPARE(m_form->SelectedModel, model);
        QCOMPARE(tabShown("DataLoggingTab"), model == 6 || model == 7);
        QCOMPARE(tabShown("GPSTab"), model == 7);
        // The lock check needs both model 3 and the Ethernet link; either one alone leaves it
        // disabled.
        QCOMPARE(widget("CheckLock")->isEnabled(), model == 3 && !serial);
        QCOMPARE(widget("CheckLockResult")->isEnabled(), model == 3 && !serial);

        click("RequestButton");
        QTRY_VERIFY(m_form->statusText().startsWith("Sent: rx"));
        QCOMPARE(lines("ReadingListBox").size(), readingLines);
        // The version query has already set the model, so the reading goes straight to rx without
        // another ix.
        QCOMPARE(commands(), QByteArray("ixrx"));
        // Model 1 also gives five lines, but its first line is not held to this label.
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
        // Connected before the click, since a spy records only what is emitted after it was made.
        QSignalSpy printed(m_form.get(), &TForm1::diagnosticPrinted);
        Heartbeat heartbeat;

        click("VersionButton");
        QTRY_COMPARE_WITH_TIMEOUT(lines("VersionListBox"), QStringList{"Other software may be accessing the device!"},
                                  5000);
        QCOMPARE(commands(), QByteArray("ixix"));
        // One message for the query as a whole, not one for each of the two attempts.
        QCOMPARE(printed.size(), 1);
        QCOMPARE(printed.first().first().toString(), "Other software may be accessing the device!");
        QCOMPARE(m_form->SelectedModel, 0);
        QVERIFY(!tabShown("DataLoggingTab"));

        click("RequestButton");
        QTRY_COMPARE_WITH_TIMEOUT(lines("ReadingListBox"), QStringList{"Could not get version."}, 5000);
        // The record still holds the first click's ixix. The second click adds another ixix, as
        // the model is still 0, and then a single rx.
        QCOMPARE(commands(), QByteArray("ixixixixrx"));
        QCOMPARE(m_form->statusText(), "Sent: rx   To: " + ownLoopbackText() + "   Received: Connection timed out");
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(1000),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    void firstAnswerInvalidSecondValid()
    {
        const FullTime contentOnly;
        startMeter(3, false);
        m_meter->setFault("ix", {SimMeter::Fault::Garbage, 0});
        // The fault is lifted as soon as the first command has been handled, so the first ix gets
        // garbage and the retry a proper answer. A retry that succeeds prints no message.
        connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(), [this] { m_meter->clearFaults(); });
        QSignalSpy printed(m_form.get(), &TForm1::diagnosticPrinted);
        click("VersionButton");
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QCOMPARE(commands(), QByteArray("ixix"));
        QCOMPARE(printed.size(), 0);
        QCOMPARE(m_form->statusText(),
                 "Sent: ix   To: " + ownLoopbackText() + "   Received: i,00000002,00000003,00000012,00000345");
    }

    void modelWithoutLayout()
    {
        const FullTime contentOnly;
        startMeter(3, false);
        // A model other than 0 counts as known, so no ix is sent. The rx goes out and is answered,
        // but model 2 has no layout for the reading, which ends in the same message as a missing
        // version.
        m_form->SelectedModel = 2;
        click("RequestButton");
        QTRY_COMPARE(lines("ReadingListBox"), QStringList{"Could not get version."});
        QCOMPARE(commands(), QByteArray("rx"));
    }

    // The status column is the meter's raw answer, whose last letter decides the result: L gives
    // Locked and U gives Unlocked. Without an answer the status is empty and the result is
    // Unknown.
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
        // Planted so that the later check for an empty field proves that the version query cleared
        // it.
        widget<QLineEdit>("CheckLockResult")->setText("stale");
        {
            // The braces end this object's life before the lock check starts, so it covers the
            // version query only.
            const FullTime setUp;
            click("VersionButton");
            QTRY_COMPARE(lines("VersionListBox").size(), 4);
            QTRY_VERIFY(!m_form->link().isBusy());
        }
        QVERIFY(widget("CheckLock")->isEnabled());
        QCOMPARE(widget<QLineEdit>("CheckLockResult")->text(), QString()); // emptied by the version query
        // Set after the version query and for this command alone, as the test needs a valid model
        // 3 answer to get the button enabled.
        if (silent)
            m_meter->setFault("zcalDx", {SimMeter::Fault::Silent, 0});

        click("CheckLock");
        QTRY_COMPARE_WITH_TIMEOUT(widget<QLineEdit>("CheckLockResult")->text(), result, 3000);
        QCOMPARE(m_form->statusText(), status);
        // A single zcalDx in all three rows: unlike ix, the lock check is not tried again when no
        // answer comes.
        QCOMPARE(commands(), QByteArray("ixzcalDx"));
    }

    // Each row meets one of the two conditions and misses the other: the right model on the wrong
    // link, and the right link with another model.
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
        // The controls are looked at only after a full version answer, so they are disabled by the
        // model and link found and not just because no query has finished.
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QVERIFY(!widget("CheckLock")->isEnabled());
        QVERIFY(!widget("CheckLockResult")->isEnabled());
        QCOMPARE(widget<QLineEdit>("CheckLockResult")->text(), QString());
    }
};

QTEST_MAIN(TestMeterInfo)
#include "tst_meterinfo.moc"
