// Soak: many exchanges and a full-store retrieval against a simulated meter
// that misbehaves at random, to show that nothing crashes, hangs or grows.
// - 20,000 exchanges (half over TCP, half over a pseudo-terminal), one in
//   ten with a random fault from the simulated meter's list;
// - a retrieval of a full store (32768 records) with a random fault on one
//   request in ten, then a count of records in the file or not read.
// Every time-out and pause runs at a fiftieth of its length. The work runs in
// a child process, so that a crash is counted rather than ending the run;
// an exchange that outlasts its ceiling counts as a hang.
// Prints crashes, hangs, resident memory and open descriptors at start and end.
//
//   bench_soak [exchanges] [records]   (defaults 20000 and 32768)

#include "async/timescale.h"
#include "link/meterlink.h"
#include "logger/loggerformat.h"
#include "loggerops/retrieval.h"
#include "simmeter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <functional>

namespace {
constexpr double kTimeScale = 0.02;

using Fault = SimMeter::Fault;
const QList<Fault> kFaults = {Fault::Silent,     Fault::Delay,     Fault::ByteByByte,   Fault::Garbage,
                              Fault::CutAndDrop, Fault::CrOnly,    Fault::LfOnly,       Fault::OneMore,
                              Fault::OneLess,    Fault::ExtraLine, Fault::PreviousFirst};

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}
// Lets closed connections finish closing before descriptors are counted.
void settle()
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 100) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
int openDescriptors()
{
    settle();
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot).size());
}

// A random fault on about one command in ten, chosen before each command.
SimMeter::FaultPlan randomFault(QRandomGenerator &random)
{
    if (random.bounded(10) != 0)
        return {};
    const Fault fault = kFaults[random.bounded(int(kFaults.size()))];
    // A delay past the scaled 20 ms wait; a byte every millisecond.
    return {fault, fault == Fault::Delay ? 30 : fault == Fault::ByteByByte ? 1 : 0};
}

struct Soak {
    int exchanges = 0;
    int answered = 0;
    int hangs = 0;
    qint64 longestMs = 0;
};

// `afterCut` runs after an exchange whose connection the meter dropped.
QCoro::Task<Soak> exchangeSoak(SimMeter &meter, MeterLink &link, int count, QRandomGenerator &random,
                               std::function<QCoro::Task<>()> afterCut)
{
    Soak soak;
    const QStringList commands = {QStringLiteral("ix"), QStringLiteral("rx"), QStringLiteral("Lcx"),
                                  QStringLiteral("L1x")};
    // The ceiling of one exchange: five waits of the scaled time-out, with room.
    const qint64 boundMs = 5 * scaledMs(1000) + 250;
    for (int i = 0; i < count; ++i) {
        meter.clearFaults();
        const SimMeter::FaultPlan plan = randomFault(random);
        if (plan.fault != Fault::None)
            meter.setFault({}, plan);
        const QString command = random.bounded(3) == 0 ? recordRequest(random.bounded(100))
                                                       : commands[random.bounded(int(commands.size()))];
        QElapsedTimer clock;
        clock.start();
        const MeterLink::Exchange reply = co_await link.exchange(command, false, 1000, true);
        const qint64 elapsed = clock.elapsed();
        ++soak.exchanges;
        soak.answered += reply.answered ? 1 : 0;
        soak.longestMs = std::max(soak.longestMs, elapsed);
        if (elapsed > boundMs)
            ++soak.hangs;
        if (plan.fault == Fault::CutAndDrop)
            co_await afterCut();
    }
    meter.clearFaults();
    co_return soak;
}

