#include "app/tform1.h"
#include "async/timescale.h"
#include "heartbeat.h"
#include "logger/loggerformat.h"
#include "loggerwindow.h"
#include "meter/meterclock.h"
#include "simmeter.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(SimMeter::Fault)

// The Data Logging page against the simulated logger, in-process.
class TestDataLogging : public LoggerWindowTest
{
    Q_OBJECT

    // The viewer lines the meter's record `number` should give.
    QStringList recordLines(int number)
    {
        // The number counts from 0, as in the L4 command, while the viewer counts from 1: 299
        // gives "Record: 300". The record is read from the meter's store now, so it must still be
        // there.
        const LogRecord &record = m_meter->model().records().at(number);
        // The voltage is stored as a count: 128 gives 128 * 3.3 / 256 + 2.048 = 3.698, shown as
        // 3.70V.
        return {QString::asprintf("     Record: %d", number + 1),
                "       Date: " + QLocale::c().toString(record.when, "yy-MM-dd ddd HH:mm:ss"),
                QString::asprintf("    Reading: %1.2fmpsas", record.reading),
                QString::asprintf("Temperature: %1.1fC", record.temperature),
                QString::asprintf("    Voltage: %1.2fV", record.voltageCount * 3.3 / 256 + 2.048)};
    }

private slots:
    void initTestCase()
    {
        // Every time-out and pause at a tenth of its length: a silent meter costs 100 ms, not a second.
        setTimeScale(0.1);
    }
    void init() { startStoppedWindow(); }
    void cleanup() { stop(); }

    // The first tick on the page refreshes it from the meter; the next sends
    // back the mode it selected; idle ticks then show both clocks.
    void pageRefreshAndClocks()
    {
        startLogger();
        tick();
        // The answer to L1x decides the last command: 300 records are numbered 0 to 299, so the
        // newest is asked for as 299.
        QCOMPARE(sent(), QByteArray("LIxLmxL1xL40000000299x"));
        QCOMPARE(widget<QLineEdit>("DLTrigSeconds")->text(), "30");
        QCOMPARE(widget<QLineEdit>("DLTrigMinutes")->text(), "5");
        QCOMPARE(widget<QLineEdit>("DLThreshold")->text(), "18.5");
        // Values filled in by the refresh must not look like the user's typing, or the boxes would
        // be marked as not yet sent.
        for (const char *box : {"DLTrigSeconds", "DLTrigMinutes", "DLThreshold"})
            QVERIFY2(!edited(box), box);
        QVERIFY(widget<QRadioButton>("TriggerItem0")->isChecked());
        // 300 of 32768 is 0.9155 percent, rounded to 0.92.
        QCOMPARE(widget<QLabel>("DLDBSizeProgressBarText")->text(), "300 from [1 - 32768] (0.92%)");
        QCOMPARE(widget<QProgressBar>("DLDBSizeProgressBar")->value(), 300);
        QCOMPARE(viewer(), recordLines(299));
        QCOMPARE(m_form->DLCurrentRecord, 299);
        QCOMPARE(widget<QLineEdit>("DLBatteryDurationTime")->text(), "Not applicable");
        QVERIFY(widget<QLabel>("UnitClock")->text().isEmpty()); // no clocks on the refresh tick

        tick();
        QCOMPARE(sent(), QByteArray("LM0x"));
        tick();
        QCOMPARE(sent(), QByteArray("Lcx"));
        QCOMPARE(widget<QLabel>("UnitClock")->text(), "24-03-15 Fri 13:45:07");
        QCOMPARE(widget<QLabel>("PCClock")->text(), "24-03-15 Fri 13:45:07");

        // The selector already shows the meter's mode: a new refresh queues nothing.
        m_form->dataPages().setCurrentIndex(InformationPage);
        tick();
        QCOMPARE(sent(), QByteArray());
        m_form->dataPages().setCurrentIndex(DataLoggingPage);
        tick();
        QCOMPARE(sent(), QByteArray("LIxLmxL1xL40000000299x"));
        tick();
        QCOMPARE(sent(), QByteArray("Lcx"));
    }

