/*
 * Drives the device manager's main window through its real widgets and compares what a user, a
 * screen reader or a scripted meter at the other end would see. A window is started before each
 * test and destroyed after it, so what one test does to its widgets does not reach the next. Tests
 * with a table run once per row: the slot ending in _data fills the rows and its namesake fetches
 * them. Time scale, night vision and TForm1::rememberSettings outlive a window, so a test that
 * changes one sets it back before it ends. Most waiting is done with the QTRY macros, which keep
 * the event loop turning so that window and peers can work meanwhile.
 */
#include "app/appidentity.h"
#include "app/tform1.h"
#include "async/signalwait.h"
#include "async/timescale.h"
#include "heartbeat.h"
#include "peers.h"
#include "plot/plotwindow.h"
#include "widgets/nightvision.h"
#include "window.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cmath>
#include <ctime>

// Qt Test calls the private slots by name through the meta-object: initTestCase() once, then
// init() and cleanup() around each test and around each row of a table. The helpers above "private
// slots:" are ordinary methods, so they are not run as tests.
class TestWindow : public WindowTest
{
    Q_OBJECT

    QTabWidget *connectionPages() { return widget<QTabWidget>("CommNotebook"); }

    // The names of the page tabs as the accessibility tree lists them.
    QStringList accessibleTabs(const char *tabWidget)
    {
        // The tab bar is asked rather than the tab widget, because the page tabs are children of
        // the bar's accessible interface. Without an interface the list stays empty, and the
        // comparison in the test fails instead of crashing here.
        QAccessibleInterface *bar =
            QAccessible::queryAccessibleInterface(widget<QTabWidget>(tabWidget)->findChild<QTabBar *>());
        QStringList names;
        // Qt's tab bar also lists its scroll buttons as children, so the role is checked before a
        // name is taken. The order of the children is the order of the tabs.
        for (int i = 0; bar && i < bar->childCount(); ++i)
            if (bar->child(i)->role() == QAccessible::PageTab)
                names << bar->child(i)->text(QAccessible::Name);
        return names;
    }
    // Asks the accessible interface, not the accessibleName property of the widget. For a label
    // with no name of its own the property is empty, while the interface gives the text a screen
    // reader would speak.
    QString accessibleName(QWidget *w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); }

