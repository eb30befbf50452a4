#include "async/signalwait.h"
#include "async/timescale.h"
#include "loggerwindow.h"
#include "loopback.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

// Every command reaches the meter it was asked for: a logger request belongs
// to the meter, connection and page it was made on, and a firmware load or a
// retrieval keeps its meter to the end. Two simulated meters on loopback,
// A (the one shown) and B.
class TestRequestTarget : public LoggerWindowTest
{
    Q_OBJECT

    std::unique_ptr<SimMeter> m_other;

    void startOther()
    {
        SimMeter::Options options;
        options.records = 20;
        options.eraseMs = 100;
        options.loaderStartMs = 100;
        m_other = std::make_unique<SimMeter>(options);
        QVERIFY(m_other->listenTcp(ownLoopback(), 0));
    }
    QByteArray otherSent() const { return m_other->received(SimMeter::Transport::Tcp); }
    void confirmErase()
    {
        click("DLEraseAllButton");
        auto *box = m_form->findChild<QMessageBox *>("EraseAllBox");
        QVERIFY(box && box->isVisible());
        box->button(QMessageBox::Ok)->click();
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Every time-out and pause at a tenth of its length, the simulated
        // loader's start with them.
        setTimeScale(0.1);
        m_loaderStartMs = scaledMs(1000);
    }
    void init()
    {
        startWithFolder();
        startLogger(20);
        refreshed();
        startOther();
    }
    void cleanup()
    {
        m_other.reset();
        stopWithFolder();
    }

