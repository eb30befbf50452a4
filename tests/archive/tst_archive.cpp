#include "archive.h"
#include "archivesync.h"
#include "loopback.h"
#include "meterlink.h"
#include "nightdata.h"
#include "signalwait.h"
#include "simmeter.h"
#include "timescale.h"
#include "version.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <sys/resource.h>

// The night archive filled from the simulated meter over TCP: what each sync
// fetches, what the archive then holds, and that it never holds a record
// twice or a torn batch. Time-outs run at a tenth of their length.
class TestArchive : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SimMeter> m_meter;
    std::unique_ptr<MeterLink> m_link;
    std::unique_ptr<Archive> m_archive;
    int m_requests = 0; // record requests the meter answered

    QString file() const { return m_dir->filePath("archive.sqlite"); }
    SyncResult sync()
    {
        m_requests = 0;
        RetrievalHooks hooks;
        return QCoro::waitFor(syncArchive(*m_link, *m_archive, hooks));
    }
    // Runs a statement on the archive file through a connection of its own:
    // the first value of its first row, nothing when it has none.
    std::optional<QVariant> onTheFile(const QString &statement)
    {
        std::optional<QVariant> value;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "side");
            db.setDatabaseName(file());
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(statement) && query.next())
                    value = query.value(0);
            }
        }
        QSqlDatabase::removeDatabase("side");
        return value;
    }
    RecordAnswer storeRecord(qint32 number)
    {
        const QByteArray answer = m_meter->model().respond(recordRequest(number).toLatin1(), QDateTime()).value();
        return *parseStoredRecord(QString::fromLatin1(answer));
    }
    // The lines Retrieve All writes for the meter's store now.
    QStringList storeLines()
    {
        QStringList lines;
        for (int n = 0; n < m_meter->model().records().size(); ++n)
            lines << retrievalLine(n, storeRecord(n));
        return lines;
    }
    QStringList exported(const QDate &from = {}, const QDate &to = {})
    {
        QStringList lines;
        for (const Archive::Record &record : m_archive->records(345, from, to))
            lines << retrievalLine(record.number, recordAnswerOf(record));
        return lines;
    }