int runSoak(int exchanges, int records)
{
    setTimeScale(kTimeScale);
    QRandomGenerator random(20261216);
    QTemporaryDir dir;

    SimMeter::Options options;
    options.records = records;
    options.keepLog = false; // the meter's own record of commands is not the program's memory
    SimMeter meter(options);
    meter.model().prefill(records, QDateTime::currentDateTime());
    if (!meter.listenTcp(QHostAddress::LocalHost, 0))
        return 1;
    QString pty = meter.openPty();
    LinkSettings settings;
    MeterLink link([&settings] { return settings; });
    const auto useTcp = [&] {
        settings = {};
        settings.kind = ConnectionEthernet;
        settings.ethernetIP = QStringLiteral("127.0.0.1");
        settings.ethernetPort = QString::number(meter.tcpPort());
    };
    const auto useSerial = [&] {
        settings = {};
        settings.kind = ConnectionUSB;
        settings.usbPort = pty;
    };

    // A pulled cable over TCP needs nothing; over serial the device comes back
    // under a new name once the meter has hung up.
    const auto nothing = []() -> QCoro::Task<> { co_return; };
    const auto plugBackIn = [&]() -> QCoro::Task<> {
        // The meter hangs up 20 ms (unscaled) after the half answer.
        QTimer unplugged;
        unplugged.setSingleShot(true);
        unplugged.start(60);
        co_await SignalWait(&unplugged, &QTimer::timeout, std::chrono::milliseconds(-1));
        pty = meter.openPty();
        settings.usbPort = pty;
    };

    // Warm up, so that start-up allocations are not counted as growth.
    useTcp();
    QCoro::waitFor(exchangeSoak(meter, link, 200, random, nothing));
    useSerial();
    QCoro::waitFor(exchangeSoak(meter, link, 200, random, plugBackIn));
    const qint64 rssStart = residentKb();
    const int fdStart = openDescriptors();

    QElapsedTimer clock;
    clock.start();
    useTcp();
    const Soak tcp = QCoro::waitFor(exchangeSoak(meter, link, exchanges / 2, random, nothing));
    useSerial();
    const Soak serial = QCoro::waitFor(exchangeSoak(meter, link, exchanges - exchanges / 2, random, plugBackIn));
    const qint64 exchangeMs = clock.elapsed();
    const qint64 rssExchanges = residentKb();
    const int fdExchanges = openDescriptors();

    // The full store over TCP, a random fault on one request in ten.
    useTcp();
    QObject::connect(&meter, &SimMeter::commandHandled, &meter, [&](const QByteArray &) {
        meter.clearFaults();
        const SimMeter::FaultPlan plan = randomFault(random);
        if (plan.fault != Fault::None)
            meter.setFault({}, plan); // a cut connection is opened again by the retrieval
    });
    const QString file = dir.filePath(QStringLiteral("store.txt"));
    clock.restart();
    const RetrievalResult result = QCoro::waitFor(retrieveRecords(link, file, {}));
    const qint64 retrievalMs = clock.elapsed();
    QObject::disconnect(&meter, &SimMeter::commandHandled, nullptr, nullptr);
    meter.clearFaults();
    QFile written(file);
    written.open(QIODevice::ReadOnly);
    const qint64 inFile = written.readAll().count('\n');
    written.close();

    const qint64 rssEnd = residentKb();
    const int fdEnd = openDescriptors();
    const Soak all{tcp.exchanges + serial.exchanges, tcp.answered + serial.answered, tcp.hangs + serial.hangs,
                   std::max(tcp.longestMs, serial.longestMs)};
    std::printf("exchanges: %d in %.1f s (%d answered), hangs: %d, longest %lld ms\n", all.exchanges,
                exchangeMs / 1000.0, all.answered, all.hangs, static_cast<long long>(all.longestMs));
    std::printf("retrieval: %d records in %.1f s: %lld in the file, %d not read, %lld unaccounted; error %d\n", records,
                retrievalMs / 1000.0, static_cast<long long>(inFile), result.notRead,
                static_cast<long long>(records - inFile - result.notRead), int(result.error));
    std::printf("resident memory: %lld kB at start, %lld kB after the exchanges, %lld kB at the end (growth %lld kB)\n",
                static_cast<long long>(rssStart), static_cast<long long>(rssExchanges), static_cast<long long>(rssEnd),
                static_cast<long long>(rssEnd - rssStart));
    std::printf("open descriptors: %d at start, %d after the exchanges, %d at the end\n", fdStart, fdExchanges, fdEnd);
    std::fflush(stdout);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const bool child = arguments.removeAll(QStringLiteral("--child")) > 0;
    const int exchanges = arguments.value(0, QStringLiteral("20000")).toInt();
    const int records = arguments.value(1, QStringLiteral("32768")).toInt();
    if (child)
        return runSoak(exchanges, records);

    // The soak runs in a child: a crash or a hang of the whole run is
    // counted here instead of ending the benchmark.
    QProcess soak;
    soak.setProcessChannelMode(QProcess::ForwardedChannels);
    soak.start(app.applicationFilePath(),
               {QStringLiteral("--child"), QString::number(exchanges), QString::number(records)});
    const bool finished = soak.waitForStarted() && soak.waitForFinished(30 * 60 * 1000);
    if (!finished)
        soak.kill();
    const bool crashed = finished && (soak.exitStatus() == QProcess::CrashExit || soak.exitCode() != 0);
    std::printf("crashes: %d, whole-run hangs: %d\n", crashed ? 1 : 0, finished ? 0 : 1);
    return crashed || !finished ? 1 : 0;
}
