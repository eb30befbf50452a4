/*
 * Drives the application's window with randomly timed user actions against two simulated meters,
 * then judges the files written and the bytes each meter received. runSeed is the path through it:
 * setUp builds the meters, the window and the firmware file, schedule draws the steps, perform
 * carries them out, and checkFiles and checkCommands compare the outcome with what each Watch
 * recorded. Meanwhile drawFault chooses a new latency or fault after each command a meter has
 * handled. Failures are collected during the run and reported together with the schedule, so that
 * one bad line does not hide the next.
 */
#include "app/loggerrequests.h"
#include "async/signalwait.h"
#include "async/timescale.h"
#include "simmeter.h"
#include "window.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <map>

// A randomized run: the real window against two simulated meters on two
// loopback addresses, with a schedule drawn from a seed: a latency for every
// answer (0 to 1.5 time-outs), faults at random requests, dropped and
// refused connections, records logged while the store is read, and the
// user's actions at random moments. After the run, whatever happened:
// - every line of every retrieved file is the record its number names on
//   the meter it was asked of, and the file holds whole lines only;
// - no erase, setting or firmware line reached a meter it was not asked for;
// - "Firmware loaded." only when every non-blank line reached that meter's
//   loader, in order, once;
// - the window comes to rest within its bound.
// VELMORA_CHAOS_SEED=n replays one seed; VELMORA_CHAOS_SECONDS=s runs fresh
// seeds for that long. A failing run prints its seed and its schedule.
namespace {
// kTimeoutMs below is written out for this scale, so the two have to change together.
constexpr double kTimeScale = 0.1;
constexpr int kTimeoutMs = 100; // the answer time-out at this scale
constexpr int kRunMs = 4000;    // the span the user's actions fall in
// Real milliseconds, not scaled: the longest wait for the window to come to rest after the last
// action.
constexpr int kSettleMs = 20000;
const QList<quint32> kFixedSeeds = {1, 2, 3, 4, 5};

using Fault = SimMeter::Fault;

// The empty entry becomes a blank line in the file the window loads; checkLoaded leaves it out, so
// four lines are expected at the loader.
const QList<QByteArray> kFirmware = {":020000040000FA", ":10010000214601360121470136007EFE09D2190140", "",
                                     ":100110002146017E17C20001FF5F16002148011928", ":00000001FF"};

// A new action needs an entry in kActions, with the array's length raised, and a case in perform.
// The schedule draws from kActions, so an action without an entry there never comes up by chance.
enum class Action {
    PageInformation,
    PageFirmware,
    PageDataLogging,
    ChooseOtherMeter,
    Find,
    Version,
    Reading,
    EraseConfirmed,
    SetClock,
    SetSeconds,
    SetThreshold,
    TriggerMode,
    LogOne,
    RetrieveAll,
    CancelRetrieve,
    LoadFirmware,
    MeterLogs,
    MeterRefuses,
};
// Each action with the name the schedule's log gives it.
const std::array<std::pair<Action, const char *>, 18> kActions = {{
    {Action::PageInformation, "page Information"},
    {Action::PageFirmware, "page Firmware"},
    {Action::PageDataLogging, "page Data Logging"},
    {Action::ChooseOtherMeter, "other meter"},
    {Action::Find, "Find"},
    {Action::Version, "Version"},
    {Action::Reading, "Reading"},
    {Action::EraseConfirmed, "Erase confirmed"},
    {Action::SetClock, "Set clock"},
    {Action::SetSeconds, "seconds sent"},
    {Action::SetThreshold, "threshold sent"},
    {Action::TriggerMode, "trigger mode"},
    {Action::LogOne, "Log one"},
    {Action::RetrieveAll, "Retrieve All"},
    {Action::CancelRetrieve, "Cancel Retrieve"},
    {Action::LoadFirmware, "Load Firmware"},
    {Action::MeterLogs, "meter logs"},
    {Action::MeterRefuses, "meter refuses"},
}};
constexpr int kActionCount = int(kActions.size());
const char *actionName(Action action)
{
    for (const auto &[kind, name] : kActions)
        if (kind == action)
            return name;
    return "?";
}

struct Step {
    int atMs;
    Action action;
    // TriggerMode uses it too, as a coin toss between two of the mode buttons.
    int meter; // for the meter's own events: which one
};

// What one meter was asked for, and what it was found to receive.
struct Watch {
    std::unique_ptr<SimMeter> sim;
    QString address;
    // The key counts from 0 while the line's own number counts from 1. The value is a set because
    // a number can stand for another record after an erase, and a line read before that erase is
    // still right.
    std::map<int, QSet<QByteArray>> lines; // every line each record number ever stood for
    // An upper limit for checkCommands: a meter may receive fewer of a kind than were asked for,
    // never more.
    std::map<QByteArray, int> asked;       // by kind of command: how often the user asked this meter
    QList<QByteArray> image;               // the loader's image when a load was asked
};

// The commands that only the user's asking sends, as they start on the wire.
const QList<QByteArray> kAskedCommands = {"L2x", "L3x", "LC", "LPS", "LPM", "LT"};
} // namespace

