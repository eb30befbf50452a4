/*
 * Runs the velmora executable as a child process and checks what a script would see of it: the
 * exit status, both output streams and the files left behind. A test sets up a simulated meter in
 * this process, which fills m_meterOption with its address, and then passes a command line through
 * velmora(), or through start() and finish() where something must happen while the child runs.
 * Meter and child depend on one event loop here, so long waits have to keep events turning. Table
 * functions supply the rows of the larger tests, and behave() and faultsOnReadings() make the
 * meter misbehave. Files go into the folder that init() makes anew for each row, while two
 * archives that take long to build are kept in members and copied.
 */
#include "archive/archive.h"
#include "loggerwindow.h"
#include "loopback.h"
#include "meter/meterclock.h"
#include "shardedmain.h"
#include "signalprocess.h"

#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// velmora, the command line, run as a process against the simulated meter
// of this process (whose clock is pinned), over TCP and a pseudo-terminal.
class TestCli : public LoggerWindowTest
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_syncedArchive; // archiveReading's, synced once
    // Both archives are built by the first row that needs them and must outlive it, so they have
    // folders of their own instead of m_dir, which init() replaces before each row. Rows work on a
    // copy, so what one row does to its archive cannot change what the next one starts from.
    std::unique_ptr<QTemporaryDir> m_largeArchive;  // damagedArchive's, imported once

    // What can be observed of a finished child. The exit code -1 is none that velmora is expected
    // to return in these tests, so a run that ended by a signal cannot be mistaken for one that
    // returned a status.
    struct Result {
        int exitCode = -1;
        QString out;
        QString err;
    };
    // Set by setMeterOption() and read when a command line is put together, so the meter has to be
    // started first. It holds an option and its value with a space between them: velmora() splits
    // it, and code that builds a QStringList has to split it itself.
    QString m_meterOption; // "--host 127.x.y.z:port", this process's own loopback address or "--serial /dev/pts/N"

    // Starts velmora; the event loop keeps running so the meter can answer.
    std::unique_ptr<QProcess> start(QStringList arguments, const QStringList &environment = {},
                                    const QString &standardOutput = {})
    {
        // The unique_ptr also covers a check that fails early: the destructor of QProcess kills a
        // child that still runs and waits for its end, so no velmora is left over for the next
        // row.
        auto process = std::make_unique<QProcess>();
        // With a file in place of the pipe nothing arrives in this process, so Result::out stays
        // empty for such a run. The /dev/full rows of truthful_data() therefore expect no text on
        // standard output.
        if (!standardOutput.isEmpty())
            process->setStandardOutputFile(standardOutput);
        // The child inherits this process's environment and the entries are laid over it. An entry
        // is cut at its first equals sign only: "TZ=Europe/Berlin" sets TZ to Europe/Berlin, and a
        // value may itself contain further equals signs.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &entry : environment)
            env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        process->setProcessEnvironment(env);
        // The arguments go to the program as they are, with no shell between, so nothing in them
        // is expanded and nothing needs quotes.
        process->start(QStringLiteral(VELMORA_CLI), arguments);
        // This wait blocks the event loop, but only until the program has been launched. The wait
        // for its end must not block, which is why it is left to finish().
        process->waitForStarted();
        return process;
    }
    Result finish(QProcess &process)
    {
        // qWaitFor() runs the event loop between its looks at the state, and that is what lets the
        // simulated meter answer the child. QProcess::waitForFinished() would stop the meter for
        // as long as it waits, and velmora would see only timeouts.
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000))
            process.kill();
        // exitCode() has a meaning only after a normal exit. Codes such as 130 in
        // signalEndsRetrieval() are therefore proof that velmora caught the signal and returned by
        // itself, since a death by signal would come out as -1.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }
    // Runs one command to its end. The line is split at spaces, so no single argument, file paths
    // included, may contain one; doubled or trailing spaces are dropped, which lets callers append
    // an empty extra. Tests that signal the child or read its output while it runs use start()
    // with a list instead.
    Result velmora(const QString &arguments, const QStringList &environment = {}, const QString &standardOutput = {})
    {
        QStringList list = arguments.split(u' ', Qt::SkipEmptyParts);
        auto process = start(list, environment, standardOutput);
        return finish(*process);
    }
    // What a file holds: "absent", "kept" (the line it was made with), or "N lines".
    static QString fileState(const QString &file)
    {
        // The marker "kept" is compared as the whole content, so a file that was appended to, cut
        // or rewritten is told from one left alone. An empty file is "0 lines". Text without a
        // newline at its end is "a torn line", whatever whole lines come before it: "a\nb\n" gives
        // "2 lines", but "a\nb" gives "a torn line".
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return "absent";
        const QByteArray content = f.readAll();
        if (content == "kept\n")
            return "kept";
        if (!content.isEmpty() && !content.endsWith('\n'))
            return "a torn line";
        return QString::number(content.count('\n')) + " lines";
    }
    // The simulated meter behaves as a row of the table says.
    void behave(const QString &peer)
    {
        using F = SimMeter::Fault;
        // The names have to match the peer column of truthful_data() letter by letter. The last
        // branch fails the test on an unknown name, so a misspelt row cannot pass against a meter
        // that behaves well. QCOMPARE returns from this helper only, so truthful() still goes on
        // after such a failure.
        if (peer == "refused")
            m_meter->setRefuseConnections(true);
        else if (peer == "silent")
            m_meter->setFault({}, {F::Silent});
        else if (peer == "garbage")
            m_meter->setFault({}, {F::Garbage});
        else if (peer == "answers LM,0")
            m_meter->setFault({}, {F::Replace, 0, "LM,0"});
        else if (peer == "L3x garbled")
            m_meter->setFault("L3x", {F::Garbage});
        else if (peer == "Lmx garbled")
            m_meter->setFault("Lmx", {F::Garbage});
        else if (peer == "LIx garbled")
            m_meter->setFault("LIx", {F::Garbage});
        else if (peer == "count -1")
            m_meter->setFault("L1x", {F::Replace, 0, "L1,-00001"});
        else if (peer == "escape in the answer")
            m_meter->setFault("LT      19.25x", {F::Replace, 0, "LT,\x1b]0;owned\x07\x1b[2J"});
        else if (peer == "rx garbled")
            m_meter->setFault("rx", {F::Garbage});
        else if (peer == "settings garbled")
            for (const char *command : {"LM1x", "LT      19.25x", "LPS         5x"})
                m_meter->setFault(command, {F::Garbage});
        else if (peer == "silent from record 3")
            for (int n = 2; n < 15; ++n)
                m_meter->setFault(recordRequest(n).toLatin1(), {F::Silent});
        else
            QCOMPARE(peer, QString("meter"));
    }
    // A logging meter of `records` records over TCP or serial, for velmora.
    void startMeter(int records, bool serial, int model = 6)
    {
        startSimMeter(records, model, serial);
        // The option can be made only after the meter has started, because the port or the
        // terminal's name is read from the running meter.
        setMeterOption(serial);
    }
    // Reads the address from m_meter, which must already be listening or have its terminal open.
    // It has to be called again whenever a test replaces the meter, as clockOfItsOwn() does.
    void setMeterOption(bool serial)
    {
        m_meterOption = serial ? "--serial " + m_meter->ptyPath()
                               : QString("--host %1:%2").arg(ownLoopbackText()).arg(m_meter->tcpPort());
    }
    // The same, identified by the window too, for what is compared with it.
    void startMeterAndWindow(int records, bool serial, int model = 6)
    {
        startStoppedWindow();
        startLogger(records, model, serial);
        setMeterOption(serial);
        sent();
    }
    // Faults for the n-th "rx" from now (counting from 0), each once.
    void faultsOnReadings(QMap<int, SimMeter::Fault> faults)
    {
        // The count is shared between the two lambdas and lives on the heap, because the
        // connection made below goes on using it after this function has returned.
        auto seen = std::make_shared<int>(0);
        const auto plan = [this, faults, seen] {
            // This clears faults set in other ways too, so the plan cannot be combined with
            // behave() or a setFault() of the test's own. With {{1, Silent}, {2, CutAndDrop}} the
            // first reading passes, the second gets no answer, the third loses the link, and from
            // the fourth on no fault is set.
            m_meter->clearFaults();
            if (faults.contains(*seen))
                m_meter->setFault("rx", {faults.value(*seen), 0});
        };
        // Called once before any command arrives, so that a plan may hold a fault for reading 0 as
        // well. After that each handled "rx" prepares the fault for the next one.
        plan();
        // The meter is also the context object, so the connection ends together with the meter
        // that the lambda reaches through m_meter. The count moves only with this signal, which
        // therefore has to come for readings that are silenced or cut as well.
        connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(), [plan, seen](const QByteArray &command) {
            if (command == "rx") {
                ++*seen;
                plan();
            }
        });
    }
    // Splits without dropping empty parts, so a file that ends with a newline yields one empty
    // entry at the end: ten whole lines give eleven entries. Tests use this both ways, in the
    // sizes they expect and by checking that the last entry is empty, which shows that the last
    // line was written whole.
    static QStringList fileLines(const QString &file)
    {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return QString::fromLatin1(f.readAll()).split(u'\n');
    }

