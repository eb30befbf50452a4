/*
 * Drives the main window as a user would, by typing a path and clicking, and checks a firmware
 * load from both ends: what the window shows and which bytes reached the simulated meter. A test
 * calls startMeter, which also points the window at the new meter, writes a file and calls
 * load(path), which returns while the load is still running. The test then turns the event loop
 * until isLoadingFirmware() is false and compares the results. Window and folder are made afresh
 * for each test function and data row, so nothing carries over.
 */
#include "async/signalwait.h"
#include "async/timescale.h"
#include "heartbeat.h"
#include "loopback.h"
#include "simmeter.h"
#include "window.h"

#include <QAccessible>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The firmware loader against the simulated meter's loader, in-process.
class TestFirmwareLoad : public WindowTest
{
    Q_OBJECT

    std::unique_ptr<SimMeter> m_meter;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Set by startMeter and read by wire(), so the checks read the same whichever link a row uses.
    SimMeter::Transport m_transport = SimMeter::Transport::Tcp;

    // Six records, which is where the 6 in the progress and status checks comes from. A changed
    // record needs a new checksum to stay valid Intel HEX: its bytes add up to 0 modulo 256, as in
    // the first one, where 02+00+00+04+00+00 is 06 and 06+FA is 100 hex.
    const QList<QByteArray> m_good = {":020000040000FA",
                                      ":10010000214601360121470136007EFE09D2190140",
                                      ":100110002146017E17C20001FF5F16002148011928",
                                      ":10012000194E79234623965778239EDA3F01B2CAA7",
                                      ":100130003F0156702B5E712B722B732146013421C7",
                                      ":00000001FF"};

