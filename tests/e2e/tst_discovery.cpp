/*
 * Runs the real window against a simulated meter and checks what start-up discovery leaves on
 * screen with no meter, one meter or two. Where a meter is wanted, a test starts it first and then
 * opens the window with a default target, so the search finds it already listening. The checks
 * follow startWindow directly, so they rely on it returning once the search and any automatic
 * selection have ended. The bytes the meter recorded then show which requests reached it.
 */
#include "app/tform1.h"
#include "privatenetwork.h"
#include "simmeter.h"
#include "window.h"

#include <QLineEdit>
#include <QListWidget>
#include <QNetworkInterface>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

// Start-up discovery and selection with the real broadcast, inside a private
// network namespace (scripts/in-private-network): the simulated meters answer
// from inside it and nothing leaves the machine.
class TestDiscovery : public WindowTest
{
    Q_OBJECT

    std::unique_ptr<SimMeter> m_meter;

    // Leaves out the last element of FoundDevicesArray, which has no line in the list: two listed
    // meters mean three elements. An empty array gives an empty result, since 0 + 1 < 0 is false.
    QStringList arrayLines()
    {
        QStringList texts;
        for (qsizetype i = 0; i + 1 < m_form->FoundDevicesArray.size(); ++i)
            texts << deviceListLine(m_form->FoundDevicesArray[i]);
        return texts;
    }
    // One SimMeter plays all the meters: each entry in otherMacs is a further MAC answering from
    // the same address. Call it before startWindow, or the start-up search may miss it.
    void startMeters(QList<QByteArray> otherMacs = {})
    {
        SimMeter::Options options;
        options.meter.model = 6;
        options.otherMacs = otherMacs;
        m_meter = std::make_unique<SimMeter>(options);
        QVERIFY(m_meter->listenDiscovery(QHostAddress::AnyIPv4, 30718));
        // The same port that oneMeter expects to find in EthernetPort.
        QVERIFY(m_meter->listenTcp(QHostAddress::AnyIPv4, 10001));
    }

private slots:
    // A skip here makes Qt Test skip every test in the class, so no window is opened and no search
    // goes out.
    void initTestCase()
    {
        // Broadcast only where it cannot leave: the namespace made by the wrapper.
        if (!inPrivateNetwork())
            QSKIP("needs the private network namespace of scripts/in-private-network (unshare -n), "
                  "which this machine does not allow");
    }
    // Runs after each test, failed ones too. The window goes first, so its meter is still there
    // while it closes.
    void cleanup()
    {
        m_form.reset();
        m_meter.reset();
    }

    void noMeter()
    {
        m_form = startWindow(DiscoveryTarget{});
        QVERIFY(lines("FoundDevices").isEmpty());
        QCOMPARE(m_form->statusText(), "No devices were found");
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        QVERIFY(lines("VersionListBox").isEmpty());
        QVERIFY(lines("ReadingListBox").isEmpty());
        QCOMPARE(widget<QTabWidget>("CommNotebook")->currentIndex(), int(ConnectionUSB));
    }

    // One meter: selected, the Ethernet page filled, "ix" then "rx" exchanged.
    void oneMeter()
    {
        startMeters();
        m_form = startWindow(DiscoveryTarget{});
        QCOMPARE(lines("FoundDevices"), QStringList{"Eth : 001122AABBCC : 10.203.0.1"});
        QCOMPARE(arrayLines(), lines("FoundDevices"));
        QCOMPARE(widget<QListWidget>("FoundDevices")->currentRow(), 0);
        QVERIFY(widget<QListWidget>("FoundDevices")->item(0)->isSelected());
        QCOMPARE(widget<QLineEdit>("EthernetMAC")->text(), "001122AABBCC");
        QCOMPARE(widget<QLineEdit>("EthernetIP")->text(), "10.203.0.1");
        QCOMPARE(widget<QLineEdit>("EthernetPort")->text(), "10001");
        QCOMPARE(widget<QTabWidget>("CommNotebook")->currentIndex(), int(ConnectionEthernet));
        QCOMPARE(m_meter->received(SimMeter::Transport::Tcp), QByteArray("ixrx"));
        // value(1) gives an empty string when the line is missing, so a short list fails the
        // comparison instead of reading out of range.
        QCOMPARE(lines("VersionListBox").value(1), "   Model: 6 (NBX-LU-DL)");
        QCOMPARE(lines("ReadingListBox").size(), 5);
        QVERIFY(m_form->statusText().startsWith("Sent: rx   To: 10.203.0.1   Received: r,"));
        auto *pages = widget<QTabWidget>("DataNoteBook");
        QVERIFY(pages->isTabVisible(pages->indexOf(widget("DataLoggingTab"))));
    }

    // Two meters: both listed in order, none selected, nobody asked.
    void twoMeters()
    {
        startMeters({QByteArray::fromHex("0A0B0C0D0E0F")});
        m_form = startWindow(DiscoveryTarget{});
        QCOMPARE(lines("FoundDevices"),
                 (QStringList{"Eth : 001122AABBCC : 10.203.0.1", "Eth : 0A0B0C0D0E0F : 10.203.0.1"}));
        QCOMPARE(arrayLines(), lines("FoundDevices"));
        QVERIFY(widget<QListWidget>("FoundDevices")->selectedItems().isEmpty());
        QCOMPARE(m_meter->received(SimMeter::Transport::Tcp), QByteArray());
        QCOMPARE(m_form->statusText(), "Finished looking for Ethernet devices.");

        // Clicking a line selects that meter: its version, no reading.
        auto *list = widget<QListWidget>("FoundDevices");
        // Item views take mouse events on their viewport, and visualItemRect is in viewport
        // coordinates.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
        // The version arrives through the event loop after the click, so this polls; the checks
        // below need its result.
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QCOMPARE(widget<QLineEdit>("EthernetMAC")->text(), "0A0B0C0D0E0F");
        QCOMPARE(m_meter->received(SimMeter::Transport::Tcp), QByteArray("ix"));
        QVERIFY(lines("ReadingListBox").isEmpty());
        QVERIFY(list->item(1)->isSelected());
    }

    // A second Find while one runs is refused; the list and the array agree.
    void findWhileFinding()
    {
        startMeters({QByteArray::fromHex("0A0B0C0D0E0F")});
        m_form = startWindow(DiscoveryTarget{});
        auto *find = widget<QPushButton>("FindButton");
        QTest::mouseClick(find, Qt::LeftButton);
        QVERIFY(m_form->isFindingDevices());
        // Keeps events running while the search goes on; it must still be unfinished after 300 ms
        // for the next click to be refused.
        QTest::qWait(300);
        QTest::mouseClick(find, Qt::LeftButton);
        QCOMPARE(m_form->statusText(), "Still finding or selecting a device; try again when it is done.");
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isFindingDevices(), 5000);
        QCOMPARE(lines("FoundDevices").size(), 2);
        QCOMPARE(arrayLines(), lines("FoundDevices"));
        // The start-up search and the first click send 4 bytes each, 8 in all; had the refused
        // click searched too, there would be 12.
        QCOMPARE(m_meter->received(SimMeter::Transport::Discovery).size(), 2 * 4); // two searches, one request each
    }
};

QTEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
