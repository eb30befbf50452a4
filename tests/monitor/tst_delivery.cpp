#include "fleetkeys.h"
#include "loopback.h"
#include "monitor/mqtt/mqtttestbroker.h"
#include "monitor/postgresql/pgsink.h"
#include "monitor/postgresql/pgtestserver.h"
#include "shardedmain.h"
#include "signalprocess.h"
#include "simmeter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace fleetkeys;

// Delivery of `velmora monitor` to real PostgreSQL and MQTT servers, started
// once for the whole run on loopback, when the monitor is killed, stopped
// while a server hangs, refused for good, or shares a machine with another
// monitor. The oracle throughout: every reading in the CSV file (written
// after the reading is committed to the outboxes) reaches its own server,
// PostgreSQL exactly once and MQTT at least once, and no other.
class TestDelivery : public QObject
{
    Q_OBJECT

    servers::Postgres m_pg;
    servers::Mosquitto m_broker;
    servers::Mosquitto m_guardedBroker; // takes only user sky with password "night owl"
    QString m_noServers;                // why the servers could not be started
    QSqlDatabase m_admin;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<std::unique_ptr<SimMeter>> m_meters;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString broker() const { return QStringLiteral("127.0.0.1:%1").arg(m_broker.port()); }
    QString conninfo(const QString &user = QStringLiteral("velmora"), const QString &db = QStringLiteral("postgres"))
    {
        return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3").arg(m_pg.port()).arg(db, user);
    }