    // WriteOnly truncates, so a second call with the same name replaces the content. The file is
    // closed when the function returns, so the bytes are written out before the caller uses the
    // path.
    QString writeFile(const char *name, const QByteArray &content)
    {
        const QString path = m_dir->filePath(QString::fromLatin1(name));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }
    // Needs the time scale from initTestCase and the window from init, so it can only be called
    // from within a test.
    void startMeter(bool serial)
    {
        SimMeter::Options options;
        // The option starts out at full length; scaling it by the same factor as the window's
        // waits keeps the two in proportion.
        options.loaderStartMs = scaledMs(options.loaderStartMs);
        m_meter = std::make_unique<SimMeter>(options);
        m_transport = serial ? SimMeter::Transport::Serial : SimMeter::Transport::Tcp;
        if (serial) {
            useSerial(m_meter->openPtyUnderOwnName());
        } else {
            // Port 0 lets the system pick a free port, so tcpPort() is asked only after listening
            // has begun.
            QVERIFY(m_meter->listenTcp(ownLoopback(), 0));
            useTcp(m_meter->tcpPort());
        }
        m_form->dataPages().setCurrentIndex(FirmwarePage);
    }
    // Helper beside the test slot of the same name. It only starts the load; callers have to wait
    // for isLoadingFirmware() to turn false before they look at the outcome.
    void load(const QString &path)
    {
        auto *file = widget<QLineEdit>("FirmwareFile");
        file->clear();
        QTest::keyClicks(file, path); // typed, not picked
        QVERIFY(widget("LoadFirmware")->isEnabled());
        QTest::mouseClick(widget<QPushButton>("LoadFirmware"), Qt::LeftButton);
    }
    // What the meter has received since startMeter made it, the reset byte included, so expected
    // values have to start from the beginning of the traffic.
    QByteArray wire() { return m_meter->received(m_transport); }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Every time-out and pause at a third of its length, the simulated
        // loader's start with them: a 300 ms answer wait that a busy
        // machine's stall does not pass for a silent loader.
        setTimeScale(0.3);
    }
    void init()
    {
        m_form = startWindow();
        // Without this a timer tick could put its own traffic on the link; the test that needs a
        // tick calls Timer1Timer() itself.
        m_form->Timer1->stop();
        m_dir = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        // The window goes first, while the meter it talks to and the folder it reads from still
        // exist. Resetting an already empty pointer does nothing, so a test may close the window
        // itself.
        m_form.reset();
        m_meter.reset();
        m_dir.reset();
    }

    void load_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("scenario");
        for (bool serial : {false, true}) {
            const char *via = serial ? "pty" : "tcp";
            QTest::addRow("good file, %s", via) << serial << "good";
            QTest::addRow("loader stops answering after line 2, %s", via) << serial << "silent";
            QTest::addRow("link cannot be opened, %s", via) << serial << "no link";
        }
    }
    // Runs three outcomes over both links. The checks in the middle hold for all of them; only the
    // last part differs by scenario.
    void load()
    {
        QFETCH(bool, serial);
        QFETCH(QString, scenario);
        startMeter(serial);
        const QString path = writeFile("meter.hex", m_good.join("\r\n") + "\r\n");
        if (scenario == "silent")
            connect(m_meter.get(), &SimMeter::loaderLineHandled, this, [this, count = 0]() mutable {
                if (++count == 2)
                    m_meter->setFault({}, {SimMeter::Fault::Silent, 0});
            });

        // Started before the click so that the reading of the file, the reset wait and the
        // transfer all fall within the measured time; a blocking call on the window's thread would
        // show as a long gap.
        Heartbeat heartbeat;
        load(path);
        if (scenario == "no link") {
            // The meter is reset, then cannot be reached for the transfer.
            QTRY_COMPARE(wire(), QByteArray("\x19"));
            serial ? m_meter->hangUpPty() : m_meter->setRefuseConnections(true);
        }
        QVERIFY(m_form->isLoadingFirmware());
        QVERIFY(!widget("LoadFirmware")->isEnabled());
        QVERIFY(!widget("SelectFirmware")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isLoadingFirmware(), 15000);
        QVERIFY(widget("LoadFirmware")->isEnabled());
        QVERIFY(widget("SelectFirmware")->isEnabled());
        QVERIFY(!m_form->link().isHeld());
        // The reset wait runs to its end in all three scenarios, even with the link gone, since
        // trouble is noticed only when lines are to be sent.
        QCOMPARE(widget<QProgressBar>("ResetForFirmwareProgressBar")->value(), 20);
        QCOMPARE(widget<QProgressBar>("LoadFirmwareProgressBar")->maximum(), 6);
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(1000),
                 qPrintable(QString::number(heartbeat.longestGapMs())));

        if (scenario == "good") {
            QCOMPARE(m_form->statusText(), "Firmware loaded.");
            QCOMPARE(m_form->statusColor(), StatusColor::clBtnFace);
            QCOMPARE(m_meter->firmwareImage(), m_good);
            // The file has CR LF line ends, but the expected bytes are the bare records one after
            // another: line ends are not sent.
            QCOMPARE(wire(), "\x19" + m_good.join());
            QCOMPARE(widget<QProgressBar>("LoadFirmwareProgressBar")->value(), 6);
        } else if (scenario == "silent") {
            // The first of the lines that went unanswered is named.
            QCOMPARE(m_form->statusText(), "Firmware load stopped: no answer from the meter at line 3 of 6.");
            QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
            QCOMPARE(wire(), "\x19" + m_good.mid(0, 5).join());
            QCOMPARE(widget<QProgressBar>("LoadFirmwareProgressBar")->value(), 4);
        } else {
            QCOMPARE(m_form->statusText(), "Firmware load stopped: no answer from the meter at line 1 of 6.");
            QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
            // The refused transfer leaves no trace at the meter, so the reset byte is all it has
            // received.
            QCOMPARE(wire(), "\x19");
        }
    }

    // A file the meter cannot take is refused before anything is sent.
    // Closing the window mid-load ends the load with the window.
    void closingMidLoad()
    {
        startMeter(false);
        load(writeFile("good.hex", m_good.join('\n') + '\n'));
        // One stored line proves that the transfer has begun, so the window is destroyed while an
        // operation is waiting on the link and not during the reset wait.
        QTRY_VERIFY_WITH_TIMEOUT(m_meter->firmwareImage().size() >= 1, 5000);
        QVERIFY(m_form->isLoadingFirmware());
        m_form.reset();
        // Nothing runs the event loop between the reset and this check, so destroying the window
        // has to end its suspended operations at once, not at some later turn.
        QCOMPARE(suspendedOperationCount(), 0);
    }

    // The content column doubles as a selector: empty stands for a path with no file behind it,
    // and "/dev/zero" for the device itself. Anything else is written to a file. %1 in the status
    // is filled with the path.
    void refusedBeforeTheReset_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("status");
        QTest::newRow("a text file renamed")
            << QByteArray("Dear meter,\nplease take this.\n") << "File %1 is not a valid Intel HEX file (line 1).";
        // Both records are well formed, so the fault shows only at the end of the file and the
        // message names the last line, 2.
        QTest::newRow("no end-of-file record")
            << QByteArray(":020000040000FA\n:020000040000FA\n") << "File %1 is not a valid Intel HEX file (line 2).";
        QTest::newRow("missing file") << QByteArray() << "File %1 does not exist!";
        // One byte over the limit: 4 * 1024 * 1024 + 1 is 4194305. The colons are not valid HEX
        // either, so the expected message also shows that size is judged before content.
        QTest::newRow("larger than 4 MB")
            << QByteArray(4 * 1024 * 1024 + 1, ':') << "File %1 is too large for a firmware file.";
        // A device has no useful length to ask for beforehand, so the limit has to hold for the
        // bytes actually read; otherwise the read would not end.
        QTest::newRow("a device that never ends")
            << QByteArray("/dev/zero") << "File %1 is too large for a firmware file.";
    }
    void refusedBeforeTheReset()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, status);
        startMeter(false);
        const QString path = content.isEmpty()        ? m_dir->filePath("missing.hex")
                             : content == "/dev/zero" ? QString("/dev/zero")
                                                      : writeFile("text.hex", content);
        // Full from a load before; a screen reader tells the two bars apart.
        auto *resetBar = widget<QProgressBar>("ResetForFirmwareProgressBar");
        auto *linesBar = widget<QProgressBar>("LoadFirmwareProgressBar");
        resetBar->setValue(resetBar->maximum());
        linesBar->setValue(linesBar->maximum());
        QCOMPARE(QAccessible::queryAccessibleInterface(resetBar)->text(QAccessible::Name), "Reset wait");
        QCOMPARE(QAccessible::queryAccessibleInterface(linesBar)->text(QAccessible::Name), "Lines sent");
        Heartbeat heartbeat;
        load(path);
        QTRY_VERIFY(!m_form->isLoadingFirmware());
        QCOMPARE(m_form->statusText(), status.arg(path));
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        QCOMPARE(resetBar->value(), 0); // nothing was sent
        QCOMPARE(linesBar->value(), 0);
        // Gives a reset byte sent by mistake time to arrive; without the pause the empty wire
        // could just mean that it was still on its way.
        QTest::qWait(100);
        QCOMPARE(wire(), QByteArray());
        // Read and checked off the window's thread.
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(1000),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // Blank lines are counted in the progress and never sent or waited for;
    // the lines sent are the ones checked, even when the file is rewritten
    // during the reset wait.
    void sendsWhatWasChecked_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("blank lines in the middle and at the end") << "blank";
        QTest::newRow("file rewritten during the reset wait") << "rewritten";
    }
    void sendsWhatWasChecked()
    {
        QFETCH(QString, scenario);
        startMeter(false);
        // The blank variant has ten lines: two records, three blank lines, four records and one
        // more blank line. The meter still gets six records, while the progress bar has to reach
        // 10.
        const QByteArray content = scenario == "blank"
                                       ? m_good.mid(0, 2).join('\n') + "\n\n\n\n" + m_good.mid(2).join('\n') + "\n\n"
                                       : m_good.join('\n') + '\n';
        const QString path = writeFile("meter.hex", content);
        const int lines = int(content.count('\n')) + (content.endsWith('\n') ? 0 : 1);
        load(path);
        if (scenario == "rewritten") {
            // The reset byte goes out only after the file has passed its check, so from here on a
            // second read of the file would bring the new lines onto the wire and into the image.
            QTRY_COMPARE(wire(), QByteArray("\x19"));
            writeFile("meter.hex", ":rm -rf /\n:rm -rf /\n:00000001FF\n");
        }
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isLoadingFirmware(), 10000);
        QCOMPARE(m_form->statusText(), "Firmware loaded.");
        QCOMPARE(wire(), "\x19" + m_good.join());
        QCOMPARE(m_meter->firmwareImage(), m_good);
        QCOMPARE(widget<QProgressBar>("LoadFirmwareProgressBar")->maximum(), lines);
        QCOMPARE(widget<QProgressBar>("LoadFirmwareProgressBar")->value(), lines);
    }

    // While the loader holds the link, a Version click and a logger tick are
    // told the meter is busy; nothing lands between the lines.
    void othersKeptOffTheLink()
    {
        startMeter(false);
        m_form->SelectedModel = 6;
        m_form->dataPages().setShown(DataLoggingPage, true);
        // There is no line end after the last record here, and the meter must still receive all
        // six.
        const QString path = writeFile("meter.hex", m_good.join("\n"));
        connect(m_meter.get(), &SimMeter::loaderLineHandled, this, [this, count = 0]() mutable {
            if (++count != 2)
                return;
            m_form->dataPages().setCurrentIndex(DataLoggingPage);
            m_form->Timer1Timer();
            m_form->VersionButtonClick();
            QTest::mouseClick(widget<QPushButton>("LoadFirmware"), Qt::LeftButton); // disabled: nothing
        });
        load(path);
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isLoadingFirmware(), 15000);
        QCOMPARE(m_form->statusText(), "Firmware loaded.");
        QCOMPARE(wire(), "\x19" + m_good.join());
        // Exactly one message: the refused Version query reports here, and the tick adds nothing
        // to this list.
        QCOMPARE(lines("VersionListBox"), QStringList{"Other software may be accessing the device!"});
    }

    // Picking a file in the dialog fills the box and enables the button;
    // cancelling changes nothing; an empty box disables it.
    void selectFirmware()
    {
        auto *load = widget<QPushButton>("LoadFirmware");
        auto *file = widget<QLineEdit>("FirmwareFile");
        QVERIFY(!load->isEnabled());
        // "x" names no file; the button follows only whether the box is empty, and the path is
        // checked when a load starts.
        QTest::keyClicks(file, "x");
        QVERIFY(load->isEnabled());
        file->clear();
        QVERIFY(!load->isEnabled());

        const QString path = writeFile("meter.hex", m_good.join("\n"));
        QTest::mouseClick(widget<QPushButton>("SelectFirmware"), Qt::LeftButton);
        QVERIFY(m_form->SelectFirmwareDialog->isVisible());
        QCOMPARE(m_form->SelectFirmwareDialog->windowModality(), Qt::WindowModal);
        QCOMPARE(m_form->SelectFirmwareDialog->nameFilters(), QStringList{"hex (*.hex)"});
        static_cast<QDialog *>(m_form->SelectFirmwareDialog)->reject();
        QCOMPARE(file->text(), QString());
        QVERIFY(!load->isEnabled());
        // The pointer clears only after the event loop has turned, hence the retrying check. The
        // next click then has to make a new dialog.
        QTRY_VERIFY(!m_form->SelectFirmwareDialog); // a closed dialog no longer watches its folder

        QTest::mouseClick(widget<QPushButton>("SelectFirmware"), Qt::LeftButton);
        m_form->SelectFirmwareDialog->selectFile(path);
        // QFileDialog makes accept() protected; calling it through QDialog, where it is public,
        // still runs the file dialog's own version.
        static_cast<QDialog *>(m_form->SelectFirmwareDialog)->accept();
        QCOMPARE(file->text(), path);
        QCOMPARE(m_form->FirmwareFileName, path);
        QVERIFY(load->isEnabled());
        QCOMPARE(m_form->statusText(), "Selected file: " + path);
        // The next choice starts where this one was made.
        QTest::mouseClick(widget<QPushButton>("SelectFirmware"), Qt::LeftButton);
        QCOMPARE(m_form->SelectFirmwareDialog->directory().absolutePath(), QFileInfo(path).absolutePath());
        static_cast<QDialog *>(m_form->SelectFirmwareDialog)->reject();
    }
};

// Supplies main() and runs the private slots as tests. The moc file is included below because a
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestFirmwareLoad)
#include "tst_firmwareload.moc"