private slots:
    // Points the QStandardPaths of this process at test locations, so that the window started in
    // some tests stays away from the user's own settings and data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Only the functions that compare with the window start it.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }
    // QtTest calls this after each row, also after one that failed, so the tests can return at a
    // failed check without stopping the meter themselves.
    void cleanup() { stopWithFolder(); }

    // The version and reading as the window lists them, for each layout.
    void info_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("serial");
        for (int model : {1, 3, 4, 5, 6, 7, 8})
            QTest::addRow("model %d, tcp", model) << model << false;
        QTest::newRow("model 6, pty") << 6 << true;
        QTest::newRow("model 3, pty") << 3 << true;
    }
    void info()
    {
        QFETCH(int, model);
        QFETCH(bool, serial);
        startMeterAndWindow(0, serial, model);
        click("RequestButton");
        // Model 4 is let through without a line in the reading list, since waiting for one would
        // run into the timeout. For that model the wait for the idle link below is the one that
        // counts.
        QTRY_VERIFY(!lines("ReadingListBox").isEmpty() || model == 4);
        // The lists are read, and velmora is started, only when the window has finished with the
        // link. Otherwise the lists could be incomplete and two clients would talk to one meter at
        // the same time.
        QTRY_VERIFY(!m_form->link().isBusy());
        // The version lines come before the reading, which is the order in which velmora info
        // prints them. The comparison below takes the whole output, so one changed character on
        // either side fails the row.
        const QStringList window = lines("VersionListBox") + lines("ReadingListBox");

        const Result result = velmora("info " + m_meterOption);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, window.join(u'\n') + u'\n');
        QCOMPARE(result.err, QString());
    }

    // Rows on standard output and in SQLite; a reading lost and a dropped
    // link are reported and the loop goes on.
    void monitor_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::newRow("tcp") << false;
        QTest::newRow("pty") << true;
    }
    void monitor()
    {
        QFETCH(bool, serial);
        startMeter(0, serial);
        // Readings are counted from 0 here: the first is answered, the second is met with silence,
        // the third has its link cut, and the fourth is answered again. That leaves the two rows
        // and two losses checked below.
        faultsOnReadings({{1, SimMeter::Fault::Silent}, {2, SimMeter::Fault::CutAndDrop}});
        if (serial) {
            // The cable pulled at the third reading comes back under the same name.
            const QString device = path("ttyMeter");
            // The terminal is opened again under a name in the test's folder, because only a
            // chosen name can be given to the terminal that replaces it later. The option set by
            // startMeter() holds the old name and has to be overwritten.
            m_meter->openPty(device);
            m_meterOption = "--serial " + device;
            // A second count, this one from 1, so the value 3 here is the reading with index 2 in
            // the fault plan above.
            auto readings = std::make_shared<int>(0);
            connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(),
                    [this, readings, device](const QByteArray &c) {
                        // The new terminal is opened from a timer, after the handler for the cut
                        // reading has returned. With 100 ms it is back well before the fourth
                        // reading, which is due 400 ms after the third.
                        if (c == "rx" && ++*readings == 3)
                            QTimer::singleShot(100, m_meter.get(), [this, device] { m_meter->openPty(device); });
                    });
        }
        const QString db = path("night.sqlite");
        // The timeout of 200 ms is half the interval of 0.4 s, so a reading without an answer is
        // given up before the next is due and the slots do not run into each other.
        const Result result = velmora("monitor " + m_meterOption + " --every 0.4 --count 4 --timeout 200 --db " + db);
        QCOMPARE(result.exitCode, 2); // not every reading asked for was taken
        QVERIFY2(result.err.endsWith("2 of 4 readings lost\n"), qPrintable(result.err));
        const QStringList rows = result.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.value(0), "utc,local,mpsas,frequency_hz,counter,period_s,temperature_c,meter,serial,source");
        // The fields in order: UTC time with +00:00, local time with any offset, brightness with
        // two decimals, two whole numbers, the period with three decimals, the temperature with
        // one and perhaps a minus sign, the meter's name, its serial number, and the fixed word
        // "reading". The anchors rule out additional columns.
        const QRegularExpression row(
            R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00,\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d,)"
            R"(\d+\.\d\d,\d+,\d+,\d+\.\d{3},-?\d+\.\d,[A-Za-z0-9._:-]+,\d+,reading$)");
        QCOMPARE(rows.size(), 3); // the header and two rows: the second and third readings were lost
        for (const QString &line : rows.mid(1))
            QVERIFY2(row.match(line).hasMatch(), qPrintable(line));
        // Two slots missed are fewer than change a meter's health: no line
        // for them, but every slot counted.
        QVERIFY2(!result.err.contains("silent since"), qPrintable(result.err));
        QVERIFY2(result.err.contains("slots 4 due, 2 read, 2 missed (2 no answer)\n"), qPrintable(result.err));
        // Four slots gave four requests. The two lost readings were asked for as well, and neither
        // was asked for a second time.
        QCOMPARE(m_meter->received(m_transport).count("rx"), 4);

        // The connection has a name of its own, so it does not become Qt's default connection and
        // can be removed by that name below.
        auto database = QSqlDatabase::addDatabase("QSQLITE", "check");
        database.setDatabaseName(db);
        QVERIFY(database.open());
        // Ordered by rowid, the rows come in the order of their insertion, which has to be the
        // order in which they were printed.
        QSqlQuery query("SELECT * FROM readings ORDER BY rowid", database);
        QStringList stored;
        while (query.next()) {
            QStringList fields;
            // The ten columns are those of the CSV header. A number read back as a double has lost
            // its trailing zeros, 21.5 for 21.50, so columns 2, 5 and 6 are written with the CSV's
            // two, three and one decimals before the rows are compared as text.
            for (int i = 0; i < 10; ++i)
                fields << (i == 2   ? QString::number(query.value(i).toDouble(), 'f', 2)
                           : i == 5 ? QString::number(query.value(i).toDouble(), 'f', 3)
                           : i == 6 ? QString::number(query.value(i).toDouble(), 'f', 1)
                                    : query.value(i).toString());
            stored << fields.join(u',');
        }
        // The order matters: Qt warns that a connection is still in use when it is removed while a
        // query or a QSqlDatabase handle refers to it. So the query is replaced by an empty one,
        // the database closed and its handle emptied before removeDatabase().
        query = QSqlQuery();
        database.close();
        database = QSqlDatabase();
        QSqlDatabase::removeDatabase("check");
        QCOMPARE(stored, rows.mid(1));
    }

    // The roof's safety from a meter read directly: its steady sky opens
    // the roof after five readings; a sky brighter than asked for, or a
    // meter that does not answer, keeps it shut and says why.
    void safetyOfAMeter_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<int>("openOk");
        QTest::addColumn<QString>("reason");
        // An empty reason is a check of its own: the roof may open only with an empty list of
        // reasons, as the body compares it so.
        QTest::newRow("steady sky") << "" << 1 << "";
        QTest::newRow("too bright") << "--safety-darker-than 23.5" << 0 << "the sky is too bright: ";
        // "--silent" is a mark for the test body and no option of velmora. The body looks for it
        // at the end of the text and cuts it off before the run, so it has to stay last.
        QTest::newRow("no answer") << "--timeout 100 --silent" << 0 << "no reading from the meter yet";
    }
    void safetyOfAMeter()
    {
        QFETCH(QString, extra);
        QFETCH(int, openOk);
        QFETCH(QString, reason);
        startMeter(0, false);
        // A night's sky, whenever the test runs: a daylight reading closes the
        // roof whatever the sun's rule says.
        m_meter->now = [] {
            // Today's date at 01:00 plus the time passed within the current minute. At
            // 14:07:12.500 the meter's clock says 01:00:12.500, so it keeps running during the
            // test but falls back to 01:00:00 when a new minute begins.
            return QDateTime(QDate::currentDate(), QTime(1, 0))
                .addMSecs(QTime::currentTime().msecsSinceStartOfDay() % 60000);
        };
        if (extra.endsWith("--silent")) {
            extra.chop(QStringLiteral("--silent").size());
            m_meter->setFault("rx", {SimMeter::Fault::Silent, 0});
        }
        // The sun below 90 degrees: always, whenever the test runs.
        const Result result =
            velmora("safety " + m_meterOption + " --lat 48 --lon 11 --safety-sun 90 --readings 5 --every 0.1 " + extra);
        // A roof that has to stay shut is an answer and no failure, so all rows expect exit status
        // 0, even the one where the meter never replies. A caller has to look at open_ok to learn
        // the result.
        QCOMPARE(result.exitCode, 0);
        const QJsonObject document = QJsonDocument::fromJson(result.out.toUtf8()).object();
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")
                     .match(document["timestamp_utc"].toString())
                     .hasMatch(),
                 qPrintable(result.out));
        const QJsonObject status = document["roof_status"].toObject();
        // The default of -1 makes a missing or non-numeric open_ok fail in each row. With a
        // default of 0 it would pass for a roof that is rightly kept shut.
        QCOMPARE(status["open_ok"].toInt(-1), openOk);
        QVERIFY2(reason.isEmpty() ? status["reasons"].toString().isEmpty()
                                  : status["reasons"].toString().contains(reason),
                 qPrintable(result.out));
    }

    // SIGTERM ends a run after the current reading; the file holds whole rows.
    void sigtermEndsCleanly()
    {
        startMeter(0, false);
        const QString file = path("night.csv");
        auto process = start({"monitor", "--host", QString("%1:%2").arg(ownLoopbackText()).arg(m_meter->tcpPort()),
                              "--every", "0.1", "--out", file});
        // Four entries mean three newlines, the header and two rows, so the signal is sent while
        // the run is under way. Without --count velmora would not end by itself.
        QTRY_VERIFY_WITH_TIMEOUT(fileLines(file).size() >= 4, 10000);
        signalProcess(*process, SIGTERM);
        const Result result = finish(*process);
        // For the monitor SIGTERM is the ordinary way to end, hence 0. A retrieval stopped by the
        // same signal is incomplete and returns 143, as signalEndsRetrieval() checks.
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = fileLines(file);
        QCOMPARE(lines.last(), QString()); // the last row is whole
        // Leaves out the header and the empty entry after the last newline. Nine commas are ten
        // fields, so a row cut off in the middle would be noticed.
        for (const QString &line : lines.mid(1, lines.size() - 2))
            QCOMPARE(line.count(u','), 9);
    }

    // The same store retrieved by the window and by velmora: the same file.
    void retrieveMatchesTheWindow_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::newRow("tcp") << false;
        QTest::newRow("pty") << true;
    }
    void retrieveMatchesTheWindow()
    {
        QFETCH(bool, serial);
        startMeterAndWindow(10, serial);
        refreshed();
        click("DLRetrieveAllButton");
        m_form->DLSaveDialog->selectFile(path("window.txt"));
        // The cast is needed because accept() is protected in QFileDialog but public in QDialog.
        // The call is virtual, so the file dialog's own version still runs, as if the user had
        // pressed Save.
        static_cast<QDialog *>(m_form->DLSaveDialog)->accept();
        tick();
        // Ten records and the empty entry after the last newline. Checking this first shows that
        // the window's file is complete before it serves as the measure for velmora's.
        QCOMPARE(fileLines(path("window.txt")).size(), 11);

        const Result result = velmora("logger retrieve " + m_meterOption + " --out " + path("velmora.txt"));
        QCOMPARE(result.exitCode, 0);
        // No progress line when standard error is no terminal; what was written.
        QCOMPARE(result.err, "velmora logger retrieve: 10 records written to " + path("velmora.txt") + "\n");
        QFile window(path("window.txt")), cli(path("velmora.txt"));
        QVERIFY(window.open(QIODevice::ReadOnly) && cli.open(QIODevice::ReadOnly));
        QCOMPARE(cli.readAll(), window.readAll());
    }

    // The archive from the command line: a sync, a second that fetches
    // nothing, and an export that equals Retrieve All's file.
    void archiveSyncAndExport()
    {
        startMeter(10, false);
        const QString archive = path("archive.sqlite");
        Result result = velmora("logger sync " + m_meterOption + " --archive " + archive);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, "10 new records (10 in all)\n");
        // The store grows between the syncs. The second sync must then report only the 2 added
        // records, and the third, with nothing logged since, must report 0 while the total stays
        // at 12.
        m_meter->model().logMore(2);
        result = velmora("logger sync " + m_meterOption + " --archive " + archive);
        QCOMPARE(result.out, "2 new records (12 in all)\n");
        result = velmora("logger sync " + m_meterOption + " --archive " + archive);
        QCOMPARE(result.out, "0 new records (12 in all)\n");
        // This file is taken straight from the meter, with the archive left out, and serves as the
        // measure for both exports below: the one before the clock's zone is set and the one
        // after.
        QCOMPARE(velmora("logger retrieve " + m_meterOption + " --out " + path("night.txt")).exitCode, 0);
        result = velmora("archive export --meter 345 --archive " + archive);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out.split(u'\n'), fileLines(path("night.txt")));
        result = velmora("archive list --json --archive " + archive);
        QVERIFY2(result.out.contains("\"records\":12"), qPrintable(result.out));
        // The zone the meter's clock runs in, kept for it; its records stay as they are.
        result = velmora("archive clock-zone --meter 345 UTC --archive " + archive);
        QCOMPARE(result.out, "Meter 345: clock in UTC\n");
        QCOMPARE(velmora("archive clock-zone --meter 345 --archive " + archive).out, "Meter 345: clock in UTC\n");
        QCOMPARE(velmora("archive export --meter 345 --archive " + archive).out.split(u'\n'),
                 fileLines(path("night.txt")));
        // The archive holds nothing of a meter 346, so a zone for it is refused as a wrong
        // argument, with status 1 and not the 2 or 3 of a failing meter or file.
        QCOMPARE(velmora("archive clock-zone --meter 346 UTC --archive " + archive).exitCode, 1);

        // No serial number in the version answer: nothing is archived.
        m_meter->setFault("ix", {SimMeter::Fault::Replace, 0, "i,00000002,00000006,00000012,0000abcd"});
        result = velmora("logger sync " + m_meterOption + " --archive " + archive);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("Archive needs the meter's serial number; the version answer had none."),
                 qPrintable(result.err));
        // An archive that cannot be made: exit 3.
        m_meter->clearFaults();
        // Nobody can create a folder under /proc, not even root, so the row fails in the same way
        // whoever runs the tests. The fault has to be cleared first, or the missing serial number
        // would end the run with status 2 once more.
        result = velmora("logger sync " + m_meterOption + " --archive /proc/velmora/archive.sqlite");
        QCOMPARE(result.exitCode, 3);
    }

    // Two syncs of one meter at once (a cron job and the window, two
    // processes): they agree on one epoch, and the store is filed once.
    void twoSyncsAtOnce()
    {
        startMeter(150, false);
        // The same meter behind a second address: the same serial number and store.
        SimMeter::Options options;
        // Model 6 is the default of startMeter(), and the twin also gets the same clock and the
        // same 150 records, so that velmora has no way to tell the two apart.
        options.meter.model = 6;
        SimMeter twin(options);
        twin.now = [this] { return m_now; };
        twin.model().prefill(150, m_now);
        QVERIFY(twin.listenTcp(ownLoopback(), 0));
        // Each round starts from an archive that does not exist yet, so the two processes also
        // compete in creating it.
        for (int round = 0; round < 2; ++round) {
            const QString archive = m_dir->filePath(QString("twice%1.sqlite").arg(round));
            // Both children are started before either is waited for. While finish() waits for the
            // first, the event loop serves both meters, so the two syncs really overlap.
            auto first = start({"logger", "sync", "--host",
                                QString("%1:%2").arg(ownLoopbackText()).arg(m_meter->tcpPort()), "--archive", archive});
            auto second = start({"logger", "sync", "--host",
                                 QString("%1:%2").arg(ownLoopbackText()).arg(twin.tcpPort()), "--archive", archive});
            // Each counts what it filed: together the store, once.
            qint64 filed = 0;
            for (QProcess *sync : {first.get(), second.get()}) {
                const Result result = finish(*sync);
                QVERIFY2(result.exitCode == 0, qPrintable(result.err));
                // The s is optional because one of them may have filed a single record. How the
                // work is divided is left open: 150 and 0 is as good as 90 and 60, as long as the
                // sum is 150 and each finds 150 in all at its end.
                const auto told = QRegularExpression("^(\\d+) new records? \\(150 in all\\)").match(result.out);
                QVERIFY2(told.hasMatch(), qPrintable(result.out));
                filed += told.captured(1).toLongLong();
            }
            QCOMPARE(filed, 150);
            const Result list = velmora("archive list --archive " + archive);
            QVERIFY2(list.out.contains("150 records in 1 epoch,"), qPrintable(list.out));
        }
    }

    // An archive on a disk that takes nothing more, or on a read-only one:
    // the sync exits 3 and the archive holds what it held; a later sync on
    // a good disk fetches the rest.
    void archiveThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("wrapper"); // a shell line that runs "$@" so
        // The limit makes a write beyond the first 1024 bytes of a file fail, much as a full disk
        // would. The kernel also sends SIGXFSZ, which by default kills the process; ignoring it, a
        // setting that survives exec, turns the case into an ordinary write error that velmora can
        // report.
        QTest::newRow("full disk") << "trap '' XFSZ; exec prlimit --fsize=1024 \"$@\"";
        // unshare -m gives the command a mount table of its own, in which the folder is bound onto
        // itself and remounted read-only. The rest of the system still sees it writable, and the
        // mount goes away with the process, so the sync without the wrapper can write again.
        QTest::newRow("read-only folder") << "exec unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o "
                                             "remount,bind,ro \"$0\" && exec \"$@\"' \"$DIR\" \"$@\"";
    }
    void archiveThatCannotBeWritten()
    {
        QFETCH(QString, wrapper);
        startMeter(10, false);
        const QString archive = path("archive.sqlite");
        QCOMPARE(velmora("logger sync " + m_meterOption + " --archive " + archive).exitCode, 0);
        const QString before = velmora("archive export --meter 345 --archive " + archive).out;
        QCOMPARE(before.count(u'\n'), 10);
        // The sync needs something to write. With nothing new in the meter it might succeed even
        // on a disk that takes nothing.
        m_meter->model().logMore(2);

        QProcess shell;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DIR", m_dir->path());
        shell.setProcessEnvironment(env);
        // With sh -c the first word after the script becomes $0, here "sh", and what follows
        // becomes "$@". The wrapper thus receives velmora with its arguments as separate words and
        // can exec it unchanged.
        shell.start("/bin/sh", QStringList{"-c", wrapper, "sh", QStringLiteral(VELMORA_CLI), "logger", "sync"} +
                                   m_meterOption.split(u' ') + QStringList{"--archive", archive});
        QVERIFY(shell.waitForStarted());
        const Result result = finish(shell);
        // Mounting needs rights that many machines and containers do not grant. The row is then
        // skipped, because such a failure says nothing about velmora.
        if (result.err.contains("unshare") || result.err.contains("mount"))
            QSKIP(qPrintable("no private mount here: " + result.err));
        QCOMPARE(result.exitCode, 3);
        QVERIFY2(result.err.contains(archive), qPrintable(result.err));
        // Run without the wrapper, so the archive can be read as usual. It must export exactly the
        // 10 records it held before, with no part of the 2 new ones.
        QCOMPARE(velmora("archive export --meter 345 --archive " + archive).out, before);
        if (QString(QTest::currentDataTag()) == "read-only folder") {
            // Read only, it is still listed and exported; what writes says why not.
            QVERIFY2(result.err.contains("the archive is read-only"), qPrintable(result.err));
            for (const char *command : {"list", "export --meter 345"}) {
                QProcess reading;
                reading.setProcessEnvironment(env);
                reading.start("/bin/sh", QStringList{"-c", wrapper, "sh", QStringLiteral(VELMORA_CLI), "archive"} +
                                             QString(command).split(u' ') + QStringList{"--archive", archive});
                QVERIFY(reading.waitForStarted());
                const Result read = finish(reading);
                QVERIFY2(read.exitCode == 0, qPrintable(read.err));
                // For the list the summary line is enough, while the export must contain the whole
                // text that was exported before the folder became read-only.
                QVERIFY2(read.out.contains(QString(command) == "list" ? "10 records in 1 epoch" : before),
                         qPrintable(read.out));
            }
        }

        // The failed sync must not have marked the 2 records as fetched. If it had, they would be
        // missing here and the count of new records would be 0.
        const Result after = velmora("logger sync " + m_meterOption + " --archive " + archive);
        QCOMPARE(after.out, "2 new records (12 in all)\n");
    }

    // An erase with an archive: what the archive holds of the store is said
    // first, and the records logged after it go to a new epoch.
    void eraseWithAnArchive()
    {
        startMeter(10, false);
        const QString archive = path("archive.sqlite");
        QCOMPARE(velmora("logger sync " + m_meterOption + " --archive " + archive).exitCode, 0);
        // Logged after the sync and not archived before the erase, so these 2 records are the ones
        // velmora has to warn about.
        m_meter->model().logMore(2);
        Result result = velmora("logger erase --yes " + m_meterOption + " --archive " + archive);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.startsWith("2 records are not in the archive yet.\n"), qPrintable(result.err));
        QCOMPARE(result.out, "Database successfully erased.\n");
        m_meter->model().logMore(3);
        // 10 records from before the erase and 3 from after it make 13. The 2 that were only in
        // the meter were lost with the erase and do not count.
        QCOMPARE(velmora("logger sync " + m_meterOption + " --archive " + archive).out, "3 new records (13 in all)\n");
        result = velmora("archive list --json --archive " + archive);
        QVERIFY2(result.out.contains("\"epochs\":2"), qPrintable(result.out));
        result = velmora("logger erase --yes " + m_meterOption + " --archive " + archive);
        // The count is that of the meter's present store, the 3 records of the second epoch, and
        // not of the 13 in the archive.
        QVERIFY2(result.err.startsWith("All 3 records are in the archive.\n"), qPrintable(result.err));
    }

    // velmora nights: the table a night, as the plot window shows it, from
    // either format; what it needs and what it cannot read.
    void nightsTable_data()
    {
        QTest::addColumn<QString>("arguments"); // FILE is the night's file
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out"); // what the output holds
        // The figures follow from the file the body writes: 168 records are 14 hours at one in
        // five minutes, and the temperature falls from 2.0 by 0.01 with each record, so the last
        // has 2 - 1.68 = 0.32, shown as 0.3.
        QTest::newRow("with a site") << "nights FILE --lat 48 --lon 11 --tz Europe/Berlin" << 0
                                     << "2026-12-09/10      168    21.50            141        21.50         6.38      "
                                        "        4         0.3         "
                                        "2.0  no (92% clear)         21.50              21.50            17.00";
        QTest::newRow("as JSON")
            << "nights FILE --lat 48 --lon 11 --tz Europe/Berlin --json" << 0
            << "\"bortle\":4,\"bortle_class\":\"4\",\"clear_dark_median_mpsas\":21.5,\"clear_fraction\":0.92,"
               "\"clear_median_without_milky_way_mpsas\":21.5,\"cloudy\":false,\"coldest_c\":0.3,\"dark_median_mpsas\":"
               "21.5";
        // One night is no trend; a trend needs the site's sun and moon.
        QTest::newRow("trend of one night") << "nights FILE --lat 48 --lon 11 --tz Europe/Berlin --trend" << 0
                                            << "Sky trend: too few clear nights (at least 10 over 180 days are needed)";
        QTest::newRow("trend without a site") << "nights FILE --trend" << 1 << "";
        // The meter's clock on New York time: its 06:00 is noon in Berlin, the next night.
        QTest::newRow("a clock six hours behind")
            << "nights FILE --lat 48 --lon 11 --tz Europe/Berlin --clock-tz America/New_York" << 0 << "2026-12-10/11";
        QTest::newRow("no such clock zone") << "nights FILE --clock-tz Mars/Base" << 1 << "";
        QTest::newRow("no site") << "nights FILE --lat 48" << 1 << "";
        QTest::newRow("no file") << "nights" << 1 << "";
        // The body replaces FILE wherever it stands, so this becomes the path of the night's file
        // with ".missing" behind it. A file that cannot be read gives 3, where a wrong argument
        // gives 1.
        QTest::newRow("a file that is not there") << "nights FILE.missing" << 3 << "";
    }
    void nightsTable()
    {
        QFETCH(QString, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        // New moon on 2026-12-09: the moon is down all night.
        QFile file(path("night.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QDateTime at(QDate(2026, 12, 9), QTime(17, 0));
        // The condition spans midnight: it holds from 17:00 to the end of the day and again until
        // 07:00, so the last of the 168 records is at 06:55. The sky is 21.50 from 18:30 to 05:40,
        // which is 135 records, and 17.00 in the 33 at both ends. QLocale::c() keeps the day names
        // English whatever the machine's language is.
        for (int i = 1; at.time() >= QTime(17, 0) || at.time() < QTime(7, 0); ++i, at = at.addSecs(300))
            file.write(QString("%1,%2,%3,%4,4.10\n")
                           .arg(i)
                           .arg(QLocale::c().toString(at, "yy-MM-dd ddd HH:mm:ss"))
                           .arg(at.time() >= QTime(18, 30) || at.time() < QTime(5, 45) ? 21.5 : 17.0, 0, 'f', 2)
                           .arg(2 - i * 0.01, 0, 'f', 1)
                           .toLatin1());
        file.close();
        // TZ is pinned for the child, so that rows without --tz do not depend on the zone of the
        // machine that runs the test.
        const Result result = velmora(QString(arguments).replace("FILE", file.fileName()), {"TZ=Europe/Berlin"});
        QCOMPARE(result.exitCode, exitCode);
        // Rows that expect a failure have an empty text here, which any output contains. For them
        // the exit status and the check below, that something was said on standard error, do the
        // work.
        QVERIFY2(result.out.contains(out), qPrintable(result.out + result.err));
        if (exitCode != 0)
            QVERIFY(!result.err.isEmpty());
    }

    // ISO 8601 times in the PC's time zone, the meter's clock pinned.
    void isoFormat()
    {
        startMeter(3, false);
        const Result result = velmora("logger retrieve " + m_meterOption + " --format iso --out " + path("night.iso"),
                                      {"TZ=Europe/Berlin"});
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = fileLines(path("night.iso"));
        QCOMPARE(lines.value(0), "record,local_time,mpsas,temperature_c,battery_v");
        // The header, 3 records and the empty entry after the last newline.
        QCOMPARE(lines.size(), 5);
        for (int i = 0; i < 3; ++i) {
            const LogRecord &record = m_meter->model().records().at(i);
            // 15 March 2024 is winter time in Berlin.
            QCOMPARE(lines.value(i + 1).section(u',', 0, 1),
                     QString::number(i + 1) + u',' + record.when.toString("yyyy-MM-ddTHH:mm:ss") + "+01:00");
        }
    }

    // A meter whose clock runs at an offset of its own, an hour ahead of
    // this computer's (set in summer, read in winter): velmora logger status
    // says so and names the remedy, a sync reads its clock and files each
    // record at the instant it was logged, archive list shows what was
    // measured, and a set through velmora is kept with the offset it set.
    void clockOfItsOwn()
    {
        const QByteArray vienna = "Europe/Vienna";
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The offset is taken for today's date because Vienna has 3600 s in winter and 7200 s in
        // summer. The meter is put an hour ahead of it, to 7200 or 10800 s, so the warning is due
        // in either season.
        const int here = QTimeZone(vienna).offsetFromUtc(now);
        SimMeter::Options options;
        options.meter.clockOffset = here + 3600;
        m_meter = std::make_unique<SimMeter>(options);
        // Here the meter's clock follows the real time and is not pinned, because velmora finds
        // the offset by comparing it with the computer's clock. A pinned clock would show a
        // difference that has nothing to do with a time zone.
        m_meter->now = [] { return QDateTime::currentDateTimeUtc(); };
        QList<QDateTime> logged;
        for (int i = 0; i < 6; ++i) {
            // Six instants in UTC, half an hour apart, beginning two days ago. They are the truth
            // against which the exported and retrieved times are compared, so they are noted
            // before the meter turns them into its own local time.
            logged << now.addDays(-2).addSecs(1800LL * i);
            m_meter->model().logAt(logged.last());
        }
        QVERIFY(m_meter->listenTcp(ownLoopback(), 0));
        setMeterOption(false);
        const QString archive = " --archive " + path("archive.sqlite");
        const QStringList inVienna{"TZ=Europe/Vienna"};

        Result result = velmora("logger status " + m_meterOption, inVienna);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains(QString("meter clock: %1, ").arg(utcOffsetText(here + 3600))) &&
                     result.out.contains(QString("; this computer: %1\n").arg(utcOffsetText(here))) &&
                     result.out.contains("Warning: not this computer's offset. velmora logger set-clock corrects it."),
                 qPrintable(result.out));

        QCOMPARE(velmora("logger sync " + m_meterOption + archive, inVienna).out, "6 new records (6 in all)\n");
        const QStringList described =
            velmora("archive export --format iso --meter 345" + archive, inVienna).out.split(u'\n');
        // Lines of description come before the table, so the header is searched for and records
        // are counted from it: the first is at header + 1.
        const qsizetype header = described.indexOf(kDescribedHeader);
        QVERIFY(header >= 0);
        // Both sides are written with Qt::ISODate, which leaves out the milliseconds that the
        // noted instants still carry. An offset applied wrongly would shift the export by at least
        // the hour the meter is ahead.
        for (int i = 0; i < 6; ++i)
            QCOMPARE(described.value(header + 1 + i).section(u',', 1, 1), logged[i].toString(Qt::ISODate));
        // Retrieved with ISO times: the clock read first, each record at
        // its offset, and the warning on standard error.
        result = velmora("logger retrieve --format iso --out - " + m_meterOption, inVienna);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.err.contains("Warning: not this computer's offset."), qPrintable(result.err));
        const QStringList retrieved = result.out.split(u'\n');
        for (int i = 0; i < 6; ++i) {
            const QString time = retrieved.value(1 + i).section(u',', 1, 1);
            // The first three characters of the offset's text are dropped to leave what an ISO
            // time ends with. The time has to carry the meter's offset, not the computer's, and
            // the next check turns it into UTC to see that the instant is right as well.
            QVERIFY2(time.endsWith(utcOffsetText(here + 3600).mid(3)), qPrintable(time));
            QCOMPARE(QDateTime::fromString(time, Qt::ISODate).toUTC().toString(Qt::ISODate),
                     logged[i].toString(Qt::ISODate));
        }
        result = velmora("archive list" + archive, inVienna);
        QVERIFY2(result.out.contains(QString("  clock: %1 on ").arg(utcOffsetText(here + 3600))),
                 qPrintable(result.out));

        // Set through velmora: kept with this computer's offset; the records
        // logged since are read at it, and the clock is right again.
        QCOMPARE(velmora("logger set-clock " + m_meterOption + archive, inVienna).exitCode, 0);
        // One second ahead of the present, so that this record lies after the moment the clock was
        // set and has to be read at the new offset.
        logged << QDateTime::currentDateTimeUtc().addSecs(1);
        m_meter->model().logAt(logged.last());
        QCOMPARE(velmora("logger sync " + m_meterOption + archive, inVienna).out, "1 new record (7 in all)\n");
        const QJsonObject clock = QJsonDocument::fromJson(velmora("archive list --json" + archive).out.toUtf8())
                                      .array()
                                      .at(0)
                                      .toObject()
                                      .value("clock")
                                      .toObject();
        const QJsonArray measured = clock.value("measurements").toArray();
        // One measurement from the first sync, one from set-clock and one from the sync after it.
        // The status and the retrieval between them were run without --archive and add none to
        // this list.
        QCOMPARE(measured.size(), 3);
        QCOMPARE(measured.at(1).toObject().value("set").toBool(), true);
        QCOMPARE(measured.at(1).toObject().value("offset_s").toInt(), here);
        QCOMPARE(measured.at(2).toObject().value("offset").toString(), utcOffsetText(here));
        QVERIFY(clock.value("uncertain").toArray().isEmpty());
        // The seventh record is at header + 7. The header's place was found in the first export,
        // so this relies on the description above the table having as many lines as it had then.
        const QString last =
            velmora("archive export --format iso --meter 345" + archive, inVienna).out.split(u'\n').value(header + 7);
        // The clock is set in whole seconds, so after a set it may run up to
        // a second behind: too little drift to be corrected.
        const QDateTime read = QDateTime::fromString(last.section(u',', 1, 1), Qt::ISODate);
        QVERIFY2(read.isValid() && std::abs(read.secsTo(logged.last())) <= 1, qPrintable(last));
        result = velmora("logger status " + m_meterOption, inVienna);
        QVERIFY2(!result.out.contains("Warning"), qPrintable(result.out));
    }

    // The logger's requests on the wire, and what velmora says of them.
    void loggerCommands_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("wire");
        QTest::addColumn<QString>("output");
        // A setting prints the meter's answer.
        QTest::newRow("set-clock") << "logger set-clock"
                                   << R"(^LC\d\d-\d\d-\d\d \d \d\d:\d\d:\d\dx$)"
                                   << "LC";
        // The period has to reach the meter before the mode does. The pattern fixes that order,
        // and its anchors allow no other request before, between or after the two.
        QTest::newRow("set-trigger with seconds") << "logger set-trigger 1 --seconds 45"
                                                  << "^LPS        45xLM1x$"
                                                  << "LPS,0000000045\nLM,1\n";
        QTest::newRow("set-trigger with minutes") << "logger set-trigger 2 --minutes 10"
                                                  << "^LPM        10xLM2x$"
                                                  << "LPM,0000000010\nLM,2\n";
        QTest::newRow("set-threshold") << "logger set-threshold 19.25"
                                       << "^LT      19.25x$"
                                       << "LT,00000019.25\n";
        // On the wire records are counted from 0, so record 5 is asked for as 4. The count is read
        // first, with L1x, which is how a number beyond the store can be refused, as a row of
        // exitCodes_data() expects.
        QTest::newRow("record") << "logger record 5"
                                << "^L1xL40000000004x$"
                                << "     Record: 5\n";
        // The record is logged with L3x and the count is then read with L1x. Its share of the
        // store is 5 / 32768 = 0.015 %, printed as 0.02 %.
        QTest::newRow("log-one") << "logger log-one"
                                 << "^L3xL1x$"
                                 << "L3,0\nRecords: 5 from [1 - 32768] (0.02%)\n";
        QTest::newRow("erase") << "logger erase --yes"
                               << "^L2xL1x$"
                               << "Database successfully erased.\n";
        // Four requests in this fixed order. Only the beginning of the output is compared, so
        // lines may be added at its end without touching this row.
        QTest::newRow("status") << "logger status"
                                << "^LIxLmxL1xLcx$"
                                << "Trigger seconds: 30 (current 30)\n";
    }
    void loggerCommands()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, wire);
        QFETCH(QString, output);
        startMeter(5, false);
        const Result result = velmora(arguments + u' ' + m_meterOption);
        QCOMPARE(result.exitCode, 0);
        const QString sentNow = QString::fromLatin1(sent());
        // The wire is compared as a whole through the anchored pattern, so a request too many
        // fails the row even when the printed answer is right.
        QVERIFY2(QRegularExpression(wire).match(sentNow).hasMatch(), qPrintable(sentNow));
        QVERIFY2(output.isEmpty() ? result.out.isEmpty() : result.out.startsWith(output), qPrintable(result.out));
    }

    void truthful_data();
    void truthful();

    // Rows reach a pipe as they are taken, not at the end.
    void monitorRowsArriveAsTaken()
    {
        startMeter(0, false);
        auto process = start(
            {"monitor", "--every", "0.2", "--host", QString("%1:%2").arg(ownLoopbackText()).arg(m_meter->tcpPort())});
        QByteArray seen;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Each look takes what has arrived since the last one, so the pieces have to be
                // collected. Three newlines are the header and two rows.
                seen += process->readAllStandardOutput();
                return seen.count('\n') >= 3;
            },
            10000));
        // Without --count the monitor goes on until it is told to stop. Finding it alive shows
        // that the rows were not held back in a buffer and written out at its end.
        QCOMPARE(process->state(), QProcess::Running);
        signalProcess(*process, SIGTERM);
        QCOMPARE(finish(*process).exitCode, 0);
    }

    // A reader that goes away ends the monitor in order (what waits for a
    // server stays in its outbox), as a write error, not by SIGPIPE.
    void closedPipeEndsInOrder()
    {
        startMeter(0, false);
        QProcess shell;
        // bash and not sh, because PIPESTATUS, the list of exit statuses of a pipe's members,
        // belongs to bash. head takes the header and leaves, so a later row meets a pipe without a
        // reader. Death by SIGPIPE would show as 141, while 3 is velmora's own status for a failed
        // write.
        shell.start("bash", {"-c", QString("'%1' monitor --every 0.1 --host %3:%2 | head -1; "
                                           "echo \"status ${PIPESTATUS[0]}\"")
                                       .arg(VELMORA_CLI)
                                       .arg(m_meter->tcpPort())
                                       .arg(ownLoopbackText())});
        QVERIFY(QTest::qWaitFor([&] { return shell.state() == QProcess::NotRunning; }, 20000));
        const QString out = QString::fromLocal8Bit(shell.readAllStandardOutput());
        QVERIFY2(out.startsWith("utc,local,") && out.endsWith("status 3\n"), qPrintable(out));
        QCOMPARE(QString::fromLocal8Bit(shell.readAllStandardError()),
                 "velmora monitor: cannot write to standard output: Broken pipe\n");
    }

    // A signal ends a retrieval after the record in hand: the records so far
    // are in FILE.part, synced, and FILE is left as it was.
    void signalEndsRetrieval_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("exitCode");
        // The usual convention of 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM
        // is 15 and gives 143, SIGHUP is 1 and gives 129.
        QTest::newRow("SIGINT") << int(SIGINT) << 130;
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
        QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
    }
    void signalEndsRetrieval()
    {
        QFETCH(int, signal);
        QFETCH(int, exitCode);
        startMeter(200, false);
        // The delay on the answers keeps 200 records from being read before the signal arrives.
        // Without it the run could finish first and return 0.
        m_meter->setFault({}, {SimMeter::Fault::Delay, 20});
        const QString target = path("night.csv");
        auto process = start({"logger", "retrieve", "--host",
                              QString("%1:%2").arg(ownLoopbackText()).arg(m_meter->tcpPort()), "--out", target});
        // Waits until the partial file has content. A file that exists but is still empty would
        // let the signal come before the first record, and the check on its lines would then have
        // nothing to compare.
        QTRY_VERIFY_WITH_TIMEOUT(fileState(target + ".part") != "absent" && fileState(target + ".part") != "0 lines",
                                 10000);
        signalProcess(*process, signal);
        const Result result = finish(*process);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains("the records read so far are in " + target + ".part"), qPrintable(result.err));
        QCOMPARE(fileState(target), QString("absent"));
        const QStringList lines = fileLines(target + ".part");
        QCOMPARE(lines.last(), QString()); // whole lines
        // The loop ends before the empty last entry. The lines must be the first records in order
        // and unchanged, however many there were when the signal came.
        for (int i = 0; i + 1 < lines.size(); ++i)
            QCOMPARE(lines[i], expectedLine(i));
    }

    void exitCodes_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("0: success") << "logger status" << 0 << "";
        QTest::newRow("1: record beyond the store") << "logger record 9" << 1 << "the meter holds 5 records";
        // "refused" and "silent" are no commands. The body recognises them, makes the meter behave
        // so and puts a real command line in their place.
        QTest::newRow("2: connection refused") << "refused" << 2 << "Connection refused";
        QTest::newRow("2: no answer to the count") << "silent" << 2 << "the record count could not be read";
        QTest::newRow("3: file cannot be made")
            << "logger retrieve --out /nonexistent/dir/x.csv" << 3 << "/nonexistent/dir/x.csv";
        QTest::newRow("3: database cannot be made")
            << "monitor --every 1 --db /nonexistent/dir/x.sqlite" << 3 << "cannot use the database";
    }
    void exitCodes()
    {
        QFETCH(QString, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        startMeter(5, false);
        if (arguments == "refused") {
            m_meter->setRefuseConnections(true);
            arguments = "logger status";
        } else if (arguments == "silent") {
            // The short timeout in the command keeps this row quick, since each request to a
            // silent meter has to wait it out.
            m_meter->setFault({}, {SimMeter::Fault::Silent, 0});
            arguments = "logger retrieve --timeout 100 --out " + path("x.csv");
        }
        const Result result = velmora(arguments + u' ' + m_meterOption);
        QCOMPARE(result.exitCode, exitCode);
        // An empty message demands an empty standard error, so the row for success also makes sure
        // that nothing is complained about.
        if (!message.isEmpty())
            QVERIFY2(result.err.contains(message), qPrintable(result.err));
        else
            QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    }

    // Where --out writes: standard output as it is (appended to, a socket),
    // a symbolic link followed, a FIFO written directly; only a regular
    // file is written beside and renamed.
    void outputTargets_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("--out - appended to a file") << "append";
        QTest::newRow("--out - into a socket") << "socket";
        QTest::newRow("--out onto a symbolic link") << "symlink";
        QTest::newRow("--out onto a FIFO") << "fifo";
    }
    void outputTargets()
    {
        QFETCH(QString, target);
        startMeter(15, false);
        const QString file = path("night.csv");
        QFile kept(file);
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("kept\n");
        kept.close();
        QProcess process;
        // The target has to stay at index 3, because the branches for the link and the FIFO
        // overwrite it there. The meter's option is therefore appended behind it.
        QStringList arguments = {"logger", "retrieve", "--out", "-"};
        arguments += m_meterOption.split(u' ');
        int sockets[2] = {-1, -1};
        QByteArray received;
        std::unique_ptr<QSocketNotifier> reader;
        int fifo = -1;
        if (target == "append") {
            process.setStandardOutputFile(file, QIODevice::Append);
        } else if (target == "socket") {
            // Both ends are closed on exec, so velmora gets the socket only as its standard
            // output. The end read here is made non-blocking, because the loop in the notifier
            // reads until nothing is left and would otherwise hang this process, and the meter
            // with it.
            QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0);
            ::fcntl(sockets[0], F_SETFL, O_NONBLOCK);
            // Runs in the child between fork and exec, after QProcess has set up its own pipes, so
            // the socket takes the place of the pipe on standard output. The copy made by dup2()
            // does not inherit the close-on-exec flag and stays open in velmora.
            process.setChildProcessModifier([out = sockets[1]] { ::dup2(out, STDOUT_FILENO); });
        } else if (target == "symlink") {
            QVERIFY(QFile::link(file, path("link.csv")));
            arguments[3] = path("link.csv");
        } else {
            QVERIFY(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600) == 0);
            // The reading end is opened before velmora starts. Opening a FIFO for writing blocks
            // until there is a reader, whereas opening it for reading with O_NONBLOCK returns at
            // once.
            fifo = ::open(QFile::encodeName(path("fifo")).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(fifo >= 0);
            arguments[3] = path("fifo");
        }
        // Stays -1 for the appended file and for the symbolic link, which need no reader while the
        // child runs.
        const int readEnd = target == "socket" ? sockets[0] : fifo;
        if (readEnd >= 0) {
            reader = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
            // Reads what is there whenever the event loop sees data, so the child cannot stall on
            // a full buffer. The inner loop ends at 0, when the writer has gone, or at -1, when
            // nothing more is waiting.
            connect(reader.get(), &QSocketNotifier::activated, this, [&] {
                char buffer[4096];
                ssize_t n = 0;
                while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0)
                    received.append(buffer, n);
            });
        }
        process.start(QStringLiteral(VELMORA_CLI), arguments);
        QVERIFY(process.waitForStarted());
        // The child has its own copy by now. As long as this one were open, the reading end would
        // never see the end of the data.
        if (sockets[1] >= 0)
            ::close(sockets[1]);
        const Result result = finish(process);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        // The child's last bytes may still be waiting when its end is noticed. This gives the
        // notifier time to fetch them before they are counted.
        QTest::qWait(100);
        if (target == "append") {
            QCOMPARE(fileState(file), "16 lines"); // "kept" and the 15 records
        } else if (target == "symlink") {
            // Replacing the link by a new file would lose the connection to what it points at. The
            // link has to remain one, the file behind it gets the records, and no partial file may
            // stay beside either name.
            QVERIFY(QFileInfo(path("link.csv")).isSymLink());
            QCOMPARE(fileState(file), "15 lines");
            QVERIFY(!QFile::exists(path("link.csv.part")) && !QFile::exists(file + ".part"));
        } else {
            QCOMPARE(received.count('\n'), 15);
            // The file was not named on this command line, so it has to hold its marker still. For
            // the socket and the FIFO the records are those collected in received.
            QCOMPARE(fileState(file), "kept");
        }
        if (target == "fifo") {
            struct stat info {
            };
            // A rename onto the path would leave a regular file there, and a program reading from
            // the FIFO would wait for data that never comes.
            QVERIFY(::stat(QFile::encodeName(path("fifo")).constData(), &info) == 0 && S_ISFIFO(info.st_mode));
        }
        // The notifier has to go before the descriptors are closed. Otherwise it would watch a
        // closed number, or one that has been given to something else since.
        reader.reset();
        for (int fd : {sockets[0], fifo})
            if (fd >= 0)
                ::close(fd);
    }

    // Reading the archive never makes one; an export with no records leaves
    // the file alone; dates name whole nights.
    void archiveReading_data()
    {
        QTest::addColumn<QString>("arguments"); // {archive}, {file}
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("file");
        QTest::newRow("list of a mistyped archive") << "archive list --archive {archive}.typo" << 3 << "no archive at"
                                                    << "kept";
        QTest::newRow("export from a mistyped archive")
            << "archive export --meter 345 --archive {archive}.typo --out {file}" << 3 << "no archive at"
            << "kept";
        QTest::newRow("export of an unknown meter") << "archive export --meter 99999 --archive {archive} --out {file}"
                                                    << 2 << "no records of meter 99999 in the archive"
                                                    << "kept";
        QTest::newRow("export of nights without records")
            << "archive export --meter 345 --from 2020-01-01 --to 2020-01-31 --archive {archive} --out {file}" << 2
            << "no records of meter 345 in the archive between 2020-01-01 and 2020-01-31"
            << "kept";
        // The simulated store: nights of 18:05 to 06:00, every 5 minutes, the
        // newest ending on 2024-03-15; 200 records reach back into the night
        // before (from 01:25).
        QTest::newRow("a night is noon to noon")
            << "archive export --meter 345 --from 2024-03-14 --to 2024-03-14 --archive {archive} --out {file}" << 0
            << ""
            << "144 lines";
        // A night from 18:05 to 06:00 in steps of five minutes has 144 records. The other 56 of
        // the 200 are those from 01:25 to 06:00 of the night before, so the list names two nights.
        QTest::newRow("list names nights") << "archive list --archive {archive}" << 0
                                           << "200 records in 1 epoch, nights 2024-03-13/14 to 2024-03-14/15"
                                           << "kept";
    }
    void archiveReading()
    {
        QFETCH(QString, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QString, file);
        // One sync for all the rows (they only read it): each takes a copy.
        if (!m_syncedArchive) {
            m_syncedArchive = std::make_unique<QTemporaryDir>();
            startMeter(200, false);
            QCOMPARE(
                velmora("logger sync " + m_meterOption + " --archive " + m_syncedArchive->filePath("archive.sqlite"))
                    .exitCode,
                0);
            // SQLite keeps recent changes in the -wal file until they are moved into the database.
            // Only the main file is copied below, so one left behind here would mean copies
            // without some of the records.
            QVERIFY(!QFile::exists(m_syncedArchive->filePath("archive.sqlite-wal")));
        }
        const QString archive = path("archive.sqlite");
        QVERIFY(QFile::copy(m_syncedArchive->filePath("archive.sqlite"), archive));
        QFile kept(path("night.csv"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("kept\n");
        kept.close();
        const Result result =
            velmora(QString(arguments).replace("{archive}", archive).replace("{file}", path("night.csv")));
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
        // Both streams are searched together, because the message is an error in some rows and the
        // ordinary output of the list in another.
        QVERIFY2((result.out + result.err).contains(message), qPrintable(result.out + result.err));
        QCOMPARE(fileState(path("night.csv")), file);
        // Opening a database with SQLite creates the file by default. A mistyped name must not
        // leave an empty archive that a later command would take for a real one.
        QVERIFY(!QFile::exists(archive + ".typo"));
    }

    // Three imports making one new archive at once: each opens it (the
    // switch to write-ahead logging waits for the others), the records are
    // filed once.
    void threeMakeOneArchive()
    {
        QFile store(path("store.csv"));
        QVERIFY(store.open(QIODevice::WriteOnly));
        const QDateTime first(QDate(2026, 1, 1), QTime(18, 0), QTimeZone::utc());
        for (int n = 0; n < 50; ++n)
            store.write(
                QString::asprintf("%d,%s,20.00,4.5,4.00\n", n + 1, qPrintable(pcClockText(first.addSecs(300LL * n))))
                    .toLatin1());
        store.close();
        // Who comes first is a matter of chance, so the race is run five times, each time for an
        // archive that does not exist yet.
        for (int round = 0; round < 5; ++round) {
            const QString archive = path("made.sqlite") + QString::number(round);
            // All three are started before any is waited for, since an import that had ended
            // already would leave the others nothing to compete with.
            std::vector<std::unique_ptr<QProcess>> imports;
            for (int i = 0; i < 3; ++i)
                imports.push_back(
                    start({"archive", "import", "--meter", "345", "--archive", archive, store.fileName()}));
            for (auto &process : imports) {
                const Result result = finish(*process);
                QVERIFY2(result.exitCode == 0, qPrintable(result.err));
            }
            QVERIFY(velmora("archive list --archive " + archive).out.contains("50 records in 1 epoch"));
        }
    }

    // An archive damaged past its header (pages zeroed as a torn copy
    // leaves them, page headers overwritten as a bad sector does): every
    // command that reads says so and exits 3, writing nothing, never
    // printing part of the records as if they were all; a sync and an
    // import refuse to write into it; check tells what can still be read.
    void damagedArchive_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("arguments"); // {archive}, {file}
        QTest::addColumn<QString>("message");
        // Nine commands, each run against both kinds of damage, give 18 rows. METER stands for the
        // meter's option and marks the one command that needs a meter.
        const QList<std::pair<const char *, const char *>> commands = {
            {"list", "archive list --archive {archive}"},
            {"list as JSON", "archive list --json --archive {archive}"},
            {"export", "archive export --meter 345 --archive {archive}"},
            {"export to a file", "archive export --meter 345 --format iso --archive {archive} --out {file}"},
            {"nights", "nights --meter 345 --archive {archive}"},
            {"sync", "logger sync METER --archive {archive}"},
            {"import", "archive import --meter 345 --archive {archive} {file}"},
            {"clock-zone set", "archive clock-zone --meter 345 UTC --archive {archive}"},
            {"check", "archive check --archive {archive}"},
        };
        for (const char *damage : {"pages zeroed", "page headers overwritten"})
            for (const auto &[name, arguments] : commands)
                QTest::addRow("%s, %s", damage, name)
                    << damage << arguments
                    << (QString(name) == "check" ? "records can be read" : "the archive is damaged");
    }
    void damagedArchive()
    {
        QFETCH(QString, damage);
        QFETCH(QString, arguments);
        QFETCH(QString, message);
        // The import of 20,000 records is done once, by whichever row runs first, since each row
        // needs the same archive before it damages its copy.
        if (!m_largeArchive) {
            // 20,000 records, five minutes apart: some 500 pages.
            m_largeArchive = std::make_unique<QTemporaryDir>();
            QFile store(m_largeArchive->filePath("store.csv"));
            QVERIFY(store.open(QIODevice::WriteOnly));
            const QDateTime first(QDate(2026, 1, 1), QTime(18, 0), QTimeZone::utc());
            for (int n = 0; n < 20000; ++n)
                store.write(QString::asprintf("%d,%s,%.2f,4.5,4.00\n", n + 1,
                                              qPrintable(pcClockText(first.addSecs(300LL * n))), 20 + (n % 50) * 0.01)
                                .toLatin1());
            store.close();
            const Result made = velmora("archive import --meter 345 --archive " +
                                        m_largeArchive->filePath("archive.sqlite") + " " + store.fileName());
            QVERIFY2(made.exitCode == 0, qPrintable(made.err));
        }
        const QString archive = path("archive.sqlite");
        QVERIFY(QFile::copy(m_largeArchive->filePath("archive.sqlite"), archive));
        QFile file(archive);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The damage reaches up to page 299. In a shorter file the writes would lengthen it
        // instead of spoiling what it holds, so the size is made sure of first.
        QVERIFY(file.size() > 4096 * 300);
        // Zeroing takes each of the 200 pages from 100 to 299. Overwriting takes every seventh of
        // them, 100, 107 and so on to 296, which is 29 pages, and spoils only the first 12 bytes,
        // where SQLite keeps a page's header. The beginning of the file stays whole, so the
        // archive still looks like one when it is opened.
        for (int page = 100; page < 300; page += damage == "pages zeroed" ? 1 : 7) {
            QVERIFY(file.seek(4096LL * page));
            file.write(damage == "pages zeroed" ? QByteArray(4096, '\0') : QByteArray(12, '\x55'));
        }
        file.close();
        // The content is taken after the damaged file has been closed and once more after the
        // command. A file that can no longer be opened gives an empty array, which differs from
        // the first and fails the row.
        const auto content = [&] {
            QFile f(archive);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray before = content();
        QFile kept(path("night.csv"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("kept\n");
        kept.close();
        if (arguments.contains("METER"))
            startMeter(10, false);
        // For the import {file} is the marker file, which holds no record. The refusal must still
        // be about the archive, as the message checked below names its path.
        const Result result = velmora(QString(arguments)
                                          .replace("{archive}", archive)
                                          .replace("{file}", path("night.csv"))
                                          .replace("METER", m_meterOption));
        QVERIFY2(result.exitCode == 3, qPrintable(result.out + result.err));
        QVERIFY2((result.out + result.err).contains(message), qPrintable(result.out + result.err));
        // check is left out here because it is meant to report on a damaged archive on standard
        // output. The others must print nothing there, so that a script never takes part of the
        // records for the whole.
        if (!arguments.contains("check")) {
            QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
            QVERIFY2(result.err.contains(archive + ": the archive is damaged: "), qPrintable(result.err));
        }
        QCOMPARE(fileState(path("night.csv")), QString("kept"));
        // Byte for byte the same: neither the refused writes nor the attempt to read may change or
        // repair the damaged file.
        QVERIFY(content() == before);
    }

    // velmora monitor's own CSV read back as nights, a table a meter.
    void nightsOfMonitorFiles()
    {
        QFile file(path("monitor.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Nine columns, without the source column that monitor() expects of velmora today, so a
        // file with the shorter header has to be readable as well.
        file.write("utc,local,mpsas,frequency_hz,counter,period_s,temperature_c,meter,serial\n");
        QDateTime at(QDate(2026, 12, 9), QTime(20, 0), QTimeZone::utc());
        // Twelve times, ten minutes apart from 20:00 to 21:50, with a line for each of two meters
        // at every time. The brightness runs from 21.10 to 21.21.
        for (int i = 0; i < 12; ++i, at = at.addSecs(600))
            for (const char *meter : {"roof", "field"})
                file.write(QString("%1,%1,21.%2,3,0,0.347,-2.5,%3,345\n")
                               .arg(at.toString(Qt::ISODateWithMs).left(19) + "+00:00")
                               .arg(10 + i)
                               .arg(meter)
                               .toLatin1());
        file.close();
        Result result = velmora("nights " + file.fileName(), {"TZ=UTC"});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains("Meter roof:\n") && result.out.contains("Meter field:\n"), qPrintable(result.out));
        // Found twice, once for each meter, with 12 readings in each. Were the meters mixed, there
        // would be one night with 24.
        QCOMPARE(result.out.count("2026-12-09/10       12"), 2);
        QVERIFY2(!result.err.contains("lines not read"), qPrintable(result.err));

        QFile none(path("none.csv"));
        QVERIFY(none.open(QIODevice::WriteOnly));
        none.write("hello\nworld\n");
        none.close();
        result = velmora("nights " + none.fileName());
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("is a record"), qPrintable(result.err));
    }
};

// Exit statuses scripts can trust, output that is whole and safe, files
// never torn: each row a command, how the meter behaves, and what must come
// of it.
void TestCli::truthful_data()
{
    QTest::addColumn<QString>("arguments"); // {file} is the test's night.csv
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("fullOutput"); // standard output is /dev/full
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // contained in standard output
    QTest::addColumn<QString>("err"); // contained in standard error
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("part");

    // The defaults describe the ordinary outcome: night.csv untouched, no partial file, standard
    // output a pipe. The flag for /dev/full comes last here, though it is the third column, so
    // that only the rows which need it have to name it.
    const auto row = [](const char *name, const QString &arguments, const QString &peer, int code,
                        const QString &out = {}, const QString &err = {}, const QString &file = "kept",
                        const QString &part = "absent", bool full = false) {
        QTest::newRow(name) << arguments << peer << full << code << out << err << file << part;
    };
    // Readings
    row("monitor: every reading lost", "monitor --every 0.1 --count 2 --timeout 100", "refused", 2, "utc,local",
        "2 of 2 readings lost");
    row("monitor: not readings", "monitor --every 0.1 --count 3 --timeout 100", "garbage", 2, "",
        "3 of 3 readings lost");
    row("monitor: all taken", "monitor --every 0.1 --count 2", "meter", 0, "+00:00,");
    row("monitor: --out - is standard output", "monitor --every 0.1 --count 1 --out -", "meter", 0, "+00:00,");
    // Settings and their answers
    row("set-clock: no answer", "logger set-clock --timeout 100", "silent", 2, "", "no answer from the meter");
    // The meter's answer is printed although it confirms nothing, so that the user can see what
    // came back. The status 2 tells a script that the setting cannot be relied on.
    row("set-clock: another answer", "logger set-clock", "answers LM,0", 2, "LM,0", "did not confirm");
    row("set-clock: confirmed", "logger set-clock", "meter", 0, "LC");
    row("log-one: not confirmed", "logger log-one", "L3x garbled", 2, "", "did not confirm L3x");
    // The doubled backslashes stand for the printed text \x1b, four visible characters in place of
    // the control byte. Raw, the meter's answer could change the terminal's title or clear its
    // screen.
    row("set-threshold: answer escaped", "logger set-threshold 19.25", "escape in the answer", 0,
        "LT,\\x1b]0;owned\\x07\\x1b[2J");
    row("set-trigger: garbage for the mode", "logger set-trigger 1", "settings garbled", 2, "", "did not confirm LM1x");
    // The period is sent before the mode, so with --seconds the first answer that fails is the one
    // to LPS. In the row above no period is given and the mode's own answer is the first.
    row("set-trigger: garbage for the period", "logger set-trigger 1 --seconds 5", "settings garbled", 2, "",
        "did not confirm LPS");
    row("set-threshold: garbage", "logger set-threshold 19.25", "settings garbled", 2, "", "did not confirm LT");
    row("info: the reading is no reading", "info", "rx garbled", 2, "No response", "is not a reading");
    row("info --json: the reading is no reading", "info --json", "rx garbled", 2, "\"serial\"", "is not a reading");
    row("status: mode unreadable", "logger status", "Lmx garbled", 2, "Trigger mode: unknown", "could not be read");
    row("status: the mode named", "logger status", "meter", 0, "Trigger mode: 0 (off)", "");
    row("status: settings unreadable", "logger status", "LIx garbled", 2, "Trigger seconds: unknown",
        "could not be read");
    // Counts
    row("retrieve: count -1", "logger retrieve --out {file}", "count -1", 2, "", "the record count could not be read");
    // The store is never asked for a record when its count makes no sense, so the message is about
    // the count and not about record 1.
    row("record: count -1", "logger record 1", "count -1", 2, "", "the record count could not be read");
    // Files: written as FILE.part, named only when whole
    row("retrieve: whole", "logger retrieve --out {file}", "meter", 0, "", "15 records written to", "15 lines");
    // Records 1 and 2 are answered and the requests with index 2 and up are not, so the partial
    // file holds two whole lines while the named file keeps its marker.
    row("retrieve: meter stops answering", "logger retrieve --timeout 50 --out {file}", "silent from record 3", 2, "",
        "the records read so far are in", "kept", "2 lines");
    row("retrieve: --out - is standard output", "logger retrieve --out -", "meter", 0, "15,",
        "15 records written to standard output", "kept");
    // A full disk behind standard output
    row("info into a full device", "info", "meter", 3, "", "No space left on device", "kept", "absent", true);
    // Writes to /dev/full fail with "No space left on device". Without a check of the write, a
    // command as short as this could lose its whole output and still return 0.
    row("record into a full device", "logger record 1", "meter", 3, "", "No space left on device", "kept", "absent",
        true);
    row("monitor into a full device", "monitor --every 0.1 --count 1", "meter", 3, "", "No space left on device",
        "kept", "absent", true);
    // Arguments
    row("timeout 0", "info --timeout 0", "meter", 1, "", "from 1 to 600000");
    row("timeout too long", "info --timeout 2147483647", "meter", 1, "", "from 1 to 600000");
    // Neither "less than 0.1" nor "more than 86400" is true of nan, so a plain comparison with the
    // limits would let it through.
    row("every nan", "monitor --every nan", "meter", 1, "", "from 0.1 to 86400");
    row("every too often", "monitor --every 0.05", "meter", 1, "", "from 0.1 to 86400");
    row("every too seldom", "monitor --every 86401", "meter", 1, "", "from 0.1 to 86400");
    // 1e3 is a valid number to most conversions, so this row makes sure that the way a threshold
    // is written is checked and not just its value.
    row("threshold 1e3", "logger set-threshold 1e3", "meter", 1, "", "at most two decimals");
    row("threshold 19.999", "logger set-threshold 19.999", "meter", 1, "", "at most two decimals");
    row("threshold 99.99", "logger set-threshold 99.99", "meter", 0, "LT,");
    row("seconds with mode 3", "logger set-trigger 3 --seconds 5", "meter", 1, "", "the period of mode 1 only");
    row("minutes with mode 1", "logger set-trigger 1 --minutes 5", "meter", 1, "", "the period of mode 2 only");
    row("unknown option", "info --bogus", "meter", 1, "", "Unknown option 'bogus'");
    row("-h", "info -h", "meter", 0, "Usage: velmora info");
    row("help COMMAND", "help logger status", "meter", 0, "Usage: velmora logger status");
    row("logger --help", "logger --help", "meter", 0, "Usage: velmora logger");
    row("serial device missing", "info --serial /nonexistent/ttyUSB9", "meter", 2, "",
        "/nonexistent/ttyUSB9: No such file or directory");
    // /dev/null can be opened, unlike the missing device in the row above, so the failure has to
    // come from finding out that it is no terminal.
    row("serial device no serial line", "info --serial /dev/null", "meter", 2, "", "/dev/null: Not a serial device");
    row("IPv6 address without brackets", "info --host ::1", "meter", 1, "", "an IPv6 address in brackets");
}

void TestCli::truthful()
{
    QFETCH(QString, arguments);
    QFETCH(QString, peer);
    QFETCH(bool, fullOutput);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, file);
    QFETCH(QString, part);
    startMeter(15, false);
    // The fault has to be in place before velmora starts, since the first request may already be
    // the one that is to fail.
    behave(peer);
    const QString target = path("night.csv");
    QFile kept(target);
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("kept\n");
    kept.close();
    arguments.replace("{file}", target);
    // A row that names its own device or host keeps it, and the two forms of help are run as they
    // stand. All others, among them the rows with wrong arguments, get the address of the
    // simulated meter.
    if (!arguments.contains("--serial") && !arguments.contains("--host") && !arguments.startsWith("help") &&
        !arguments.startsWith("logger --help"))
        arguments += u' ' + m_meterOption;
    const Result result = velmora(arguments, {}, fullOutput ? QString("/dev/full") : QString());
    // The status is compared inside QVERIFY2 so that a failure also shows velmora's message, which
    // tells more than two different numbers.
    QVERIFY2(result.exitCode == exitCode, qPrintable(QString("exit %1; %2").arg(result.exitCode).arg(result.err)));
    QVERIFY2(result.out.contains(out), qPrintable(result.out));
    QVERIFY2(result.err.contains(err), qPrintable(result.err));
    // A row that succeeds and names no message demands silence on standard error, so a stray
    // warning is noticed even where no row thought of it.
    if (exitCode == 0 && err.isEmpty())
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    // Holds for every row, whatever the meter sent: the escape character may not reach either
    // stream unchanged.
    QVERIFY2(!result.out.contains(QChar(0x1b)) && !result.err.contains(QChar(0x1b)), "a raw escape was printed");
    QCOMPARE(fileState(target), file);
    // Checked in all rows, so a command that fails before it has read anything may not leave an
    // empty partial file either.
    QCOMPARE(fileState(target + ".part"), part);
}

VELMORA_SHARDED_TEST_MAIN(TestCli)
#include "tst_cli.moc"