// One object serves all seeds of a process, so setUp has to refill and tearDown has to empty
// whatever a run leaves here, sockets and connections included.
class TestChaos : public WindowTest
{
    Q_OBJECT

    QRandomGenerator m_random;
    std::array<Watch, 2> m_meters;
    QUdpSocket m_discovery; // answers the window's search for both meters
    // One socket for each meter, bound to its address, so that the two search answers come from
    // different senders.
    std::array<QUdpSocket, 2> m_answerFrom;
    std::unique_ptr<QTemporaryDir> m_dir;
    QStringList m_log;      // the schedule as carried out
    QStringList m_failures; // what the oracle found
    // The meter is noted when the file is chosen, so that selecting the other one later does not
    // change which store the lines are judged by. It is -1 when no meter was selected, and then
    // any line in the file is a failure.
    struct Retrieval {
        QString file;
        int meter;
    };
    QList<Retrieval> m_retrievals;
    int m_loadMeter = -1; // the meter of the load in progress
    int m_linesChecked = 0;
    int m_loadsReported = 0;
    // How many lines the meter's loader had already taken when the load was asked for; checkLoaded
    // looks only at those after them.
    qsizetype m_imageAtLoad = 0;

    // Reads the choice from the address box, as the user would see it. The result is -1 when the
    // text is neither meter's address, and callers must not index m_meters with that.
    int selectedMeter() const
    {
        const QString ip = widget<QLineEdit>("EthernetIP")->text();
        for (int i = 0; i < 2; ++i)
            if (m_meters[i].address == ip)
                return i;
        return -1;
    }
    // Counts a request for the meter selected at this moment, so it has to run before anything
    // that could change the selection. With no meter selected nothing is counted, and a command
    // that still arrives somewhere shows up in checkCommands.
    void ask(const QByteArray &kind)
    {
        if (const int meter = selectedMeter(); meter >= 0)
            ++m_meters[meter].asked[kind];
    }
    void fail(const QString &what) { m_failures << what; }