    void addMeters(int n)
    {
        for (int i = 0; i < n; ++i) {
            SimMeter::Options options;
            options.meter.model = 6;
            options.meter.serial = 700 + qint32(m_meters.size());
            options.keepLog = false;
            m_meters.push_back(std::make_unique<SimMeter>(options));
            QVERIFY(m_meters.back()->listenTcp(ownLoopback(), 0));
        }
    }
    // The meters as groups named <name>0, <name>1 ...: a reading's meter
    // name tells which run, and so which target, it was taken for.
    QString config(const QString &shared, const QString &name = QStringLiteral("m"))
    {
        QString text = shared + u'\n';
        for (size_t i = 0; i < m_meters.size(); ++i)
            text += QStringLiteral("[%1%2]\nhost = %3:%4\n")
                        .arg(name)
                        .arg(i)
                        .arg(ownLoopbackText())
                        .arg(m_meters[i]->tcpPort());
        const QString file = path(QStringLiteral("fleet-%1.ini").arg(name));
        QFile out(file);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(text.toUtf8());
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                           QFileDevice::ReadOther);
        return file;
    }
    std::unique_ptr<QProcess> start(const QStringList &arguments, const QString &program = QStringLiteral(VELMORA_CLI),
                                    const QHash<QString, QString> &env = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_STATE_HOME", path("state"));
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            environment.insert(it.key(), it.value());
        process->setProcessEnvironment(environment);
        process->start(program, arguments);
        process->waitForStarted();
        return process;
    }
    // Waits for the end with the event loop running, so the meters answer.
    static int finish(QProcess &process, QString *err = nullptr, int ms = 30000)
    {
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms))
            process.kill();
        process.waitForFinished(2000);
        if (err)
            *err = QString::fromLocal8Bit(process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // SIGTERM, and how long the monitor took to end.
    static qint64 terminate(QProcess &process, int &code, QString &err)
    {
        QElapsedTimer clock;
        clock.start();
        if (process.state() != QProcess::NotRunning && process.processId() > 0)
            signalProcess(process, SIGTERM);
        code = finish(process, &err, 20000);
        return clock.elapsed();
    }
    QList<Key> pgKeys(const QString &table)
    {
        return sqlKeys(m_admin, "SELECT meter, taken_at, mpsas, counter FROM " + table);
    }
    bool exec(const QString &statement)
    {
        QSqlQuery query(m_admin);
        if (!query.exec(statement)) {
            qWarning() << statement << query.lastError().text();
            return false;
        }
        return true;
    }
    // Readings waiting in the outboxes of one kind ("postgresql", "mqtt") in the state folder.
    qint64 waiting(const QString &kind)
    {
        qint64 total = 0;
        const QDir folder(path("state/velmora"));
        for (const QString &name : folder.entryList({kind + "-*.outbox"}, QDir::Files)) {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "look");
                db.setDatabaseName(folder.filePath(name));
                if (db.open()) {
                    QSqlQuery query("SELECT count(*) FROM readings", db);
                    if (query.next())
                        total += query.value(0).toLongLong();
                }
                db.close();
            }
            QSqlDatabase::removeDatabase("look");
        }
        return total;
    }
    // Every reading of `csv` is in `table` (whose key keeps each reading
    // once) and came from the broker under `prefix`; at most `extra` more
    // readings are there than the file holds (those committed to the outbox
    // by a run killed before it wrote them to the file). With `theirs`, the
    // name every meter of another target's runs begins with: none of theirs
    // is in the table or under the prefix.
    void checkDelivered(const QString &csv, const QString &table, const QString &prefix, const QByteArray &received,
                        qsizetype extra = 0, const QString &theirs = {})
    {
        const QList<Key> rows = csvKeys(csv);
        QVERIFY2(!rows.isEmpty(), qPrintable(csv));
        const QList<Key> stored = pgKeys(table);
        // Compared as multisets: two readings of a second may look alike in
        // every column the file keeps.
        QHash<Key, int> have;
        for (const Key &k : stored)
            ++have[k];
        QHash<Key, int> want;
        for (const Key &k : rows)
            ++want[k];
        for (auto it = want.cbegin(); it != want.cend(); ++it)
            QVERIFY2(have.value(it.key()) >= it.value(), qPrintable(QString("%1: %2 in the file, %3 in %4")
                                                                        .arg(it.key())
                                                                        .arg(it.value())
                                                                        .arg(have.value(it.key()))
                                                                        .arg(table)));
        QVERIFY2(
            stored.size() - rows.size() <= extra,
            qPrintable(QString("%1 readings in %2, %3 in the file").arg(stored.size()).arg(table).arg(rows.size())));
        QHash<Key, QString> prefixes;
        if (!prefix.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    prefixes.clear();
                    mqttKeys(received, nullptr, nullptr, &prefixes);
                    return std::all_of(rows.begin(), rows.end(),
                                       [&](const Key &k) { return prefixes.value(k) == prefix; });
                }(),
                15000);
        }
        if (!theirs.isEmpty()) {
            for (const Key &k : stored)
                QVERIFY2(!k.startsWith(theirs), qPrintable(k + " of another target reached " + table));
            for (auto it = prefixes.cbegin(); it != prefixes.cend(); ++it)
                QVERIFY2(!(it.key().startsWith(theirs) && it.value() == prefix),
                         qPrintable(it.key() + " of another target reached " + prefix));
        }
    }

    // A subscriber with a session the broker keeps while either is away.
    struct Subscriber {
        QProcess process;
        QByteArray received;
    };
    std::unique_ptr<Subscriber> subscribe(const QStringList &topics, const QString &id)
    {
        auto s = std::make_unique<Subscriber>();
        QStringList arguments{"-h", "127.0.0.1", "-p", QString::number(m_broker.port()), "-v", "-q", "1",
                              "-c", "-i",        id};
        for (const QString &topic : topics)
            arguments << "-t" << topic;
        Subscriber *raw = s.get();
        connect(&s->process, &QProcess::readyReadStandardOutput, this,
                [raw] { raw->received += raw->process.readAllStandardOutput(); });
        s->process.start("mosquitto_sub", arguments);
        s->process.waitForStarted();
        QTest::qWait(300);
        return s;
    }

    // One seed of the kill test: rounds of a monitor killed at a random
    // moment, alternating between two targets, with the broker stopped and
    // a table locked at random in between; then a run to each target that
    // ends in order; then the oracle.
    void killSeed(quint32 seed)
    {
        qInfo("kill test seed %u (VELMORA_KILL_SEED=%u replays it)", seed, seed);
        QRandomGenerator random(seed);
        const QString tables[2] = {QString("kill%1_a").arg(seed), QString("kill%1_b").arg(seed)};
        const QString prefixes[2] = {QString("k%1a/").arg(seed), QString("k%1b/").arg(seed)};
        const QString csvs[2] = {path(QString("kill%1_a.csv").arg(seed)), path(QString("kill%1_b.csv").arg(seed))};
        for (const QString &table : tables)
            QVERIFY(exec(PgSink::createTable(table)));
        auto subscriber = subscribe({prefixes[0] + "#", prefixes[1] + "#"}, QString("kill-test-%1").arg(seed));
        const QString ini[2] = {config("every = 0.1\ntimeout = 500", "a"), config("every = 0.1\ntimeout = 500", "b")};
        const auto run = [&](int target) {
            return start({"monitor", "--config", ini[target], "--out", csvs[target], "--pg", conninfo(), "--pg-table",
                          tables[target], "--mqtt", broker(), "--topic-prefix", prefixes[target]});
        };
        QSqlDatabase locker = QSqlDatabase::cloneDatabase(m_admin, "locker");
        QVERIFY(locker.open());
        bool locked = false;
        bool brokerUp = true;
        QString why;
        const int rounds = 6;
        for (int round = 0; round < rounds; ++round) {
            auto monitor = run(int(random.bounded(2)));
            QTest::qWait(200 + int(random.bounded(1300)));
            signalProcess(*monitor, SIGKILL);
            QVERIFY(monitor->waitForFinished(5000));
            // Trouble for the next round.
            switch (random.bounded(4)) {
            case 0:
                if (brokerUp)
                    m_broker.stop();
                else
                    QVERIFY2(m_broker.startServer(&why), qPrintable(why));
                brokerUp = !brokerUp;
                break;
            case 1:
                if (locked) {
                    QVERIFY(locker.commit());
                } else {
                    QVERIFY(locker.transaction());
                    QSqlQuery lock(locker);
                    QVERIFY(lock.exec("LOCK TABLE " + tables[random.bounded(2)] + " IN ACCESS EXCLUSIVE MODE"));
                }
                locked = !locked;
                break;
            default:
                break;
            }
        }
        if (locked)
            QVERIFY(locker.commit());
        locker.close();
        locker = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
        if (!brokerUp)
            QVERIFY2(m_broker.startServer(&why), qPrintable(why));
        // Each target's outbox is delivered by the next run to it.
        for (int target = 0; target < 2; ++target) {
            auto monitor = run(target);
            QTest::qWait(1500);
            int code = 0;
            QString err;
            const qint64 took = terminate(*monitor, code, err);
            QVERIFY2(code == 0, qPrintable(err));
            QVERIFY2(took < 10000, qPrintable(QString::number(took)));
        }
        QCOMPARE(waiting("postgresql"), 0);
        QCOMPARE(waiting("mqtt"), 0);
        for (int target = 0; target < 2; ++target)
            checkDelivered(csvs[target], tables[target], prefixes[target], subscriber->received,
                           qsizetype(rounds * m_meters.size()), target == 0 ? "b" : "a");
        subscriber->process.terminate();
        subscriber->process.waitForFinished();
    }