    void navigation_data()
    {
        QTest::addColumn<QStringList>("presses");
        QTest::addColumn<QByteArray>("request"); // of the last press
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("shown"); // record number in the viewer
        QTest::newRow("first") << QStringList{"|<"} << QByteArray("L40000000000x") << 0 << 0;
        QTest::newRow("next") << QStringList{"|<", ">"} << QByteArray("L40000000001x") << 1 << 1;
        // From record 0 the current number goes to -1, outside the store, while the request and
        // the viewer stay at 0.
        QTest::newRow("previous on the first") << QStringList{"|<", "<"} << QByteArray("L40000000000x") << -1 << 0;
        QTest::newRow("next on the last") << QStringList{">"} << QByteArray("L40000000299x") << 300 << 299;
        // The number is not held at the end: it goes 299, 300, 301 and back to 300. Each request
        // is limited to 299, so one step back still shows the last record.
        QTest::newRow("next twice past the last, back once")
            << QStringList{">", ">", "<"} << QByteArray("L40000000299x") << 300 << 299;
        QTest::newRow("last") << QStringList{"|<", ">|"} << QByteArray("L40000000299x") << 299 << 299;
    }
    void navigation()
    {
        QFETCH(QStringList, presses);
        QFETCH(QByteArray, request);
        QFETCH(int, current);
        QFETCH(int, shown);
        startLogger();
        refreshed();
        const QHash<QString, const char *> buttons = {
            {"|<", "LogFirstRecord"}, {"<", "LogPreviousRecord"}, {">", "LogNextRecord"}, {">|", "LogLastRecord"}};
        // Each press gets its own tick, because a second request made before the tick would take
        // the first one's place.
        for (const QString &press : presses) {
            click(buttons[press]);
            tick();
        }
        // What was sent holds the commands of all the presses, so only its end belongs to the last
        // one.
        QVERIFY(sent().endsWith(request));
        QCOMPARE(m_form->DLCurrentRecord, current);
        QCOMPARE(viewer(), recordLines(shown));
    }

