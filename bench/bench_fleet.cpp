// A network of simulated meters read by one `velmora monitor` into SQLite,
// PostgreSQL and an MQTT broker at once, the servers started here on
// loopback; PostgreSQL is restarted and the broker stopped for a while
// mid-run. Measured: the monitor's share of one core, its memory, readings
// lost (asked for and not in a sink), and how late the latest reading came
// against its slot. With --outage, both servers are away for that long
// instead (from 20 s into the run), the backlog waits in the outboxes, and
// the rate it drains at once they are back is measured, against a COPY of
// the same rows into a table of the same shape.
//
//   bench_fleet [--meters 200] [--every 5] [--seconds 120] [--broker-down 30]
//   bench_fleet --meters 200 --every 1 --seconds 720 --outage 600

#include "monitor/mqtt/mqtttestbroker.h"
#include "monitor/postgresql/pgtestserver.h"
#include "rununtil.h"
#include "simmeter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <unistd.h>

namespace {
// CPU seconds (user + system) of a process, from /proc.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// A memory figure of a process in MB, from /proc (VmHWM: the peak).
double memoryMb(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toDouble() / 1024;
    return 0;
}
// A blocking call (pg_ctl) on a thread of its own while the event loop
// runs: the simulated meters in this process go on answering meanwhile, so
// a server's restart does not show up as the monitor's lateness.
template <class F> auto meanwhile(F call)
{
    auto result = std::async(std::launch::async, call);
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        waitFor(20);
    return result.get();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"meters", "Simulated meters.", "n", "200"},
                       {"every", "Seconds between a meter's readings.", "s", "5"},
                       {"seconds", "Length of the run.", "s", "120"},
                       {"broker-down", "Seconds the broker is stopped mid-run.", "s", "30"},
                       {"outage", "Seconds both servers are away, from 20 s into the run.", "s", "0"}});
    parser.addHelpOption();
    parser.process(app);
    const int meterCount = parser.value("meters").toInt();
    const double every = parser.value("every").toDouble();
    const int seconds = parser.value("seconds").toInt();
    const int brokerDown = parser.value("broker-down").toInt();
    const int outage = parser.value("outage").toInt();
    const int perMeter = int(seconds / every);

    servers::Postgres pg;
    servers::Mosquitto broker;
    QString why;
    // The broker keeps every message for the bench's subscriber however far it falls
    // behind a drain (its default drops beyond 1,000 queued: not the monitor's loss).
    if (!pg.start(&why) || !broker.start(&why, QStringLiteral("allow_anonymous true\nmax_queued_messages 0\n"))) {
        std::fprintf(stderr, "bench_fleet: a server cannot start: %s\n", qPrintable(why));
        return 1;
    }
    QTemporaryDir dir;
    // The simulated meters answer from threads of their own, a thousand a
    // thread: ten thousand in one event loop would be the bench's limit,
    // not the monitor's.
    const int simThreads = std::max(1, (meterCount + 999) / 1000);
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<QObject>> homes;
    std::vector<std::vector<std::unique_ptr<SimMeter>>> meters(static_cast<size_t>(simThreads));
    std::vector<quint16> ports(size_t(meterCount), 0);
    for (int t = 0; t < simThreads; ++t) {
        threads.push_back(std::make_unique<QThread>());
        threads.back()->start();
        homes.push_back(std::make_unique<QObject>());
        homes.back()->moveToThread(threads.back().get());
        QMetaObject::invokeMethod(
            homes.back().get(),
            [&, t] {
                for (int i = t; i < meterCount; i += simThreads) {
                    SimMeter::Options options;
                    options.meter.model = 6;
                    options.meter.serial = 1000 + i;
                    options.keepLog = false;
                    auto meter = std::make_unique<SimMeter>(options);
                    if (meter->listenTcp(QHostAddress::LocalHost, 0))
                        ports[size_t(i)] = meter->tcpPort();
                    meters[size_t(t)].push_back(std::move(meter));
                }
            },
            Qt::BlockingQueuedConnection);
    }
    // Each thread's meters end on it, then the thread.
    const auto endMeters = qScopeGuard([&] {
        for (int t = 0; t < simThreads; ++t) {
            QMetaObject::invokeMethod(
                homes[size_t(t)].get(), [&, t] { meters[size_t(t)].clear(); }, Qt::BlockingQueuedConnection);
            threads[size_t(t)]->quit();
            threads[size_t(t)]->wait();
        }
    });
    QString config = QStringLiteral("every = %1\ntimeout = 2000\n").arg(every);
    for (int i = 0; i < meterCount; ++i) {
        if (ports[size_t(i)] == 0) {
            std::fprintf(stderr, "bench_fleet: a simulated meter cannot listen\n");
            return 1;
        }
        config += QStringLiteral("[m%1]\nhost = 127.0.0.1:%2\n").arg(i).arg(ports[size_t(i)]);
    }
    QFile file(dir.filePath("fleet.ini"));
    file.open(QIODevice::WriteOnly);
    file.write(config.toUtf8());
    file.close();

    QProcess subscriber;
    QByteArray received;
    QObject::connect(&subscriber, &QProcess::readyReadStandardOutput,
                     [&] { received += subscriber.readAllStandardOutput(); });
    subscriber.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "sky/+/reading",
                                       "-v", "-q", "1", "-c", "-i", "bench-fleet"});
    subscriber.waitForStarted();
    waitFor(500);

    QProcess monitor;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", dir.filePath("state"));
    monitor.setProcessEnvironment(env);
    monitor.setStandardOutputFile(dir.filePath("fleet.csv"));
    monitor.start(QStringLiteral(VELMORA_CLI),
                  {"monitor", "--config", dir.filePath("fleet.ini"), "--count", QString::number(perMeter), "--db",
                   dir.filePath("fleet.sqlite"), "--pg", pg.conninfo(), "--mqtt",
                   QStringLiteral("127.0.0.1:%1").arg(broker.port())});
    monitor.waitForStarted();
    const qint64 pid = monitor.processId();
    QElapsedTimer clock;
    clock.start();
    double peakMb = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peakMb = std::max(peakMb, memoryMb(pid, "VmHWM:")); });
    sampler.start(1000);

    // How much of what was taken has reached each server; polled while the
    // backlog drains.
    auto watcher = QSqlDatabase::addDatabase("QPSQL", "watch");
    watcher.setConnectOptions(pg.conninfo());
    const auto csvRowsNow = [&] {
        QFile csv(dir.filePath("fleet.csv"));
        csv.open(QIODevice::ReadOnly);
        return std::max<qint64>(0, csv.readAll().count('\n') - 1);
    };
    const auto pgRowsNow = [&]() -> qint64 {
        if (!watcher.isOpen() && !watcher.open())
            return -1;
        QSqlQuery count("SELECT count(*) FROM readings", watcher);
        return count.next() ? count.value(0).toLongLong() : -1;
    };
    const auto mqttRowsNow = [&] { return qint64(received.count('\n')); };
    qint64 backlog = 0;
    double pgDrainS = 0;
    double mqttDrainS = 0;
    double pgFirstS = 0; // the first of the backlog in (the monitor's pause between attempts ends)
    double mqttFirstS = 0;
    if (outage > 0) {
        waitFor(20000);
        meanwhile([&] { pg.stop(); });
        broker.stop();
        watcher.close();
        std::printf("PostgreSQL and the broker stopped for %d s\n", outage);
        std::fflush(stdout);
        waitFor(outage * 1000);
        const qint64 takenBefore = csvRowsNow();
        if (!meanwhile([&] { return pg.restart(&why); }) || !broker.startServer(&why))
            std::fprintf(stderr, "bench_fleet: a server did not start again: %s\n", qPrintable(why));
        QElapsedTimer drain;
        drain.start();
        const qint64 pgBefore = std::max<qint64>(0, pgRowsNow());
        backlog = takenBefore - pgBefore;
        std::printf("servers back: %lld readings taken, %lld in PostgreSQL\n", takenBefore, pgBefore);
        while ((pgDrainS == 0 || mqttDrainS == 0) && drain.elapsed() < 600000) {
            waitFor(200);
            const qint64 inPg = pgRowsNow();
            if (pgFirstS == 0 && inPg > pgBefore)
                pgFirstS = drain.elapsed() / 1000.0;
            if (pgDrainS == 0 && inPg >= takenBefore)
                pgDrainS = drain.elapsed() / 1000.0;
            if (mqttFirstS == 0 && mqttRowsNow() > pgBefore)
                mqttFirstS = drain.elapsed() / 1000.0;
            if (mqttDrainS == 0 && mqttRowsNow() >= takenBefore)
                mqttDrainS = drain.elapsed() / 1000.0;
        }
    } else {
        // PostgreSQL restarted at a third of the run, the broker stopped at half.
        waitFor(seconds * 1000 / 3);
        QElapsedTimer restart;
        restart.start();
        if (!meanwhile([&] { return pg.restart(&why); }))
            std::fprintf(stderr, "bench_fleet: PostgreSQL did not restart: %s\n", qPrintable(why));
        std::printf("PostgreSQL restarted (%lld ms)\n", restart.elapsed());
        waitFor(int(seconds * 1000 / 2 - clock.elapsed()));
        broker.stop();
        std::printf("broker stopped for %d s\n", brokerDown);
        waitFor(brokerDown * 1000);
        broker.startServer(&why);
    }
    // Until the monitor has taken its readings, the CPU counted just before it ends.
    double cpu = 0;
    const qint64 runMs = qint64(seconds * 1000);
    while (monitor.state() != QProcess::NotRunning) {
        if (clock.elapsed() < runMs + 2000)
            cpu = cpuSeconds(pid);
        waitFor(50);
    }
    const double elapsedS = std::min(clock.elapsed(), runMs) / 1000.0;
    const QByteArray err = monitor.readAllStandardError();

    // Each sink's readings, and how late each reading was against its slot.
    auto lite = QSqlDatabase::addDatabase("QSQLITE", "lite");
    lite.setDatabaseName(dir.filePath("fleet.sqlite"));
    lite.open();
    QSqlQuery liteRows("SELECT count(*) FROM readings", lite);
    liteRows.next();
    auto server = QSqlDatabase::addDatabase("QPSQL", "pg");
    server.setConnectOptions(pg.conninfo());
    if (!server.open())
        std::fprintf(stderr, "bench_fleet: %s\n", qPrintable(server.lastError().text()));
    QSqlQuery pgRows("SELECT count(*), count(DISTINCT (meter, taken_at)) FROM readings", server);
    pgRows.next();
    // Each reading's lateness against its slot (the meter's first reading
    // plus the interval times its place): the latest, and the 99th percentile.
    QSqlQuery late(QStringLiteral("SELECT max(l), percentile_cont(0.99) WITHIN GROUP (ORDER BY l) FROM ("
                                  "SELECT extract(epoch FROM taken_at - first - (n - 1) * interval '%1 second') AS l "
                                  "FROM (SELECT taken_at, min(taken_at) OVER (PARTITION BY meter) AS first, "
                                  "row_number() OVER (PARTITION BY meter ORDER BY taken_at) AS n FROM readings) r) x")
                       .arg(every),
                   server);
    late.next();
    waitFor(3000);
    QSet<QByteArray> messages;
    int repeats = 0;
    for (const QByteArray &line : received.split('\n')) {
        if (line.isEmpty())
            continue;
        if (messages.contains(line))
            ++repeats; // a message QoS 1 brought again, the same to the byte
        messages.insert(line);
    }
    QFile csv(dir.filePath("fleet.csv"));
    csv.open(QIODevice::ReadOnly);
    const qsizetype csvRows = csv.readAll().count('\n') - 1;
    const qsizetype asked = qsizetype(meterCount) * perMeter;

    std::printf("%d meters, a reading every %g s for %d s: %lld readings asked\n", meterCount, every, seconds,
                qint64(asked));
    std::printf("CPU: %.2f s in %.0f s, %.2f %% of one core\n", cpu, elapsedS, 100 * cpu / elapsedS);
    std::printf("memory: %.1f MB at its peak (VmHWM)\n", peakMb);
    std::printf("readings: CSV %lld, SQLite %lld, PostgreSQL %lld (%lld distinct), MQTT %lld (%d repeated)\n",
                qint64(csvRows), liteRows.value(0).toLongLong(), pgRows.value(0).toLongLong(),
                pgRows.value(1).toLongLong(), qint64(messages.size()), repeats);
    std::printf("lost: %lld\n", qint64(asked - std::min({qint64(csvRows), liteRows.value(0).toLongLong(),
                                                         pgRows.value(1).toLongLong(), qint64(messages.size())})));
    std::printf("latest reading against its slot: %.0f ms (99th percentile %.0f ms)\n", late.value(0).toDouble() * 1000,
                late.value(1).toDouble() * 1000);
    // Readings of the CSV the broker did not bring, by meter and second.
    {
        QHash<QString, int> missing;
        csv.seek(0);
        csv.readLine();
        while (!csv.atEnd()) {
            const QList<QByteArray> f = csv.readLine().trimmed().split(',');
            if (f.size() == 9)
                ++missing[QString::fromUtf8(f[7] + ' ' + f[0])];
        }
        for (const QByteArray &line : messages) {
            const QJsonObject o = QJsonDocument::fromJson(line.mid(line.indexOf(' ') + 1)).object();
            const QString k = o["meter"].toString() + u' ' + o["utc"].toString();
            if (missing.contains(k) && --missing[k] == 0)
                missing.remove(k);
        }
        int shown = 0;
        for (auto it = missing.cbegin(); it != missing.cend() && shown < 10; ++it, ++shown)
            std::printf("not from the broker: %s (%d)\n", qPrintable(it.key()), it.value());
    }
    if (outage > 0 && backlog > 0) {
        const auto rate = [&](double first, double done) { return done > first ? backlog / (done - first) : 0.0; };
        std::printf("backlog: %lld readings; into PostgreSQL from %.1f s to %.1f s after the servers were back "
                    "(%.0f readings/s, one COPY a batch of up to 5,000), to the broker from %.1f s to %.1f "
                    "s (%.0f readings/s)\n",
                    backlog, pgFirstS, pgDrainS, rate(pgFirstS, pgDrainS), mqttFirstS, mqttDrainS,
                    rate(mqttFirstS, mqttDrainS));
        // The same rows in one COPY, for comparison.
        const QString file = pg.socketFolder() + QStringLiteral("/copy.csv");
        QSqlQuery copy(server);
        copy.exec("CREATE TABLE readings_copy (LIKE readings INCLUDING ALL)");
        copy.exec(QStringLiteral("COPY readings TO '%1'").arg(file));
        QElapsedTimer copyClock;
        copyClock.start();
        if (copy.exec(QStringLiteral("COPY readings_copy FROM '%1'").arg(file))) {
            const double copyS = copyClock.elapsed() / 1000.0;
            std::printf("COPY of all %lld rows in one statement: %.2f s (%.0f rows/s)\n", pgRows.value(0).toLongLong(),
                        copyS, copyS > 0 ? pgRows.value(0).toLongLong() / copyS : 0.0);
        } else {
            std::printf("COPY: %s\n", qPrintable(copy.lastError().text()));
        }
    }
    if (!err.isEmpty())
        std::printf("monitor said:\n%s", err.constData());
    subscriber.terminate();
    subscriber.waitForFinished();
    return 0;
}