    // Both meters, the search answer and the window; false when the meters'
    // addresses cannot be had on this machine.
    bool setUp(quint32 seed)
    {
        // Seeded before the meters are made, because the loop below already draws each meter's
        // first latency or fault.
        m_random.seed(seed);
        m_log.clear();
        m_failures.clear();
        m_retrievals.clear();
        m_loadMeter = -1;
        m_linesChecked = 0;
        m_loadsReported = 0;
        m_dir = std::make_unique<QTemporaryDir>();
        // The meters' clock stands still at this moment for the whole run, while the window's
        // clock, set further down, starts from it and moves on.
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < 2; ++i) {
            Watch &watch = m_meters[i];
            watch = Watch{};
            watch.address = QStringLiteral("127.0.0.%1").arg(i + 1);
            SimMeter::Options options;
            options.records = i == 0 ? 40 : 25; // the two stores differ at every number
            options.eraseMs = 200;
            options.loaderStartMs = 50;
            options.meter.serial = 100 + i;
            watch.sim = std::make_unique<SimMeter>(options);
            watch.sim->now = [now] { return now; };
            // Both meters listen on the same port and differ only in their address, which is why a
            // second loopback address is needed.
            if (!watch.sim->listenTcp(QHostAddress(watch.address), 10001))
                return false;
            // The records a meter starts with have to be noted before the window can fetch one.
            rememberLines(i);
            SimMeter *sim = watch.sim.get();
            // The draw comes after a command has been handled, so it shapes the answer to the next
            // one. Log one may have added a record, which is noted here before it can be
            // retrieved. With the meter as context, the connection ends when tearDown destroys it.
            connect(sim, &SimMeter::commandHandled, sim, [this, i](const QByteArray &command) {
                if (command == "L3x")
                    rememberLines(i);
                drawFault(i);
            });
            connect(sim, &SimMeter::loaderLineHandled, sim, [this, i] { drawFault(i); });
            drawFault(i);
            if (!m_answerFrom[i].bind(QHostAddress(watch.address), 0))
                return false;
        }
        if (!m_discovery.bind(QHostAddress::LocalHost, 0))
            return false;
        // Sender and receiver both outlive the run here, so the connection does not end by itself:
        // tearDown has to disconnect it, or each seed would add another handler.
        connect(&m_discovery, &QUdpSocket::readyRead, this, [this] {
            while (m_discovery.hasPendingDatagrams()) {
                const QNetworkDatagram request = m_discovery.receiveDatagram();
                for (int i = 0; i < 2; ++i)
                    m_answerFrom[i].writeDatagram(
                        SimMeter::discoveryAnswer(QByteArray::fromHex(i == 0 ? "0011220000A1" : "0011220000A2")),
                        request.senderAddress(), quint16(request.senderPort()));
            }
        });
        // The window's search goes to the port m_discovery was given, so that socket has to be
        // bound before this line.
        m_form = startWindow({QHostAddress(QHostAddress::LocalHost), m_discovery.localPort(), 1000});
        // Each look at the clock a second later: every retrieval's preset file name is its own.
        m_form->now = [now, calls = 0]() mutable { return now.addSecs(calls++); };
        QFile hex(m_dir->filePath("meter.hex"));
        hex.open(QIODevice::WriteOnly);
        hex.write(kFirmware.join('\n') + '\n');
        hex.close();
        widget<QLineEdit>("FirmwareFile")->setText(hex.fileName());
        // The loader is compared at the moment the text is shown, because the next press of Load
        // Firmware overwrites m_loadMeter and m_imageAtLoad.
        connect(m_form.get(), &TForm1::statusShown, this, [this](const QString &text) {
            if (qEnvironmentVariableIsSet("VELMORA_CHAOS_VERBOSE"))
                m_log << "    status: " + text.left(100);
            if (text == "Firmware loaded.") {
                ++m_loadsReported;
                checkLoaded();
            }
        });
        return true;
    }
    // The window goes first, while the meters and sockets it talks to still exist. This also runs
    // after a setUp that stopped halfway, so it must cope with members that were not filled.
    void tearDown()
    {
        m_form.reset();
        for (Watch &watch : m_meters)
            watch = Watch{};
        for (QUdpSocket &socket : m_answerFrom)
            socket.close();
        m_discovery.close();
        m_discovery.disconnect(this);
        m_dir.reset();
    }

    // Writes out, for each record now in the store, the line a retrieved file should hold for it,
    // and adds that to the lines already known. Nothing is taken out again. It has to be called
    // after records are added and before an erase can remove them, or a correct file would be
    // judged wrong.
    void rememberLines(int meter)
    {
        const QList<LogRecord> &records = m_meters[meter].sim->model().records();
        for (int n = 0; n < records.size(); ++n) {
            const LogRecord &record = records[n];
            // Index 0 is written as "1,". The voltage is stored as a count: 74 gives 74 * 3.3 /
            // 256 + 2.048 = 3.0019, written as 3.00.
            m_meters[meter].lines[n].insert(QString::asprintf("%d,", n + 1).toLatin1() +
                                            QLocale::c().toString(record.when, "yy-MM-dd ddd HH:mm:ss").toLatin1() +
                                            QString::asprintf(",%1.2f,%1.1f,%1.2f", record.reading, record.temperature,
                                                              record.voltageCount * 3.3 / 256 + 2.048)
                                                .toLatin1());
        }
    }
    // The next answer's latency, and now and then a fault instead.
    void drawFault(int meter)
    {
        SimMeter &sim = *m_meters[meter].sim;
        // Only one draw is meant to be in force, so the previous one is removed before the next is
        // set.
        sim.clearFaults();
        // Draws 0 to 5 out of 0 to 99 give a fault, 6 in 100; the rest go on to a plain delay.
        if (m_random.bounded(100) < 6) {
            static const QList<Fault> faults = {
                Fault::Silent, Fault::ByteByByte, Fault::Garbage, Fault::CutAndDrop, Fault::CrOnly,
                Fault::LfOnly, Fault::OneMore,    Fault::OneLess, Fault::ExtraLine,  Fault::PreviousFirst};
            sim.setFault({}, {faults[m_random.bounded(int(faults.size()))], 1});
            return;
        }
        // Most answers come well within their wait; some come close to it or after it.
        const int latency =
            m_random.bounded(100) < 85 ? m_random.bounded(kTimeoutMs / 5) : m_random.bounded(kTimeoutMs * 3 / 2);
        // With a time-out of 100 ms the bounds are 20 and 150 ms, both exclusive: 85 in 100 delays
        // are 0 to 19 ms and the others 0 to 149 ms. A third of those others, about 5 in 100 of
        // all delays, reach or pass the time-out.
        sim.setFault({}, {Fault::Delay, latency});
    }

    // Two fixed steps select a meter and open its logging page; 10 to 19 drawn ones follow, at 100
    // to 4099 ms.
    QList<Step> schedule()
    {
        QList<Step> steps;
        steps.append({0, Action::ChooseOtherMeter, 0});
        steps.append({50, Action::PageDataLogging, 0});
        const int count = 10 + int(m_random.bounded(10));
        for (int i = 0; i < count; ++i) {
            // Retrieve All comes up more often than the rest: it is where records can go astray.
            const int draw = int(m_random.bounded(kActionCount + 2));
            // With 18 actions the draw is 0 to 19, and 18 and 19 also mean Retrieve All: 3 in 20
            // against 1 in 20 for each of the others.
            const Action action = draw >= kActionCount ? Action::RetrieveAll : kActions[draw].first;
            steps.append({100 + int(m_random.bounded(kRunMs)), action, int(m_random.bounded(2))});
        }
        // A stable sort keeps steps of the same millisecond in the order they were drawn, so a
        // seed gives the same sequence each time.
        std::stable_sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.atMs < b.atMs; });
        return steps;
    }

    // A step that finds its control hidden or disabled is logged as not possible, and counts
    // nothing as asked.
    bool usable(const char *name) const
    {
        QWidget *w = widget(name);
        return w->isVisible() && w->isEnabled();
    }
    void press(const char *name) { QTest::mouseClick(widget<QAbstractButton>(name), Qt::LeftButton); }

    // A user goes to the page of the control first, when its tab shows.
    void showPage(int page)
    {
        if (m_form->dataPages().isShown(page))
            m_form->dataPages().setCurrentIndex(page);
    }

    // The first switch brings up the page the control is on, the second acts. Where a request is
    // counted, the count goes up before the click or key that makes it, so it cannot lag behind
    // what a meter receives.
    void perform(const Step &step)
    {
        QString done = QString::number(step.atMs) + " ms: " + actionName(step.action);
        bool skipped = false;
        switch (step.action) {
        case Action::EraseConfirmed:
        case Action::SetClock:
        case Action::SetSeconds:
        case Action::SetThreshold:
        case Action::TriggerMode:
        case Action::LogOne:
        case Action::RetrieveAll:
        case Action::CancelRetrieve:
            showPage(DataLoggingPage);
            break;
        case Action::LoadFirmware:
            showPage(FirmwarePage);
            break;
        case Action::Version:
        case Action::Reading:
            showPage(InformationPage);
            break;
        default:
            break;
        }
        switch (step.action) {
        case Action::PageInformation:
        case Action::PageFirmware:
        case Action::PageDataLogging: {
            const int page = step.action == Action::PageInformation ? InformationPage
                             : step.action == Action::PageFirmware  ? FirmwarePage
                                                                    : DataLoggingPage;
            skipped = !m_form->dataPages().isShown(page);
            if (!skipped)
                m_form->dataPages().setCurrentIndex(page);
            break;
        }
        case Action::ChooseOtherMeter: {
            auto *list = widget<QListWidget>("FoundDevices");
            // Until the search has listed both meters there is no other one to choose.
            skipped = !list->isEnabled() || list->count() < 2;
            if (!skipped) {
                // With meter 0 selected the second row is clicked; with meter 1, or none yet (-1),
                // the first.
                const int row = selectedMeter() == 0 ? 1 : 0;
                const QRect rect = list->visualItemRect(list->item(row));
                // A list takes its mouse events on its viewport, so the click is sent there, at
                // the middle of the item's own rectangle.
                QTest::mousePress(list->viewport(), Qt::LeftButton, {}, rect.center());
                QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, rect.center());
                done += QStringLiteral(" (%1)").arg(row + 1);
            }
            break;
        }
        case Action::Find:
            skipped = !usable("FindButton");
            if (!skipped)
                press("FindButton");
            break;
        case Action::Version:
        case Action::Reading:
            press(step.action == Action::Version ? "VersionButton" : "RequestButton");
            break;
        case Action::EraseConfirmed:
            skipped = !usable("DLEraseAllButton");
            if (!skipped) {
                press("DLEraseAllButton");
                // The press returns with the question still open, so the box can be found and
                // answered from here. Only OK makes the request, hence the count just before it.
                auto *box = m_form->findChild<QMessageBox *>("EraseAllBox");
                ask("L2x");
                box->button(QMessageBox::Ok)->click();
            }
            break;
        case Action::SetClock:
        case Action::LogOne:
            skipped = !usable(step.action == Action::SetClock ? "SetDeviceClock" : "DLLogOneButton");
            if (!skipped) {
                ask(step.action == Action::SetClock ? "LC" : "L3x");
                press(step.action == Action::SetClock ? "SetDeviceClock" : "DLLogOneButton");
            }
            break;
        case Action::SetSeconds:
        case Action::SetThreshold: {
            const char *name = step.action == Action::SetSeconds ? "DLTrigSeconds" : "DLThreshold";
            skipped = !usable(name);
            if (!skipped) {
                // Typing alone sends nothing: Return makes the request, so the count stands
                // between the two.
                auto *box = widget<QLineEdit>(name);
                box->setText(step.action == Action::SetSeconds ? "45" : "19.5");
                ask(step.action == Action::SetSeconds ? "LPS" : "LT");
                QTest::keyClick(box, Qt::Key_Return);
            }
            break;
        }
        case Action::TriggerMode:
            // Not counted with ask: after a refresh the page sends the mode back by itself, so an
            // LM command is no sign of a user's request and is absent from kAskedCommands.
            // TriggerItem3 answers here for both buttons.
            skipped = !usable("TriggerItem3");
            if (!skipped)
                QTest::mouseClick(widget<QRadioButton>(step.meter ? "TriggerItem3" : "TriggerItem1"), Qt::LeftButton);
            break;
        case Action::RetrieveAll:
            skipped = !usable("DLRetrieveAllButton");
            if (!skipped) {
                // The press opens the save dialog and returns, so the file can be chosen below.
                // The name carries the number of retrievals so far, which gives night0.txt,
                // night1.txt and so on, each its own file.
                press("DLRetrieveAllButton");
                const QString file = m_dir->filePath(QStringLiteral("night%1.txt").arg(m_retrievals.size()));
                m_form->DLSaveDialog->setDirectory(m_dir->path());
                m_form->DLSaveDialog->selectFile(QFileInfo(file).fileName());
                // Read before the dialog is accepted, since accepting it sets the retrieval going.
                const int meter = selectedMeter();
                // QFileDialog declares accept protected while QDialog has it public; through the
                // base class the call compiles, and being virtual it still runs the file dialog's
                // own.
                static_cast<QDialog *>(m_form->DLSaveDialog)->accept();
                // The file the window was given, whatever the dialog made of the name.
                m_retrievals.append({m_form->DLSaveDialog->selectedFiles().value(0), meter});
                // The user watches it start; what comes next meets it running.
                (void)QTest::qWaitFor([this] { return m_form->link().isHeld(); }, scaledMs(5000));
            }
            break;
        case Action::CancelRetrieve:
            skipped = !usable("DLCancelRetrieveButton");
            if (!skipped)
                press("DLCancelRetrieveButton");
            break;
        case Action::LoadFirmware:
            skipped = !usable("LoadFirmware");
            if (!skipped) {
                m_loadMeter = selectedMeter();
                // The window may have no meter selected; the press still happens, but nothing is
                // counted and checkLoaded has no loader to compare.
                if (m_loadMeter >= 0) {
                    ++m_meters[m_loadMeter].asked["firmware"];
                    m_imageAtLoad = m_meters[m_loadMeter].sim->firmwareImage().size();
                }
                press("LoadFirmware");
            }
            break;
        case Action::MeterLogs:
            m_meters[step.meter].sim->model().logMore(1 + int(m_random.bounded(3)));
            // No events run between adding the records and noting them, so no answer can carry one
            // that is still unknown.
            rememberLines(step.meter);
            done += QStringLiteral(" (%1)").arg(step.meter + 1);
            break;
        case Action::MeterRefuses: {
            SimMeter *sim = m_meters[step.meter].sim.get();
            sim->setRefuseConnections(true);
            // The meter is the timer's context: if the run ends first, the call is dropped along
            // with the meter.
            QTimer::singleShot(scaledMs(3000), sim, [sim] { sim->setRefuseConnections(false); });
            done += QStringLiteral(" (%1)").arg(step.meter + 1);
            break;
        }
        }
        // runSeed recognises skipped steps by this ending, so the two texts have to agree.
        m_log << done + (skipped ? " (not possible now)" : "");
    }

    void checkLoaded()
    {
        if (m_loadMeter < 0)
            return;
        QList<QByteArray> expected;
        for (const QByteArray &line : kFirmware)
            if (!line.isEmpty())
                expected << line;
        // If an earlier load left 4 lines, this one is judged from the fifth on. Comparing whole
        // lists catches a line that is lost, repeated or out of place.
        const QList<QByteArray> image = m_meters[m_loadMeter].sim->firmwareImage().mid(m_imageAtLoad);
        if (image != expected)
            fail(QStringLiteral("\"Firmware loaded.\" but meter %1's loader took %2 of the %3 lines")
                     .arg(m_loadMeter + 1)
                     .arg(image.size())
                     .arg(expected.size()));
    }

    void checkFiles()
    {
        if (qEnvironmentVariableIsSet("VELMORA_CHAOS_VERBOSE"))
            m_log << "    viewer: " + m_form->findChild<QWidget *>("LogRecordResult")->property("plainText").toString();
        for (const Retrieval &retrieval : m_retrievals) {
            QFile file(retrieval.file);
            if (qEnvironmentVariableIsSet("VELMORA_CHAOS_VERBOSE"))
                m_log << QStringLiteral("    file %1 (meter %2): %3 bytes")
                             .arg(retrieval.file)
                             .arg(retrieval.meter + 1)
                             .arg(file.size());
            if (!file.open(QIODevice::ReadOnly))
                continue; // not started, or refused
            const QByteArray content = file.readAll();
            if (!content.isEmpty() && !content.endsWith('\n'))
                fail(retrieval.file + ": a torn last line");
            // Numbers have to rise through the file, which catches repeated and swapped records. A
            // gap passes: 4 followed by 6 is accepted.
            int previous = 0;
            for (const QByteArray &line : content.split('\n')) {
                // Splitting after the final newline leaves an empty last piece, which is no
                // record.
                if (line.isEmpty())
                    continue;
                // Text that does not begin with a number converts to 0, which is never above
                // previous and so fails below.
                const int number = line.left(line.indexOf(',')).toInt();
                // The order of the tests matters: once number is known to be above previous it is
                // at least 1, so number - 1 is a proper key. A line starting "1," is looked up
                // under key 0.
                if (retrieval.meter < 0 || number <= previous ||
                    !m_meters[retrieval.meter].lines[number - 1].contains(line))
                    fail(QStringLiteral("%1 (meter %2): line \"%3\" is not record %4 of that meter")
                             .arg(retrieval.file)
                             .arg(retrieval.meter + 1)
                             .arg(QString::fromLatin1(line))
                             .arg(number));
                previous = number;
                ++m_linesChecked;
            }
        }
    }

    // Looks at all the bytes each meter received over TCP in the run. Fewer commands than requests
    // are fine, since a request can be dropped or replaced before it is sent; one more than was
    // asked means it went to the wrong meter or went twice.
    void checkCommands()
    {
        for (int i = 0; i < 2; ++i) {
            std::map<QByteArray, int> received;
            const QByteArray wire = m_meters[i].sim->received(SimMeter::Transport::Tcp);
            // The settings' entries are only the start of a command, so LPS counts whatever
            // seconds follow it.
            for (const QByteArray &kind : kAskedCommands)
                received[kind] = int(wire.count(kind));
            // Kept under the same key that the Load Firmware step counts in asked.
            received["firmware"] = int(wire.count('\x19'));
            for (const auto &[kind, count] : received)
                if (count > m_meters[i].asked[kind])
                    fail(QStringLiteral("meter %1 received %2 × %3, asked for %4 times")
                             .arg(i + 1)
                             .arg(count)
                             .arg(QString::fromLatin1(kind))
                             .arg(m_meters[i].asked[kind]));
        }
    }

    // One seeded run: 1 when the oracle found nothing, 0 when it did, -1
    // when the meters' addresses cannot be had here.
    int runSeed(quint32 seed)
    {
        if (!setUp(seed)) {
            tearDown();
            return -1;
        }
        const QList<Step> steps = schedule();
        QElapsedTimer clock;
        clock.start();
        // Waiting runs the event loop, and that is when the window and the meters do their work. A
        // step's time is the earliest it can happen: if the step before took longer, this one
        // follows at once.
        for (const Step &step : steps) {
            (void)QTest::qWaitFor([&] { return clock.elapsed() >= step.atMs; }, kRunMs * 2);
            perform(step);
        }
        // Whatever runs now must come to rest: a retrieval still running after
        // a while is cancelled.
        QElapsedTimer settle;
        settle.start();
        const bool rested = QTest::qWaitFor(
            [&] {
                // That is 5 s at this scale, out of the 20 s of kSettleMs, which leaves a
                // cancelled retrieval 15 s to stop.
                if (settle.elapsed() > scaledMs(50000))
                    m_form->DLCancelRetrieve = true;
                return !m_form->link().isBusy() && !m_form->isLoadingFirmware() && !m_form->isFindingDevices() &&
                       !m_form->isTicking();
            },
            kSettleMs);
        if (!rested)
            fail(QStringLiteral("still busy %1 ms after the last action").arg(settle.elapsed()));
        // Without this a new tick could send more commands while the last ones are still being
        // finished.
        m_form->Timer1->stop();
        QTest::qWait(scaledMs(3000)); // late answers and erases finish
        checkFiles();
        checkCommands();
        const bool good = m_failures.isEmpty();
        // Counts the steps that were carried out, found by their name in the log; those that were
        // not possible are left out.
        const auto count = [this](const char *what) {
            return int(std::count_if(m_log.begin(), m_log.end(), [what](const QString &done) {
                return done.contains(QLatin1String(what)) && !done.endsWith("(not possible now)");
            }));
        };
        qInfo().noquote() << QStringLiteral("seed %1: %2 actions; %3 retrievals, %4 lines checked; %5 erases, %6 "
                                            "loads (%7 loaded); %8 meter switches")
                                 .arg(seed)
                                 .arg(m_log.size())
                                 .arg(count("Retrieve All"))
                                 .arg(m_linesChecked)
                                 .arg(count("Erase confirmed"))
                                 .arg(count("Load Firmware"))
                                 .arg(m_loadsReported)
                                 .arg(count("other meter"));
        if (qEnvironmentVariableIsSet("VELMORA_CHAOS_VERBOSE"))
            qInfo().noquote() << "schedule:\n  " + m_log.join("\n  ");
        // The seed, the schedule and the findings are printed together, so a failure can be
        // studied from the test output alone.
        if (!good)
            qWarning().noquote() << "seed" << seed << "failed; replay with VELMORA_CHAOS_SEED=" + QString::number(seed)
                                 << "\nschedule:\n  " + m_log.join("\n  ") << "\nfound:\n  " + m_failures.join("\n  ");
        tearDown();
        return good ? 1 : 0;
    }
    static constexpr const char *kNoAddresses =
        "the two meters' loopback addresses (127.0.0.1 and 127.0.0.2, port 10001) are not free here";