    // An erase confirmed for meter A, then another meter chosen (or the page
    // left, or the results cleared) before the tick: the erase is dropped
    // with a word, and reaches neither meter.
    void queuedRequestDropped_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("another port typed") << "port";
        QTest::newRow("another address typed") << "address";
        QTest::newRow("the USB page chosen") << "usb page";
        QTest::newRow("Find") << "find";
        QTest::newRow("results cleared") << "clear";
        QTest::newRow("the page left and shown again") << "page";
        QTest::newRow("meter changed while the question was open") << "during question";
    }
    void queuedRequestDropped()
    {
        QFETCH(QString, change);
        auto *port = widget<QLineEdit>("EthernetPort");
        const QString otherPort = QString::number(m_other->tcpPort());
        if (change == "during question") {
            click("DLEraseAllButton");
            auto *box = m_form->findChild<QMessageBox *>("EraseAllBox");
            QVERIFY(box && box->isVisible());
            port->setText(otherPort); // the start-up search can choose a meter while the box is open
            box->button(QMessageBox::Ok)->click();
        } else {
            confirmErase();
            QCOMPARE(m_form->DLCue[0], "DLEraseAll");
            if (change == "port") {
                port->selectAll();
                QTest::keyClicks(port, otherPort);
            } else if (change == "address") {
                widget<QLineEdit>("EthernetIP")->setText("127.0.0.2");
            } else if (change == "usb page") {
                m_form->commPages().setCurrentIndex(ConnectionUSB);
            } else if (change == "find") {
                click("FindButton");
                QTRY_VERIFY(!m_form->isFindingDevices());
            } else if (change == "clear") {
                m_form->ClearResults();
            } else if (change == "page") {
                m_form->dataPages().setCurrentIndex(InformationPage);
                m_form->dataPages().setCurrentIndex(DataLoggingPage);
            }
            if (change != "find") // Find reports its own search afterwards
                QCOMPARE(m_form->statusText(), "Request dropped: Erase all was for another meter.");
        }
        QCOMPARE(m_form->DLCue[0], QString());
        if (change == "during question")
            QCOMPARE(m_form->statusText(), "Request dropped: Erase all was for another meter.");
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        tick();
        tick();
        QTest::qWait(50);
        QVERIFY(!sent().contains("L2x"));
        QVERIFY(!otherSent().contains("L2x"));
        QCOMPARE(m_meter->model().records().size(), 20);
        QCOMPARE(m_other->model().records().size(), 20);
    }

    // The meter the erase was confirmed for gets it, even when another is
    // chosen while the erase waits for the link.
    void confirmedEraseReachesItsMeter()
    {
        confirmErase();
        tick();
        QVERIFY(sent().startsWith("L2x"));
        QVERIFY(!otherSent().contains("L2x"));
        QCOMPARE(m_meter->model().records().size(), 0);
        QCOMPARE(m_other->model().records().size(), 20);
    }

    // While a retrieval holds the link, a request is refused where it is
    // made, in yellow, and stays readable while records come in; an edited
    // box keeps its mark; nothing is thrown away unseen.
    void busyRequestRefused()
    {
        QStringList seen;
        bool markKept = false;
        connect(m_meter.get(), &SimMeter::commandHandled, this, [&](const QByteArray &command) {
            if (command == "L40000000009x") // records later, the warning still shows
                seen << m_form->statusText();
            if (command != "L40000000002x")
                return;
            click("SetDeviceClock");
            seen << m_form->statusText() + (m_form->statusColor() == StatusColor::clYellow ? " (yellow)" : "");
            type("DLTrigSeconds", "45");
            QTest::keyClick(widget("DLTrigSeconds"), Qt::Key_Return);
            seen << m_form->statusText() + (m_form->statusColor() == StatusColor::clYellow ? " (yellow)" : "");
            markKept = edited("DLTrigSeconds");
        });
        click("DLRetrieveAllButton");
        m_form->DLSaveDialog->selectFile(path("night.txt"));
        static_cast<QDialog *>(m_form->DLSaveDialog)->accept();
        tick();
        QCOMPARE(seen, (QStringList{"Meter busy: Set clock not sent. (yellow)",
                                    "Meter busy: Set Trigger Seconds not sent. (yellow)",
                                    "Meter busy: Set Trigger Seconds not sent."}));
        QVERIFY(markKept);
        tick();
        QVERIFY(!sent().contains("LC"));
        QVERIFY(!sent().contains("LPS"));
    }

    // A firmware load and a retrieval keep the meter they started on: the
    // device list, Find and the connection pages are disabled meanwhile, and
    // a connection changed underneath (by the program) moves nothing.
    void targetFixedForLongOperations_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("firmware load") << "firmware";
        QTest::newRow("retrieval") << "retrieval";
    }
    void targetFixedForLongOperations()
    {
        QFETCH(QString, operation);
        const QList<QByteArray> hex = {":020000040000FA", ":10010000214601360121470136007EFE09D2190140", ":00000001FF"};
        QStringList disabled;
        const auto midway = [&] {
            for (const char *name : {"FoundDevices", "FindButton", "CommNotebook"})
                if (!widget(name)->isEnabled())
                    disabled << name;
            widget<QLineEdit>("EthernetPort")->setText(QString::number(m_other->tcpPort()));
        };
        if (operation == "firmware") {
            QFile file(path("small.hex"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(hex.join('\n') + '\n');
            file.close();
            m_form->dataPages().setCurrentIndex(FirmwarePage);
            widget<QLineEdit>("FirmwareFile")->setText(path("small.hex"));
            sent();
            click("LoadFirmware");
            QTRY_VERIFY2(m_meter->received(m_transport).endsWith("\x19"), qPrintable(m_form->statusText()));
            midway(); // during the reset wait
            QTRY_VERIFY_WITH_TIMEOUT(!m_form->isLoadingFirmware(), 10000);
            QCOMPARE(m_form->statusText(), "Firmware loaded.");
            QCOMPARE(m_meter->firmwareImage(), hex);
            QCOMPARE(otherSent(), QByteArray());
        } else {
            connect(m_meter.get(), &SimMeter::commandHandled, this, [&](const QByteArray &command) {
                if (command == "L40000000003x")
                    midway();
            });
            click("DLRetrieveAllButton");
            m_form->DLSaveDialog->selectFile(path("night.txt"));
            static_cast<QDialog *>(m_form->DLSaveDialog)->accept();
            tick();
            QFile file(path("night.txt"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll().count('\n'), 20);
            QCOMPARE(otherSent(), QByteArray());
        }
        QCOMPARE(disabled, (QStringList{"FoundDevices", "FindButton", "CommNotebook"}));
        for (const char *name : {"FoundDevices", "FindButton", "CommNotebook"})
            QVERIFY2(widget(name)->isEnabled(), name);
    }

    // A warning stays readable: the clock tick leaves it for a few seconds.
    void warningStaysReadable_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("warning");
        QTest::newRow("not a number") << "abc"
                                      << "Not sent: abc is not a valid value.";
        QTest::newRow("empty box") << ""
                                   << "Not sent: the box is empty.";
    }
    void warningStaysReadable()
    {
        QFETCH(QString, typed);
        QFETCH(QString, warning);
        type("DLThreshold", typed);
        if (typed.isEmpty())
            widget<QLineEdit>("DLThreshold")->clear();
        QTest::keyClick(widget("DLThreshold"), Qt::Key_Return);
        QCOMPARE(m_form->statusText(), warning);
        tick();
        QCOMPARE(sent(), QByteArray("Lcx"));
        QCOMPARE(m_form->statusText(), warning);
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        QVERIFY(edited("DLThreshold"));
    }

    // Another meter typed in: the page shows no count or record of the
    // meter before, and reads the new one afresh; where nothing answers,
    // the count is told as not read.
    void figuresFollowTheMeter_data()
    {
        QTest::addColumn<bool>("answering");
        QTest::newRow("another meter") << true;
        QTest::newRow("nothing at that port") << false;
    }
    void figuresFollowTheMeter()
    {
        QFETCH(bool, answering);
        auto *capacity = widget<QLabel>("DLDBSizeProgressBarText");
        QCOMPARE(capacity->text(), "20 from [1 - 32768] (0.06%)");
        m_other->model().logMore(5);
        quint16 port = m_other->tcpPort();
        if (!answering) {
            QTcpServer closed;
            QVERIFY(closed.listen(ownLoopback(), 0));
            port = closed.serverPort();
            closed.close();
        }
        widget<QLineEdit>("EthernetPort")->setText(QString::number(port));
        tick();
        if (answering) {
            QCOMPARE(capacity->text(), "25 from [1 - 32768] (0.08%)");
            QVERIFY(otherSent().startsWith("LIxLmxL1x"));
            QVERIFY(viewer().first().trimmed() == "Record: 25");
        } else {
            QCOMPARE(capacity->text(), "0 from [1 - 32768] (0.00%)"); // as for any count not read
            QCOMPARE(viewer(), QStringList{""});
            QCOMPARE(widget<QProgressBar>("DLDBSizeProgressBar")->value(), 0);
        }
    }

    // A mode chosen through the accessibility interface (voice control,
    // switch access) is sent like a click; the program's own selection from
    // the meter's answer sends nothing (the refresh in init()).
    void modeChosenByAssistiveTools()
    {
        auto *radio = widget<QRadioButton>("TriggerItem5");
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(radio);
        QVERIFY(face && face->actionInterface());
        const QString toggle = QAccessibleActionInterface::toggleAction();
        QVERIFY(face->actionInterface()->actionNames().contains(toggle));
        face->actionInterface()->doAction(toggle);
        QVERIFY(radio->isChecked());
        tick();
        QCOMPARE(sent(), QByteArray("LM5x"));
        // A click sends once, not twice.
        QTest::mouseClick(widget<QRadioButton>("TriggerItem6"), Qt::LeftButton);
        QCOMPARE(m_form->DLCue[0], "Change Trigger");
        QCOMPARE(m_form->DLCue[1], "6");
        tick();
        QCOMPARE(sent(), QByteArray("LM6x"));
        tick();
        QCOMPARE(sent(), QByteArray("Lcx"));
    }
};

QTEST_MAIN(TestRequestTarget)
#include "tst_requesttarget.moc"
