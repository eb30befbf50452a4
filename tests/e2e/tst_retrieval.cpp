#include "app/livereadings.h"
#include "app/livewindow.h"
#include "app/nightsdialog.h"
#include "archive/archive.h"
#include "async/signalwait.h"
#include "async/timescale.h"
#include "heartbeat.h"
#include "loggerwindow.h"
#include "loopback.h"
#include "plot/plotchart.h"
#include "plot/plotwindow.h"
#include "plot/yearswindow.h"

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <csignal>
#include <sys/resource.h>

// What the window asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// Retrieve All against the simulated logger: the file, the viewer, the wire.
class TestRetrieval : public LoggerWindowTest
{
    Q_OBJECT

    QFileDialog *dialog() { return m_form->DLSaveDialog; }
    // Retrieve All, then the file chosen in the save dialog.
    void chooseFile(const QString &file)
    {
        click("DLRetrieveAllButton");
        QVERIFY(dialog()->isVisible());
        QCOMPARE(dialog()->windowModality(), Qt::WindowModal);
        dialog()->selectFile(file);
        static_cast<QDialog *>(dialog())->accept(); // as the dialog's Save button does
        // The closed dialog goes now, before the run is measured: Qt's file
        // dialog keeps its history in Qt's own settings file as it goes,
        // with a sync to the disk that a busy disk holds for a few tenths.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QStringList fileLines(const QString &file)
    {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return {"(cannot read)"};
        const QByteArray all = f.readAll();
        if (all.isEmpty())
            return {};
        if (!all.endsWith('\n') || all.contains('\r'))
            return {"(not LF-ended lines)"};
        return QString::fromLatin1(all.chopped(1)).split(u'\n');
    }
    QStringList expectedLines(QList<int> numbers)
    {
        QStringList lines;
        for (int number : numbers)
            lines << expectedLine(number);
        return lines;
    }
    static QList<int> range(int from, int to)
    {
        QList<int> numbers;
        for (int i = from; i <= to; ++i)
            numbers << i;
        return numbers;
    }
    // A fault for one command that is gone once the command was answered.
    void faultOnce(const QByteArray &command, SimMeter::Fault fault)
    {
        m_meter->setFault(command, {fault, 0});
        connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(), [this, command](const QByteArray &handled) {
            if (handled == command)
                m_meter->clearFaults();
        });
    }

private slots:
    // The file dialog remembers its last folder in the user's settings; tests keep their own.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Every time-out and pause at a tenth of its length: a silent meter costs 100 ms, not a second.
        setTimeScale(0.1);
    }
    void init() { startWithFolder(); }
    void cleanup() { stopWithFolder(); }

    // Ten records with a meter that misbehaves in one way or another: each
    // record is in the file or counted as not read, and the run says so.
    void retrieval_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QList<int>>("inFile");
        QTest::addColumn<QString>("notRead");
        QTest::addColumn<int>("currentRecord");
        QTest::newRow("all ten") << "" << false << range(0, 9) << "" << 9;
        QTest::newRow("all ten over serial") << "" << true << range(0, 9) << "" << 9;
        QTest::newRow("39 characters once: asked again") << "short once" << false << range(0, 9) << "" << 9;
        QTest::newRow("39 characters always")
            << "short always" << false << (range(0, 4) + range(6, 9)) << "Records not read: 1 (6)" << 9;
        QTest::newRow("reading not a number")
            << "reading not a number" << false << (range(0, 4) + range(6, 9)) << "Records not read: 1 (6)" << 9;
        QTest::newRow("silent once") << "silent once" << false << range(0, 9) << "" << 9;
        QTest::newRow("date with control bytes: no record")
            << "control bytes" << false << (range(0, 4) + range(6, 9)) << "Records not read: 1 (6)" << 9;
        QTest::newRow("the fifth record's answer again once: asked again")
            << "previous once" << false << range(0, 9) << "" << 9;
        QTest::newRow("connection cut, TCP: opened again") << "cut" << false << range(0, 9) << "" << 9;
        QTest::newRow("device gone, serial")
            << "cut" << true << range(0, 4) << "Records not read: 5 (6, 7, 8, 9, 10)" << 9;
    }
    void retrieval()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, serial);
        QFETCH(QList<int>, inFile);
        QFETCH(QString, notRead);
        QFETCH(int, currentRecord);
        startLogger(10, 6, serial);
        refreshed();
        const QByteArray sixth = "L40000000005x";
        if (scenario == "short once")
            faultOnce(sixth, SimMeter::Fault::OneLess);
        else if (scenario == "short always")
            m_meter->setFault(sixth, {SimMeter::Fault::OneLess, 0});
        else if (scenario == "silent once")
            faultOnce(sixth, SimMeter::Fault::Silent);
        else if (scenario == "cut")
            faultOnce(sixth, SimMeter::Fault::CutAndDrop);
        else if (scenario == "control bytes")
            m_meter->setFault(sixth, {SimMeter::Fault::Replace, 0, "L4,\x1b]0;owned\x07 6 13:45:07,18.50,023.4,  154"});
        else if (scenario == "previous once") {
            const QByteArray fifth = m_meter->model().respond("L40000000004x", m_now).value();
            m_meter->setFault(sixth, {SimMeter::Fault::Replace, 0, fifth});
            connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(), [this, sixth](const QByteArray &c) {
                if (c == sixth)
                    m_meter->clearFaults();
            });
        } else if (scenario == "reading not a number") {
            LogRecord record = m_meter->model().records().at(5);
            record.reading = std::nan("");
            m_meter->model().setRecord(5, record);
        }
        const QStringList expected = expectedLines(inFile); // before any record is garbled on the wire

        chooseFile(path("night.txt"));
        QCOMPARE(m_form->DLCue[0], "DLRetrieveAll");
        Heartbeat heartbeat;
        tick();
        QCOMPARE(fileLines(path("night.txt")), expected);
        QStringList viewerLines = {"Retrieved records written to:", path("night.txt")};
        if (!notRead.isEmpty())
            viewerLines << notRead;
        QCOMPARE(viewer(), viewerLines);
        QCOMPARE(m_form->DLCurrentRecord, currentRecord);
        QCOMPARE(m_form->DLCue[0], QString());
        QVERIFY(!m_form->link().isHeld());
        QVERIFY(!m_form->findChild<QProgressBar *>("StatusProgress")->isVisible());
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(1000),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // Closing the window mid-run: the coroutines end with the window, and
    // the file keeps the records written so far, whole, and is closed.
    void closingTheWindowMidRun()
    {
        startLogger(200);
        refreshed();
        m_meter->setFault({}, {SimMeter::Fault::Delay, 20});
        chooseFile(path("night.txt"));
        m_form->Timer1Timer();
        QTRY_VERIFY(fileLines(path("night.txt")).size() >= 3);
        m_form.reset();
        QCOMPARE(suspendedOperationCount(), 0);
        const QStringList written = fileLines(path("night.txt"));
        QVERIFY(written.size() >= 3 && written.size() < 200);
        QCOMPARE(written, expectedLines(range(0, int(written.size()) - 1)));
        const QString file = QFileInfo(path("night.txt")).canonicalFilePath();
        for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files))
            QVERIFY2(fd.symLinkTarget() != file, "the file is still open");
    }

    void emptyStore()
    {
        startLogger(0);
        tick();
        tick();
        sent();
        chooseFile(path("empty.txt"));
        tick();
        QCOMPARE(sent(), QByteArray("L1x")); // the count is read when the run starts
        QVERIFY(QFileInfo::exists(path("empty.txt")));
        QCOMPARE(QFileInfo(path("empty.txt")).size(), 0);
        QCOMPARE(viewer(), (QStringList{"Retrieved records written to:", path("empty.txt")}));
        QCOMPARE(m_form->DLCurrentRecord, 0);
    }

    // Cancel while record 3 of 10 is fetched; meanwhile the progress shows,
    // and a Version click finds the link busy: nothing lands between records.
    void cancelAndBusy()
    {
        startLogger(10);
        refreshed();
        auto *progress = m_form->findChild<QProgressBar *>("StatusProgress");
        bool progressShown = false;
        connect(m_meter.get(), &SimMeter::commandHandled, this, [&](const QByteArray &command) {
            if (command == "L40000000001x") {
                progressShown = progress->isVisible() && progress->value() == 1;
                click("VersionButton");
            }
            if (command == "L40000000002x")
                click("DLCancelRetrieveButton");
        });
        chooseFile(path("night.txt"));
        tick();
        QVERIFY(progressShown);
        QVERIFY(!progress->isVisible());
        QCOMPARE(fileLines(path("night.txt")), expectedLines(range(0, 2)));
        QCOMPARE(viewer(), (QStringList{"Partially retrieved records written to:", path("night.txt")}));
        QCOMPARE(m_form->DLCurrentRecord, 3);
        QVERIFY(!m_form->DLCancelRetrieve);
        QTRY_VERIFY(!m_form->link().isBusy());
        QCOMPARE(sent(), QByteArray("L1xL40000000000xL40000000001xL40000000002x"));
        QCOMPARE(lines("VersionListBox"), QStringList{"Other software may be accessing the device!"});
    }

    // A file that cannot be made or written stops the run, and the window says why.
    void fileErrors_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("errorLine");
        QTest::addColumn<QString>("reason");
        // The dialog stays in the temporary folder: browsing /dev or /proc
        // would have its file model read device files.
        QTest::newRow("a folder that cannot hold the file") << "file-not-folder/night.txt"
                                                            << "ERROR! IORESULT: 1"
                                                            << "";
        QTest::newRow("a full device") << "full"
                                       << "ERROR! IORESULT: 2"
                                       << "No space left on device";
        // A write cut short leaves the file at its last whole line.
        QTest::newRow("a file size limit") << "limited.txt"
                                           << "ERROR! IORESULT: 2"
                                           << "File too large";
    }
    void fileErrors()
    {
        QFETCH(QString, file);
        QFETCH(QString, errorLine);
        QFETCH(QString, reason);
        startLogger(10);
        refreshed();
        QVERIFY(QFile(path("file-not-folder")).open(QIODevice::WriteOnly));
        QVERIFY(QFile::link("/dev/full", path("full")));
        file = path(file.toLatin1());
        QSignalSpy printed(m_form.get(), &TForm1::diagnosticPrinted);
        chooseFile(file);
        if (file.endsWith("full")) {
            auto *box = m_form->findChild<QMessageBox *>("FileExistsBox");
            QVERIFY(box && box->isVisible());
            box->button(QMessageBox::Yes)->click();
        }
        const bool limited = file.endsWith("limited.txt");
        rlimit saved{};
        if (limited) {
            // Room for two lines and a part of the third.
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            small.rlim_cur = QByteArray(expectedLine(0).toLatin1() + '\n').size() * 2 + 10;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        tick();
        if (limited) {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            QCOMPARE(fileLines(file), expectedLines(range(0, 1)));
        }
        QCOMPARE(printed.size(), 1);
        QCOMPARE(printed.first().first().toString(), errorLine);
        QCOMPARE(viewer().size(), 1);
        QVERIFY2(viewer().first().startsWith("Retrieval stopped: " + reason), qPrintable(viewer().first()));
        QVERIFY(viewer().first().endsWith(" (" + file + ")"));
        QCOMPARE(m_form->statusText(), viewer().first());
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
        QCOMPARE(m_form->DLCue[0], QString());
        QVERIFY(!m_form->link().isHeld());
        // The next exchanges (the clock, the page's refresh) leave the warning
        // readable for its few seconds.
        tick();
        QVERIFY2(sent().contains("Lcx"), "the clock was read");
        QCOMPARE(m_form->statusText(), viewer().first());
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
    }

    // Archive > Sync Selected Meter: the store into the night archive, then
    // only what is new; a meter without a known serial number is refused.
    void archiveSyncFromTheMenu()
    {
        startLogger(300);
        refreshed();
        m_form->archivePath = path("archive.sqlite");
        // No archive yet: the erase question says nothing of one, and none is made.
        click("DLEraseAllButton");
        auto *box = m_form->findChild<QMessageBox *>("EraseAllBox");
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->informativeText(), QString());
        box->button(QMessageBox::Cancel)->click();
        QVERIFY(!QFileInfo::exists(path("archive.sqlite")));

        auto *sync = m_form->findChild<QAction *>("SyncSelectedMeterItem");
        QVERIFY(sync);
        QCOMPARE(sync->shortcut(), QKeySequence("Ctrl+Shift+S"));
        sync->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->statusText(), "Archive: 300 new records from meter 345 (300 in all).", 10000);
        QCOMPARE(m_form->statusColor(), StatusColor::clBtnFace);
        // The result stays readable past the clock's next exchange, and in the viewer.
        QTRY_VERIFY(!m_form->link().isBusy());
        tick();
        QVERIFY2(sent().contains("Lcx"), "the clock was read");
        QCOMPARE(m_form->statusText(), "Archive: 300 new records from meter 345 (300 in all).");
        QCOMPARE(viewer(), QStringList{"Archive: 300 new records from meter 345 (300 in all)."});
        sync->trigger();
        QTRY_COMPARE(m_form->statusText(), "Archive: 0 new records from meter 345 (300 in all).");
        QTRY_VERIFY(!m_form->link().isBusy());

        // The erase question, with the store in the archive, then with more logged than it holds.
        click("DLEraseAllButton");
        QTRY_VERIFY((box = m_form->findChild<QMessageBox *>("EraseAllBox")) && box->isVisible());
        QCOMPARE(box->informativeText(), "All 300 records are in the archive.");
        box->button(QMessageBox::Cancel)->click();
        // Records logged since the page last read the count: the question is
        // answered from the count and newest record read when it is asked.
        m_meter->model().logMore(5);
        const int count = int(m_meter->model().records().size());
        QCOMPARE(count, 305);
        QCOMPARE(m_form->recordCount(), 300);
        click("DLEraseAllButton");
        QTRY_VERIFY((box = m_form->findChild<QMessageBox *>("EraseAllBox")) && box->isVisible());
        QCOMPARE(box->informativeText(), QString::number(count - 300) + " records are not in the archive yet.");
        box->button(QMessageBox::Cancel)->click();

        sync->trigger();
        QTRY_COMPARE(m_form->statusText(),
                     QString("Archive: %1 new records from meter 345 (%2 in all).").arg(count - 300).arg(count));
        QTRY_VERIFY(!m_form->link().isBusy());

        // Export Nights…: the whole store, line for line as Retrieve All writes it.
        m_form->findChild<QAction *>("ExportNightsItem")->trigger();
        NightsDialog *choice = nullptr;
        QTRY_VERIFY((choice = m_form->findChild<NightsDialog *>("NightsDialog")) && choice->isVisible());
        QCOMPARE(choice->windowTitle(), "Export Nights");
        choice->findChild<QRadioButton *>("RangeChoice")->click();
        choice->findChild<QDateEdit *>("FromDate")->setDate(m_now.date().addYears(-1));
        choice->findChild<QDateEdit *>("ToDate")->setDate(m_now.date().addDays(1));
        choice->accept();
        QFileDialog *save = nullptr;
        QTRY_VERIFY((save = m_form->findChild<QFileDialog *>("ExportNightsFileDialog")) && save->isVisible());
        save->selectFile(path("nights.csv"));
        static_cast<QDialog *>(save)->accept();
        QTRY_COMPARE(m_form->statusText(),
                     QString("Archive: %1 records of meter 345 written to: ").arg(count) + path("nights.csv"));
        QCOMPARE(fileLines(path("nights.csv")), expectedLines(range(0, count - 1)));
        // A span without records writes nothing.
        QVERIFY(!QCoro::waitFor(m_form->exportNights(345, QDateTime(QDate(2001, 1, 1), QTime(12, 0)),
                                                     QDateTime(QDate(2001, 1, 2), QTime(12, 0)), ExportFormat::Iso,
                                                     path("empty.csv"))));
        QCOMPARE(m_form->statusText(), "Archive: meter 345 has no records in that span; nothing written.");
        QVERIFY(!QFileInfo::exists(path("empty.csv")));

        // Plot Records… offers the archive's meters, and a file instead.
        m_form->PlotRecordsClick();
        QTRY_VERIFY((choice = m_form->findChild<NightsDialog *>("NightsDialog")) && choice->isVisible());
        QCOMPARE(choice->windowTitle(), "Plot Records");
        QVERIFY(!choice->findChild<QComboBox *>("ExportFormat"));
        choice->findChild<QRadioButton *>("RangeChoice")->click();
        choice->findChild<QDateEdit *>("FromDate")->setDate(m_now.date().addYears(-1));
        choice->findChild<QDateEdit *>("ToDate")->setDate(m_now.date().addDays(1));
        choice->accept();
        PlotWindow *plot = nullptr;
        QTRY_VERIFY((plot = m_form->findChild<PlotWindow *>()) && plot->isVisible());
        QTRY_VERIFY2(plot->windowTitle().startsWith("Plot Records: meter 345, "), qPrintable(plot->windowTitle()));
        QTRY_VERIFY2(plot->statusText().startsWith(QString::number(count) + " records"),
                     qPrintable(plot->statusText()));
        plot->close();
        m_form->PlotRecordsClick();
        QTRY_VERIFY((choice = m_form->findChild<NightsDialog *>("NightsDialog")) && choice->isVisible());
        choice->findChild<QPushButton *>("PlotFileButton")->click();
        QFileDialog *files = nullptr;
        QTRY_VERIFY((files = m_form->findChild<QFileDialog *>("PlotFileDialog")) && files->isVisible());
        files->reject();

        // Sky Over the Years with a second meter in the archive: one of
        // them, or all side by side.
        {
            Archive archive;
            QVERIFY(archive.open(path("archive.sqlite")));
            QVERIFY(archive.noteMeter(346, 6, QDateTime::currentDateTime()));
            const auto epoch = archive.startEpoch(346, QDateTime::currentDateTime());
            QVERIFY(epoch);
            QList<Archive::Record> other;
            for (int n = 0; n < 24; ++n) {
                const QDateTime at = QDateTime(m_now.date().addDays(-3), QTime(20, 0)).addSecs(n * 1800);
                other << Archive::Record{n,
                                         at.toString("yy-MM-dd ") + QString::number(at.date().dayOfWeek() % 7 + 1) +
                                             at.toString(" HH:mm:ss"),
                                         20.5, 5.0, 150};
            }
            QVERIFY(archive.addRecords(*epoch, other, QDateTime::currentDateTime()));
        }
        m_form->findChild<QAction *>("SkyOverYearsItem")->trigger();
        QInputDialog *meter = nullptr;
        QTRY_VERIFY((meter = m_form->findChild<QInputDialog *>("YearsMeterDialog")) && meter->isVisible());
        QCOMPARE(meter->comboBoxItems().size(), 3);
        QCOMPARE(meter->comboBoxItems().last(), "All 2 meters side by side");
        meter->setTextValue(meter->comboBoxItems().last());
        meter->accept();
        YearsWindow *years = nullptr;
        QTRY_VERIFY((years = m_form->findChild<YearsWindow *>()) && years->isVisible());
        QTRY_COMPARE(years->meters(), QStringList({"meter 345", "meter 346"}));
        QCOMPARE(years->windowTitle(), "Sky Over the Years: meter 345, meter 346");
        years->close();

        // Open Archive Folder: the folder the archive is in.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        m_form->findChild<QAction *>("OpenArchiveFolderItem")->trigger();
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(m_dir->path())});

        // An erase through the window ends the epoch: the next sync fetches the new store whole.
        click("DLEraseAllButton");
        QTRY_VERIFY((box = m_form->findChild<QMessageBox *>("EraseAllBox")) && box->isVisible());
        QCOMPARE(box->informativeText(), QString("All %1 records are in the archive.").arg(count));
        box->button(QMessageBox::Ok)->click();
        tick();
        QCOMPARE(viewer(), QStringList{"Database successfully erased."});
        m_meter->model().logMore(3);
        sync->trigger();
        QTRY_COMPARE(m_form->statusText(),
                     QString("Archive: 3 new records from meter 345 (%1 in all).").arg(count + 3));
        QTRY_VERIFY(!m_form->link().isBusy());

        // The connection changed to another meter after the version was
        // read: its store is filed under its own serial number, and the
        // erase question speaks of its store.
        SimMeter::Options options;
        options.meter.model = 6;
        options.meter.serial = 1111;
        SimMeter other(options);
        other.now = [this] { return m_now; };
        other.model().prefill(40, m_now);
        QVERIFY(other.listenTcp(ownLoopback(), 0));
        useTcp(other.tcpPort());
        sync->trigger();
        QTRY_COMPARE(m_form->statusText(), "Archive: 40 new records from meter 1111 (40 in all).");
        QTRY_VERIFY(!m_form->link().isBusy());
        other.model().logMore(2);
        click("DLEraseAllButton");
        QTRY_VERIFY((box = m_form->findChild<QMessageBox *>("EraseAllBox")) && box->isVisible());
        QCOMPARE(box->informativeText(), "2 records are not in the archive yet.");
        box->button(QMessageBox::Cancel)->click();

        // A meter whose version answer has no serial number: nothing is archived.
        other.setFault("ix", {SimMeter::Fault::Replace, 0, "i,00000002,00000006,00000012,0000abcd"});
        sync->trigger();
        QTRY_COMPARE(m_form->statusText(), "Archive needs the meter's serial number; the version answer had none.");
        QCOMPARE(m_form->statusColor(), StatusColor::clYellow);
    }

    // The dialog proposes a name from the clock; an existing file is only
    // overwritten on Yes; a cancelled dialog queues nothing and clears a cancel.
    void dialogAndExistingFile()
    {
        startLogger(10);
        refreshed();
        m_form->DLCancelRetrieve = true;
        click("DLRetrieveAllButton");
        QVERIFY(!m_form->DLCancelRetrieve);
        QCOMPARE(QFileInfo(dialog()->selectedFiles().value(0)).fileName(), "20240315-134507.txt");
        QCOMPARE(dialog()->acceptMode(), QFileDialog::AcceptSave);
        dialog()->reject();
        QCOMPARE(m_form->DLCue[0], QString());

        QFile existing(path("kept.txt"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("kept\n");
        existing.close();
        chooseFile(path("kept.txt"));
        auto *box = m_form->findChild<QMessageBox *>("FileExistsBox");
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->windowTitle(), "File exists");
        QCOMPARE(box->text(), "Overwrite file: " + path("kept.txt") + " ?");
        QCOMPARE(box->icon(), QMessageBox::Warning);
        box->button(QMessageBox::No)->click();
        QCOMPARE(m_form->DLCue[0], QString());
        tick();
        QCOMPARE(fileLines(path("kept.txt")), QStringList{"kept"});

        chooseFile(path("kept.txt"));
        QTRY_VERIFY((box = m_form->findChild<QMessageBox *>("FileExistsBox")) && box->isVisible());
        box->button(QMessageBox::Yes)->click();
        tick();
        QCOMPARE(fileLines(path("kept.txt")), expectedLines(range(0, 9)));
    }

    // Live readings every second (a tenth of it here) beside a silent spell
    // and a retrieval: each reading is asked for once, none while the
    // retrieval holds the link, unanswered ones are counted, and every one
    // answered is in the chart and in the file it is recorded to.
    void liveReadingsBesideARetrieval()
    {
        startLogger(300);
        refreshed();
        LiveWindow *live = m_form->LiveReadingsClick();
        QVERIFY(live);
        live->findChild<QSpinBox *>("LiveInterval")->setValue(1);
        QVERIFY(live->recordTo(path("live.csv")));
        LiveReadings &readings = live->readings();
        QTRY_VERIFY(readings.taken() >= 3);
        m_meter->setFault("rx", {SimMeter::Fault::Silent, 0});
        QTRY_VERIFY(readings.missed() >= 2);
        m_meter->clearFaults();
        int before = readings.taken();
        QTRY_VERIFY(readings.taken() >= before + 2);

        const qsizetype wireBefore = m_meter->received(m_transport).size();
        chooseFile(path("night.txt"));
        tick(); // the retrieval, with readings falling due meanwhile
        QCOMPARE(fileLines(path("night.txt")).size(), 300);
        before = readings.taken();
        QTRY_VERIFY(readings.taken() >= before + 2);
        readings.stop();
        QTRY_VERIFY(!m_form->link().isBusy());

        // The wire: every reading asked once, none among the retrieval's records.
        // (Split at the commands' ends, "x": a reading's "rx" is "r".)
        const QList<QByteArray> wire = m_meter->received(m_transport).mid(wireBefore).split('x');
        const qsizetype firstRecord = wire.indexOf("L40000000000");
        const qsizetype lastRecord = wire.lastIndexOf("L40000000299");
        QVERIFY(firstRecord >= 0 && lastRecord > firstRecord);
        QVERIFY(!wire.mid(firstRecord, lastRecord - firstRecord).contains("r"));
        const QList<QByteArray> all = m_meter->received(m_transport).split('x');
        QCOMPARE(int(all.count("r")), readings.taken() + readings.missed());

        // Every reading answered, once, in the chart and in the file.
        QCOMPARE(live->data().records.size(), readings.taken());
        NightFileReader reader(QTimeZone::systemTimeZone(), QTimeZone::systemTimeZone());
        QFile recorded(path("live.csv"));
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        reader.feed(recorded.readAll());
        const NightData fromFile = reader.finish();
        QCOMPARE(fromFile.badLineCount, 0);
        // (Readings a tenth of a second apart share their second, and being
        // alike, the reader takes the later ones for the same record again.)
        QCOMPARE(fromFile.records.size() + fromFile.repeated, readings.taken());
        QVERIFY(live->liveStatus().contains(QStringLiteral(" unanswered")));
        // The latest reading in large figures, and each reading marked on its line.
        const QString latest = live->findChild<QLabel *>("LiveLatest")->text();
        QVERIFY2(latest.startsWith(QString::number(double(live->data().records.last().mpsas), 'f', 2) + " mpsas"),
                 qPrintable(latest));
        QVERIFY(std::any_of(live->plotLines().begin(), live->plotLines().end(),
                            [](const PlotLine &line) { return line.dots && !line.points.isEmpty(); }));
        // Its own tool row: Record to File is never in the overflow; Alt+F is its own.
        QCOMPARE(live->findChild<QAction *>("RecordLiveToFile")->text(), QStringLiteral("Record to &File…"));
        QCOMPARE(live->toolBarBreak(live->findChild<QToolBar *>("LiveTools")), true);
        delete live;
    }
};

QTEST_MAIN(TestRetrieval)
#include "tst_retrieval.moc"