private slots:
    void initTestCase()
    {
        QString why;
        if (!m_pg.start(&why) || !m_broker.start(&why)) {
            m_noServers = why;
            return;
        }
        // Users: one that may only read, one that may only INSERT into an
        // existing table, one that needs a password.
        m_admin = QSqlDatabase::addDatabase("QPSQL", "admin");
        m_admin.setConnectOptions(conninfo());
        QVERIFY2(m_admin.open(), qPrintable(m_admin.lastError().text()));
        QVERIFY(exec("CREATE ROLE reader LOGIN"));
        QVERIFY(exec("CREATE ROLE writer LOGIN"));
        QVERIFY(exec("CREATE ROLE sky_pw LOGIN PASSWORD 'right'"));
        QVERIFY(exec(PgSink::createTable("guarded")));
        QVERIFY(exec("GRANT SELECT ON guarded TO reader"));
        QVERIFY(exec(PgSink::createTable("inserts_only")));
        QVERIFY(exec("GRANT INSERT ON inserts_only TO writer"));
        QFile hba(m_pg.hbaFile());
        QVERIFY(hba.open(QIODevice::ReadOnly));
        const QByteArray rules = "host all sky_pw 127.0.0.1/32 scram-sha-256\n" + hba.readAll();
        hba.close();
        QVERIFY(hba.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hba.write(rules);
        hba.close();
        QVERIFY2(m_pg.reload(&why), qPrintable(why));

        m_dir = std::make_unique<QTemporaryDir>();
        const QString passwords = path("passwords");
        QProcess passwd;
        passwd.start("mosquitto_passwd", {"-c", "-b", passwords, "sky", "night owl"});
        if (passwd.waitForFinished() && passwd.exitCode() == 0)
            m_guardedBroker.start(&why, QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords));
    }
    void init()
    {
        if (!m_noServers.isEmpty())
            QSKIP(qPrintable("the servers cannot start here: " + m_noServers));
        m_meters.clear();
        m_dir = std::make_unique<QTemporaryDir>();
    }
    void cleanup() { m_meters.clear(); }
    void cleanupTestCase()
    {
        m_admin.close();
        m_admin = QSqlDatabase();
        QSqlDatabase::removeDatabase("admin");
    }

    // Killed at random moments over several runs: nothing committed is lost,
    // nothing is stored twice, nothing reaches another target. Fixed seeds
    // here; VELMORA_KILL_SECONDS=n tries fresh seeds for that long,
    // VELMORA_KILL_SEED=n replays one.
    void killedAtRandomMoments()
    {
        addMeters(6);
        QList<quint32> seeds{11, 29};
        if (const QByteArray seed = qgetenv("VELMORA_KILL_SEED"); !seed.isEmpty())
            seeds = {seed.toUInt()};
        const qint64 seconds = qEnvironmentVariableIntValue("VELMORA_KILL_SECONDS");
        if (seconds > 0) {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < seconds * 1000) {
                killSeed(QRandomGenerator::system()->bounded(1u, 1000000u));
                if (QTest::currentTestFailed())
                    return;
            }
            return;
        }
        for (const quint32 seed : seeds) {
            killSeed(seed);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A stop signal while a server hangs or is away: the run ends within
    // 10 s, what was not delivered waits in the outbox, and the next run
    // delivers it.
    void stopWhileAServerHangs_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("table locked") << "lock";
        QTest::newRow("broker stopped") << "broker";
    }
    void stopWhileAServerHangs()
    {
        QFETCH(QString, trouble);
        addMeters(3);
        const QString table = "hang_" + trouble;
        const QString prefix = "hang" + trouble + "/";
        QVERIFY(exec(PgSink::createTable(table)));
        auto subscriber = subscribe({prefix + "#"}, "hang-" + trouble);
        const QString csv = path("hang.csv");
        const QStringList arguments{"monitor",  "--config",   config("every = 0.1\ntimeout = 500"),
                                    "--out",    csv,          "--pg",
                                    conninfo(), "--pg-table", table,
                                    "--mqtt",   broker(),     "--topic-prefix",
                                    prefix};
        QSqlDatabase locker = QSqlDatabase::cloneDatabase(m_admin, "locker");
        QVERIFY(locker.open());
        auto monitor = start(arguments);
        QTest::qWait(800);
        QString why;
        if (trouble == "lock") {
            QVERIFY(locker.transaction());
            QSqlQuery lock(locker);
            QVERIFY(lock.exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"));
        } else {
            m_broker.stop();
        }
        QTest::qWait(2500);
        int code = 0;
        QString err;
        const qint64 took = terminate(*monitor, code, err);
        QVERIFY2(took < 10000, qPrintable(QString("ended %1 ms after SIGTERM").arg(took)));
        QVERIFY2(code == 0, qPrintable(err));
        QVERIFY2(err.contains(QRegularExpression("(PostgreSQL|MQTT): \\d+ readings wait in .*/velmora/.*\\.outbox for "
                                                 "the next run")),
                 qPrintable(err));
        QVERIFY(waiting(trouble == "lock" ? "postgresql" : "mqtt") > 0);
        if (trouble == "lock") {
            QVERIFY(locker.commit());
            // Half of what waits reached the table before (its COMMIT's
            // answer lost, as it were): the next run's batch is stored
            // before in part, and its rows go in once each all the same.
            const QStringList outboxes = QDir(path("state/velmora")).entryList({"postgresql-*.outbox"}, QDir::Files);
            QCOMPARE(outboxes.size(), 1);
            {
                QSqlDatabase box = QSqlDatabase::addDatabase("QSQLITE", "stored-before");
                box.setDatabaseName(path("state/velmora/" + outboxes.first()));
                QVERIFY(box.open());
                QSqlQuery rows(box);
                QVERIFY(rows.exec("SELECT payload FROM readings ORDER BY id"));
                for (int n = 0; rows.next(); ++n) {
                    const QJsonObject r = QJsonDocument::fromJson(rows.value(0).toByteArray()).object();
                    if (n % 2 == 0)
                        QVERIFY(exec(QString("INSERT INTO %1 (meter, serial, taken_at, mpsas, frequency_hz, counter, "
                                             "period_s, temperature_c) VALUES ('%2', %3, TIMESTAMPTZ 'epoch' + %4 * "
                                             "INTERVAL '1 millisecond', %5, %6, %7, %8, %9)")
                                         .arg(table, r["meter"].toString())
                                         .arg(r["serial"].toInt())
                                         .arg(qint64(r["ms"].toDouble()))
                                         .arg(r["mpsas"].toDouble(), 0, 'g', 17)
                                         .arg(r["frequency_hz"].toInt())
                                         .arg(r["counter"].toInt())
                                         .arg(r["period_s"].toDouble(), 0, 'g', 17)
                                         .arg(r["temperature_c"].toDouble(), 0, 'g', 17)));
                }
            }
            QSqlDatabase::removeDatabase("stored-before");
            QVERIFY(!pgKeys(table).isEmpty());
        } else {
            QVERIFY2(m_broker.startServer(&why), qPrintable(why));
        }
        locker.close();
        locker = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");

        monitor = start(arguments);
        QTest::qWait(1500);
        QCOMPARE(terminate(*monitor, code, err) < 10000, true);
        QVERIFY2(code == 0, qPrintable(err));
        QCOMPARE(waiting("postgresql") + waiting("mqtt"), 0);
        checkDelivered(csv, table, prefix, subscriber->received);
        subscriber->process.terminate();
        subscriber->process.waitForFinished();
    }

    // Trouble under a run: a table dropped is made again (an outage, not a
    // refusal); an outbox deleted keeps what waited in a new file of its
    // name; a damaged outbox is set aside, what can be read of it is
    // salvaged and delivered with the new readings, and the run says so
    // and exits 3.
    void outboxTrouble_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("table dropped") << "dropped";
        QTest::newRow("outbox deleted") << "deleted";
        QTest::newRow("outbox damaged") << "damaged";
    }
    void outboxTrouble()
    {
        QFETCH(QString, trouble);
        addMeters(trouble == "damaged" ? 10 : 2);
        const QString table = "trouble_" + trouble;
        QVERIFY(exec(PgSink::createTable(table)));
        const QString csv = path("trouble.csv");
        QString pg = conninfo();
        if (trouble == "deleted") {
            QTcpServer probe; // a port where no server listens: every reading waits
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            pg = QStringLiteral("host=127.0.0.1 port=%1 dbname=postgres user=velmora").arg(probe.serverPort());
        }
        const auto arguments = [&](const QString &out) {
            return QStringList{"monitor",    "--config", config("every = 0.1\ntimeout = 500"), "--out", out, "--pg", pg,
                               "--pg-table", table};
        };
        const auto outboxFile = [&] {
            const QDir folder(path("state/velmora"));
            const QStringList found = folder.entryList({"postgresql-*.outbox"}, QDir::Files);
            return found.size() == 1 ? folder.filePath(found.first()) : QString();
        };
        QSqlDatabase locker = QSqlDatabase::cloneDatabase(m_admin, "locker");
        QVERIFY(locker.open());
        if (trouble == "damaged") {
            // Readings wait behind a locked table; then pages in the middle
            // of their outbox are overwritten.
            QVERIFY(locker.transaction());
            QSqlQuery lock(locker);
            QVERIFY(lock.exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"));
        }
        auto monitor = start(arguments(csv));
        QTest::qWait(1000);
        if (trouble == "dropped") {
            // Dropped once the monitor has delivered into it.
            QTRY_VERIFY_WITH_TIMEOUT(!pgKeys(table).isEmpty(), 10000);
            QVERIFY(exec("DROP TABLE " + table));
        } else if (trouble == "deleted") {
            const QString file = outboxFile();
            QVERIFY(!file.isEmpty());
            QVERIFY(QFile::remove(file)); // its WAL and shared memory left behind
        }
        QTest::qWait(trouble == "damaged" ? 1500 : 2500);
        int code = 0;
        QString err;
        terminate(*monitor, code, err);
        if (trouble == "damaged")
            QVERIFY(locker.commit());
        locker.close();
        locker = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
        QVERIFY2(code == 0, qPrintable(err));
        if (trouble == "dropped") {
            QVERIFY2(err.contains("is gone; it is made again"), qPrintable(err));
            QVERIFY(!pgKeys(table).isEmpty());
            QCOMPARE(waiting("postgresql"), 0);
            return;
        }
        if (trouble == "deleted") {
            QVERIFY2(err.contains("was deleted or replaced under the run"), qPrintable(err));
            QCOMPARE(waiting("postgresql"), qint64(csvKeys(csv).size()));
            // Nothing of the deleted file is left beside the new one.
            const QStringList left = QDir(path("state/velmora")).entryList({"postgresql-*"}, QDir::Files);
            QVERIFY2(left.filter("replaced").isEmpty() && left.filter(".outbox").size() <= 4,
                     qPrintable(left.join(' ')));
            return;
        }
        const qint64 before = waiting("postgresql");
        QVERIFY2(before > 100, qPrintable(QString::number(before)));
        {
            QFile file(outboxFile());
            QVERIFY(file.open(QIODevice::ReadWrite));
            const qint64 pages = file.size() / 4096;
            QVERIFY(pages > 6);
            for (qint64 page = pages / 2; page < pages / 2 + 2; ++page) {
                file.seek(page * 4096);
                file.write(QByteArray(4096, '\x55'));
            }
        }
        const QString after = path("after.csv");
        monitor = start(arguments(after));
        QTest::qWait(2000);
        terminate(*monitor, code, err);
        QCOMPARE(code, 3);
        static const QRegularExpression told("was damaged \\(.*\\): (\\d+) readings salvaged, up to (\\d+) could not "
                                             "be read; the damaged file is kept as \\S+\\.damaged-");
        const auto match = told.match(err);
        QVERIFY2(match.hasMatch(), qPrintable(err));
        QVERIFY(match.captured(1).toLongLong() > 0 && match.captured(1).toLongLong() < before);
        QVERIFY(match.captured(2).toLongLong() > 0);
        // The salvaged readings and the new ones reached the table.
        QCOMPARE(waiting("postgresql"), 0);
        const QList<Key> stored = pgKeys(table);
        QCOMPARE(qint64(stored.size()), match.captured(1).toLongLong() + csvKeys(after).size());
        for (const Key &key : csvKeys(after))
            QVERIFY2(stored.contains(key), qPrintable(key));
    }

    // Readings leave the outbox only at their server's acknowledgement: a
    // COMMIT refused (by a constraint checked at commit) leaves them
    // waiting, as does a broker that hangs, then dies; the next run
    // delivers every one.
    void acknowledgedOnly_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("a COMMIT refused") << "commit";
        QTest::newRow("a broker that hangs, then dies") << "broker";
    }
    void acknowledgedOnly()
    {
        QFETCH(QString, trouble);
        addMeters(2);
        const QString table = "acknowledged_" + trouble;
        const QString prefix = "ack" + trouble + "/";
        QVERIFY(exec(PgSink::createTable(table)));
        const QString csv = path("acknowledged.csv");
        std::unique_ptr<Subscriber> subscriber;
        QByteArray earlier; // what a subscriber before the broker's restart received
        QStringList arguments{"monitor", "--config", config("every = 0.2\ntimeout = 500"), "--out", csv};
        if (trouble == "commit") {
            QVERIFY(exec("CREATE OR REPLACE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$"));
            QVERIFY(exec("CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON " + table +
                         " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()"));
            arguments << "--pg" << conninfo() << "--pg-table" << table;
        } else {
            subscriber = subscribe({prefix + "#"}, "acknowledged-" + trouble);
            arguments << "--mqtt" << broker() << "--topic-prefix" << prefix;
        }
        auto monitor = start(arguments);
        QTest::qWait(800);
        if (trouble == "broker")
            QVERIFY(m_broker.pid() > 0 && ::kill(pid_t(m_broker.pid()), SIGSTOP) == 0);
        QTest::qWait(1500);
        if (trouble == "broker") {
            QVERIFY(m_broker.pid() > 0 && ::kill(pid_t(m_broker.pid()), SIGKILL) == 0);
            m_broker.stop();
        }
        QTest::qWait(500);
        int code = 0;
        QString err;
        terminate(*monitor, code, err);
        QVERIFY2(code == 0, qPrintable(err));
        const qint64 taken = csvKeys(csv).size();
        QVERIFY(taken > 0);
        if (trouble == "commit") {
            QVERIFY2(err.contains("refused at commit"), qPrintable(err));
            QCOMPARE(pgKeys(table).size(), 0);
            QCOMPARE(waiting("postgresql"), taken);
            QVERIFY(exec("DROP TRIGGER refuse ON " + table));
        } else {
            QVERIFY(waiting("mqtt") > 0);
            QString why;
            QVERIFY2(m_broker.startServer(&why), qPrintable(why));
            // The broker killed kept no sessions: the subscriber subscribes again.
            earlier = subscriber->received;
            subscriber->process.terminate();
            subscriber->process.waitForFinished();
            subscriber = subscribe({prefix + "#"}, "acknowledged-" + trouble);
        }
        // The next run delivers all of them.
        monitor = start(arguments);
        QTest::qWait(1500);
        terminate(*monitor, code, err);
        QVERIFY2(code == 0, qPrintable(err));
        QCOMPARE(waiting("postgresql") + waiting("mqtt"), 0);
        if (trouble == "commit") {
            QCOMPARE(sorted(pgKeys(table)), sorted(csvKeys(csv)));
        } else {
            const QList<Key> rows = csvKeys(csv);
            const auto allReceived = [&] {
                QHash<Key, QString> prefixes;
                mqttKeys(earlier + subscriber->received, nullptr, nullptr, &prefixes);
                return std::all_of(rows.begin(), rows.end(), [&](const Key &k) { return prefixes.value(k) == prefix; });
            };
            QTRY_VERIFY_WITH_TIMEOUT(allReceived(), 15000);
            subscriber->process.terminate();
            subscriber->process.waitForFinished();
        }
    }

    // The service's PostgreSQL password, as the manual's recipe gives it:
    // LoadCredential=pgpass:/etc/velmora/NAME.pgpass puts the file in
    // $CREDENTIALS_DIRECTORY, Environment=PGPASSFILE=%d/pgpass names it.
    // A private file lets the monitor in; one others can read is ignored by
    // libpq (a refusal, the run going on) and named by --check-config.
    void pgPasswordFromACredential_data()
    {
        QTest::addColumn<bool>("owned");
        QTest::newRow("mode 600") << true;
        QTest::newRow("others can read it") << false;
    }
    void pgPasswordFromACredential()
    {
        QFETCH(bool, owned);
        addMeters(1);
        const QString table = owned ? "pw_ok" : "pw_open";
        QVERIFY(exec(PgSink::createTable(table)));
        QVERIFY(exec("GRANT INSERT ON " + table + " TO sky_pw"));
        const QString credentials = path("credentials");
        QVERIFY(QDir().mkpath(credentials));
        QFile pgpass(credentials + "/pgpass");
        QVERIFY(pgpass.open(QIODevice::WriteOnly));
        pgpass.write(QStringLiteral("127.0.0.1:%1:postgres:sky_pw:right\n").arg(m_pg.port()).toUtf8());
        pgpass.close();
        QVERIFY(pgpass.setPermissions(owned ? QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadGroup | QFileDevice::ReadOther));
        const QString csv = path("pw.csv");
        const QString ini = config("every = 0.2\ntimeout = 500\nout = " + csv + "\npg = " + conninfo("sky_pw") +
                                   "\npg-table = " + table);
        const QHash<QString, QString> env{{"CREDENTIALS_DIRECTORY", credentials},
                                          {"PGPASSFILE", credentials + "/pgpass"}};
        auto check = start({"monitor", "--check-config", ini}, QStringLiteral(VELMORA_CLI), env);
        QString err;
        QCOMPARE(finish(*check, &err), owned ? 0 : 1);
        if (!owned)
            QVERIFY2(err.contains(": others can read the password file; chmod 600 "), qPrintable(err));
        auto monitor = start({"monitor", "--config", ini, "--count", "4"}, QStringLiteral(VELMORA_CLI), env);
        QCOMPARE(finish(*monitor, &err), 0);
        if (owned) {
            QVERIFY2(!err.contains("refused"), qPrintable(err));
            QCOMPARE(pgKeys(table).size(), 4);
        } else {
            QVERIFY2(err.contains("PostgreSQL refused user sky_pw"), qPrintable(err));
            QCOMPARE(pgKeys(table).size(), 0);
        }
    }

    // Refusals that waiting will not mend stop only their sink, with what
    // to do: the run goes on with the other sinks (every reading in the CSV
    // rows), the readings taken stay in the outbox, and the status and the
    // metrics say so. A driver missing is found at the start: exit 3.
    void permanentErrors_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown database") << "pg:velmora:nosuch"
                                          << "postgresql"
                                          << "PostgreSQL has no database nosuch";
        QTest::newRow("wrong password") << "pg:sky_pw:postgres"
                                        << "postgresql"
                                        << "PostgreSQL refused user sky_pw: password authentication failed";
        QTest::newRow("no right to insert") << "pg:reader:postgres:guarded"
                                            << "postgresql"
                                            << "PostgreSQL refused user reader: permission denied for table guarded";
        QTest::newRow("no right to create the table")
            << "pg:reader:postgres:not_there"
            << "postgresql"
            << "PostgreSQL refused user reader: permission denied for schema public";
        QTest::newRow("a table that does not fit") << "pg:velmora:postgres:misfit"
                                                   << "postgresql"
                                                   << "column \"serial\" of relation \"misfit\" does not exist";
        QTest::newRow("no driver") << "nodriver"
                                   << "postgresql"
                                   << "the QPSQL driver is not installed: apt install libqt6sql6-psql";
        QTest::newRow("broker refuses anonymous clients") << "mqtt:"
                                                          << "mqtt"
                                                          << "refused an anonymous client";
        QTest::newRow("broker refuses the password") << "mqtt:wrong"
                                                     << "mqtt"
                                                     << "refused user sky (not authorised)";
    }
    void permanentErrors()
    {
        QFETCH(QString, target);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        addMeters(1);
        const QString csv = path("refused.csv");
        QStringList arguments{"monitor", "--config", config("every = 0.2\ntimeout = 500"), "--out", csv,
                              "--count", "4"};
        QString program = QStringLiteral(VELMORA_CLI);
        QHash<QString, QString> env{{"PGPASSWORD", "wrong"}};
        const QStringList parts = target.split(':');
        if (parts[0] == "pg") {
            if (parts.value(3) == "misfit")
                QVERIFY(exec("CREATE TABLE IF NOT EXISTS misfit (meter text, taken_at timestamptz)"));
            arguments << "--pg" << conninfo(parts[1], parts[2]) << "--pg-table" << parts.value(3, "readings");
        } else if (parts[0] == "nodriver") {
            // The program with a Qt whose plugins are elsewhere.
            program = path("velmora");
            QVERIFY(QFile::copy(QStringLiteral(VELMORA_CLI), program));
            QFile conf(path("qt.conf"));
            QVERIFY(conf.open(QIODevice::WriteOnly));
            conf.write("[Paths]\nPlugins = " + path("no-plugins").toUtf8() + "\n");
            conf.close();
            arguments << "--pg" << conninfo();
        } else {
            if (m_guardedBroker.port() == 0)
                QSKIP("the broker with passwords cannot start here");
            arguments << "--mqtt" << QStringLiteral("127.0.0.1:%1").arg(m_guardedBroker.port());
            if (!parts[1].isEmpty()) {
                QFile credentials(path("credentials"));
                QVERIFY(credentials.open(QIODevice::WriteOnly));
                credentials.write("sky\n" + parts[1].toUtf8() + "\n");
                credentials.close();
                QVERIFY(credentials.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
                arguments << "--mqtt-credentials" << credentials.fileName();
            }
        }
        QElapsedTimer clock;
        clock.start();
        auto monitor = start(arguments, program, env);
        QString err;
        const bool atTheStart = parts[0] == "nodriver";
        const int code = finish(*monitor, &err);
        QVERIFY2(code == (atTheStart ? 3 : 0), qPrintable(QString::number(code) + ": " + err));
        QVERIFY2(err.contains(message), qPrintable(err));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(!err.contains("sent later"), qPrintable(err)); // not told as an outage
        if (atTheStart)
            return;
        QVERIFY2(err.contains("while the other sinks go on"), qPrintable(err));
        QCOMPARE(err.count(message), 1); // said once, not at each attempt
        // Every reading taken is in the CSV rows and still in the outbox.
        QCOMPARE(csvKeys(csv).size(), 4);
        QCOMPARE(waiting(kind), 4);
    }

    // A role that may INSERT into an existing table, and no more, is enough.
    void insertOnlyRole()
    {
        addMeters(2);
        const QString csv = path("writer.csv");
        auto monitor = start({"monitor", "--config", config("every = 0.2\ntimeout = 500"), "--count", "3", "--out", csv,
                              "--pg", conninfo("writer"), "--pg-table", "inserts_only"});
        QString err;
        QVERIFY2(finish(*monitor, &err) == 0, qPrintable(err));
        QCOMPARE(sorted(pgKeys("inserts_only")), sorted(csvKeys(csv)));
    }

    // One monitor an outbox: a second on the same target and state folder
    // is refused, naming the first; one on another target runs beside it,
    // under a client id of its own that stays the same from run to run;
    // readings left for a target not in the run are named, never sent to
    // another.
    void oneMonitorPerOutbox()
    {
        addMeters(2);
        const QString ini = config("every = 0.2\ntimeout = 500");
        const qsizetype logged = m_broker.log().size();
        const auto target = [&](const QString &name, const QString &pg = {}) {
            return QStringList{
                "--out",  path(name + ".csv"), "--pg",    pg.isEmpty() ? conninfo() : pg, "--pg-table", name, "--mqtt",
                broker(), "--topic-prefix",    name + "/"};
        };
        auto first = start(QStringList{"monitor", "--config", ini} + target("shared_a"));
        auto beside = start(QStringList{"monitor", "--config", ini} + target("shared_b"));
        QTest::qWait(1000);
        auto second = start(QStringList{"monitor", "--config", ini} + target("shared_a"));
        QString err;
        QCOMPARE(finish(*second, &err), 1);
        QVERIFY2(err.contains(QString("another monitor (process %1) is delivering to").arg(first->processId())),
                 qPrintable(err));
        int code = 0;
        terminate(*first, code, err);
        QVERIFY2(code == 0, qPrintable(err));
        terminate(*beside, code, err);
        QVERIFY2(code == 0, qPrintable(err));
        QCOMPARE(sorted(pgKeys("shared_a")), sorted(csvKeys(path("shared_a.csv"))));
        QCOMPARE(sorted(pgKeys("shared_b")), sorted(csvKeys(path("shared_b.csv"))));

        // Client ids: one per outbox, kept from run to run.
        auto again = start(QStringList{"monitor", "--config", ini, "--count", "1"} + target("shared_a"));
        QCOMPARE(finish(*again, &err), 0);
        static const QRegularExpression connected("New client connected from \\S+ as (velmora-\\S+)");
        QStringList ids;
        const QByteArray log = m_broker.log().mid(logged);
        for (auto it = connected.globalMatch(QString::fromUtf8(log)); it.hasNext();)
            ids << it.next().captured(1);
        QCOMPARE(ids.size(), 3);
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 2);
        QVERIFY(!log.contains("already connected"));

        // A server that is away keeps its readings; a run to another target
        // names them and leaves them.
        const QString away = QStringLiteral("host=127.0.0.1 port=%1 dbname=postgres user=velmora connect_timeout=1")
                                 .arg(servers::freePort());
        auto stranded = start({"monitor", "--config", ini, "--count", "2", "--out", path("away.csv"), "--pg", away,
                               "--pg-table", "shared_a"});
        QCOMPARE(finish(*stranded, &err), 0);
        QCOMPARE(waiting("postgresql"), 4);
        auto other = start({"monitor", "--config", ini, "--count", "1", "--out", path("other.csv"), "--pg", conninfo(),
                            "--pg-table", "shared_c"});
        QCOMPARE(finish(*other, &err), 0);
        QVERIFY2(err.contains("4 readings for PostgreSQL (" + away + ", table shared_a) wait in " +
                              path("state/velmora/postgresql-")),
                 qPrintable(err));
        QCOMPARE(sorted(pgKeys("shared_c")), sorted(csvKeys(path("other.csv"))));
        QCOMPARE(waiting("postgresql"), 4);
    }

    // A closed standard output ends the run in order: exit 3 with the
    // reason, and every reading taken reaches the server.
    void closedStandardOutput()
    {
        addMeters(3);
        const QString db = path("lite.sqlite");
        const QStringList monitor{QStringLiteral(VELMORA_CLI),
                                  "monitor",
                                  "--config",
                                  config("every = 0.1\ntimeout = 500"),
                                  "--db",
                                  db,
                                  "--pg",
                                  conninfo(),
                                  "--pg-table",
                                  "piped"};
        // The reader takes a few rows and goes away, as `head` does.
        auto pipeline =
            start(QStringList{"-c", "\"$@\" | head -n 20; exit ${PIPESTATUS[0]}", "pipeline"} + monitor, "bash");
        QString err;
        QCOMPARE(finish(*pipeline, &err, 10000), 3);
        QVERIFY2(err.contains("cannot write to standard output: Broken pipe"), qPrintable(err));
        {
            QSqlDatabase lite = QSqlDatabase::addDatabase("QSQLITE", "lite");
            lite.setDatabaseName(db);
            QVERIFY(lite.open());
            const QStringList rows = sorted(sqlKeys(lite, "SELECT meter, utc, mpsas, counter FROM readings"));
            QVERIFY(rows.size() >= 19);
            QCOMPARE(sorted(pgKeys("piped")), rows);
            lite.close();
        }
        QSqlDatabase::removeDatabase("lite");
    }
};

VELMORA_SHARDED_TEST_MAIN(TestDelivery)
#include "tst_delivery.moc"