private slots:
    void initTestCase() { setTimeScale(0.1); }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        SimMeter::Options options;
        options.records = 300;
        m_meter = std::make_unique<SimMeter>(options);
        QVERIFY(m_meter->listenTcp(ownLoopback(), 0));
        connect(m_meter.get(), &SimMeter::commandHandled, this, [this](const QByteArray &command) {
            if (command.startsWith("L4"))
                ++m_requests;
        });
        const LinkSettings settings{
            ConnectionEthernet, {}, ownLoopbackText(), QString::number(m_meter->tcpPort()), {}, {}};
        m_link = std::make_unique<MeterLink>([settings] { return settings; });
        m_link->setDiagnosticsOnStdout(false);
        m_archive = std::make_unique<Archive>();
        QVERIFY2(m_archive->open(file()), qPrintable(m_archive->error()));
    }
    void cleanup()
    {
        m_archive.reset();
        m_link.reset();
        m_meter.reset();
        m_dir.reset();
    }

    // A first sync, then what each change of the store makes the next one do.
    void syncs_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("fresh");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("newEpoch");
        QTest::addColumn<int>("mostRequests");
        QTest::addColumn<QString>("question"); // what the erase question says before the second sync
        QTest::newRow("nothing new") << "" << 0 << 300 << false << 1 << "All 300 records are in the archive.";
        QTest::newRow("100 new records") << "log 100" << 100 << 400 << false << 102
                                         << "100 records are not in the archive yet.";
        QTest::newRow("erased, five logged since")
            << "erase, log 5" << 5 << 305 << true << 5 << "5 records are not in the archive yet.";
        QTest::newRow("erased, more logged since than before")
            << "erase, log 310" << 310 << 610 << true << 311 << "310 records are not in the archive yet.";
        QTest::newRow("erased by this program, five logged since")
            << "erase noted, log 5" << 5 << 305 << false << 5 << "5 records are not in the archive yet.";
        QTest::newRow("three left unread, then read")
            << "unread" << 3 << 300 << false << 10 << "3 records are not in the archive yet.";
    }
    void syncs()
    {
        QFETCH(QString, change);
        QFETCH(int, fresh);
        QFETCH(int, total);
        QFETCH(bool, newEpoch);
        QFETCH(int, mostRequests);
        QFETCH(QString, question);
        if (change == "unread") {
            for (const char *request : {"L40000000010x", "L40000000100x", "L40000000200x"})
                m_meter->setFault(request, {SimMeter::Fault::Garbage});
        }
        SyncResult first = sync();
        QCOMPARE(first.fresh, change == "unread" ? 297 : 300);
        QVERIFY(first.newEpoch);
        QCOMPARE(first.read.notRead, change == "unread" ? 3 : 0);
        QCOMPARE(exported().size(), first.fresh);

        m_meter->clearFaults();
        if (change.startsWith("erase"))
            m_meter->model().erase();
        if (change.startsWith("erase noted"))
            QVERIFY(m_archive->noteErased(345, QDateTime::currentDateTime()));
        if (const int more = change.section(' ', -1).toInt(); more > 0)
            m_meter->model().logMore(more);
        // The erase question reads back the highest record the archive holds of the store.
        const qint32 count = qint32(m_meter->model().records().size());
        std::optional<Archive::SeenRecord> seen;
        if (const auto probe = m_archive->probeNumber(345, count))
            seen = Archive::SeenRecord{*probe, storeRecord(*probe)};
        QCOMPARE(archiveHoldsText(count, m_archive->heldOfStore(345, count, seen)), question);
        const SyncResult second = sync();
        QCOMPARE(second.fresh, fresh);
        QCOMPARE(second.total, total);
        QCOMPARE(second.newEpoch, newEpoch);
        QVERIFY2(m_requests <= mostRequests, qPrintable(QString::number(m_requests)));
        // The newest epoch is the meter's store, line for line as Retrieve All writes it.
        QCOMPARE(exported().mid(total - m_meter->model().records().size()), storeLines());
    }

    // A sync cut short by a dropped link keeps what it committed; the next
    // one fetches the rest, and nothing is held twice.
    void interruptedAndResumed()
    {
        QObject::connect(m_meter.get(), &SimMeter::commandHandled, m_meter.get(), [this](const QByteArray &command) {
            if (command == "L40000000149x")
                m_meter->setRefuseConnections(true);
        });
        m_meter->setFault("L40000000150x", {SimMeter::Fault::CutAndDrop});
        const SyncResult cut = sync();
        QVERIFY(cut.read.stoppedAt);
        QVERIFY2(cut.fresh == 150, qPrintable(QString::number(cut.fresh)));
        m_meter->setRefuseConnections(false);
        m_meter->clearFaults();
        const SyncResult resumed = sync();
        QCOMPARE(resumed.fresh, 150);
        QCOMPARE(resumed.total, 300);
        QVERIFY(!resumed.newEpoch);
        QCOMPARE(exported(), storeLines());
    }

    // A disk that takes no more: the sync says so, what the archive holds is
    // whole and right, and a later sync fetches the rest.
    void archiveThatCannotGrow()
    {
        QCOMPARE(sync().total, 300);
        m_meter->model().logMore(kArchiveBatch * 2);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = QFileInfo(file()).size() + 4096;
        ::setrlimit(RLIMIT_FSIZE, &small);
        const SyncResult full = sync();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        QVERIFY(!full.archiveError.isEmpty());
        const QStringList held = exported();
        const QStringList store = storeLines();
        QCOMPARE(held.size(), full.total);
        QVERIFY(full.total < store.size());
        for (const QString &line : held)
            QCOMPARE(line, store.value(line.section(u',', 0, 0).toInt() - 1));
        const SyncResult after = sync();
        QCOMPARE(after.total, qint64(store.size()));
        QCOMPARE(exported(), store);
    }

    // The schema: a new file is made at the current version; a file from a
    // newer program is refused and left alone.
    void schema()
    {
        QCOMPARE(onTheFile("PRAGMA user_version"), Archive::kSchemaVersion);
        onTheFile("PRAGMA user_version = 99");
        Archive newer;
        QVERIFY(!newer.open(file()));
        QVERIFY2(newer.error().contains("newer version"), qPrintable(newer.error()));
    }

    // An archive written by the first schema is brought up to date, its
    // records kept, and goes on syncing where it was.
    void migratedFromTheFirstSchema()
    {
        m_archive.reset();
        QFile::remove(file());
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "first");
            db.setDatabaseName(file());
            QVERIFY(db.open());
            QSqlQuery query(db);
            for (const char *statement :
                 {"CREATE TABLE meters (serial INTEGER PRIMARY KEY, model INTEGER NOT NULL, first_seen TEXT NOT NULL, "
                  "last_seen TEXT NOT NULL)",
                  "CREATE TABLE epochs (id INTEGER PRIMARY KEY, serial INTEGER NOT NULL REFERENCES meters(serial), "
                  "started_at TEXT NOT NULL)",
                  "CREATE TABLE records (epoch INTEGER NOT NULL REFERENCES epochs(id), number INTEGER NOT NULL, "
                  "meter_time TEXT NOT NULL, local_time TEXT NOT NULL, mpsas REAL NOT NULL, temperature_c REAL NOT "
                  "NULL, voltage_count REAL NOT NULL, battery_v REAL NOT NULL, fetched_at INTEGER NOT NULL, PRIMARY "
                  "KEY (epoch, number)) WITHOUT ROWID",
                  "PRAGMA user_version = 1",
                  "INSERT INTO meters VALUES (345, 6, '2026-12-01T08:00:00+00:00', '2026-12-01T08:00:00+00:00')",
                  "INSERT INTO epochs VALUES (1, 345, '2026-12-01T08:00:00+00:00')"})
                QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
            // The first 200 records of the meter's store, as that schema held them.
            QVERIFY(query.prepare("INSERT INTO records VALUES (1, ?, ?, ?, ?, ?, ?, ?, 0)"));
            for (int n = 0; n < 200; ++n) {
                const RecordAnswer answer = storeRecord(n);
                for (const QVariant &value :
                     {QVariant(n), QVariant(answer.meterDate), QVariant(recordIsoTime(answer.date)),
                      QVariant(*answer.reading), QVariant(answer.temperature), QVariant(answer.voltageCount),
                      QVariant(answer.volts())})
                    query.addBindValue(value);
                QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
            }
            query = QSqlQuery();
            db.close();
        }
        QSqlDatabase::removeDatabase("first");
        m_archive = std::make_unique<Archive>();
        QVERIFY2(m_archive->open(file()), qPrintable(m_archive->error()));

        QCOMPARE(onTheFile("PRAGMA user_version"), Archive::kSchemaVersion);
        QCOMPARE(onTheFile("SELECT erased_at IS NULL FROM epochs WHERE id = 1"), 1);
        const SyncResult result = sync();
        QCOMPARE(result.fresh, 100);
        QVERIFY(!result.newEpoch);
        QCOMPARE(exported(), storeLines());
    }

    // A night runs from noon to noon, local time; dates take whole days;
    // an open end takes everything on that side.
    void nightsAndDates_data()
    {
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        QTest::addColumn<QList<int>>("numbers");
        const QDate evening(2026, 12, 14);
        QTest::newRow("the night of the 14th")
            << nightStart(evening) << nightStart(evening.addDays(1)) << QList<int>{1, 2, 3, 4};
        QTest::newRow("the 15th") << QDateTime(evening.addDays(1), QTime(0, 0))
                                  << QDateTime(evening.addDays(2), QTime(0, 0)) << QList<int>{3, 4, 5};
        QTest::newRow("up to the 14th") << QDateTime() << QDateTime(evening.addDays(1), QTime(0, 0))
                                        << QList<int>{0, 1, 2};
        QTest::newRow("everything") << QDateTime() << QDateTime() << QList<int>{0, 1, 2, 3, 4, 5};
    }
    void nightsAndDates()
    {
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QFETCH(QList<int>, numbers);
        const QStringList times = {"26-12-14 1 11:59:59", "26-12-14 1 12:00:00", "26-12-14 1 23:30:00",
                                   "26-12-15 2 03:00:00", "26-12-15 2 11:59:59", "26-12-15 2 12:00:00"};
        QList<Archive::Record> records;
        for (int n = 0; n < times.size(); ++n)
            records << Archive::Record{n, times[n], 20.5 + n, 4.5, 150};
        QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
        const auto epoch = m_archive->startEpoch(345, QDateTime::currentDateTime());
        QVERIFY(epoch && m_archive->addRecords(*epoch, records, QDateTime::currentDateTime()));
        QList<int> found;
        for (const Archive::Record &record : m_archive->records(345, from, to))
            found << record.number;
        QCOMPARE(found, numbers);
        // Exported as Retrieve All writes them, or with the ISO header.
        const QList<Archive::Record> kept = m_archive->records(345, from, to);
        const QList<QByteArray> csv = exportText(kept, ExportFormat::Retrieval).split('\n');
        QList<QByteArray> iso = exportText(kept, ExportFormat::Iso).split('\n');
        iso.removeIf([](const QByteArray &line) { return line.startsWith('#'); });
        QCOMPARE(csv.size(), numbers.size() + 1);
        QCOMPARE(iso.size(), numbers.size() + 2);
        QCOMPARE(iso.first(), kDescribedHeader.toLatin1());
        QCOMPARE(csv.first(), retrievalLine(numbers.first(), recordAnswerOf(kept.first())).toLatin1());
    }

    // A meter whose clock runs in UTC: its records' times, its nights and
    // its export move with the zone kept for it, the records stay as the
    // meter gave them, and the computer's zone comes back when asked.
    void meterClockZone()
    {
        const QStringList times = {"26-12-14 1 11:30:00", "26-12-14 1 21:00:00", "26-12-15 2 04:00:00"};
        QList<Archive::Record> records;
        for (int n = 0; n < times.size(); ++n)
            records << Archive::Record{n, times[n], 21.0 + n * 0.1, 4.5, 150};
        QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
        const auto epoch = m_archive->startEpoch(345, QDateTime::currentDateTime());
        QVERIFY(epoch && m_archive->addRecords(*epoch, records, QDateTime::currentDateTime()));
        const Site berlin{"", 52.5, 13.4, 40, "Europe/Berlin"};
        const auto nightsOf = [&] {
            QStringList found;
            // Held by name: a range over a temporary optional's value ends before the loop does.
            const std::optional<QList<Archive::Night>> nights = m_archive->nights(345, berlin, {}, {});
            for (const Archive::Night &night : nights.value_or(QList<Archive::Night>{}))
                found << night.evening.toString(Qt::ISODate) + ":" + QString::number(night.summary.records);
            return found;
        };
        const auto utcColumn = [&](int record) {
            ExportDescription about{345, 6, std::nullopt, "test", m_archive->clockZone(345)};
            const QList<QByteArray> lines =
                exportText(m_archive->records(345, QDateTime(), QDateTime()), ExportFormat::Iso, about).split('\n');
            return QString::fromLatin1(
                lines.at(lines.indexOf(kDescribedHeader.toLatin1()) + 1 + record).split(',').at(1));
        };
        QCOMPARE(m_archive->clockZone(345), computerZone());
        // A clock on Berlin time: 11:30 is the morning before the night of the 14th.
        QVERIFY(m_archive->setClockZone(345, "Europe/Berlin"));
        QCOMPARE(nightsOf(), (QStringList{"2026-12-13:1", "2026-12-14:2"}));
        QCOMPARE(utcColumn(0), "2026-12-14T10:30:00Z");
        QCOMPARE(onTheFile("SELECT count(*) FROM records WHERE local_time LIKE '%+01:00'"), 3);
        // On UTC: 11:30 UTC is 12:30 in Berlin, the night of the 14th.
        QVERIFY(m_archive->setClockZone(345, "UTC"));
        QCOMPARE(m_archive->clockZone(345).id(), "UTC");
        QCOMPARE(nightsOf(), (QStringList{"2026-12-14:3"}));
        QCOMPARE(utcColumn(0), "2026-12-14T11:30:00Z");
        QCOMPARE(onTheFile("SELECT count(*) FROM records WHERE local_time LIKE '%+00:00'"), 3);
        QCOMPARE(m_archive->records(345, QDateTime(), QDateTime()).first().meterTime, times.first());
        // Records added later are read in the same zone.
        QVERIFY(m_archive->addRecords(*epoch, {Archive::Record{3, "26-12-15 2 05:00:00", 21, 4.5, 150}},
                                      QDateTime::currentDateTime()));
        QCOMPARE(onTheFile("SELECT count(*) FROM records WHERE local_time LIKE '%+00:00'"), 4);
        // The computer's again.
        QVERIFY(m_archive->setClockZone(345, {}));
        QCOMPARE(utcColumn(0),
                 QDateTime(QDate(2026, 12, 14), QTime(11, 30), computerZone()).toUTC().toString(Qt::ISODate));
        QVERIFY(!m_archive->setClockZone(345, "Mars/Olympus_Mons"));
        QVERIFY(!m_archive->setClockZone(999, "UTC"));
    }

    // The described file says whose records they are and where, and reads
    // back (as the plot and velmora nights read it) to the same records,
    // with the sun and the moon of the almanac the nights use.
    void describedFileReadBack_data()
    {
        QTest::addColumn<bool>("withSite");
        QTest::newRow("a site") << true;
        QTest::newRow("no site") << false;
    }
    void describedFileReadBack()
    {
        QFETCH(bool, withSite);
        const Site site{QStringLiteral("Hill"), 48.2, 16.4, 300, QStringLiteral("Europe/Vienna")};
        QList<Archive::Record> records;
        const QDateTime first(QDate(2026, 6, 20), QTime(21, 0));
        for (int n = 0; n < 200; ++n) {
            const QDateTime when = first.addSecs(n * 1800);
            records << Archive::Record{n,
                                       when.toString(QStringLiteral("yy-MM-dd ")) +
                                           QString::number(when.date().dayOfWeek() % 7 + 1) +
                                           when.toString(QStringLiteral(" HH:mm:ss")),
                                       18 + n % 7 * 0.51, 12.5 - n % 5, 140.0 + n % 3};
        }
        const ExportDescription about{345, 6, withSite ? std::optional(site) : std::nullopt,
                                      QStringLiteral("velmora 9.9")};
        const QByteArray text = exportText(records, ExportFormat::Iso, about);
        QMap<QByteArray, QByteArray> keys;
        for (const QByteArray &line : text.split('\n'))
            if (line.startsWith("# ") && line.contains(": "))
                keys.insert(line.mid(2, line.indexOf(": ") - 2), line.mid(line.indexOf(": ") + 2));
        QCOMPARE(keys.value("meter serial"), QByteArray("345"));
        QCOMPARE(keys.value("meter model"), QByteArray("6"));
        QCOMPARE(keys.value("program"), QByteArray("velmora 9.9"));
        const QTimeZone zone = withSite ? site.zone() : QTimeZone::systemTimeZone();
        QCOMPARE(keys.value("site time zone"), zone.id());
        QCOMPARE(keys.contains("site latitude"), withSite);
        QVERIFY(keys.value("columns").contains("moon_illumination"));

        NightFileReader reader(QTimeZone("Europe/Vienna"), QTimeZone("Europe/Vienna"));
        reader.feed(text);
        const NightData back = reader.finish();
        QCOMPARE(back.badLineCount, 0);
        QCOMPARE(back.records.size(), records.size());
        for (qsizetype i = 0; i < records.size(); ++i) {
            const NightRecord &r = back.records[i];
            QCOMPARE(r.number, records[i].number + 1);
            QCOMPARE(r.utc, first.addSecs(i * 1800).toMSecsSinceEpoch());
            QCOMPARE(qRound(r.mpsas * 100), qRound(records[i].mpsas * 100));
            QCOMPARE(qRound(r.volts * 100), qRound(recordAnswerOf(records[i]).volts() * 100));
        }
        // Each line's sun, moon and local time, against the almanac.
        const QList<QByteArray> lines = text.split('\n');
        const qsizetype header = lines.indexOf(kDescribedHeader.toLatin1());
        QVERIFY(header > 0);
        for (qsizetype i = 0; i < records.size(); i += 37) {
            const QList<QByteArray> f = lines[header + 1 + i].split(',');
            QCOMPARE(f.size(), 10);
            const qint64 utc = back.records[i].utc;
            QCOMPARE(f[1], QDateTime::fromMSecsSinceEpoch(utc, Qt::UTC).toString(Qt::ISODate).toLatin1());
            QCOMPARE(f[2], QDateTime::fromMSecsSinceEpoch(utc, zone).toString(Qt::ISODate).toLatin1());
            if (withSite) {
                QCOMPARE(f[6].toDouble(), std::round(sunAltitude(site, utc) * 100) / 100);
                QCOMPARE(f[7].toDouble(), std::round(moonAltitude(site, utc) * 100) / 100);
            } else {
                QVERIFY(f[6].isEmpty() && f[7].isEmpty());
            }
            QCOMPARE(f[8].toDouble(), std::round(moonIllumination(utc) * 1000) / 1000);
            // The meter's own time, as its clock wrote it.
            QCOMPARE(f[9], isoWithOffset(recordDateTime(FixDate(records[i].meterTime), about.clock)).toLatin1());
        }
    }

    // The meter's serial number from its version answer; none, no archive.
    void serialNumber_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("serial"); // -1: none
        QTest::newRow("a version") << "i,00000002,00000006,00000012,00000345" << 345;
        QTest::newRow("serial not a number") << "i,00000002,00000006,00000012,0000abcd" << -1;
        QTest::newRow("serial field missing") << "i,00000002,00000006,00000012" << -1;
        QTest::newRow("no version") << "r,18.50m" << -1;
    }
    void serialNumber()
    {
        QFETCH(QString, answer);
        QFETCH(int, serial);
        QCOMPARE(versionSerial(answer).value_or(-1), serial);
    }
};

QTEST_MAIN(TestArchive)
#include "tst_archive.moc"
