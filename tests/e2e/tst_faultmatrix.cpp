#include "async/signalwait.h"
#include "async/timescale.h"
#include "heartbeat.h"
#include "loggerwindow.h"
#include "shardedmain.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>

// Every operation that talks to a meter, against every fault the simulated
// meter can put on its answers, over TCP and a pseudo-terminal. Each cell:
// the operation ends within its bound, the event loop never waits for the
// meter, and the window shows the outcome named in the row. Every time-out and pause runs
// at a tenth of its length; VELMORA_TEST_SHARD=k/n runs every n-th cell
// from the k-th, so that shards can run side by side.
namespace {
constexpr double kTimeScale = 0.1;
constexpr qint64 kBlockingGapMs = 100; // the answer time-out at this scale

using Fault = SimMeter::Fault;

// The operations by what the test does for them; their rows below name them.
enum class Op {
    Version,
    Reading,
    LockCheck,
    LoggerRefresh,
    ClockTick,
    TriggerMode,
    TriggerSeconds,
    TriggerMinutes,
    Threshold,
    SetClock,
    LogOne,
    Erase,
    GetRecord,
    Retrieval,
    FirmwareLoad,
    Discovery,
};
struct FaultCase {
    const char *name;
    Fault fault;
    int ms;
    QList<Op> onlyFor = {}; // the operations the fault is about; empty: all
};
// Delays are set against the scaled time-outs: a 100 ms wait per answer.
const QList<FaultCase> kFaults = {
    {"none", Fault::None, 0},
    {"silent", Fault::Silent, 0},
    {"delayed past the time-out", Fault::Delay, 160},
    {"byte by byte", Fault::ByteByByte, 2},
    {"garbage", Fault::Garbage, 0},
    {"cut and dropped", Fault::CutAndDrop, 0},
    {"CR only", Fault::CrOnly, 0},
    {"LF only", Fault::LfOnly, 0},
    {"one character more", Fault::OneMore, 0},
    {"one character less", Fault::OneLess, 0},
    {"extra line", Fault::ExtraLine, 0},
    {"previous answer first", Fault::PreviousFirst, 0},
    {"refused connection", Fault::None, -1},
    // Every answer 5 ms late, and the operation's own answer (record 6, the
    // second firmware line) once at 1.1 time-outs.
    {"late, one past the time-out", Fault::Delay, 110, {Op::Retrieval, Op::FirmwareLoad}},
    // Every record answer at 1.5 time-outs (well past it even when a busy
    // machine fires the time-out late); the count comes at once.
    {"every answer past the time-out", Fault::Delay, 150, {Op::Retrieval}},
    // The meter logs five records between the page's refresh and the run.
    {"count grew", Fault::None, 0, {Op::Retrieval}},
    {"negative count", Fault::Replace, 0, {Op::Retrieval}},
};

// What a fault does to one exchange, before the operation makes anything of
// it: the answer comes through whole, or it does not come at all.
enum class Effect { Answered, Lost };
Effect effectOf(const QString &fault, bool serial)
{
    static const QStringList lost = {"silent",
                                     "delayed past the time-out",
                                     "garbage",
                                     "cut and dropped",
                                     "refused connection",
                                     "late, one past the time-out",
                                     "every answer past the time-out"};
    if (lost.contains(fault))
        return Effect::Lost;
    if (serial && (fault == "CR only" || fault == "LF only"))
        return Effect::Lost; // serial lines end only at CR LF
    return Effect::Answered;
}

// The operations, what the window shows when the meter answered and when it
// did not, and where a fault leads elsewhere, what it shows then and why.
struct Special {
    const char *fault;
    const char *transport; // "tcp", "pty" or "both"
    const char *outcome;
};
struct Operation {
    Op op;
    const char *name;
    bool tcpOnly;
    int boundMs;
    const char *answered;
    const char *lost;
    QList<Special> specials;
};
const char *const kVersion = "Protocol: 2 |    Model: 6 (NBX-LU-DL) |  Feature: 12 |   Serial: 345";
const char *const kCapacity20 = "20 from [1 - 32768] (0.06%)";
const char *const kCapacityUnread = "0 from [1 - 32768] (0.00%)";
const char *const kEraseUnconfirmed = "Database erase not confirmed: the record count could not be read.";
const char *const kOneNotRead = "299 lines | Records not read: 1 (6)";
const char *const kNotStarted = "0 lines | Retrieval not started: the record count could not be read.";
constexpr int kStore = 300; // records of the store the retrieval rows read
const QList<Operation> kOperations = {
    {Op::Version,
     "version",
     false,
     1000,
     kVersion,
     "Other software may be accessing the device!",
     {// the late answer to the first "ix" is the answer to the second
      {"delayed past the time-out", "pty", kVersion},
      // fields are read as they come: a cut serial number reads short
      {"one character more", "both", "Protocol: 2 |    Model: 6 (NBX-LU-DL) |  Feature: 12 |   Serial: 0"},
      {"one character less", "both", "Protocol: 2 |    Model: 6 (NBX-LU-DL) |  Feature: 12 |   Serial: 34"}}},
    {Op::Reading, "reading", false, 1000, "Reading", "No response", {}},
    {Op::LockCheck,
     "lock check",
     true,
     1000,
     "Unlocked",
     "Unknown",
     {{"one character more", "both", "Unlocked"}, // the flag character is still in its place
      {"one character less", "both", "Unknown"},
      // the lock answer carries no tag: the version answer before it is taken for it
      {"previous answer first", "both", "Unknown"}}},
    {Op::LoggerRefresh,
     "logger refresh",
     false,
     1500,
     kCapacity20,
     kCapacityUnread,
     {{"one character less", "both", "2 from [1 - 32768] (0.01%)"}}},
    {Op::ClockTick,
     "clock tick",
     false,
     800,
     "24-03-15 Fri 13:45:07",
     "unknown",
     {{"one character less", "both", "24-03-15 Fri 13:45:0"}}},
    // A setting reaches the meter unless the connection was refused; its
    // answer is not needed.
    {Op::TriggerMode, "trigger mode", false, 800, "sent", "sent", {{"refused connection", "both", "not sent"}}},
    {Op::TriggerSeconds, "trigger seconds", false, 800, "sent", "sent", {{"refused connection", "both", "not sent"}}},
    {Op::TriggerMinutes, "trigger minutes", false, 800, "sent", "sent", {{"refused connection", "both", "not sent"}}},
    {Op::Threshold, "threshold", false, 800, "sent", "sent", {{"refused connection", "both", "not sent"}}},
    {Op::SetClock, "set clock", false, 800, "sent", "sent", {{"refused connection", "both", "not sent"}}},
    {Op::LogOne,
     "log one",
     false,
     1000,
     kCapacity20,
     kCapacityUnread,
     {{"one character less", "both", "2 from [1 - 32768] (0.01%)"}}},
    {Op::Erase, "erase", false, 1500, "Database successfully erased.", kEraseUnconfirmed, {}},
    // A record that cannot be read leaves the viewer as it was.
    {Op::GetRecord,
     "get record",
     false,
     800,
     "Record: 1",
     "Record: 20",
     {{"one character more", "both", "Record: 20"}, {"one character less", "both", "Record: 20"}}},
    // The sixth record's request meets the fault; every record is in the
    // file or counted as not read, and no record is filed under another's
    // number.
    {Op::Retrieval,
     "retrieval",
     false,
     8000,
     "300 lines",
     kOneNotRead,
     {{"one character more", "both", kOneNotRead},
      {"one character less", "both", kOneNotRead},
      {"cut and dropped", "pty",
       "5 lines | Records not read: 295 (6, 7, 8, 9, 10, 11, 12, 13, 14, 15, ...) | Retrieval stopped: the meter "
       "stopped answering at record 6."},
      {"refused connection", "both", kNotStarted},
      // asked again once the link is back in step, the answer is its own
      {"late, one past the time-out", "both", "300 lines"},
      {"every answer past the time-out", "both",
       "0 lines | Records not read: 300 (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...) | Retrieval stopped: the meter stopped "
       "answering at record 1."},
      {"count grew", "both", "305 lines"}, // the count is read when the run starts
      {"negative count", "both", kNotStarted}}},
    // The loader's answers are counted, not read: any line is an answer. A
    // late answer is dropped before the next line goes out; three lines
    // without an answer stop the load, and a load with any line unanswered
    // is not reported loaded. Either names the first line unanswered. The
    // second line's answer meets the fault.
    {Op::FirmwareLoad,
     "firmware load",
     false,
     2500,
     "Firmware loaded.",
     "Firmware not loaded: no answer from the meter at line 2 of 4.",
     {{"garbage", "both", "Firmware loaded."},
      {"cut and dropped", "both", "Firmware load stopped: no answer from the meter at line 2 of 4."},
      {"refused connection", "both", "Firmware load stopped: no answer from the meter at line 1 of 4."}}},
};

QString expectedOutcome(const Operation &op, const QString &fault, bool serial)
{
    for (const Special &special : op.specials)
        if (fault == special.fault &&
            (QString(special.transport) == "both" || (special.transport == QString("pty")) == serial))
            return QString::fromLatin1(special.outcome);
    return QString::fromLatin1(effectOf(fault, serial) == Effect::Answered ? op.answered : op.lost);
}

const QList<QByteArray> kFirmware = {":020000040000FA", ":10010000214601360121470136007EFE09D2190140",
                                     ":100110002146017E17C20001FF5F16002148011928", ":00000001FF"};

// Every n-th cell of the matrix, from the k-th, in shard k of n.
bool inShard(int index)
{
    const std::optional<TestShard> shard = testShard();
    return !shard || shard->holds(index);
}
} // namespace

