#include "fleetkeys.h"
#include "loopback.h"
#include "monitor/mqtt/mqtttestbroker.h"
#include "monitor/postgresql/pgtestserver.h"
#include "monitortest.h"
#include "signalprocess.h"
#include "simfleet.h"
#include "simmeter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <optional>

using namespace fleetkeys;

// `velmora monitor` reading several simulated meters of this process at
// once, into CSV, SQLite, and real PostgreSQL and MQTT servers started here
// on loopback. The oracle for every sink: the readings it holds are the CSV
// rows, each once.
class TestFleet : public MonitorTest
{
    Q_OBJECT

    // One PostgreSQL for the whole executable, made on first use.
    servers::Postgres m_pg;
    std::optional<QString> m_pgFailure; // set once it was tried: empty when it runs
    // The shared server, running, with no readings table left by an earlier
    // test; false with the reason when it cannot be had.
    bool postgres(QString *why)
    {
        if (!m_pgFailure) {
            QString failure;
            m_pg.start(&failure);
            m_pgFailure = m_pg.running() ? QString() : failure;
        }
        *why = *m_pgFailure;
        if (!m_pgFailure->isEmpty() || (!m_pg.running() && !m_pg.restart(why)))
            return false;
        {
            auto admin = QSqlDatabase::addDatabase("QPSQL", "admin");
            admin.setConnectOptions(m_pg.conninfo());
            if (!admin.open() || !QSqlQuery(admin).exec("DROP TABLE IF EXISTS readings"))
                *why = admin.lastError().text();
            admin.close();
        }
        QSqlDatabase::removeDatabase("admin");
        return why->isEmpty();
    }