private slots:
    void initTestCase()
    {
        // Keeps what is stored through QStandardPaths apart from the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        // Set once, before the first window or meter exists, so that every time-out of a run has
        // the same scale.
        setTimeScale(kTimeScale);
    }

    void run_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<int>("seconds"); // fresh seeds for this long; 0: the seed alone
        // A given seed wins over a given duration. An unset, zero or unreadable duration counts as
        // 0 and leads to the fixed seeds.
        if (qEnvironmentVariableIsSet("VELMORA_CHAOS_SEED")) {
            const quint32 seed = qEnvironmentVariable("VELMORA_CHAOS_SEED").toUInt();
            QTest::addRow("seed %u", seed) << seed << 0;
        } else if (const int seconds = qEnvironmentVariableIntValue("VELMORA_CHAOS_SECONDS"); seconds > 0) {
            // The seed column is only a filler here: run draws its own seeds when seconds is not
            // 0.
            QTest::addRow("fresh seeds for %d s", seconds) << quint32(0) << seconds;
        } else {
            for (quint32 seed : kFixedSeeds)
                QTest::addRow("seed %u", seed) << seed << 0;
        }
    }
    void run()
    {
        QFETCH(quint32, seed);
        QFETCH(int, seconds);
        if (seconds == 0) {
            const int outcome = runSeed(seed);
            if (outcome < 0)
                QSKIP(kNoAddresses);
            QVERIFY2(outcome == 1, "the oracle found faults: see the warning above");
            return;
        }
        QElapsedTimer clock;
        clock.start();
        QList<quint32> seeds;
        // The clock is looked at between seeds only, so the last run is finished and the total may
        // exceed the time asked for.
        while (clock.elapsed() < seconds * 1000LL) {
            // Taken from the system's generator, not m_random, which every run seeds anew.
            const quint32 fresh = QRandomGenerator::system()->generate();
            seeds << fresh;
            const int outcome = runSeed(fresh);
            if (outcome < 0)
                QSKIP(kNoAddresses);
            // The first failing seed ends the test, and its number is in the message for a replay.
            if (outcome == 0)
                QFAIL(qPrintable(QStringLiteral("seed %1 failed").arg(fresh)));
        }
        // The seeds that passed are listed too, so that any of these runs can be repeated.
        QStringList printed;
        for (quint32 s : seeds)
            printed << QString::number(s);
        qInfo().noquote() << seeds.size() << "seeds run:" << printed.join(' ');
    }
};

QTEST_MAIN(TestChaos)
#include "tst_chaos.moc"