    // Each setting goes out on the tick after it was asked for, read from
    // the box at that moment; typing marks a box, Enter clears the mark.
    void settings_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("command");
        // The value stands at the right of a field of fixed width, filled up with blanks. A
        // threshold goes out with two decimals, so 20 becomes 20.00.
        QTest::newRow("seconds") << "DLTrigSeconds"
                                 << "45" << QByteArray("LPS        45x");
        QTest::newRow("minutes") << "DLTrigMinutes"
                                 << "10" << QByteArray("LPM        10x");
        QTest::newRow("threshold") << "DLThreshold"
                                   << "20" << QByteArray("LT      20.00x");
        QTest::newRow("threshold with decimals") << "DLThreshold"
                                                 << "19.25" << QByteArray("LT      19.25x");
        // An empty command marks a text the window must refuse: settings then expects the message,
        // and nothing sent for it.
        QTest::newRow("seconds not a number") << "DLTrigSeconds"
                                              << "4x" << QByteArray();
        QTest::newRow("negative minutes") << "DLTrigMinutes"
                                          << "-5" << QByteArray();
        QTest::newRow("threshold with a comma") << "DLThreshold"
                                                << "20,5" << QByteArray();
    }
    void settings()
    {
        QFETCH(QString, box);
        QFETCH(QString, text);
        QFETCH(QByteArray, command);
        startLogger();
        refreshed();
        const QByteArray name = box.toLatin1();
        type(name, text);
        QVERIFY(edited(name));
        tick();
        QCOMPARE(sent(), QByteArray("Lcx")); // typed, not sent
        QTest::keyClick(widget(name), Qt::Key_Return);
        // A refused text keeps its mark, so the user still sees that the meter does not have it.
        QCOMPARE(edited(name), command.isEmpty());
        if (command.isEmpty()) {
            QCOMPARE(m_form->statusText(), "Not sent: " + text + " is not a valid value.");
            QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        }
        tick();
        // After a refusal nothing waits, so the tick is an idle one and only reads the clock.
        QCOMPARE(sent(), command.isEmpty() ? QByteArray("Lcx") : command);
    }

    // The box is read when the tick runs: a text spoiled after Enter is not sent.
    void settingSpoiledBeforeTheTick()
    {
        startLogger();
        refreshed();
        type("DLTrigSeconds", "45");
        QTest::keyClick(widget("DLTrigSeconds"), Qt::Key_Return);
        type("DLTrigSeconds", "4 5");
        tick();
        // Not even Lcx goes out: the tick was spent on the request it then refused.
        QCOMPARE(sent(), QByteArray());
        QCOMPARE(m_form->statusText(), "Not sent: 4 5 is not a valid value.");
    }

    void clockAndTrigger()
    {
        startLogger();
        refreshed();
        click("SetDeviceClock");
        tick();
        QCOMPARE(sent(), QByteArray("LC24-03-15 6 13:45:07x"));

        QTest::mouseClick(widget<QRadioButton>("TriggerItem7"), Qt::LeftButton);
        QCOMPARE(widget<QLineEdit>("DLBatteryDurationTime")->text(), "5066hours, or 211days, or 6.8 months");
        QCOMPARE(widget<QLineEdit>("DLBatteryDurationUntil")->text(), "2024-10-12 Sat 15:45:07");
        tick();
        QCOMPARE(sent(), QByteArray("LM7x"));
        QCOMPARE(m_meter->model().triggerMode, 7);
        // Tab into the group lands on the mode selected, not on Off, where
        // one Space would stop the logger.
        for (int i = 0; i < 8; ++i) {
            const auto *item = widget<QRadioButton>(QString("TriggerItem%1").arg(i).toLatin1().constData());
            QCOMPARE(bool(item->focusPolicy() & Qt::TabFocus), i == 7);
        }

        // Only the second of two requests between ticks is carried out.
        click("SetDeviceClock");
        click("DLLogOneButton");
        tick();
        QVERIFY(sent().startsWith("L3xL1x"));

        // The capacity text changes the estimate at once.
        widget<QComboBox>("DLBatteryCapacityComboBox")->setCurrentIndex(2);
        QCOMPARE(widget<QLineEdit>("DLBatteryDurationTime")->text(), "1689hours, or 70days, or 2.3 months");
    }

    // Beside the two clocks, what the meter's does: its offset from UTC and
    // its drift against this computer's, and a warning with its remedy when
    // it is not at this computer's offset or a minute or more off.
    void clockOffsetAndDrift_data()
    {
        // The meter's clock against this computer's, as it is set: a time it
        // shows is taken for the middle of its second (this computer's clock
        // here stands at a whole second).
        QTest::addColumn<int>("aheadS");
        QTest::addColumn<QString>("offset");
        QTest::addColumn<QString>("warning");
        const int here = m_now.offsetFromUtc();
        QTest::newRow("right") << 0 << QString("meter clock: %1, on time; this computer: %1").arg(utcOffsetText(here))
                               << "";
        QTest::newRow("42 s slow") << -43
                                   << QString("meter clock: %1, 42 s slow; this computer: %1").arg(utcOffsetText(here))
                                   << "";
        QTest::newRow("an hour ahead, 95 s slow") << 3600 - 96
                                                  << QString("meter clock: %1, 95 s slow; this computer: %2")
                                                         .arg(utcOffsetText(here + 3600), utcOffsetText(here))
                                                  << "Warning: not this computer's offset, 95 s slow. Set corrects it.";
    }
    void clockOffsetAndDrift()
    {
        QFETCH(int, aheadS);
        QFETCH(QString, offset);
        QFETCH(QString, warning);
        startLogger();
        refreshed();
        QVERIFY(m_meter->model().respond(clockCommand(m_now.addSecs(aheadS)).toLatin1(), m_now));
        tick();
        QCOMPARE(sent(), QByteArray("Lcx"));
        QCOMPARE(widget<QLabel>("ClockOffset")->text(), offset);
        QCOMPARE(widget<QLabel>("ClockWarning")->text(), warning);
    }

    // After a sync, the page says beside the clocks what the archive's store
    // showed of the clock: a store whose times repeat the hour the zone
    // repeats, exactly at its change, comes from a clock its owner set.
    void clockWitnessedByTheStore()
    {
        const QTimeZone vienna("Europe/Vienna");
        setComputerZone(vienna);
        const auto restore = qScopeGuard([] { setComputerZone({}); });
        startLogger(0);
        refreshed();
        const QDateTime from(QDate(2023, 10, 28), QTime(23, 0), QTimeZone::utc());
        for (int i = 0; i < 24; ++i)
            m_meter->model().logAt(from.addSecs(600LL * i).toTimeZone(vienna));
        QTemporaryDir folder;
        m_form->archivePath = folder.filePath("archive.sqlite");
        m_form->findChild<QAction *>("SyncSelectedMeterItem")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->statusText(), "Archive: 24 new records from meter 345 (24 in all).", 10000);
        QTRY_VERIFY(!m_form->link().isBusy());
        QTRY_COMPARE_WITH_TIMEOUT((tick(), widget<QLabel>("ClockWarning")->text()),
                                  QString("clock followed summer time until 2023-10-29 (the store shows it)"), 10000);
        // Whole on the page, and to assistive tools.
        const QLabel *said = widget<QLabel>("ClockWarning");
        QVERIFY(said->fontMetrics().horizontalAdvance(said->text()) <= said->width());
        QCOMPARE(said->accessibleDescription(), said->text());
    }

    void logOneRecord()
    {
        startLogger(5);
        refreshed();
        m_meter->model().threshold = 0; // every reading is logged
        click("DLLogOneButton");
        tick();
        // The store held records 0 to 4, so the new one is number 5. The count is read again after
        // L3x, and it is the new count of 6 that leads to L40000000005x.
        QCOMPARE(sent(), QByteArray("L3xL1xL40000000005x"));
        QCOMPARE(m_form->recordCount(), 6);
        QCOMPARE(widget<QLabel>("DLDBSizeProgressBarText")->text(), "6 from [1 - 32768] (0.02%)");
        QCOMPARE(viewer(), recordLines(5));
    }

    void erase_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("capacity");
        QTest::newRow("erased") << "erased"
                                << "Database successfully erased."
                                << "0 from [1 - 32768] (0.00%)";
        QTest::newRow("records left") << "records left"
                                      << "Database NOT erased!  Please try again."
                                      << "5 from [1 - 32768] (0.02%)";
        // With no readable count the bar keeps the last known one, 300, and the message claims
        // neither success nor failure.
        QTest::newRow("count unreadable") << "count unreadable"
                                          << "Database erase not confirmed: the record count could not be read."
                                          << "300 from [1 - 32768] (0.92%)";
    }
    void erase()
    {
        QFETCH(QString, outcome);
        QFETCH(QString, message);
        QFETCH(QString, capacity);
        startLogger();
        refreshed();

        // Cancel asks for nothing; OK queues the erase.
        click("DLEraseAllButton");
        auto *box = m_form->findChild<QMessageBox *>("EraseAllBox");
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->windowTitle(), "Erase all records");
        QCOMPARE(box->text(), "Erase entire database of records?\nAre you sure?\nCancel if not sure.");
        QCOMPARE(box->icon(), QMessageBox::Warning);
        box->button(QMessageBox::Cancel)->click();
        // An empty first entry means that no request is waiting for a tick.
        QCOMPARE(m_form->DLCue[0], QString());
        click("DLEraseAllButton");
        // The lookup may still find the dismissed box, so it is repeated until it gives one that
        // is visible.
        QTRY_VERIFY((box = m_form->findChild<QMessageBox *>("EraseAllBox")) && box->isVisible());
        box->button(QMessageBox::Ok)->click();
        QCOMPARE(m_form->DLCue[0], "DLEraseAll");

        // The moment matters in both directions: added sooner, the five records would go with the
        // erase; added later, L1x would still count 0 and the erase would look complete.
        if (outcome == "records left")
            connect(m_meter.get(), &SimMeter::commandHandled, this, [this](const QByteArray &command) {
                // After the meter's erase (100 ms), within the window's erase pause.
                if (command == "L2x")
                    QTimer::singleShot(scaledMs(1500), m_meter.get(), [this] { m_meter->model().prefill(5, m_now); });
            });
        else if (outcome == "count unreadable")
            m_meter->setFault("L1x", {SimMeter::Fault::Garbage, 0});

        // Measures how long the event loop was kept from running. If the erase pause were a
        // blocking wait, it would show up as one long gap.
        Heartbeat heartbeat;
        // Started directly because the next check has to see the viewer's text while the tick is
        // still running.
        m_form->Timer1Timer();
        QTRY_COMPARE(viewer(), QStringList{"Database being erased, please wait a few seconds ..."});
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isTicking(), 5000);
        QCOMPARE(sent(), QByteArray("L2xL1x"));
        QCOMPARE(viewer(), QStringList{message});
        QCOMPARE(widget<QLabel>("DLDBSizeProgressBarText")->text(), capacity);
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(1000),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // An empty store is never asked for a record.
    void emptyStore()
    {
        startLogger(0);
        tick();
        QCOMPARE(sent(), QByteArray("LIxLmxL1x"));
        QCOMPARE(widget<QLabel>("DLDBSizeProgressBarText")->text(), "0 from [1 - 32768] (0.00%)");
        tick();
        QCOMPARE(sent(), QByteArray("LM0x"));
        click("LogLastRecord");
        tick();
        // The tick answers from the count it already has, which is 0, so the meter hears nothing.
        QCOMPARE(sent(), QByteArray());
        QCOMPARE(viewer(), QStringList{"No records stored."});
    }

    // A mode that cannot be read leaves the selection, and the meter, alone.
    void unreadableModeChangesNothing()
    {
        startLogger();
        refreshed();
        // Another mode than the starting one is chosen first; otherwise a failed reading taken as
        // mode 0 would go unnoticed.
        QTest::mouseClick(widget<QRadioButton>("TriggerItem3"), Qt::LeftButton);
        tick();
        QCOMPARE(sent(), QByteArray("LM3x"));
        m_meter->setFault("Lmx", {SimMeter::Fault::Garbage, 0});
        // Leaving the page and coming back makes the next tick a refresh, which is when the mode
        // is read.
        m_form->dataPages().setCurrentIndex(InformationPage);
        tick();
        m_form->dataPages().setCurrentIndex(DataLoggingPage);
        tick();
        QCOMPARE(sent(), QByteArray("LIxLmxL1xL40000000299x"));
        QVERIFY(widget<QRadioButton>("TriggerItem3")->isChecked());
        // Nothing may wait here: a queued mode would be written to the meter on the next tick.
        QCOMPARE(m_form->DLCue[0], QString());
        tick();
        QCOMPARE(sent(), QByteArray("Lcx"));
    }

    // A request belongs to the page it was made on: leaving the page drops
    // it, with a word on the status line, and nothing of it is sent later.
    void requestDroppedWhenThePageIsLeft()
    {
        startLogger();
        refreshed();
        click("SetDeviceClock");
        m_form->dataPages().setCurrentIndex(FirmwarePage);
        QCOMPARE(m_form->statusText(), "Request dropped: Set clock was for another meter.");
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        tick();
        QCOMPARE(sent(), QByteArray());
        // The page counts as not refreshed once it has been left, so coming back reads the meter
        // again before anything else.
        QVERIFY(!m_form->DLRefreshed);
        m_form->dataPages().setCurrentIndex(DataLoggingPage);
        tick();
        QCOMPARE(sent(), QByteArray("LIxLmxL1xL40000000299x"));
        tick();
        QCOMPARE(sent(), QByteArray("Lcx"));
    }

    // Nothing is sent for a meter without a logger, on another page, or
    // while another operation holds the link.
    void silentWhereNothingApplies()
    {
        startLogger(300, 3);
        QVERIFY(!m_form->dataPages().isShown(DataLoggingPage));
        tick();
        QCOMPARE(sent(), QByteArray());

        // The page is shown by hand although the meter is still model 3, so that the next checks
        // are about the page in front and the link, not about a hidden tab.
        m_form->SelectedModel = 6;
        m_form->dataPages().setShown(DataLoggingPage, true);
        m_form->dataPages().setCurrentIndex(InformationPage);
        tick();
        QCOMPARE(sent(), QByteArray());

        m_form->dataPages().setCurrentIndex(DataLoggingPage);
        // Holds the link as another operation would. OpenComm is a coroutine, so the test runs it
        // to its end before going on.
        QVERIFY(QCoro::waitFor(m_form->OpenComm()));
        tick();
        // The tick that found the link taken did not mark the page as refreshed, so the refresh is
        // still due and comes once the link is free.
        QCOMPARE(m_form->DLRefreshed, false);
        m_form->CloseComm();
        QCOMPARE(sent(), QByteArray());
        tick();
        QCOMPARE(sent(), QByteArray("LIxLmxL1x")); // model 3 answers no logger commands
    }

    // A silent meter: the refresh waits out its three exchanges, the window live throughout.
    void silentMeterKeepsTheWindowLive()
    {
        startLogger();
        m_meter->setFault({}, {SimMeter::Fault::Silent, 0});
        Heartbeat heartbeat;
        tick();
        // No L4 command follows: without a count there is no record to ask for.
        QCOMPARE(sent(), QByteArray("LIxLmxL1x"));
        QCOMPARE(widget<QLineEdit>("DLTrigSeconds")->text(), "0");
        QCOMPARE(widget<QLabel>("DLDBSizeProgressBarText")->text(), "0 from [1 - 32768] (0.00%)");
        // An unread mode must not be queued to be sent back.
        QCOMPARE(m_form->DLCue[0], QString());
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(1000),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // Selecting a meter while the page refreshes: the old meter's values are dropped.
    void clearedPageDropsTheTicksResults()
    {
        startLogger();
        // The slow answer keeps the tick inside its third exchange, which leaves time to clear the
        // page in the middle of it.
        m_meter->setFault("L1x", {SimMeter::Fault::Delay, 300});
        m_form->Timer1Timer();
        // The request must have reached the meter before the page is cleared, or the clearing
        // could come too early to test a tick under way.
        QTRY_VERIFY(m_meter->received(SimMeter::Transport::Tcp).endsWith("L1x"));
        m_form->ClearResults();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isTicking(), 3000);
        // The tick ends without asking for a record, since the count it waited for belongs to the
        // page as it was before.
        QCOMPARE(sent(), QByteArray("LIxLmxL1x"));
        QVERIFY(widget<QPlainTextEdit>("LogRecordResult")->toPlainText().isEmpty());
        QCOMPARE(widget<QLabel>("DLDBSizeProgressBarText")->text(), QString());
        // Still not refreshed, so the next tick on the page starts again with a full reading.
        QVERIFY(!m_form->DLRefreshed);
    }
};

QTEST_MAIN(TestDataLogging)
#include "tst_datalogging.moc"