    static bool runs(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
    // A CA of the test's own (ca.crt), the broker's certificate for
    // 127.0.0.1 signed by it (broker.crt, broker.key), and a stranger's,
    // signed by nobody the monitor trusts (stranger.crt, stranger.key).
    bool certificates()
    {
        const QString subject = "/CN=velmora test";
        QFile extensions(path("san.ext"));
        if (!extensions.open(QIODevice::WriteOnly))
            return false;
        extensions.write("subjectAltName=IP:127.0.0.1\n");
        extensions.close();
        return runs("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject + " CA",
                                "-keyout", path("ca.key"), "-out", path("ca.crt")}) &&
               runs("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                                path("broker.key"), "-out", path("broker.csr")}) &&
               runs("openssl",
                    {"x509", "-req", "-in", path("broker.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
                     "-CAcreateserial", "-days", "2", "-extfile", path("san.ext"), "-out", path("broker.crt")}) &&
               runs("openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1", "-keyout", path("stranger.key"), "-out", path("stranger.crt")});
    }

private slots:
    void init() { freshStart(); }
    void cleanup() { m_meters.clear(); }

    // The broker's password comes from a file only its owner can read.
    void credentialsFileMustBePrivate()
    {
        addMeter(401);
        const QString credentials = path("mqtt-credentials");
        QFile file(credentials);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("sky\nsecret\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        QString err;
        auto process =
            start({"monitor", "--host", QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort()),
                   "--every", "1", "--count", "1", "--mqtt", "127.0.0.1:1", "--mqtt-credentials", credentials});
        QCOMPARE(finish(*process, &err), 1);
        QVERIFY2(err.contains("can be read by others; make it private (chmod 600)"), qPrintable(err));
        QVERIFY2(!err.contains("secret"), qPrintable(err));
    }

    // A broker that takes only TLS, checked against the CA given, and a
    // user with a password: the readings arrive.
    // A broker whose certificate the monitor cannot trust fails the TLS
    // handshake, which ends libmosquitto's loop for good: the monitor starts
    // it again, and once the broker shows the right certificate every
    // reading arrives.
    void tlsHandshakeFailsThenTheRightCertificate()
    {
        if (!certificates())
            QSKIP("openssl cannot make the test's certificates here");
        servers::Mosquitto broker;
        const QString tls = QStringLiteral("allow_anonymous true\ncertfile %1\nkeyfile %2\n");
        QString why;
        if (!broker.start(&why, tls.arg(path("stranger.crt"), path("stranger.key"))))
            QSKIP(qPrintable("mosquitto cannot start here: " + why));
        addMeter(502);
        const QString csv = path("fleet.csv");
        auto process =
            start({"monitor", "--host", QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort()),
                   "--every", "0.3", "--out", csv, "--mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                   "--mqtt-cafile", path("ca.crt")});
        QByteArray err;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         err += process->readAllStandardError();
                         return err.contains("A TLS error occurred");
                     },
                     10000),
                 err.constData());
        broker.stop();
        QVERIFY2(broker.start(&why, tls.arg(path("broker.crt"), path("broker.key"))), qPrintable(why));
        QProcess subscriber;
        QByteArray received;
        connect(&subscriber, &QProcess::readyReadStandardOutput, this,
                [&] { received += subscriber.readAllStandardOutput(); });
        subscriber.start("mosquitto_sub",
                         {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "--cafile", path("ca.crt"), "-t",
                          "sky/+/reading", "-v", "-q", "1", "-c", "-i", "velmora-tls-test"});
        QVERIFY(subscriber.waitForStarted());
        // The loop started again finds the broker with its right certificate.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         err += process->readAllStandardError();
                         return err.contains("MQTT: connected again");
                     },
                     30000),
                 err.constData());
        QTest::qWait(700); // a reading or two more, sent as they come
        QString rest;
        QCOMPARE(stop(*process, &rest), 0);
        const QStringList rows = sorted(csvKeys(csv));
        QVERIFY(rows.size() >= 3);
        // Retained by the broker's session for the subscriber or delivered
        // live: every reading, whichever way.
        const auto missing = [&] {
            const QList<QString> delivered = mqttKeys(received);
            return QSet<QString>(rows.begin(), rows.end()).subtract(QSet<QString>(delivered.begin(), delivered.end()));
        };
        QTRY_VERIFY_WITH_TIMEOUT(missing().isEmpty(), 15000);
        subscriber.terminate();
        subscriber.waitForFinished();
    }

    void brokerWithTlsAndPassword()
    {
        const QString ca = path("ca.crt");
        const QString credentials = path("mqtt-credentials");
        const QString passwords = path("passwords");
        if (!certificates())
            QSKIP("openssl cannot make the test's certificates here");
        const auto run = [](const QString &program, const QStringList &arguments) { return runs(program, arguments); };
        if (!run("mosquitto_passwd", {"-c", "-b", passwords, "sky", "night owl"}))
            QSKIP("mosquitto_passwd cannot make a password file here");
        servers::Mosquitto broker;
        QString why;
        if (!broker.start(&why, QStringLiteral("allow_anonymous false\npassword_file %1\ncafile %2\ncertfile %3\n"
                                               "keyfile %4\n")
                                    .arg(passwords, ca, path("broker.crt"), path("broker.key"))))
            QSKIP(qPrintable("mosquitto cannot start here: " + why));
        QProcess subscriber;
        QByteArray received;
        connect(&subscriber, &QProcess::readyReadStandardOutput, this,
                [&] { received += subscriber.readAllStandardOutput(); });
        subscriber.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "--cafile", ca,
                                           "-u", "sky", "-P", "night owl", "-t", "sky/+/reading", "-v", "-q", "1"});
        QVERIFY(subscriber.waitForStarted());
        QTest::qWait(500);

        QFile file(credentials);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("sky\nnight owl\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        addMeter(501);
        const QString csv = path("fleet.csv");
        QString err;
        auto process = start(
            {"monitor", "--host", QStringLiteral("%1:%2").arg(ownLoopbackText()).arg(m_meters[0]->tcpPort()), "--every",
             "0.3", "--count", "3", "--out", csv, "--mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port()),
             "--mqtt-cafile", ca, "--mqtt-credentials", credentials});
        QCOMPARE(finish(*process, &err), 0);
        QVERIFY2(err.isEmpty(), qPrintable(err));
        const QStringList rows = sorted(csvKeys(csv));
        QCOMPARE(rows.size(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(sorted(mqttKeys(received)), rows, 10000);
        subscriber.terminate();
        subscriber.waitForFinished();
    }

    // Every slot is accounted for, and a meter's health told when it
    // changes: a meter silent for three slots and one answering garbage at
    // the start are told once when the trouble begins and once when it
    // ends; a meter that misses one slot in two is told nothing (a few slots
    // in a row change a state). The end of the run counts each meter's
    // slots due, read and missed by reason.
    void everySlotAccountedFor()
    {
        addMeter(201);
        SimMeter &quiet = addMeter(202);
        SimMeter &garbled = addMeter(203);
        SimMeter &flaky = addMeter(204);
        const auto faultsOnReadings = [this](SimMeter &meter, QList<int> readings, SimMeter::Fault fault) {
            auto seen = std::make_shared<int>(0);
            const auto plan = [&meter, readings, fault, seen] {
                meter.clearFaults();
                if (readings.contains(*seen))
                    meter.setFault("rx", {fault, 0});
            };
            plan();
            connect(&meter, &SimMeter::commandHandled, &meter, [plan, seen](const QByteArray &command) {
                if (command == "rx") {
                    ++*seen;
                    plan();
                }
            });
        };
        faultsOnReadings(quiet, {2, 3, 4}, SimMeter::Fault::Silent);
        faultsOnReadings(garbled, {0, 1}, SimMeter::Fault::Garbage);
        faultsOnReadings(flaky, {1, 3, 5}, SimMeter::Fault::Silent);
        QString err;
        auto process =
            start({"monitor", "--config", config("every = 0.4\ntimeout = 200", {"a", "quiet", "garbled", "flaky"}),
                   "--count", "8", "--out", path("slots.csv")});
        QCOMPARE(finish(*process, &err), 2);
        QCOMPARE(err.count("meter quiet: silent since "), 1);
        QVERIFY2(err.contains("meter quiet: silent since ") && err.contains(": no answer (nothing in 200 ms)\n"),
                 qPrintable(err));
        QCOMPARE(err.count("meter garbled: unreadable since "), 1);
        QVERIFY2(err.contains(QRegularExpression(R"(meter quiet: answering again since \S+ \(was silent, 3 slots )"
                                                 R"(missed\))")),
                 qPrintable(err));
        QVERIFY2(err.contains(QRegularExpression(R"(meter garbled: answering again since \S+ \(was unreadable, 2 )"
                                                 R"(slots missed\))")),
                 qPrintable(err));
        QVERIFY2(!err.contains("meter flaky: silent") && !err.contains("meter a: "), qPrintable(err));
        QVERIFY2(err.contains("meter quiet: slots 8 due, 5 read, 3 missed (3 no answer)\n"), qPrintable(err));
        QVERIFY2(err.contains("meter garbled: slots 8 due, 6 read, 2 missed (2 not a reading)\n"), qPrintable(err));
        QVERIFY2(err.contains("meter flaky: slots 8 due, 5 read, 3 missed (3 no answer)\n"), qPrintable(err));
        QVERIFY2(err.contains("slots 32 due, 24 read, 8 missed (6 no answer, 2 not a reading)\n"), qPrintable(err));
        QVERIFY2(err.endsWith("8 of 32 readings lost\n"), qPrintable(err));
    }

    // A disk that keeps the SQLite file waiting (here another process holds
    // its write lock for two seconds) holds up no meter: every slot is read
    // on time, and the rows are written once the file is free again.
    void slowDiskHoldsUpNoMeter()
    {
        addMeter(301);
        addMeter(302);
        const QString db = path("slow.sqlite");
        const QString csv = path("slow.csv");
        QString err;
        auto process = start({"monitor", "--config", config("every = 0.2\ntimeout = 500", {"a", "b"}), "--count", "15",
                              "--out", csv, "--db", db});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(db), 5000);
        QTest::qWait(300);
        {
            QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
            holder.setDatabaseName(db);
            QVERIFY(holder.open());
            QSqlQuery hold(holder);
            QVERIFY2(hold.exec("BEGIN IMMEDIATE"), qPrintable(hold.lastError().text()));
            QTest::qWait(2000);
            QVERIFY(hold.exec("COMMIT"));
            holder.close();
        }
        QSqlDatabase::removeDatabase("holder");
        QCOMPARE(finish(*process, &err), 0);
        QVERIFY2(!err.contains("missed") && !err.contains("lost"), qPrintable(err));
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "check-slow");
        check.setDatabaseName(db);
        QVERIFY(check.open());
        QSqlQuery count("SELECT count(*) FROM readings", check);
        QVERIFY(count.next());
        QCOMPARE(count.value(0).toInt(), 30);
        check.close();
        check = QSqlDatabase();
        QSqlDatabase::removeDatabase("check-slow");
    }

    // A disk that takes 20 ms over every write (the CSV file, the outbox,
    // the state beside it) holds up none of 400 meters read every second:
    // every slot is read, and every reading is in the file and the outbox
    // (its server away meanwhile).
    void slowDiskBesideManyMeters()
    {
        QStringList names;
        for (int i = 0; i < 400; ++i) {
            addMeter(5000 + i);
            names << QString("m%1").arg(i);
        }
        const QString slow = path("slow");
        QVERIFY(QDir().mkpath(slow));
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 away = closed.serverPort();
        closed.close();
        QProcessEnvironment env;
        env.insert("LD_PRELOAD", VELMORA_SLOW_WRITE);
        env.insert("VELMORA_SLOW_WRITE_UNDER", slow);
        env.insert("VELMORA_SLOW_WRITE_MS", "20");
        const QString csv = slow + "/fleet.csv";
        QString err;
        auto process = start({"monitor", "--config", config("every = 1\ntimeout = 900", names), "--count", "6", "--out",
                              csv, "--pg", QString("host=127.0.0.1 port=%1 dbname=velmora").arg(away),
                              "--outbox-folder", slow + "/outboxes"},
                             env);
        const int code = finish(*process, &err, 90000);
        QVERIFY2(code == 0, qPrintable(err.left(3000)));
        QVERIFY2(!err.contains("missed") && !err.contains("lost"), qPrintable(err.left(2000)));
        QCOMPARE(csvKeys(csv).size(), 2400);
        QVERIFY2(err.contains("PostgreSQL: 2400 readings wait in "), qPrintable(err.right(2000)));
    }

    // A silent meter and one that drops its connection cost the others
    // nothing: each healthy meter is asked on its own schedule.
    void slowMetersDelayNoOther()
    {
        addMeter(101);
        addMeter(102);
        SimMeter &silent = addMeter(103);
        silent.setFault({}, {SimMeter::Fault::Silent});
        SimMeter &dropping = addMeter(104);
        dropping.setFault("rx", {SimMeter::Fault::CutAndDrop});
        // When each healthy meter was asked for a reading.
        QList<QList<qint64>> asked(2);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 2; ++i)
            connect(m_meters[size_t(i)].get(), &SimMeter::commandHandled, this,
                    [&asked, &clock, i](const QByteArray &c) {
                        if (c == "rx")
                            asked[i] << clock.elapsed();
                    });
        const QString csv = path("fleet.csv");
        QString err;
        auto process =
            start({"monitor", "--config", config("every = 0.4\ntimeout = 900", {"a", "b", "silent", "dropping"}),
                   "--count", "8", "--out", csv});
        QCOMPARE(finish(*process, &err), 2); // the two faulty meters lost readings
        QVERIFY2(err.contains("16 of 32 readings lost"), qPrintable(err));
        QVERIFY2(err.contains("meter silent: silent since "), qPrintable(err));
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(asked[i].size(), 8);
            // Slot k at 0.4 s × k from the first: a reading held up behind the
            // silent meter's 0.9 s time-out would be that much late.
            for (int k = 1; k < 8; ++k)
                QVERIFY2(
                    qAbs(asked[i][k] - asked[i][0] - 400 * k) < 450,
                    qPrintable(QString("meter %1, reading %2 at %3 ms").arg(i).arg(k).arg(asked[i][k] - asked[i][0])));
        }
        const QList<Key> rows = csvKeys(csv);
        QCOMPARE(rows.size(), 16);
        for (const char *meter : {"a|", "b|"})
            QCOMPARE(rows.count() -
                         std::count_if(rows.begin(), rows.end(), [&](const Key &k) { return !k.startsWith(meter); }),
                     8);
        QVERIFY(std::none_of(rows.begin(), rows.end(),
                             [](const Key &k) { return k.startsWith("silent|") || k.startsWith("dropping|"); }));
        // Rows carry the meter's name and serial number.
        QFile in(csv);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readLine(), "utc,local,mpsas,frequency_hz,counter,period_s,temperature_c,meter,serial,source\n");
        const QByteArray first = in.readLine();
        QVERIFY2(first.endsWith(",a,101,reading\n") || first.endsWith(",b,102,reading\n"), first.constData());
    }

    // Every sink holds what the CSV holds, each reading once; with one of
    // the two servers away at the start, then restarted, and the broker
    // stopped for a while mid-run.
    void sinksAgreeThroughOutages_data()
    {
        QTest::addColumn<bool>("outages");
        QTest::newRow("servers up") << false;
        QTest::newRow("PostgreSQL restarted, broker stopped") << true;
    }
    void sinksAgreeThroughOutages()
    {
        QFETCH(bool, outages);
        servers::Postgres &pg = m_pg;
        servers::Mosquitto broker;
        QString why;
        if (!postgres(&why))
            QSKIP(qPrintable("PostgreSQL cannot start here: " + why));
        if (!broker.start(&why))
            QSKIP(qPrintable("mosquitto cannot start here: " + why));
        addMeter(201);
        addMeter(202);
        // A subscriber whose session the broker keeps while it is away.
        QProcess subscriber;
        subscriber.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "sky/#", "-v",
                                           "-q", "1", "-c", "-i", "velmora-test"});
        if (!subscriber.waitForStarted())
            QSKIP("mosquitto_sub cannot start here");
        QByteArray received;
        connect(&subscriber, &QProcess::readyReadStandardOutput, this,
                [&] { received += subscriber.readAllStandardOutput(); });
        QTest::qWait(300);

        const QString csv = path("fleet.csv");
        const QString db = path("fleet.sqlite");
        auto process = start({"monitor", "--config", config("every = 0.25\ntimeout = 500", {"east", "west"}), "--out",
                              csv, "--db", db, "--pg", pg.conninfo(), "--mqtt",
                              QStringLiteral("127.0.0.1:%1").arg(broker.port()), "--topic-prefix", "sky/"});
        if (outages) {
            QTest::qWait(1200);
            QVERIFY2(pg.restart(&why), qPrintable(why));
            QTest::qWait(300);
            broker.stop();
            QTest::qWait(2000);
            QVERIFY(broker.startServer(&why));
        }
        QTest::qWait(2500);
        signalProcess(*process, SIGTERM);
        QString err;
        QCOMPARE(finish(*process, &err), 0);
        if (outages) {
            QVERIFY2(err.contains("PostgreSQL: ") || err.contains("MQTT: "), qPrintable(err));
        } else {
            QVERIFY2(err.isEmpty(), qPrintable(err));
        }

        const QStringList rows = sorted(csvKeys(csv));
        QVERIFY2(rows.size() >= 16, qPrintable(QString::number(rows.size()))); // 8 or more of each meter
        // Compared as multisets: two readings of a second may look alike in
        // every column a sink keeps, and each must still be there once.
        {
            auto lite = QSqlDatabase::addDatabase("QSQLITE", "lite");
            lite.setDatabaseName(db);
            QVERIFY(lite.open());
            QCOMPARE(sorted(sqlKeys(lite, "SELECT meter, utc, mpsas, counter FROM readings")), rows);
            auto server = QSqlDatabase::addDatabase("QPSQL", "pg");
            server.setConnectOptions(pg.conninfo());
            QVERIFY2(server.open(), qPrintable(server.lastError().text()));
            QCOMPARE(sorted(sqlKeys(server, "SELECT meter, taken_at, mpsas, counter FROM readings")), rows);
            // The documented schema: time with zone, an index on meter and time.
            QSqlQuery type("SELECT data_type FROM information_schema.columns WHERE table_name = 'readings' AND "
                           "column_name = 'taken_at'",
                           server);
            QVERIFY(type.next());
            QCOMPARE(type.value(0).toString(), "timestamp with time zone");
            lite.close();
            server.close();
        }
        QSqlDatabase::removeDatabase("lite");
        QSqlDatabase::removeDatabase("pg");

        QTRY_COMPARE_WITH_TIMEOUT(mqttKeys(received).size(), rows.size(), 15000);
        QStringList statuses;
        int repeats = 0;
        QCOMPARE(sorted(mqttKeys(received, &statuses, &repeats)), rows);
        if (!outages)
            QCOMPARE(repeats, 0);
        // Retained statuses: each meter online while read, offline at the end.
        for (const char *meter : {"east", "west"}) {
            QVERIFY(statuses.contains(QString("sky/%1/status online").arg(meter)));
            QCOMPARE(statuses.filter(QString("sky/%1/status").arg(meter)).last(),
                     QString("sky/%1/status offline").arg(meter));
        }
        subscriber.terminate();
        subscriber.waitForFinished();
    }

    // A gap in a logging meter's readings is filled from its logger: the
    // records it made strictly between the seconds of the reading before the
    // gap and the reading after (a record at a reading's second is that
    // reading's), each once, marked as the logger's, with a line that says
    // how many and from when to when. After a stop of a few seconds (the
    // newest reading kept in the state folder between the runs, PostgreSQL
    // marking them too), after a silent stretch within one run, and after
    // the store was erased meanwhile (what it still holds, said so). The
    // fill costs no slot.
    void gapsFilledFromTheLogger_data()
    {
        QTest::addColumn<QString>("gap");
        QTest::newRow("a stop of a few seconds") << "stop";
        QTest::newRow("a silent stretch") << "silent";
        QTest::newRow("the store erased meanwhile") << "erased";
    }
    void gapsFilledFromTheLogger()
    {
        QFETCH(QString, gap);
        SimMeter::Options options;
        options.meter.model = 6;
        options.meter.serial = 401;
        options.keepLog = false;
        options.logsInRealTime = true;
        m_meters.push_back(std::make_unique<SimMeter>(options));
        SimMeter &meter = *m_meters.back();
        QVERIFY(meter.listenTcp(ownLoopback(), 0));
        meter.model().triggerMode = 1; // a record every second
        meter.model().triggerSeconds = 1;
        QString why;
        const bool withPg = gap == "stop" && postgres(&why);
        const QString csv = path("gap.csv");
        const QString fleet = config("every = 0.5\ntimeout = 300", {"roof"});
        QStringList arguments{"monitor", "--config", fleet, "--out", csv};
        if (withPg)
            arguments << "--pg" << m_pg.conninfo();
        QString err;
        if (gap == "silent") {
            auto process = start(arguments + QStringList{"--count", "18"});
            QTest::qWait(2000);
            meter.setFault("rx", {SimMeter::Fault::Silent, 0});
            QTest::qWait(3500);
            meter.clearFaults();
            QCOMPARE(finish(*process, &err), 2); // the silent stretch's slots are lost
            QVERIFY2(err.contains("meter roof: answering again since "), qPrintable(err));
        } else {
            auto first = start(arguments + QStringList{"--count", "4"});
            QCOMPARE(finish(*first, &err), 0);
            QTest::qWait(1500);
            if (gap == "erased")
                meter.model().erase();
            QTest::qWait(2500);
            auto second = start(arguments + QStringList{"--count", "6"});
            QCOMPARE(finish(*second, &err), 0);
            QVERIFY2(!err.contains("missed"), qPrintable(err));
        }
        // The gap: the longest stretch between two readings.
        QList<qint64> readings; // seconds
        QList<qint64> filled;
        QFile in(csv);
        QVERIFY(in.open(QIODevice::ReadOnly));
        in.readLine();
        while (!in.atEnd()) {
            const QString line = QString::fromUtf8(in.readLine().trimmed());
            const QStringList f = line.split(u',');
            QCOMPARE(f.size(), 10);
            const qint64 second = QDateTime::fromString(f[0], Qt::ISODate).toSecsSinceEpoch();
            if (f[9] == "logger") {
                QVERIFY2(f[3].isEmpty() && f[4].isEmpty() && f[5].isEmpty() && f[7] == "roof" && f[8] == "401",
                         qPrintable(line));
                filled << second;
            } else {
                QCOMPARE(f[9], QString("reading"));
                readings << second;
            }
        }
        std::sort(readings.begin(), readings.end());
        qint64 from = 0, until = 0;
        for (qsizetype i = 1; i < readings.size(); ++i)
            if (readings[i] - readings[i - 1] > until - from)
                from = readings[i - 1], until = readings[i];
        QVERIFY2(until - from >= 2, qPrintable(QString("%1 to %2").arg(from).arg(until)));
        QList<qint64> expected;
        for (const LogRecord &record : meter.model().records())
            if (const qint64 second = record.when.toSecsSinceEpoch(); second > from && second < until)
                expected << second;
        QVERIFY(!expected.isEmpty());
        std::sort(filled.begin(), filled.end());
        QCOMPARE(filled, expected);
        const auto hhmm = [](qint64 second) { return QDateTime::fromSecsSinceEpoch(second).toString("HH:mm"); };
        const QString line =
            QString("meter roof: %1 filled from its logger, %2")
                .arg(expected.size() == 1 ? QString("1 record") : QString("%1 records").arg(expected.size()),
                     expected.size() == 1 ? hhmm(expected.first())
                                          : hhmm(expected.first()) + " to " + hhmm(expected.last()));
        QVERIFY2(err.contains(line + (gap == "erased" ? " (its store holds nothing older: erased since?)\n" : "\n")),
                 qPrintable(line + "\n" + err));
        if (withPg) {
            auto server = QSqlDatabase::addDatabase("QPSQL", "pg");
            server.setConnectOptions(m_pg.conninfo());
            QVERIFY2(server.open(), qPrintable(server.lastError().text()));
            QSqlQuery query("SELECT source, count(*), count(counter) FROM readings GROUP BY source ORDER BY source",
                            server);
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QString("logger"));
            QCOMPARE(query.value(1).toLongLong(), qint64(expected.size()));
            QCOMPARE(query.value(2).toLongLong(), 0); // no counter in a logger's record
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QString("reading"));
            QCOMPARE(query.value(1).toLongLong(), qint64(readings.size()));
            query = QSqlQuery();
            server.close();
        }
        QSqlDatabase::removeDatabase("pg");
    }

    // A server away for a whole run: its readings wait in the outbox, and the
    // next run, with the server back, delivers them first, each once.
    void outboxWaitsForTheNextRun_data()
    {
        QTest::addColumn<QString>("sink");
        QTest::newRow("PostgreSQL") << "pg";
        QTest::newRow("MQTT") << "mqtt";
    }
    void outboxWaitsForTheNextRun()
    {
        QFETCH(QString, sink);
        servers::Postgres &pg = m_pg;
        servers::Mosquitto broker;
        QString why;
        const bool started = sink == "pg" ? postgres(&why) : broker.start(&why);
        if (!started)
            QSKIP(qPrintable(sink + " cannot start here: " + why));
        addMeter(301);
        const QString csv = path("fleet.csv");
        const QString ini = config("every = 0.2\ntimeout = 500", {"solo"});
        QProcess subscriber;
        QByteArray received;
        QStringList target;
        if (sink == "pg") {
            pg.stop();
            target = {"--pg", pg.conninfo()};
        } else {
            // A persistent session, then the broker away for the first run.
            subscriber.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t",
                                               "sky/+/reading", "-v", "-q", "1", "-c", "-i", "velmora-spool"});
            QVERIFY(subscriber.waitForStarted());
            connect(&subscriber, &QProcess::readyReadStandardOutput, this,
                    [&] { received += subscriber.readAllStandardOutput(); });
            QTest::qWait(300);
            broker.stop();
            target = {"--mqtt", QStringLiteral("127.0.0.1:%1").arg(broker.port())};
        }
        QString err;
        auto first = start(QStringList{"monitor", "--config", ini, "--count", "3", "--out", csv} + target);
        QCOMPARE(finish(*first, &err), 0); // every reading was taken; the server's share waits
        QVERIFY2(err.contains("wait in " + path("state") + "/velmora/"), qPrintable(err));
        QVERIFY2(err.contains("for the next run"), qPrintable(err));

        QVERIFY2(sink == "pg" ? pg.restart(&why) : broker.startServer(&why), qPrintable(why));
        auto second = start(QStringList{"monitor", "--config", ini, "--count", "2", "--out", csv} + target);
        QCOMPARE(finish(*second, &err), 0);
        QVERIFY2(err.isEmpty(), qPrintable(err));
        const QStringList rows = sorted(csvKeys(csv));
        QCOMPARE(rows.size(), 5);
        if (sink == "pg") {
            auto server = QSqlDatabase::addDatabase("QPSQL", "pg");
            server.setConnectOptions(pg.conninfo());
            QVERIFY2(server.open(), qPrintable(server.lastError().text()));
            QCOMPARE(sorted(sqlKeys(server, "SELECT meter, taken_at, mpsas, counter FROM readings")), rows);
            server.close();
            server = QSqlDatabase();
            QSqlDatabase::removeDatabase("pg");
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(mqttKeys(received).size(), rows.size(), 15000);
            QCOMPARE(sorted(mqttKeys(received)), rows);
            subscriber.terminate();
            subscriber.waitForFinished();
        }
        // The outbox is empty: every reading was acknowledged.
        const QStringList outboxes = QDir(path("state") + "/velmora").entryList({"*.outbox"}, QDir::Files);
        QCOMPARE(outboxes.size(), 1);
        {
            QSqlDatabase box = QSqlDatabase::addDatabase("QSQLITE", "box");
            box.setDatabaseName(path("state") + "/velmora/" + outboxes.first());
            QVERIFY(box.open());
            QSqlQuery count("SELECT count(*) FROM readings", box);
            QVERIFY(count.next());
            QCOMPARE(count.value(0).toInt(), 0);
            box.close();
        }
        QSqlDatabase::removeDatabase("box");
    }
};

QTEST_MAIN(TestFleet)
#include "tst_fleet.moc"