class TestFaultMatrix : public LoggerWindowTest
{
    Q_OBJECT

    // Waits until the window has nothing in flight, and stays so.
    void waitIdle(int withinMs)
    {
        QElapsedTimer clock;
        clock.start();
        int quietChecks = 0;
        while (quietChecks < 3 && clock.elapsed() < withinMs) {
            QTest::qWait(5);
            const bool idle = !m_form->link().isBusy() && !m_form->isTicking() && !m_form->isLoadingFirmware() &&
                              !m_form->isFindingDevices();
            quietChecks = idle ? quietChecks + 1 : 0;
        }
    }
    // A window whose start-up search asks a simulated meter on loopback.
    void startDiscovery(const QString &fault)
    {
        m_form.reset();
        m_meter = std::make_unique<SimMeter>(SimMeter::Options{});
        QVERIFY(m_meter->listenDiscovery(QHostAddress::LocalHost, 0));
        m_meter->setDiscoveryFault(fault == "silent"           ? SimMeter::DiscoveryFault::Silent
                                   : fault == "answers twice"  ? SimMeter::DiscoveryFault::Twice
                                   : fault == "29-byte answer" ? SimMeter::DiscoveryFault::Short29
                                   : fault == "31-byte answer" ? SimMeter::DiscoveryFault::Long31
                                                               : SimMeter::DiscoveryFault::None);
        m_form =
            std::make_unique<TForm1>(DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), m_meter->discoveryPort()});
        // The window's first layout and paint (a few tens of milliseconds
        // in a sanitizer build, longer on a busy machine) are done before
        // the cell's heartbeat starts: the search runs meanwhile, and what
        // is measured is whether it ever holds the event loop up.
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QString label(const char *name) { return widget<QLabel>(name)->text(); }
    QString text(const char *name) { return widget<QLineEdit>(name)->text(); }

    QString sentOrNot(const QByteArray &command) { return sent().contains(command) ? "sent" : "not sent"; }
    // The fault on `command`, the operation's own request; for most faults
    // an empty command, every request.
    void applyFault(const FaultCase &fault, const QByteArray &command)
    {
        const QString name = fault.name;
        if (name == "late, one past the time-out") {
            m_meter->setFault({}, {Fault::Delay, 5});
            m_meter->setFault(command, {Fault::Delay, fault.ms});
            // Once: the request asked again is answered as the others are.
            const auto once = [this, command](const QByteArray &handled) {
                if (handled == command)
                    m_meter->setFault(command, {Fault::Delay, 5});
            };
            connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(), once);
            connect(m_meter.get(), &SimMeter::loaderLineHandled, m_meter.get(),
                    [once](const QByteArray &line, bool) { once(line); });
            return;
        }
        if (name == "every answer past the time-out") {
            m_meter->setFault({}, {Fault::Delay, fault.ms});
            m_meter->setFault("L1x", {Fault::None});
            return;
        }
        if (name == "count grew") {
            m_meter->model().logMore(5);
            return;
        }
        if (name == "negative count") {
            m_meter->setFault("L1x", {Fault::Replace, 0, "L1,-00001"});
            return;
        }
        if (fault.ms < 0) {
            if (m_transport == SimMeter::Transport::Tcp)
                m_meter->setRefuseConnections(true);
            else
                m_meter->hangUpPty();
        } else if (fault.fault != Fault::None) {
            m_meter->setFault(command, {fault.fault, fault.ms});
        }
    }

    struct Cell {
        QString shown;
        qint64 elapsedMs = 0;
        qint64 gapMs = 0;
    };
    // How the matrix does an operation: the meter it starts (its store and
    // model), whether the logger page is read first, the request the fault
    // is put on (none: every request), what the user does beforehand and is
    // not part of it (a file chosen in a dialog, an erase confirmed: making
    // a dialog costs a sanitizer build a tenth of a second of the window's
    // thread, which the cell's heartbeat would take for a hold-up), and the
    // operation itself with what the window then shows.
    struct Steps {
        QString (*run)(TestFaultMatrix &t) = nullptr;
        void (*prepare)(TestFaultMatrix &t) = nullptr;
        int records = 20;
        int model = 6;
        bool logger = true;
        QByteArray faultOn = {};
        bool discovery = false;
    };
    static const std::map<Op, Steps> &stepsOf()
    {
        using T = TestFaultMatrix;
        static const std::map<Op, Steps> steps = {
            {Op::Version,
             {.run =
                  [](T &t) {
                      t.click("VersionButton");
                      t.waitIdle(5000);
                      return t.lines("VersionListBox").join(" | ");
                  },
              .logger = false}},
            {Op::Reading,
             {.run =
                  [](T &t) {
                      t.click("RequestButton");
                      t.waitIdle(5000);
                      const QStringList shown = t.lines("ReadingListBox");
                      return shown.isEmpty() ? QString() : shown.first().section(':', 0, 0).trimmed();
                  },
              .logger = false}},
            {Op::LockCheck,
             {.run =
                  [](T &t) {
                      t.click("CheckLock");
                      t.waitIdle(5000);
                      return t.text("CheckLockResult");
                  },
              .model = 3,
              .logger = false}},
            {Op::LoggerRefresh,
             {.run =
                  [](T &t) {
                      t.m_form->DLRefreshed = false;
                      t.tick();
                      return t.label("DLDBSizeProgressBarText");
                  }}},
            {Op::ClockTick,
             {.run =
                  [](T &t) {
                      t.tick();
                      return t.label("UnitClock");
                  }}},
            {Op::TriggerMode,
             {.run =
                  [](T &t) {
                      QTest::mouseClick(t.widget<QRadioButton>("TriggerItem7"), Qt::LeftButton);
                      t.tick();
                      return t.sentOrNot("LM7x");
                  }}},
            {Op::TriggerSeconds, {.run = [](T &t) { return stepsOfSetting(t, "DLTrigSeconds", "LPS        45x"); }}},
            {Op::TriggerMinutes, {.run = [](T &t) { return stepsOfSetting(t, "DLTrigMinutes", "LPM        45x"); }}},
            {Op::Threshold, {.run = [](T &t) { return stepsOfSetting(t, "DLThreshold", "LT      45.00x"); }}},
            {Op::SetClock,
             {.run =
                  [](T &t) {
                      t.click("SetDeviceClock");
                      t.tick();
                      return t.sentOrNot("LC24-03-15 6 13:45:07x");
                  }}},
            {Op::LogOne,
             {.run =
                  [](T &t) {
                      t.click("DLLogOneButton");
                      t.tick();
                      return t.label("DLDBSizeProgressBarText");
                  }}},
            {Op::Erase,
             {.run =
                  [](T &t) {
                      t.tick();
                      return t.viewer().join(" / ");
                  },
              .prepare =
                  [](T &t) {
                      t.click("DLEraseAllButton");
                      auto *box = t.m_form->findChild<QMessageBox *>("EraseAllBox");
                      box->button(QMessageBox::Ok)->click();
                  }}},
            {Op::GetRecord,
             {.run =
                  [](T &t) {
                      t.click("LogFirstRecord");
                      t.tick();
                      return t.viewer().first().trimmed();
                  }}},
            {Op::Retrieval,
             {.run = [](T &t) { return t.retrieved(); },
              .prepare =
                  [](T &t) {
                      t.click("DLRetrieveAllButton");
                      t.m_form->DLSaveDialog->selectFile(t.path("night.txt"));
                      static_cast<QDialog *>(t.m_form->DLSaveDialog)->accept();
                      // Qt's file dialog keeps its history in Qt's own settings
                      // file as it goes, with a sync to the disk that a busy disk
                      // holds for a few tenths: it goes here, not in the cell's time.
                      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                  },
              .records = kStore,
              .faultOn = "L40000000005x"}},
            {Op::FirmwareLoad,
             {.run =
                  [](T &t) {
                      t.click("LoadFirmware");
                      t.waitIdle(20000);
                      return t.m_form->statusText();
                  },
              .prepare =
                  [](T &t) {
                      const QString path = t.path("small.hex");
                      QFile hex(path);
                      hex.open(QIODevice::WriteOnly);
                      hex.write(kFirmware.join('\n') + '\n');
                      hex.close();
                      t.m_form->dataPages().setCurrentIndex(FirmwarePage);
                      auto *file = t.widget<QLineEdit>("FirmwareFile");
                      file->clear();
                      QTest::keyClicks(file, path);
                  },
              .logger = false,
              .faultOn = kFirmware[1]}},
            {Op::Discovery,
             {.run =
                  [](T &t) {
                      t.waitIdle(5000);
                      return t.lines("FoundDevices").join(" | ");
                  },
              .discovery = true}},
        };
        return steps;
    }
    // A setting typed into its box and entered, then sent by the tick.
    static QString stepsOfSetting(TestFaultMatrix &t, const char *box, const QByteArray &command)
    {
        t.type(box, "45");
        QTest::keyClick(t.widget(box), Qt::Key_Return);
        t.tick();
        return t.sentOrNot(command);
    }
    // The file a retrieval wrote, checked line by line, and what the page says of it.
    QString retrieved()
    {
        const QString file = path("night.txt");
        tick();
        QFile written(file);
        written.open(QIODevice::ReadOnly);
        const QByteArray content = written.readAll();
        const int lineCount = content.count('\n');
        // Every line is the record its number names, and whole.
        if (!content.isEmpty() && !content.endsWith('\n'))
            return "a torn last line";
        for (const QByteArray &line : content.split('\n'))
            if (!line.isEmpty() && line != expectedLine(line.split(',').first().toInt() - 1).toLatin1())
                return "wrong record: " + QString::fromLatin1(line);
        const QStringList shown = viewer();
        QString outcome = QString::number(lineCount) + " lines";
        const bool finished = shown.value(0) == kRetrieved || shown.value(0) == kPartiallyRetrieved;
        if (finished && shown.size() > 2)
            outcome += " | " + shown.mid(2).join(" / ");
        if (m_form->statusColor() == StatusColor::clYellow)
            outcome += " | " + m_form->statusText();
        return outcome;
    }

    // Sets up a meter with the fault, runs the operation, and measures it.
    void runCell(Op op, const QString &fault, bool serial, Cell &cell)
    {
        const Steps &steps = stepsOf().at(op);
        if (steps.discovery) {
            startDiscovery(fault);
        } else {
            m_loaderStartMs = 50;
            startLogger(steps.records, steps.model, serial);
            if (steps.logger)
                refreshed();
            sent();
            const auto plan =
                std::find_if(kFaults.begin(), kFaults.end(), [&](const FaultCase &f) { return f.name == fault; });
            applyFault(*plan, steps.faultOn);
        }
        if (steps.prepare)
            steps.prepare(*this);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        cell.shown = steps.run(*this);
        cell.elapsedMs = clock.elapsed();
        cell.gapMs = heartbeat.longestGapMs();
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        setTimeScale(kTimeScale);
    }
    void init() { startWithFolder(); }
    void cleanup()
    {
        stopWithFolder();
        QCOMPARE(suspendedOperationCount(), 0);
    }

    void matrix_data()
    {
        QTest::addColumn<int>("opIndex");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("boundMs");
        int index = 0;
        for (const Operation &op : kOperations)
            for (bool serial : {false, true}) {
                if (serial && op.tcpOnly)
                    continue;
                for (const FaultCase &fault : kFaults) {
                    if (!fault.onlyFor.isEmpty() && !fault.onlyFor.contains(op.op))
                        continue;
                    const QString expected = expectedOutcome(op, fault.name, serial);
                    if (inShard(index++))
                        QTest::addRow("%s, %s, %s: %s", op.name, fault.name, serial ? "pty" : "tcp",
                                      qPrintable(expected))
                            << int(op.op) << QString::fromLatin1(fault.name) << serial << expected << op.boundMs;
                }
            }
        // Discovery goes over UDP alone, with the faults a discovery answer can have.
        const QString meter = "Eth : 001122AABBCC : 127.0.0.1";
        const QList<std::pair<const char *, QString>> discoveryFaults = {{"none", meter},
                                                                         {"silent", ""},
                                                                         {"answers twice", meter + " | " + meter},
                                                                         {"29-byte answer", ""},
                                                                         {"31-byte answer", ""}};
        for (const auto &[fault, expected] : discoveryFaults)
            if (inShard(index++))
                QTest::addRow("discovery, %s, udp: %s", fault,
                              qPrintable(expected.isEmpty() ? "nothing found" : expected))
                    << int(Op::Discovery) << QString::fromLatin1(fault) << false << expected << 1000;
    }
    void matrix()
    {
        QFETCH(int, opIndex);
        const Op op = Op(opIndex);
        QFETCH(QString, fault);
        QFETCH(bool, serial);
        QFETCH(QString, outcome);
        QFETCH(int, boundMs);
        Cell cell;
        runCell(op, fault, serial, cell);
        if (QTest::currentTestFailed())
            return;
        // A wait that blocks the event loop blocks it for as long as what it
        // waits on, the answer time-out at the least (100 ms here), and does
        // so on every run; a stall of the whole machine (busy elsewhere)
        // does not repeat. A cell with a gap that long runs again, afresh,
        // up to twice, and the last run counts.
        for (int again = 0; again < 2 && cell.gapMs >= kBlockingGapMs; ++again) {
            qWarning("%lld ms gap; the cell runs again", cell.gapMs);
            stopWithFolder();
            startWithFolder();
            runCell(op, fault, serial, cell);
            if (QTest::currentTestFailed())
                return;
        }
        QCOMPARE(cell.shown, outcome);
        QVERIFY2(cell.elapsedMs < boundMs, qPrintable(QString("%1 ms").arg(cell.elapsedMs)));
        QVERIFY2(cell.gapMs < kBlockingGapMs, qPrintable(QString("%1 ms gap").arg(cell.gapMs)));
    }
};

QTEST_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