private slots:
    void initTestCase()
    {
        // Every time-out and pause at a tenth of its length: a silent meter costs 100 ms, not a second.
        setTimeScale(0.1);
    }
    // Runs before each row too, so a table of eleven rows starts eleven windows. A test may
    // replace or reset m_form itself, since the reset in cleanup() does nothing on an empty
    // pointer.
    void init() { m_form = startWindow(); }
    void cleanup() { m_form.reset(); }

    // The probe the responsiveness checks rely on: a loop held up by a
    // blocking wait, or by work of its own, shows the whole time as a gap,
    // however busy the machine is otherwise.
    void heartbeatSeesAHeldLoop_data()
    {
        // The two rows hold the loop in different ways: a sleep uses up wall time but no processor
        // time, the busy loop uses processor time. The probe has to notice both.
        QTest::addColumn<bool>("sleeping");
        QTest::newRow("a blocking wait") << true;
        QTest::newRow("work on the thread") << false;
    }
    void heartbeatSeesAHeldLoop()
    {
        QFETCH(bool, sleeping);
        Heartbeat heartbeat;
        // Ticks must be coming in before the loop is held, otherwise there is no earlier tick from
        // which the gap could be measured.
        QTRY_VERIFY(heartbeat.ticks() >= 3);
        // The zero timer does not fire here but in the event loop that the QTRY_VERIFY below
        // turns. The flag is captured by value because the lambda runs after this statement is
        // done.
        QTimer::singleShot(0, [sleeping] {
            if (sleeping) {
                QThread::msleep(200);
                return;
            }
            // 200 ms of this thread's own processor time, however long it takes on the wall
            const auto cpuNs = [] {
                // This clock advances only while this thread is running, so time the machine gives
                // to other processes does not count towards the 200 ms. The seconds are widened to
                // 64 bits before the multiplication: 3 s and 5 ns become 3,000,000,005.
                timespec now{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
                return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
            };
            const qint64 start = cpuNs();
            while (cpuNs() - start < 200'000'000) {
            }
        });
        // Read while the hold is still pending. Three ticks more than this show that the loop was
        // held, came back and went on ticking, so the gap is complete when it is read.
        const int before = heartbeat.ticks();
        QTRY_VERIFY(heartbeat.ticks() >= before + 3);
        // The hold lasts at least 200 ms, and the bound of 190 leaves 10 ms for the last tick
        // before it, which need not fall exactly at its start.
        QVERIFY2(heartbeat.longestGapMs() >= 190, qPrintable(QString::number(heartbeat.longestGapMs())));
        // The wall gap also contains time in which the machine was busy elsewhere, so it may be
        // longer than the other figure but not shorter.
        QVERIFY(heartbeat.longestWallGapMs() >= heartbeat.longestGapMs());
    }

    void windowFrame()
    {
        QCOMPARE(m_form->windowTitle(), "Velmora Device Manager");
        // Equal minimum and maximum sizes are what makes the window fixed: the user cannot resize
        // it in either direction.
        QCOMPARE(m_form->minimumSize(), m_form->maximumSize());
        QCOMPARE(m_form->width(), 895);
        // The menu bar's height depends on style and font, so it is taken off and only the area
        // below it is held to 526 pixels.
        QCOMPARE(m_form->height() - m_form->menuBar()->height(), 526);
        auto *status = m_form->statusBar();
        QCOMPARE(status->objectName(), "StatusBar1");
        // Start-up searched the network and found nothing.
        QCOMPARE(m_form->statusText(), "No devices were found");
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        // One entry with nothing found: the array keeps a spare entry beyond the devices, so its
        // size is the number of devices plus one.
        QCOMPARE(m_form->FoundDevicesArray.size(), 1);

        // The real one-second tick, at the real time scale.
        QCOMPARE(m_form->Timer1->interval(), scaledMs(1000));
        // The scale has to be set before the window is started, because the timer gets its
        // interval when the window is built. The window from init() would still have the short
        // one.
        setTimeScale(1.0);
        m_form = startWindow();
        QCOMPARE(m_form->Timer1->interval(), 1000);
        // The scale holds for the whole process, and the tests after this one count on the short
        // time-outs.
        setTimeScale(0.1);
        QVERIFY(m_form->Timer1->isActive());
        QCOMPARE(m_form->SelectedModel, 0);
    }

    void applicationIcon()
    {
        QList<QSize> sizes;
        for (int size : {16, 32, 48, 64, 128, 256})
            sizes << QSize(size, size);
        // The leading :: is needed because this slot has the same name as the free function and
        // would hide it inside the class.
        QCOMPARE(::applicationIcon().availableSizes(), sizes);
        QCOMPARE(m_form->windowIcon().availableSizes(), sizes);
        // A look at two pixels, since an icon can report its sizes and still be blank: the middle
        // of the 256 pixel image must be painted, and the corner of the smallest one must be
        // see-through.
        QVERIFY(::applicationIcon().pixmap(256).toImage().pixelColor(128, 128).alpha() > 0);
        QCOMPARE(::applicationIcon().pixmap(16).toImage().pixelColor(0, 0).alpha(), 0); // transparent corner
    }

    // Pages in their order, and only the tabs meant to show at start.
    void pages_data()
    {
        QTest::addColumn<QString>("control");
        // The index counts the hidden pages too, so it is not the position of the tab on screen.
        // Firmware has index 3, yet at start it is the second tab a user sees.
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("visible");
        QTest::newRow("Information") << "DataNoteBook" << 0 << "InformationTab"
                                     << "Information" << true;
        QTest::newRow("Calibration") << "DataNoteBook" << 1 << "CalibrationTab"
                                     << "Calibration" << false;
        QTest::newRow("Report Interval") << "DataNoteBook" << 2 << "ReportIntervalTab"
                                         << "Report Interval" << false;
        QTest::newRow("Firmware") << "DataNoteBook" << 3 << "FirmwareTab"
                                  << "Firmware" << true;
        QTest::newRow("Data Logging") << "DataNoteBook" << 4 << "DataLoggingTab"
                                      << "Data Logging" << false;
        QTest::newRow("Configuration") << "DataNoteBook" << 5 << "ConfigurationTab"
                                       << "Configuration" << false;
        QTest::newRow("GPS") << "DataNoteBook" << 6 << "GPSTab"
                             << "GPS" << false;
        QTest::newRow("Troubleshooting") << "DataNoteBook" << 7 << "TroubleshootingTab"
                                         << "Troubleshooting" << false;
        QTest::newRow("USB") << "CommNotebook" << 0 << "TabUSB"
                             << "USB" << true;
        QTest::newRow("Ethernet") << "CommNotebook" << 1 << "TabEthernet"
                                  << "Ethernet" << true;
        QTest::newRow("RS232") << "CommNotebook" << 2 << "TabRS232"
                               << "RS232" << false;
    }
    void pages()
    {
        QFETCH(QString, control);
        QFETCH(int, index);
        QFETCH(QString, page);
        QFETCH(QString, caption);
        QFETCH(bool, visible);
        PageTabs &pages = control == "DataNoteBook" ? m_form->dataPages() : m_form->commPages();
        // The count covers shown and hidden pages alike and matches the rows above: indexes 0 to 7
        // for the data pages, 0 to 2 for the connection pages.
        QCOMPARE(pages.count(), control == "DataNoteBook" ? 8 : 3);
        QCOMPARE(pages.page(index)->objectName(), page);
        QCOMPARE(pages.isShown(index), visible);
        QCOMPARE(pages.currentIndex(), 0);
        auto *tabs = widget<QTabWidget>(control.toLatin1());
        // indexOf() gives -1 for a page that is not in the tab widget. A hidden page must
        // therefore be taken out of it, not merely disabled, and isShown() has to agree with that.
        QCOMPARE(tabs->indexOf(pages.page(index)) >= 0, visible);
        if (visible) {
            // Each tab has its mnemonic (Alt and the underlined letter).
            QString text = tabs->tabText(tabs->indexOf(pages.page(index)));
            // The mnemonic is counted before remove() strips it, because remove() changes the
            // string in place. One ampersand exactly: two in a row would show as a plain character
            // and give no shortcut.
            QVERIFY2(text.count(u'&') == 1, qPrintable(text));
            QCOMPARE(text.remove(u'&'), caption);
        }
    }

    // A screen reader finds only the tabs a user sees, in order, also after
    // a logger model brings its page in and out again.
    void hiddenTabsAreHiddenFromAssistiveTools()
    {
        QCOMPARE(accessibleTabs("DataNoteBook"), (QStringList{"Information", "Firmware"}));
        QCOMPARE(accessibleTabs("CommNotebook"), (QStringList{"USB", "Ethernet"}));

        PageTabs &pages = m_form->dataPages();
        // A page other than the first is selected, so that a jump back to the start, or to a page
        // just shown, would be noticed below.
        pages.setCurrentIndex(FirmwarePage);
        // GPS is shown before Data Logging on purpose. The tabs must still come out in page order,
        // 4 before 6, whatever the order of the calls.
        pages.setShown(GPSPage, true);
        pages.setShown(DataLoggingPage, true);
        QCOMPARE(accessibleTabs("DataNoteBook"), (QStringList{"Information", "Firmware", "Data Logging", "GPS"}));
        QCOMPARE(pages.currentIndex(), int(FirmwarePage)); // showing a tab keeps the selected page
        // With four tabs showing, page 4 is the third tab. Selecting it by page index and then
        // asking the tab widget for its current page checks the translation between the two
        // numberings.
        pages.setCurrentIndex(DataLoggingPage);
        QCOMPARE(pages.currentIndex(), int(DataLoggingPage));
        QCOMPARE(widget<QTabWidget>("DataNoteBook")->currentWidget(), widget("DataLoggingTab"));
        // Hiding a tab behind the current one must not move the selection either.
        pages.setShown(GPSPage, false);
        QCOMPARE(accessibleTabs("DataNoteBook"), (QStringList{"Information", "Firmware", "Data Logging"}));
        QCOMPARE(pages.currentIndex(), int(DataLoggingPage));
    }

    // Captions and hints as the user sees them.
    void controls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("hint");
        // The object name serves as row name as well, so a failure names the control. A row
        // without a hint still checks something: that control must have an empty tool tip.
        const auto row = [](const char *name, const char *caption, const char *hint = "") {
            QTest::newRow(name) << name << caption << hint;
        };
        row("FindButton", "Find", "Find attached USB and Ethernet devices automatically.");
        row("VersionButton", "Version", "Get the device version information.");
        row("RequestButton", "Reading", "Get an updated reading from the selected device.");
        row("SelectFirmware", "Select Firmware");
        row("CheckLock", "Check Lock");
        row("LoadFirmware", "Load Firmware");
        row("SetDeviceClock", "Set", "Copy time from this PC to the NBX Real Time Clock.");
        row("DLRetrieveAllButton", "Retrieve All", "Copy all records from database over to disk file.");
        row("DLCancelRetrieveButton", "Cancel Retrieve", "Cancel retrieving records.");
        row("DLLogOneButton", "Log one", "Log one record to NBX unit database when reading > threshold.");
        row("DLEraseAllButton", "Erase all", "Erase entire NBX database.");
        row("LogFirstRecord", "|<");
        row("LogPreviousRecord", "<");
        row("LogNextRecord", ">");
        row("LogLastRecord", ">|");
        row("Button18", "Button18");
        row("DLTrigSeconds", "", "Press Enter when done.");
        row("DLTrigMinutes", "", "Press Enter when done.");
        row("DLBatteryCapacityComboBox", "3000 mAH, Lithium batteries",
            "Enter custom value here (space after number).");
    }
    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QString, hint);
        QWidget *w = widget(name.toLatin1());
        // The casts give null for other kinds of widget, so the caption is compared only for
        // buttons and combo boxes. For line edits such as DLTrigSeconds the empty caption in the
        // row is not used and only the hint counts.
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            QCOMPARE(button->text(), caption);
        if (auto *box = qobject_cast<QComboBox *>(w))
            QCOMPARE(box->currentText(), caption);
        QCOMPARE(w->toolTip(), hint);
        // A tool tip needs a mouse pointer. The same text as accessible description gives it to
        // users who have none.
        QCOMPARE(w->accessibleDescription(), hint);
    }

    // Every control a user or a screen reader can reach has a name.
    void everyControlIsNamedForAccessibility()
    {
        const QList<QWidget *> all = m_form->findChildren<QWidget *>();
        int checked = 0;
        for (QWidget *w : all) {
            const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w) ||
                                 qobject_cast<QListWidget *>(w) || qobject_cast<QComboBox *>(w) ||
                                 qobject_cast<QProgressBar *>(w) || qobject_cast<QPlainTextEdit *>(w) ||
                                 qobject_cast<QTabWidget *>(w);
            // Three groups are left out: widgets that belong to another window such as a dialog,
            // Qt's own helpers whose names begin with qt_, and unnamed inner parts of composite
            // widgets. They are not controls that the window itself put there.
            if (!control || w->window() != m_form.get() || w->objectName().startsWith("qt_") ||
                w->objectName().isEmpty())
                continue;
            ++checked;
            QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
        }
        // Guards against an empty success: if the filter above skipped too much, the loop would
        // find nothing wrong because it looked at nothing.
        QVERIFY(checked > 60);
        QCOMPARE(widget("VersionListBox")->accessibleName(), "Version information");
    }

    void initialValues()
    {
        // The name is passed as the failure message, since the line number alone would not tell
        // which control of the loop failed.
        for (const char *name : {"USBSerialNumber", "USBPort", "EthernetMAC", "EthernetIP", "EthernetPort", "RS232Port",
                                 "RS232Baud", "FirmwareFile", "CheckLockResult", "DLTrigSeconds", "DLTrigMinutes",
                                 "DLThreshold", "DLBatteryDurationTime", "DLBatteryDurationUntil"})
            QVERIFY2(widget<QLineEdit>(name)->text().isEmpty(), name);
        for (const char *name : {"USBSerialNumber", "EthernetMAC", "DLBatteryDurationTime", "DLBatteryDurationUntil",
                                 "DLTrigSecondsCurrent", "DLTrigMinutesCurrent"})
            QVERIFY2(widget<QLineEdit>(name)->isReadOnly(), name);
        QVERIFY(!widget("LoadFirmware")->isEnabled());
        QVERIFY(widget("CheckLock")->isEnabled());
        QCOMPARE(widget<QListWidget>("FoundDevices")->count(), 0);
        QCOMPARE(widget<QListWidget>("FoundDevices")->selectionMode(), QAbstractItemView::SingleSelection);

        // isHidden() is true only for a widget that is itself hidden. isVisible() would not do
        // here, as it is false for any widget on a page that is not in front.
        for (const char *name :
             {"DLTrigSecondsCurrent", "DLTrigMinutesCurrent", "DLTrigSecondsCurrentUnit", "DLTrigMinutesCurrentUnit"})
            QVERIFY2(widget(name)->isHidden(), name);
        // The alignment also holds a vertical part, so it is masked before the comparison.
        QCOMPARE(widget<QLineEdit>("DLTrigSeconds")->alignment() & Qt::AlignRight, Qt::AlignRight);

        const QStringList triggers = {"Off",
                                      "Every x seconds (always on)",
                                      "Every x minutes (power save mode)",
                                      "Every 5 minuteson the 1/12th hour",
                                      "Every 10 minutes on the 1/6th hour",
                                      "Every 15 minutes on the 1/4 hour",
                                      "Every  30 minutes on the 1/2 hour",
                                      "Every hour on the hour"};
        // The place in the list is the number in the object name: the third text belongs to
        // TriggerItem2. The texts are compared character by character, spaces included.
        for (int i = 0; i < triggers.size(); ++i) {
            auto *item = widget<QRadioButton>(qPrintable(QString("TriggerItem%1").arg(i)));
            QCOMPARE(item->text(), triggers[i]);
            QVERIFY(!item->isChecked());
        }

        auto *capacity = widget<QComboBox>("DLBatteryCapacityComboBox");
        QVERIFY(capacity->isEditable());
        QCOMPARE(capacity->count(), 3);
        QCOMPARE(capacity->itemText(2), "1000 mAH, Carbon Zinc batteries");

        auto *store = widget<QProgressBar>("DLDBSizeProgressBar");
        QCOMPARE(store->maximum(), 32768);
        QCOMPARE(store->value(), 1);
        QCOMPARE(widget<QProgressBar>("ResetForFirmwareProgressBar")->maximum(), 20);
        QCOMPARE(widget<QProgressBar>("LoadFirmwareProgressBar")->maximum(), 100);

        for (const char *name :
             {"FoundDevices", "VersionListBox", "ReadingListBox", "EthernetIP", "LogRecordResult", "DLThreshold"})
            QCOMPARE(widget(name)->font().family(), "Monospace");
    }

    void statusMessageSetsTextAndBackground()
    {
        m_form->StatusMessage("No devices were found", StatusColor::clYellow);
        QCOMPARE(m_form->statusText(), "No devices were found");
        QCOMPARE(m_form->statusBar()->palette().color(QPalette::Window), QColor(Qt::yellow));
        // The neutral colour is no fixed value: it is expected to be the button colour of the
        // application's current palette, and so differs from one desktop style to another.
        m_form->StatusMessage("", StatusColor::clBtnFace);
        QCOMPARE(m_form->statusText(), QString());
        QCOMPARE(m_form->statusBar()->palette().color(QPalette::Window),
                 QApplication::palette().color(QPalette::Button));
    }

    void clearResultsLeavesDeviceAndConnectionAlone()
    {
        // Each field first gets a value that differs from its cleared state. Without that, a
        // ClearResults() that did nothing would pass, because a new window starts with most of
        // them empty.
        widget<QListWidget>("VersionListBox")->addItem("Protocol: 2");
        widget<QListWidget>("ReadingListBox")->addItem("  Reading: 19.29mpsas");
        widget<QListWidget>("FoundDevices")->addItem("Eth : 001122AABBCC : 192.168.1.20");
        widget<QLineEdit>("EthernetIP")->setText("192.168.1.20");
        widget<QLineEdit>("CheckLockResult")->setText("Locked");
        widget<QPlainTextEdit>("LogRecordResult")->setPlainText("record");
        widget<QLabel>("UnitClock")->setText("26-12-15 Tue 12:00:00");
        widget<QLabel>("PCClock")->setText("26-12-15 Tue 12:00:01");
        widget<QProgressBar>("ResetForFirmwareProgressBar")->setValue(7);
        widget<QProgressBar>("LoadFirmwareProgressBar")->setValue(9);
        connectionPages()->setCurrentIndex(1);
        m_form->SelectedModel = 6;
        m_form->DLRefreshed = true;
        m_form->StatusMessage("x", StatusColor::clYellow);

        m_form->ClearResults();

        QCOMPARE(widget<QListWidget>("VersionListBox")->count(), 0);
        QCOMPARE(widget<QListWidget>("ReadingListBox")->count(), 0);
        QVERIFY(widget<QPlainTextEdit>("LogRecordResult")->toPlainText().isEmpty());
        QVERIFY(widget<QLabel>("UnitClock")->text().isEmpty());
        QVERIFY(widget<QLabel>("PCClock")->text().isEmpty());
        QCOMPARE(widget<QProgressBar>("ResetForFirmwareProgressBar")->value(), 0);
        QCOMPARE(widget<QProgressBar>("LoadFirmwareProgressBar")->value(), 0);
        QCOMPARE(m_form->SelectedModel, 0);
        QVERIFY(!m_form->DLRefreshed);
        QCOMPARE(m_form->statusText(), QString());
        QCOMPARE(m_form->statusColor(), StatusColor::clBtnFace);
        // From here on come the things that must survive: the list of devices, the address, the
        // result of the lock check and the selected connection page. They say which device is
        // being talked to and how, and clearing them would make the user choose again.
        QCOMPARE(widget<QListWidget>("FoundDevices")->count(), 1);
        QCOMPARE(widget<QLineEdit>("EthernetIP")->text(), "192.168.1.20");
        QCOMPARE(widget<QLineEdit>("CheckLockResult")->text(), "Locked");
        QCOMPARE(connectionPages()->currentIndex(), 1);
    }

    void aboutBox()
    {
        QMenu *help = m_form->menuBar()->findChild<QMenu *>("HelpMenu");
        QVERIFY(help);
        // Alt+H, then A: the menus have mnemonics.
        QCOMPARE(help->title(), "&Help");
        QCOMPARE(help->actions().size(), 1);
        QCOMPARE(help->actions().first()->text(), "&About");
        // The action is triggered directly, without opening the menu. It returns while the box is
        // still up, so the box can be looked up on the next line; a box run with its own event
        // loop would hold the test here.
        help->actions().first()->trigger();
        auto *box = m_form->findChild<QMessageBox *>("AboutBox");
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), "Velmora Device Manager");
        // VELMORA_VERSION is a string literal that the preprocessor puts next to the one before
        // it, so the two join at compile time.
        QCOMPARE(box->text(),
                 "Serial Library verion: " + MeterLink::serialLibraryVersion() + "\nVersion: " VELMORA_VERSION);
        QVERIFY(MeterLink::serialLibraryVersion().startsWith("QtSerialPort 6."));
        box->accept();
    }

    // An answer with line ends or of any length shows on one line: the bar
    // keeps its height and the window its layout. The text itself stays as
    // it came (up to the cap) for copying and for screen readers.
    void statusLineKeepsItsHeight_data()
    {
        QTest::addColumn<QString>("text");
        // The kept column is what statusText() must return, which is not always what the label
        // shows: line ends stay in the kept text but must be gone from the label.
        QTest::addColumn<QString>("kept");
        QTest::newRow("lone LF") << "Sent: rx   To: /dev/pts/3   Received: r,\n19.2\n"
                                 << "Sent: rx   To: /dev/pts/3   Received: r,\n19.2\n";
        QTest::newRow("60 LF") << QString(60, u'\n') << QString(60, u'\n');
        QTest::newRow("CR LF in the middle") << "a\r\nb"
                                             << "a\r\nb";
        // The words before the answer take 37 characters, so the whole message has 5037. The cap
        // keeps 299 of them, 262 of which are x, and adds the ellipsis as the 300th.
        const QString longText = "Sent: ix   To: 127.0.0.1   Received: " + QString(5000, u'x');
        QTest::newRow("long") << longText << longText.left(299) + QChar(0x2026);
    }
    void statusLineKeepsItsHeight()
    {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        auto *bar = m_form->statusBar();
        auto *panel = widget<QLabel>("StatusPanel");
        // The yardstick is an ordinary one-line message, set before measuring, so that the height
        // belongs to a bar with text in it.
        m_form->StatusMessage("Sent: ix   To: 127.0.0.1   Received: i,1,2,3,4", StatusColor::clBtnFace);
        QTest::qWait(20);
        const int height = bar->height();
        const QRect pages = widget("DataNoteBook")->geometry();

        m_form->StatusMessage(text, StatusColor::clBtnFace);
        // Layout changes are carried out from the event loop. Without this pause the old geometry
        // would be read and a bar that grew would go unnoticed.
        QTest::qWait(20);
        QCOMPARE(bar->height(), height);
        QCOMPARE(widget("DataNoteBook")->geometry(), pages);
        QVERIFY(!panel->text().contains(u'\n'));
        QVERIFY(panel->text().size() <= 300);
        QCOMPARE(m_form->statusText(), kept);
        // A screen reader gets the kept text with its line ends, although the label has been given
        // a version without them.
        QCOMPARE(accessibleName(panel), kept);
    }

    // What a wrong device sends cannot grow the status bar or stall the window.
    void hostileAnswerKeepsTheWindow_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("received");
        // The answer does have a line end, but only after ten megabytes. The limit of 4096 bytes
        // is passed long before that, and the user gets the message instead of the data.
        QTest::newRow("10 MB line over TCP") << false << QByteArray(10 * 1024 * 1024, 'x') + "\r\n"
                                             << "Answer too long: more than 4096 bytes without a line end";
        // Here the answer is 60 line feeds closed by CR LF. All 60 are expected back, so a bare
        // line feed does not end an answer, and the closing CR LF is not part of it.
        QTest::newRow("60 LF over serial") << true << QByteArray(60, '\n') + "\r\n" << QString(60, u'\n');
    }
    void hostileAnswerKeepsTheWindow()
    {
        QFETCH(bool, serial);
        QFETCH(QByteArray, reply);
        QFETCH(QString, received);
        PtyPeer pty;
        TcpPeer tcp;
        // The cast gives both branches a common type. PtyPeer and TcpPeer do not convert to each
        // other, so the conditional would not compile without it.
        Peer &peer = serial ? static_cast<Peer &>(pty) : tcp;
        peer.replyInTurn({reply, reply}); // the version query asks twice
        serial ? useSerial(pty.path()) : useTcp(tcp.port());
        QTest::qWait(20);
        const int height = m_form->statusBar()->height();

        // Created after the connection is set up, so that the gaps it records belong to the
        // exchange and not to the preparation.
        Heartbeat heartbeat;
        QTest::mouseClick(widget<QAbstractButton>("VersionButton"), Qt::LeftButton);
        QTRY_VERIFY(m_form->statusText().startsWith("Sent: ix"));
        // The status line can already show the first answer while the second query is still under
        // way. Only when the link is free are both answers dealt with, the large ones included.
        QTRY_VERIFY(!m_form->link().isBusy());
        QTest::qWait(20);
        const QString to = serial ? pty.path() : tcp.address();
        // The message may be cut, so only its beginning is compared. With a path such as
        // /dev/pts/3 the words before the answer take 38 characters, so the 60 line feeds end at
        // 98 and still fall within the 100.
        QCOMPARE(m_form->statusText().left(100), ("Sent: ix   To: " + to + "   Received: " + received).left(100));
        QCOMPARE(m_form->statusBar()->height(), height);
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(1000),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // USB adapters of the meters' kind are listed after the Ethernet meters,
    // never selected by the program; a click on one reads its version there.
    void usbAdaptersInTheDeviceList_data()
    {
        QTest::addColumn<bool>("meterAdapter");
        QTest::addColumn<bool>("otherAdapter");
        QTest::newRow("an FTDI adapter and another") << true << true;
        QTest::newRow("another adapter only") << false << true;
        QTest::newRow("none") << false << false;
    }
    void usbAdaptersInTheDeviceList()
    {
        QFETCH(bool, meterAdapter);
        QFETCH(bool, otherAdapter);
        PtyPeer pty;
        pty.replyInTurn({"i,00000002,00000003,00000012,00000345\r\n"});
        QList<SerialPortEntry> ports;
        // The other adapter is put first in the list, so that a program that simply took the first
        // port would be caught.
        if (otherAdapter)
            ports << SerialPortEntry{"/dev/ttyACM0", "OTHER1", 0x2341, 0x0043};
        if (meterAdapter)
            ports << SerialPortEntry{pty.path(), "FT4ABC12", 0x0403, 0x6001};
        // Replaces the window's source of serial ports, so the result does not depend on what is
        // plugged into the machine. The list is captured by value because the window lives until
        // cleanup(), after this function's locals are gone.
        m_form->serialPorts = [ports] { return ports; };
        QTest::mouseClick(widget<QAbstractButton>("FindButton"), Qt::LeftButton);
        QTRY_VERIFY(!m_form->isFindingDevices());

        const QString line = "USB :     FT4ABC12 : " + pty.path();
        QCOMPARE(lines("FoundDevices"), meterAdapter ? QStringList{line} : QStringList{});
        QCOMPARE(m_form->FoundDevicesArray.size(), meterAdapter ? 2 : 1); // and the spare entry
        // Finding an adapter must have no side effects: no line is selected and not one byte has
        // reached the port. Only the click further down may start an exchange.
        QVERIFY(widget<QListWidget>("FoundDevices")->selectedItems().isEmpty());
        QCOMPARE(pty.received, QByteArray());
        if (!meterAdapter)
            return;

        // An item view handles its mouse events in the viewport, and visualItemRect() is in
        // viewport coordinates, so the click has to be sent there and not to the list itself.
        QTest::mouseClick(
            widget<QListWidget>("FoundDevices")->viewport(), Qt::LeftButton, {},
            widget<QListWidget>("FoundDevices")->visualItemRect(widget<QListWidget>("FoundDevices")->item(0)).center());
        // The reply carries four numbers after its leading i, and the version list is expected to
        // have four lines.
        QTRY_COMPARE(lines("VersionListBox").size(), 4);
        QCOMPARE(widget<QLineEdit>("USBSerialNumber")->text(), "FT4ABC12");
        QCOMPARE(widget<QLineEdit>("USBPort")->text(), pty.path());
        QCOMPARE(connectionPages()->currentIndex(), int(ConnectionUSB));
        QCOMPARE(pty.received, QByteArray("ix"));
    }

    // View > Plot Records… opens a plot window on a retrieved file; its
    // image is saved as PNG and SVG.
    void plotRecords()
    {
        QTemporaryDir dir;
        QFile night(dir.filePath("night.txt"));
        QVERIFY(night.open(QIODevice::WriteOnly));
        // 300 records five minutes apart make 299 steps of 300 s, which is 89,700 s or 24 h 55
        // min. The file thus runs past one full day into the second evening.
        QDateTime when(QDate(2024, 3, 15), QTime(20, 0));
        for (int i = 0; i < 300; ++i, when = when.addSecs(300))
            night.write(QString("%1,%2,%3,%4,%5\n")
                            .arg(i + 1)
                            .arg(QLocale::c().toString(when, "yy-MM-dd ddd HH:mm:ss"))
                            .arg(18 + 3 * std::sin(i / 95.0), 0, 'f', 2)
                            .arg(12 - i / 50.0, 0, 'f', 1)
                            .arg(4.1 - i / 3000.0, 0, 'f', 2)
                            .toLatin1());
        // Closing writes out what is still buffered. The window opens the file by its name and
        // would otherwise find it short.
        night.close();

        QMenu *view = m_form->menuBar()->findChild<QMenu *>("ViewMenu");
        QVERIFY(view);
        // In the desktop's order: File, View, Archive, then the window's own Help.
        QStringList titles;
        for (QAction *menu : m_form->menuBar()->actions())
            titles << menu->text();
        QCOMPARE(titles, QStringList({"&File", "&View", "&Archive", "&Help"}));
        QAction *quit = m_form->findChild<QAction *>("QuitItem");
        QVERIFY(quit);
        QCOMPARE(quit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        QCOMPARE(view->title(), "&View");
        QCOMPARE(view->actions().first()->text(), "&Plot Records…");
        view->actions().first()->trigger();
        QFileDialog *dialog = nullptr; // once the archive is found to hold no meter
        // The lookup is repeated on each try, because the dialog is created some time after the
        // action was triggered. The pointer keeps the last result for the lines below.
        QTRY_VERIFY((dialog = m_form->findChild<QFileDialog *>("PlotFileDialog")) && dialog->isVisible());
        // Typed into its name box, as a user would: the dialog is shown and
        // its name box has the focus by now.
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(night.fileName());
        // accept() is protected in QFileDialog but public in its base QDialog. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog *>(dialog)->accept(); // as its Open button does
        PlotWindow *plot = nullptr;
        QTRY_VERIFY((plot = m_form->findChild<PlotWindow *>()) && plot->isVisible());
        QTRY_COMPARE(plot->statusText(), "300 records, 2 nights"); // 20:00 to 20:55 the next evening
        plot->resize(800, 500);

        for (const char *name : {"night.png", "night.svg"}) {
            const QString image = dir.filePath(name);
            QVERIFY(plot->saveImage(image));
            QVERIFY(QFileInfo(image).size() > 1000);
        }
        const QImage png(dir.filePath("night.png"));
        // The chart whole, under its heading, the legend beside it.
        const QSize chart = plot->findChild<QWidget *>("PlotView")->size();
        // The picture has to be larger than the chart widget in both directions, as heading and
        // legend are added around it. A plain grab of the chart would have just its size.
        QVERIFY2(png.width() > chart.width() && png.height() > chart.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(png.width()).arg(png.height())));
        QSet<QRgb> colours;
        // One row across the middle, every seventh pixel, is enough to tell a drawing from an
        // empty sheet. More than two colours are asked for, so background and a single frame
        // colour do not count.
        for (int x = 0; x < png.width(); x += 7)
            colours << png.pixel(x, png.height() / 2);
        QVERIFY(colours.size() > 2); // something was drawn
    }

    // Closing the window while it waits for a meter leaves no operation
    // suspended behind it.
    void closingMidOperation_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("discovery") << "discovery";
        QTest::newRow("exchange over TCP") << "tcp";
        QTest::newRow("exchange over serial") << "serial";
    }
    void closingMidOperation()
    {
        QFETCH(QString, operation);
        PtyPeer pty;
        TcpPeer tcp;
        if (operation == "discovery") {
            // The window from init() has finished its search, so a new one is made and caught
            // during its own. That it is still searching after 50 ms shows that the window is
            // closed mid-wait and not just at the start.
            m_form = std::make_unique<TForm1>(DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), 9, 3000});
            m_form->show();
            QTRY_VERIFY(m_form->isFindingDevices());
            QTest::qWait(50);
            QVERIFY(m_form->isFindingDevices());
        } else {
            // Neither peer has been given a reply, so the query stays unanswered and the exchange
            // is still waiting when the window goes.
            operation == "serial" ? useSerial(pty.path()) : useTcp(tcp.port());
            QTest::mouseClick(widget<QAbstractButton>("VersionButton"), Qt::LeftButton);
            QTRY_VERIFY(m_form->statusText().startsWith("Sent: ix"));
            QVERIFY(m_form->link().isBusy());
        }
        // Needed for the check after it: a count of zero proves nothing unless something was
        // suspended before.
        QVERIFY(suspendedOperationCount() > 0);
        m_form.reset();
        // No event loop turns between the reset and this line, so the destructor must have ended
        // the operations itself. A clean-up left for later would still show in the count.
        QCOMPARE(suspendedOperationCount(), 0);
    }

    // Labels that show a value give it to assistive tools, and say so when it changes.
    void valueLabelsExposeTheirValue_data()
    {
        QTest::addColumn<QString>("label");
        // An empty caption means that the value has no label of its own to check, and the second
        // half of the test is left out for that row.
        QTest::addColumn<QString>("caption");
        QTest::newRow("status line") << "StatusPanel"
                                     << "";
        QTest::newRow("unit clock") << "UnitClock"
                                    << "UnitClockLabel";
        QTest::newRow("PC clock") << "PCClock"
                                  << "PCClockLabel";
        QTest::newRow("capacity text") << "DLDBSizeProgressBarText"
                                       << "";
    }
    void valueLabelsExposeTheirValue()
    {
        QFETCH(QString, label);
        QFETCH(QString, caption);
        auto *value = widget<QLabel>(label.toLatin1());
        const QString text = "26-12-15 Tue 21:04:05";
        // The status panel has to go through StatusMessage(), which looks after the kept text as
        // well as the shown one. The other labels are set directly, and their accessible value has
        // to follow.
        if (value == widget("StatusPanel"))
            m_form->StatusMessage(text, StatusColor::clBtnFace);
        else
            value->setText(text);
        QCOMPARE(accessibleName(value), text);
        if (!caption.isEmpty()) {
            // The caption is the label of the value.
            const auto relations = QAccessible::queryAccessibleInterface(value)->relations(QAccessible::Label);
            QVERIFY(!relations.isEmpty());
            QCOMPARE(relations.first().first->object(), widget(caption.toLatin1()));
        }
    }

    // Leaving the IP box, changed or not, and Enter are both "editing done".
    void ethernetIPEditingDoneOnEveryLeave()
    {
        QSignalSpy printed(m_form.get(), &TForm1::diagnosticPrinted);
        auto *ip = widget<QLineEdit>("EthernetIP");
        m_form->activateWindow();
        // The page must be in front before the focus is set: a widget on a hidden page does not
        // get it, and neither does one in a window that is not active.
        connectionPages()->setCurrentIndex(ConnectionEthernet);
        ip->setFocus();
        QTRY_VERIFY(ip->hasFocus());
        widget("EthernetPort")->setFocus(); // left unchanged
        // The focus moved without any typing, and still one line is expected. This is the
        // "unchanged" case.
        QTRY_COMPARE(printed.size(), 1);
        ip->setFocus();
        QTest::keyClicks(ip, "10.0.0.7");
        QTest::keyClick(ip, Qt::Key_Return);
        // keyClick() delivers the key before it returns, so no waiting is needed here. The total
        // of two also shows that typing the address printed nothing by itself.
        QCOMPARE(printed.size(), 2);
        for (const auto &line : printed)
            QCOMPARE(line.first().toString(), "TForm1.EthernetIPEditingDone");
    }

    // The exchange reads the connection kind and settings from the pages and
    // reports on the window's status line.
    void exchangeUsesTheSelectedPage()
    {
        TcpPeer peer;
        peer.replyInTurn({"i,00000002,00000003,00000012,00000345\r\n"});
        widget<QLineEdit>("EthernetIP")->setText(peer.address());
        widget<QLineEdit>("EthernetPort")->setText(QString::number(peer.port()));
        connectionPages()->setCurrentIndex(ConnectionEthernet);
        // SendGet() hands back a task, and waitFor() turns the event loop until that task is done,
        // which also lets the peer take the query and answer. The result comes without the CR LF
        // that ended the reply.
        QCOMPARE(QCoro::waitFor(m_form->SendGet("ix", false, 1000, true)), "i,00000002,00000003,00000012,00000345");
        QCOMPARE(m_form->statusText(),
                 "Sent: ix   To: " + peer.address() + "   Received: i,00000002,00000003,00000012,00000345");
        QCOMPARE(m_form->PortName(), peer.address());

        connectionPages()->setCurrentIndex(ConnectionUSB);
        // The same call after switching to the USB page, where no port has been filled in. It
        // fails with an empty result instead of falling back on the Ethernet address, which is
        // still in its box.
        QCOMPARE(QCoro::waitFor(m_form->SendGet("ix", false, 1000, true)), QString());
        // The port name is empty, so the blank after "To:" and the three before "Received" stand
        // together as four.
        QCOMPARE(m_form->statusText(), "Sent: ix   To:    Received: Error: Instance not yet connected");
    }

    // Night vision: everything dark and deep red, no white, blue or green
    // light; the colour marks keep their meaning in red-family shades; off
    // again, the day's palette comes back.
    void nightVision()
    {
        const QPalette day = QApplication::palette();
        auto *item = m_form->findChild<QAction *>("NightVisionItem");
        QVERIFY(item && item->isCheckable());
        QCOMPARE(item->shortcut(), QKeySequence("Ctrl+Shift+N"));
        // Set before the switch on purpose: a message already on display must change its shade
        // along with the rest, not just the next one.
        m_form->StatusMessage("A warning", StatusColor::clYellow);
        item->trigger();
        QVERIFY(NightVision::instance().isOn());
        const QPalette night = QApplication::palette();
        QCOMPARE(night.color(QPalette::Text), QColor(0xb0, 0, 0));
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            // NoRole lies within the range of the loop but stands for no colour, so there is
            // nothing to check.
            if (role == QPalette::NoRole)
                continue;
            const QColor c = night.color(QPalette::Active, QPalette::ColorRole(role));
            // Green and blue may reach a third of the red plus 8. For red 0xb0, which is 176, that
            // allows 66. The 8 lets black and near-black greys through: a grey of 12 passes, as 12
            // / 3 + 8 is 12, but one of 13 does not.
            QVERIFY2(c.green() <= c.red() / 3 + 8 && c.blue() <= c.red() / 3 + 8 && c.lightness() < 128,
                     qPrintable(QString("role %1: %2").arg(role).arg(c.name())));
        }
        // The marks may be somewhat less pure than the palette, up to half of their red, so that
        // they can be told from it. Their red stays below 128, darker than the text's 176.
        for (const QColor &mark : {NightVision::instance().warning(), NightVision::instance().edited()})
            QVERIFY2(mark.green() <= mark.red() / 2 && mark.blue() <= mark.red() / 2 && mark.red() < 128,
                     qPrintable(mark.name()));
        QCOMPARE(widget<QStatusBar>("StatusBar1")->palette().color(QPalette::Window),
                 NightVision::instance().warning());
        // Twelve plot line colours are checked. They differ in shade only within red and a little
        // green, and have no blue at all.
        for (int i = 0; i < 12; ++i)
            QVERIFY(NightVision::instance().line(i).green() <= 40 && NightVision::instance().line(i).blue() == 0);
        item->trigger();
        QVERIFY(!NightVision::instance().isOn());
        QCOMPARE(QApplication::palette().color(QPalette::Text), day.color(QPalette::Text));
        // The yellow message was not sent again after night vision went off. The window has to
        // remember the meaning of its colour, not the shade last painted.
        QCOMPARE(widget<QStatusBar>("StatusBar1")->palette().color(QPalette::Window), QColor(Qt::yellow));
    }

    // Keys: F5 finds, Ctrl+I asks the version, Ctrl+R a reading; Enter in
    // the erase question does not erase.
    void keys()
    {
        QCOMPARE(widget<QPushButton>("FindButton")->shortcut(), QKeySequence(Qt::Key_F5));
        QCOMPARE(widget<QPushButton>("VersionButton")->shortcut(), QKeySequence("Ctrl+I"));
        QCOMPARE(widget<QPushButton>("RequestButton")->shortcut(), QKeySequence("Ctrl+R"));
        QSignalSpy found(widget<QPushButton>("FindButton"), &QPushButton::clicked);
        m_form->activateWindow();
        // Shortcuts act only in the active window, and activation comes from the window system
        // with some delay, so the key waits for it.
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        QTest::keyClick(m_form.get(), Qt::Key_F5);
        QTRY_COMPARE(found.size(), 1); // a shortcut clicks the button as a short animation
        // The search that F5 started must be over before the erase question is put, so that the
        // two do not run into each other.
        QTRY_VERIFY(!m_form->isFindingDevices());
        // The handler is called directly and returns while the question is still open. The answer
        // thus comes in later, through the key press below.
        m_form->DLEraseAllButtonClick();
        auto *box = m_form->findChild<QMessageBox *>("EraseAllBox");
        QVERIFY(box && box->isVisible());
        // Return presses the default button of a message box. With Cancel as default, a hasty
        // Enter closes the question without a yes.
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
        QTest::keyClick(box, Qt::Key_Return);
        QTRY_VERIFY(!box->isVisible());
        // An empty first entry in the cue shows that no erase command was lined up.
        QCOMPARE(m_form->DLCue[0], QString());
    }

    // What the window remembers from one run to the next: the connection
    // page, address, port, serial port and night vision; the serial port is
    // filled in, not opened.
    void rememberedSettings()
    {
        QTemporaryDir config;
        // Sends the per-user settings to a temporary directory, so the test neither reads nor
        // overwrites those of the person running it. It has to come before the window that uses
        // them is started.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
        // The window from init() goes before remembering is switched on, so that it takes no part
        // in what is stored.
        m_form.reset();
        TForm1::rememberSettings = true;
        m_form = startWindow();
        useTcp(10001);
        widget<QLineEdit>("EthernetIP")->setText("192.0.2.7");
        // The path lies in the temporary directory and no such file exists. An attempt to open it
        // could not succeed, so the test needs no device, and only the text has to come back.
        widget<QLineEdit>("USBPort")->setText(config.filePath("ttyUSB-not-there"));
        m_form->findChild<QAction *>("NightVisionItem")->trigger();
        // Ends the first run. What the second window shows further down can only have come from
        // the stored settings, apart from night vision, which is dealt with next.
        m_form.reset();
        // Night vision belongs to the process and would stay on without the window. It is put out
        // here so that the check below proves that the second window switched it on from its
        // settings.
        NightVision::instance().setOn(false);

        m_form = startWindow();
        // Switched off as soon as the second window has read its settings, so that the windows of
        // later tests start without them.
        TForm1::rememberSettings = false;
        QCOMPARE(widget<QTabWidget>("CommNotebook")->currentIndex(), int(ConnectionEthernet));
        QCOMPARE(widget<QLineEdit>("EthernetIP")->text(), "192.0.2.7");
        QCOMPARE(widget<QLineEdit>("EthernetPort")->text(), "10001");
        QCOMPARE(widget<QLineEdit>("USBPort")->text(), config.filePath("ttyUSB-not-there"));
        QVERIFY(NightVision::instance().isOn());
        // Filling in the remembered port and address must not start an exchange by itself.
        QVERIFY(!m_form->link().isBusy());
        NightVision::instance().setOn(false);
    }
};

// Creates the application object and runs the slots of the class. The include after it brings in
// the code that moc generates for Q_OBJECT; since the class is defined in a .cpp and not in a
// header, it has to be compiled here, after the class.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
