#include "archive/archive.h"
#include "archive/archiveimport.h"
#include "archive/archivesync.h"
#include "async/signalwait.h"
#include "async/timescale.h"
#include "link/meterlink.h"
#include "loopback.h"
#include "meter/version.h"
#include "metermodel.h"
#include "nights/nightdata.h"
#include "simmeter.h"

#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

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

    // Records of meter times, numbered from `first`, each its own reading.
    static QList<Archive::Record> recordsAt(const QStringList &times, qint32 first = 0, double sky = 20.0)
    {
        QList<Archive::Record> records;
        for (qsizetype n = 0; n < times.size(); ++n)
            records << Archive::Record{first + qint32(n), times[n], sky + 0.01 * double(n), 4.5, 150};
        return records;
    }
    // A meter's date text for a date and time: "26-03-29 1 02:30:00".
    static QString meterTime(const QDateTime &at)
    {
        return at.toString(QStringLiteral("yy-MM-dd ")) + QString::number(at.date().dayOfWeek() % 7 + 1) +
               at.toString(QStringLiteral(" HH:mm:ss"));
    }
    // Every ten minutes from `from` for `count` records, as the meter's clock wrote them.
    static QStringList meterTimes(const QDateTime &from, int count, int stepSeconds = 600)
    {
        QStringList times;
        for (int n = 0; n < count; ++n)
            times << meterTime(from.addSecs(qint64(n) * stepSeconds));
        return times;
    }
    // The lines of a file as Retrieve All (or its ISO format) writes the records.
    QString retrievedFile(const QString &name, const QList<Archive::Record> &records, const QByteArray &prefix = {},
                          const QTimeZone *isoClock = nullptr)
    {
        QFile out(m_dir->filePath(name));
        if (!out.open(QIODevice::WriteOnly))
            return {};
        out.write(prefix);
        WallClock clock(isoClock ? *isoClock : computerZone());
        if (isoClock)
            out.write(kRetrievalIsoHeader.toLatin1() + '\n');
        for (const Archive::Record &record : records)
            out.write((isoClock ? retrievalIsoLine(record.number, recordAnswerOf(record), clock)
                                : retrievalLine(record.number, recordAnswerOf(record)))
                          .toLatin1() +
                      '\n');
        return out.fileName();
    }
    QStringList localTimes(qint32 serial = 345)
    {
        QStringList times;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "side-times");
            db.setDatabaseName(file());
            if (db.open()) {
                QSqlQuery rows(db);
                if (rows.exec(QStringLiteral("SELECT r.local_time FROM records r JOIN epochs e ON r.epoch = e.id "
                                             "WHERE e.serial = %1 ORDER BY e.id, r.number")
                                  .arg(serial)))
                    while (rows.next())
                        times << rows.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase("side-times");
        return times;
    }
    ImportResult import(const QStringList &files, std::optional<qint32> serial = 345,
                        std::optional<QByteArray> zone = std::nullopt)
    {
        ImportRequest request;
        for (const QString &name : files)
            request.files << (name.startsWith(u'/') ? name : m_dir->filePath(name));
        request.serial = serial;
        request.clockZone = zone;
        return importRecordFiles(*m_archive, request, QDateTime::currentDateTime());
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

    // A store logged through a summer-time change, with the meter's clock
    // read in a zone that changes: every record is filed at the time the
    // meter wrote, with the offset it was read at; the zone can be set to
    // one that skips them, and a Retrieve All file of the store imports to
    // the same times.
    void summerTimeFiled_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QStringList>("expected"); // local times of records 4 to 7
        QTest::newRow("Vienna, spring") << QByteArray("Europe/Vienna") << QDateTime(QDate(2026, 3, 29), QTime(1, 20))
                                        << QStringList{"2026-03-29T02:00:00+01:00", "2026-03-29T02:10:00+01:00",
                                                       "2026-03-29T02:20:00+01:00", "2026-03-29T02:30:00+01:00"};
        QTest::newRow("Vienna, autumn") << QByteArray("Europe/Vienna") << QDateTime(QDate(2026, 10, 25), QTime(1, 20))
                                        << QStringList{"2026-10-25T02:00:00+02:00", "2026-10-25T02:10:00+02:00",
                                                       "2026-10-25T02:20:00+02:00", "2026-10-25T02:30:00+02:00"};
        QTest::newRow("Sydney, spring") << QByteArray("Australia/Sydney") << QDateTime(QDate(2026, 10, 4), QTime(1, 20))
                                        << QStringList{"2026-10-04T02:00:00+10:00", "2026-10-04T02:10:00+10:00",
                                                       "2026-10-04T02:20:00+10:00", "2026-10-04T02:30:00+10:00"};
        QTest::newRow("Sydney, autumn") << QByteArray("Australia/Sydney") << QDateTime(QDate(2026, 4, 5), QTime(1, 20))
                                        << QStringList{"2026-04-05T02:00:00+11:00", "2026-04-05T02:10:00+11:00",
                                                       "2026-04-05T02:20:00+11:00", "2026-04-05T02:30:00+11:00"};
    }
    void summerTimeFiled()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, from);
        QFETCH(QStringList, expected);
        const QList<Archive::Record> records = recordsAt(meterTimes(from, 24));
        QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
        QVERIFY(m_archive->setClockZone(345, zone));
        bool started = false;
        const auto epoch = m_archive->epochForStore(345, std::nullopt, {}, QDateTime::currentDateTime(), &started);
        qint64 added = 0;
        QVERIFY2(epoch && m_archive->addRecords(*epoch, records, QDateTime::currentDateTime(), &added),
                 qPrintable(m_archive->error()));
        QCOMPARE(added, records.size());
        QCOMPARE(localTimes().mid(4, 4), expected);
        QVERIFY(!localTimes().contains(QString()));
        // Read anew in UTC and back: still every record, the same times.
        QVERIFY2(m_archive->setClockZone(345, "UTC"), qPrintable(m_archive->error()));
        QVERIFY2(m_archive->setClockZone(345, zone), qPrintable(m_archive->error()));
        QCOMPARE(localTimes().mid(4, 4), expected);
        QCOMPARE(onTheFile("SELECT count(*) FROM records WHERE utc IS NOT NULL"), records.size());
        // The ISO line of a retrieval, through the same reader.
        WallClock clock{QTimeZone(zone)};
        QStringList iso;
        for (const Archive::Record &record : records)
            iso << retrievalIsoLine(record.number, recordAnswerOf(record), clock).section(u',', 1, 1);
        QCOMPARE(iso.mid(4, 4), expected);
        // Retrieve All's file of the store, imported into another archive.
        const QString lines = retrievedFile("store.txt", records);
        m_archive = std::make_unique<Archive>();
        QVERIFY(m_archive->open(m_dir->filePath("other.sqlite")));
        const ImportResult imported = import({lines}, 345, zone);
        QCOMPARE(imported.outcome, ImportResult::Imported);
        QCOMPARE(imported.added, records.size());
        QCOMPARE(m_archive->records(345, QDateTime(), QDateTime()), records);
    }

    // The archive's store rule, for imports: two stores in one import are
    // refused, a store held in any epoch is not filed again, a store the
    // archive does not hold begins an epoch, and a part of a held store tops
    // it up.
    void importKeepsStoresApart()
    {
        const QList<Archive::Record> a = recordsAt(meterTimes(QDateTime(QDate(2026, 12, 1), QTime(18, 0)), 300));
        const QList<Archive::Record> b = recordsAt(meterTimes(QDateTime(QDate(2027, 1, 5), QTime(18, 0)), 120), 0, 19);
        const QString fileA = retrievedFile("a_all.csv", a), fileB = retrievedFile("b_all.csv", b);
        ImportResult result = import({fileA, fileB});
        QCOMPARE(result.outcome, ImportResult::Refused);
        QVERIFY2(result.why.contains("two stores"), qPrintable(result.why));
        QCOMPARE(m_archive->recordCount(345), 0);

        QCOMPARE(import({retrievedFile("a_part.csv", a.mid(0, 200))}).added, 200);
        result = import({fileA});
        QCOMPARE(result.added, 100); // the rest of the same store
        QVERIFY(!result.newEpoch);
        result = import({fileB});
        QCOMPARE(result.added, 120);
        QVERIFY(result.newEpoch);
        QCOMPARE(result.epoch, 2);
        for (const QString &again : {fileA, fileB}) {
            result = import({again});
            QCOMPARE(result.outcome, ImportResult::Imported);
            QCOMPARE(result.added, 0);
            QVERIFY(!result.newEpoch);
        }
        QCOMPARE(result.epoch, 2);
        QCOMPARE(import({fileA}).epoch, 1);
        QCOMPARE(m_archive->recordCount(345), 420);
        // A sync of a meter whose store is the older one files into its epoch too.
        QCOMPARE(m_archive->storeEpoch(345, {{299, a[299]}}), std::optional<qint64>(1));
    }

    // Files are matched by the time the meter wrote: an ISO file keeps it
    // whatever zone it was read in; a described file of another zone than
    // the archive keeps for the meter is refused; a file of another meter
    // is refused, and a described file names its meter itself.
    void importReadsTheMetersTime()
    {
        const QList<Archive::Record> records =
            recordsAt(meterTimes(QDateTime(QDate(2026, 3, 28), QTime(20, 0)), 60, 900));
        QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
        QVERIFY(m_archive->setClockZone(345, "Europe/Vienna"));
        bool started = false;
        const auto epoch = m_archive->epochForStore(345, std::nullopt, {}, QDateTime::currentDateTime(), &started);
        QVERIFY(epoch && m_archive->addRecords(*epoch, records, QDateTime::currentDateTime()));
        const QTimeZone vienna("Europe/Vienna");
        const QString iso = retrievedFile("store.iso", records, {}, &vienna);
        ExportDescription about{345, 6, std::nullopt, "test", vienna};
        QFile described(m_dir->filePath("store.described.csv"));
        QVERIFY(described.open(QIODevice::WriteOnly));
        described.write(exportText(m_archive->records(345, QDateTime(), QDateTime()), ExportFormat::Iso, about));
        described.close();

        QVERIFY(m_archive->setClockZone(345, "UTC"));
        ImportResult result = import({iso});
        QCOMPARE(result.outcome, ImportResult::Imported);
        QCOMPARE(result.added, 0);
        result = import({described.fileName()});
        QCOMPARE(result.outcome, ImportResult::Refused);
        QVERIFY2(result.why.contains("Europe/Vienna") && result.why.contains("UTC"), qPrintable(result.why));
        QVERIFY(m_archive->setClockZone(345, "Europe/Vienna"));
        result = import({described.fileName()});
        QCOMPARE(result.outcome, ImportResult::Imported);
        QCOMPARE(result.added, 0);
        QCOMPARE(m_archive->recordCount(345), records.size());

        // Whose records: the header against --meter, or the header alone.
        result = import({described.fileName()}, 1111);
        QCOMPARE(result.outcome, ImportResult::Refused);
        QVERIFY2(result.why.contains("meter 345") && result.why.contains("1111"), qPrintable(result.why));
        m_archive = std::make_unique<Archive>();
        QVERIFY(m_archive->open(m_dir->filePath("other.sqlite")));
        result = import({described.fileName()}, std::nullopt);
        QCOMPARE(result.outcome, ImportResult::Imported);
        QCOMPARE(result.serial, 345);
        QCOMPARE(m_archive->clockZone(345).id(), QByteArray("Europe/Vienna"));
        QCOMPARE(m_archive->records(345, QDateTime(), QDateTime()), records);
        QCOMPARE(import({retrievedFile("plain.csv", records)}, std::nullopt).outcome, ImportResult::NeedsSerial);
    }

    // Lines that are not filed are told, as velmora nights tells them.
    void importTellsWhatItLeftOut()
    {
        const QList<Archive::Record> records = recordsAt(meterTimes(QDateTime(QDate(2026, 12, 1), QTime(18, 0)), 5));
        QByteArray text = "this is no record\n";
        text += retrievalLine(0, recordAnswerOf(records[0])).toLatin1() + '\n';
        text += QByteArray("2,26-12-01 Tue 18:\0\0:00,20.00,4.5,4.00\n", 39);
        text += QByteArray(1 << 20, 'x') + '\n';
        text += "4,00-01-01 Sat 00:10:00,20.00,4.5,4.00\n";
        text += retrievalLine(4, recordAnswerOf(records[4])).toLatin1() + '\n';
        QFile out(m_dir->filePath("mixed.csv"));
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(text) == text.size());
        out.close();
        const ImportResult result = import({out.fileName()});
        QCOMPARE(result.outcome, ImportResult::Imported);
        QCOMPARE(result.added, 2);
        QVERIFY2(result.notFiled == 4, qPrintable(result.leftOut.join(" / ")));
        QCOMPARE(result.leftOut.size(), 2);
        QVERIFY2(result.leftOut[0].endsWith("lines not read: 3 (1, 3, 4)"), qPrintable(result.leftOut[0]));
        QVERIFY2(result.leftOut[1].contains("1 record dated before 2001"), qPrintable(result.leftOut[1]));
    }

    // The epoch decision is made inside the write lock: a second archive
    // connection deciding while the first has begun an epoch (its write
    // transaction still open) waits, then takes that epoch rather than
    // beginning another.
    void epochDecidedInsideTheWriteLock_data()
    {
        QTest::addColumn<bool>("anEpochBefore");
        QTest::newRow("the meter's second epoch") << true;
        QTest::newRow("the meter's first epoch") << false;
    }
    void epochDecidedInsideTheWriteLock()
    {
        QFETCH(bool, anEpochBefore);
        QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
        std::optional<qint64> seen;
        if (anEpochBefore) {
            const auto first = m_archive->startEpoch(345, QDateTime::currentDateTime());
            QVERIFY(first &&
                    m_archive->addRecords(*first, recordsAt({"26-12-01 3 18:00:00"}), QDateTime::currentDateTime()));
            seen = m_archive->currentEpoch(345)->id;
        }
        // The other process: its epoch begun, its transaction not yet committed.
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-process");
        other.setDatabaseName(file());
        QVERIFY(other.open());
        QSqlQuery begin(other);
        QVERIFY(begin.exec("BEGIN IMMEDIATE"));
        QVERIFY(begin.exec("INSERT INTO epochs (serial, started_at) VALUES (345, 'now')"));
        const qint64 theirs = begin.lastInsertId().toLongLong();
        QVERIFY(begin.exec(QStringLiteral("INSERT INTO records (epoch, number, meter_time, local_time, mpsas, "
                                          "temperature_c, voltage_count, battery_v, fetched_at) VALUES (%1, 0, "
                                          "'27-01-05 3 18:00:00', '', 20, 4.5, 150, 4, 0)")
                               .arg(theirs)));
        std::optional<qint64> decided;
        bool started = true;
        // This process decides on a thread of its own (the lock makes it wait).
        QThread *deciding = QThread::create([&] {
            Archive archive;
            if (archive.open(file()))
                decided = archive.epochForStore(345, seen, {{0, recordsAt({"27-01-05 3 18:00:00"})[0]}},
                                                QDateTime::currentDateTime(), &started);
        });
        deciding->start();
        QTest::qWait(300); // it is waiting for the lock by now
        QVERIFY(begin.exec("COMMIT"));
        QVERIFY(deciding->wait(10000));
        delete deciding;
        begin.finish();
        other.close();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase("other-process");
        QCOMPARE(decided, std::optional<qint64>(theirs));
        QVERIFY(!started);
        QCOMPARE(onTheFile("SELECT count(*) FROM epochs"), anEpochBefore ? 2 : 1);
    }

    // The meter's clock as it ran, measured at each sync: a meter whose
    // clock runs at an offset of its own (and drifts) logs records at known
    // instants; the steps sync it, set its clock through the program, or
    // set it elsewhere; every record is then filed at the instant it was
    // logged, in the night it belongs to, uncertain only between the two
    // syncs around a set made elsewhere.
    //   log WHEN[*N]       N records (1) 30 minutes apart from WHEN (UTC)
    //   sync WHEN          a sync at WHEN
    //   set ZONE WHEN      the program sets the clock to ZONE's time at WHEN
    //   elsewhere OFFSET WHEN   the clock is set elsewhere to OFFSET
    void meterClockRead_data()
    {
        QTest::addColumn<int>("offset"); // the meter clock's own, seconds from UTC
        QTest::addColumn<double>("driftPerDay");
        QTest::addColumn<QString>("rightAt"); // when its clock was right (UTC)
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("site"); // the zone of the site's nights
        QTest::addColumn<qint64>("toleranceS");
        QTest::addColumn<QByteArray>("follows"); // the zone whose summer time the clock follows (none: offset's)
        QTest::newRow("Vienna: winter time, synced in July")
            << 3600 << 0.0 << "2026-01-10T10:00:00Z"
            << QStringList{"log 2026-03-28T22:00:00Z*6", "log 2026-03-29T00:30:00Z*4", "log 2026-07-10T20:30:00Z*4",
                           "sync 2026-07-15T10:00:00Z",  "log 2026-07-15T21:00:00Z*2", "sync 2026-07-16T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        QTest::newRow("Vienna: a year on winter time, through both changes")
            << 3600 << 0.0 << "2026-01-05T10:00:00Z"
            << QStringList{"log 2026-03-28T23:30:00Z*6", "log 2026-07-01T21:00:00Z*2", "log 2026-10-24T23:30:00Z*6",
                           "sync 2026-12-15T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        QTest::newRow("Vienna: set in summer, synced in winter")
            << 7200 << 0.0 << "2026-08-01T10:00:00Z"
            << QStringList{"log 2026-10-24T23:00:00Z*6", "log 2026-10-25T00:00:00Z*4", "log 2026-12-01T19:00:00Z*3",
                           "sync 2026-12-15T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        QTest::newRow("Vienna: set through the program between two syncs")
            << 3600 << 0.0 << "2026-01-10T10:00:00Z"
            << QStringList{"log 2026-03-01T21:00:00Z*3",
                           "sync 2026-03-10T10:00:00Z",
                           "log 2026-03-28T23:00:00Z*4",
                           "log 2026-03-29T00:30:00Z*3",
                           "set Europe/Vienna 2026-04-01T10:00:00Z",
                           "log 2026-04-01T10:30:00Z*2",
                           "log 2026-04-05T20:00:00Z*3",
                           "sync 2026-05-10T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        QTest::newRow("Vienna: set back through the program, logging within the hour")
            << 7200 << 0.0 << "2026-08-01T10:00:00Z"
            << QStringList{"log 2026-10-20T20:00:00Z*3", "sync 2026-10-21T10:00:00Z",
                           "log 2026-10-28T20:00:00Z*3", "set Europe/Vienna 2026-10-29T15:00:00Z",
                           "log 2026-10-29T15:20:00Z*4", "sync 2026-11-05T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        QTest::newRow("Vienna: set back elsewhere between two syncs")
            << 7200 << 0.0 << "2026-08-01T10:00:00Z"
            << QStringList{"log 2026-10-20T20:00:00Z*3", "sync 2026-10-21T10:00:00Z",
                           "log 2026-10-28T20:00:00Z*3", "elsewhere +01:00 2026-10-28T21:10:00Z",
                           "log 2026-10-28T21:30:00Z*4", "sync 2026-11-05T10:00:00Z",
                           "log 2026-11-05T20:00:00Z*2", "sync 2026-11-06T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        QTest::newRow("Vienna: set back elsewhere, logging within the hour after the sync")
            << 7200 << 0.0 << "2026-08-01T10:00:00Z"
            << QStringList{"log 2026-10-20T20:00:00Z*3", "sync 2026-10-21T10:00:00Z",
                           "log 2026-10-28T20:00:00Z*3", "elsewhere +01:00 2026-10-28T21:10:00Z",
                           "log 2026-10-28T21:30:00Z*4", "sync 2026-11-05T10:00:00Z",
                           "log 2026-11-05T10:10:00Z*2", "sync 2026-11-06T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        // Before its first measurement a clock's drift is unknown: the time it wrote.
        QTest::newRow("Vienna: 90 s slow at its first sync, a month after it was right")
            << 3600 << -3.0 << "2026-01-01T10:00:00Z"
            << QStringList{"log 2026-01-01T20:00:00Z*4", "sync 2026-01-31T10:00:00Z"} << QByteArray("Europe/Vienna")
            << qint64(2) << QByteArray();
        QTest::newRow("Vienna: 90 s slow after a month")
            << 3600 << -3.0 << "2026-01-01T10:00:00Z"
            << QStringList{"sync 2026-01-01T10:00:00Z", "log 2026-01-01T20:00:00Z*4", "log 2026-01-15T20:00:00Z*4",
                           "log 2026-01-30T20:00:00Z*4", "sync 2026-01-31T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(1) << QByteArray();
        QTest::newRow("Sydney: winter time, synced in summer")
            << 36000 << 0.0 << "2026-07-01T00:00:00Z"
            << QStringList{"log 2026-10-03T14:00:00Z*6", "log 2026-10-04T14:00:00Z*3", "log 2026-12-10T11:00:00Z*3",
                           "sync 2026-12-15T00:00:00Z"}
            << QByteArray("Australia/Sydney") << qint64(0) << QByteArray();
        // A set before the store held anything: its count, 0, goes through the export and back.
        QTest::newRow("Vienna: set through the program before the first record")
            << 3600 << 0.0 << "2026-01-05T10:00:00Z"
            << QStringList{"set Europe/Vienna 2026-07-01T10:00:00Z", "log 2026-07-01T20:00:00Z*4",
                           "sync 2026-07-02T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray();
        // Set after each change by its owner, on another computer.
        QTest::newRow("Vienna: followed summer time, first synced in January")
            << 0 << 0.0 << "2026-01-05T10:00:00Z"
            << QStringList{"log 2026-03-28T23:30:00Z*6", "log 2026-07-01T21:00:00Z*2", "log 2026-10-24T23:30:00Z*6",
                           "sync 2027-01-15T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray("Europe/Vienna");
        QTest::newRow("Vienna: followed summer time, synced in July and in January")
            << 0 << 0.0 << "2026-01-05T10:00:00Z"
            << QStringList{"log 2026-03-28T23:30:00Z*6", "log 2026-07-01T21:00:00Z*2", "sync 2026-07-02T10:00:00Z",
                           "log 2026-10-24T23:30:00Z*6", "sync 2027-01-15T10:00:00Z"}
            << QByteArray("Europe/Vienna") << qint64(0) << QByteArray("Europe/Vienna");
        QTest::newRow("Sydney: followed summer time, first synced in July")
            << 0 << 0.0 << "2026-01-05T10:00:00Z"
            << QStringList{"log 2026-04-04T14:30:00Z*6", "log 2026-07-01T12:00:00Z*2", "log 2026-10-03T14:30:00Z*6",
                           "log 2026-12-01T12:00:00Z*2", "sync 2027-07-15T10:00:00Z"}
            << QByteArray("Australia/Sydney") << qint64(0) << QByteArray("Australia/Sydney");
    }
    void meterClockRead()
    {
        QFETCH(int, offset);
        QFETCH(double, driftPerDay);
        QFETCH(QString, rightAt);
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, site);
        QFETCH(qint64, toleranceS);
        QFETCH(QByteArray, follows);
        // This computer is at the site: the zone whose changes the store is read against.
        setComputerZone(QTimeZone(site));
        const auto restoreZone = qScopeGuard([] { setComputerZone({}); });
        const auto at = [](const QString &text) { return QDateTime::fromString(text, Qt::ISODate); };
        SimMeter::Options options;
        if (follows.isEmpty())
            options.meter.clockOffset = offset;
        else
            options.meter.clockFollows = follows;
        options.meter.clockDriftPerDay = driftPerDay;
        options.meter.clockRightAt = at(rightAt).toMSecsSinceEpoch();
        m_link.reset();
        m_meter = std::make_unique<SimMeter>(options);
        QVERIFY(m_meter->listenTcp(ownLoopback(), 0));
        qint64 now = 0;
        m_meter->now = [&now] { return QDateTime::fromMSecsSinceEpoch(now, QTimeZone::utc()); };
        setComputerClock([&now] { return now; });
        const LinkSettings settings{
            ConnectionEthernet, {}, ownLoopbackText(), QString::number(m_meter->tcpPort()), {}, {}};
        m_link = std::make_unique<MeterLink>([settings] { return settings; });
        m_link->setDiagnosticsOnStdout(false);

        QList<QDateTime> logged; // each record's instant, by number
        QList<bool> uncertain;   // whether it lies between the syncs around a set elsewhere
        qsizetype sinceSync = 0; // the first record logged since the last sync
        bool setElsewhere = false;
        for (const QString &step : std::as_const(steps)) {
            const QStringList words = step.split(u' ');
            if (words[0] == "log") {
                const QStringList what = words[1].split(u'*');
                for (int i = 0; i < what.value(1, "1").toInt(); ++i) {
                    const QDateTime instant = at(what[0]).addSecs(1800LL * i);
                    now = instant.toMSecsSinceEpoch();
                    m_meter->model().logAt(instant);
                    logged << instant;
                    uncertain << setElsewhere;
                }
            } else if (words[0] == "sync") {
                now = at(words[1]).toMSecsSinceEpoch();
                const SyncResult result = sync();
                QVERIFY2(result.archiveError.isEmpty(), qPrintable(result.archiveError));
                QVERIFY(result.clock);
                sinceSync = logged.size();
                setElsewhere = false;
            } else if (words[0] == "set") {
                now = at(words[2]).toMSecsSinceEpoch();
                const QTimeZone zone(words[1].toUtf8());
                QVERIFY(m_meter->model().respond(clockCommand(QDateTime::fromMSecsSinceEpoch(now, zone)).toLatin1(),
                                                 m_meter->now()));
                ClockMeasurement set = clockSetMeasurement(now, zone);
                set.records = qint32(m_meter->model().records().size());
                QVERIFY(m_archive->noteClock(345, set));
            } else if (words[0] == "elsewhere") {
                now = at(words[2]).toMSecsSinceEpoch();
                const int hours = words[1].mid(1, 2).toInt() * (words[1].startsWith('-') ? -1 : 1);
                const QDateTime wall = QDateTime::fromMSecsSinceEpoch(now + hours * 3600000LL, QTimeZone::utc());
                QVERIFY(m_meter->model().respond(clockCommand(wall).toLatin1(), m_meter->now()));
                for (qsizetype i = sinceSync; i < uncertain.size(); ++i)
                    uncertain[i] = true;
                setElsewhere = true;
            }
        }
        setComputerClock({});

        const QTimeZone zone(site);
        const QList<Archive::Record> filed = m_archive->records(345, QDateTime(), QDateTime());
        QCOMPARE(filed.size(), logged.size());
        QSet<QDate> uncertainNights;
        for (const Archive::Record &record : filed) {
            const QDateTime instant = logged[record.number];
            QVERIFY(record.utc);
            QVERIFY2(
                std::abs(*record.utc - instant.toSecsSinceEpoch()) <= toleranceS,
                qPrintable(QStringLiteral("record %1 (%2): read as %3, logged at %4")
                               .arg(record.number + 1)
                               .arg(record.meterTime,
                                    QDateTime::fromSecsSinceEpoch(*record.utc, QTimeZone::utc()).toString(Qt::ISODate),
                                    instant.toString(Qt::ISODate))));
            QCOMPARE(record.clockUncertain, bool(uncertain[record.number]));
            // In the night it was logged in, at the site.
            const QDate evening = instant.toTimeZone(zone).addSecs(-12 * 3600).date();
            bool inItsNight = false;
            for (const Archive::Record &night : m_archive->records(345, evening, evening, zone))
                inItsNight = inItsNight || night.number == record.number;
            QVERIFY2(inItsNight, qPrintable(evening.toString(Qt::ISODate)));
            if (uncertain[record.number])
                uncertainNights.insert(evening);
        }
        // The nights and the span told as uncertain are those of a set elsewhere.
        QCOMPARE(m_archive->uncertainNights(345, zone), uncertainNights);
        QCOMPARE(m_archive->uncertainSpans(345).size(), uncertainNights.isEmpty() ? 0 : 1);
        // The plot of the archive's records tells the same nights.
        const PlotRecords plotted = archivedPlotRecords(file(), 345, QDateTime(), QDateTime());
        NightFileReader plot(plotted.clock, zone);
        plot.feed(plotted.text);
        const NightData shown = plot.finish();
        QCOMPARE(uncertainEvenings(shown, splitNights(shown.records)), uncertainNights);

        // Exported and imported into another archive (on a computer in
        // another zone): each record at the same instant, as uncertain as it
        // was, the clock's measurements with them.
        QFile exported(m_dir->filePath("described.csv"));
        QVERIFY(exported.open(QIODevice::WriteOnly));
        exported.write(exportText(filed, ExportFormat::Iso, exportDescription(*m_archive, 345, std::nullopt, "test")));
        exported.close();
        const QByteArray computer = qgetenv("TZ");
        qputenv("TZ", "America/New_York");
        Archive other;
        QVERIFY(other.open(m_dir->filePath("other.sqlite")));
        ImportRequest request;
        request.files = QStringList{exported.fileName()};
        const ImportResult imported = importRecordFiles(other, request, QDateTime::currentDateTime());
        computer.isNull() ? qunsetenv("TZ") : qputenv("TZ", computer);
        QVERIFY2(imported.why.isEmpty(), qPrintable(imported.why));
        QCOMPARE(imported.added, filed.size());
        // The measurements whole, a set's store count included.
        QCOMPARE(other.clockMeasurements(345, other.currentEpoch(345)->id),
                 m_archive->clockMeasurements(345, m_archive->currentEpoch(345)->id));
        const QList<Archive::Record> again = other.records(345, QDateTime(), QDateTime());
        QCOMPARE(again.size(), filed.size());
        for (qsizetype i = 0; i < again.size(); ++i) {
            QCOMPARE(again[i].utc, filed[i].utc);
            QCOMPARE(again[i].clockUncertain, filed[i].clockUncertain);
        }
    }

    // A store's times are evidence of what its clock did at the zone's
    // changes: a clock its owner set after each change writes times that
    // skip the hour the zone skips and repeat the hour it repeats; one left
    // alone writes times inside the skipped hour. Either way every record
    // is filed at the instant it was logged, in order, whether the records
    // come from a file with no measurement of the clock, a sync that
    // measures it in winter, or one in summer.
    void clockFromTheStore_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<bool>("follows"); // the clock was set after each change
        QTest::addColumn<QString>("path"); // import, or a sync measuring in January or July
        for (const char *zone : {"Europe/Vienna", "Australia/Sydney", "America/Santiago", "Australia/Lord_Howe"})
            for (const bool follows : {true, false})
                for (const char *path : {"import", "sync January", "sync July", "upgrade"})
                    QTest::addRow("%s, %s, %s", zone, follows ? "followed summer time" : "kept standard time", path)
                        << QByteArray(zone) << follows << QString::fromLatin1(path);
    }
    void clockFromTheStore()
    {
        QFETCH(QByteArray, zone);
        QFETCH(bool, follows);
        QFETCH(QString, path);
        const QTimeZone clockZone(zone);
        setComputerZone(clockZone);
        const auto restore = qScopeGuard([] { setComputerZone({}); });
        // The year's two changes, each with a night of records every ten
        // minutes around it, and two records a month besides.
        const QDateTime yearStart(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
        QList<qint64> logged;
        for (const QTimeZone::OffsetData &change : clockZone.transitions(yearStart, yearStart.addYears(1)))
            for (int i = 0; i < 16; ++i)
                logged << change.atUtc.toMSecsSinceEpoch() + (i - 8) * 600000LL;
        for (int month = 0; month < 12; ++month)
            for (const int day : {10, 20})
                logged << QDateTime(QDate(2026, month + 1, day), QTime(14, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        std::sort(logged.begin(), logged.end());
        const int standard = clockZone.standardTimeOffset(yearStart);
        const auto offsetAt = [&](qint64 utc) {
            return follows ? clockZone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utc, QTimeZone::utc())) : standard;
        };
        QStringList times;
        for (const qint64 utc : std::as_const(logged))
            times << meterTime(QDateTime::fromMSecsSinceEpoch(utc + offsetAt(utc) * 1000LL, QTimeZone::utc()));
        const QList<Archive::Record> records = recordsAt(times);

        // An archive of an older version read every record before the
        // measurement at the measurement's offset: brought up to date, it
        // reads them again, and tells and keeps what moved.
        if (path == "upgrade") {
            const qint64 at = QDateTime(QDate(2027, 1, 15), QTime(10, 0), QTimeZone::utc()).toMSecsSinceEpoch();
            QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
            QVERIFY(m_archive->noteClock(345, ClockMeasurement{at, at + offsetAt(at) * 1000LL, false}));
            bool started = false;
            const auto epoch = m_archive->epochForStore(345, std::nullopt, {}, QDateTime::currentDateTime(), &started);
            QVERIFY(epoch && m_archive->addRecords(*epoch, records, QDateTime::currentDateTime()));
            m_archive.reset();
            qint64 misread = 0;
            {
                QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "older");
                db.setDatabaseName(file());
                QVERIFY(db.open());
                QSqlQuery query(db);
                QVERIFY(query.prepare("UPDATE records SET utc = ? WHERE number = ?"));
                for (qsizetype n = 0; n < logged.size(); ++n) {
                    const auto wall = recordWallTime(FixDate(times[n]));
                    const qint64 old = (wallMsOf(wall->first, wall->second) - offsetAt(at) * 1000LL) / 1000;
                    misread += old != logged[n] / 1000;
                    query.addBindValue(old);
                    query.addBindValue(qint32(n));
                    QVERIFY(query.exec());
                }
                for (const char *statement :
                     {"DROP TABLE clock_history", "ALTER TABLE night_summaries DROP COLUMN sky_clock_offset",
                      "ALTER TABLE night_summaries DROP COLUMN sky_clock_uncertainty",
                      "ALTER TABLE night_summaries DROP COLUMN read_clock_offset",
                      "ALTER TABLE clock_readings DROP COLUMN by_sky", "PRAGMA user_version = 8"})
                    QVERIFY(query.exec(statement));
                query = QSqlQuery();
                db.close();
            }
            QSqlDatabase::removeDatabase("older");
            m_archive = std::make_unique<Archive>();
            QVERIFY2(m_archive->open(file()), qPrintable(m_archive->error()));
            qint64 moved = 0;
            for (const Archive::ClockMove &move : m_archive->takeMoves())
                moved += move.records;
            QCOMPARE(moved, misread);
            qint64 kept = 0;
            for (const Archive::ClockMove &move : m_archive->clockHistory(345))
                kept += move.records;
            QCOMPARE(kept, misread);
        } else if (path == "import") {
            const ImportResult result = import({retrievedFile("store.csv", records)});
            QVERIFY2(result.outcome == ImportResult::Imported, qPrintable(result.why));
            QCOMPARE(result.added, records.size());
        } else {
            // The sync measures the clock first, then files the store in batches.
            const qint64 at = QDateTime(QDate(2027, path.endsWith("July") ? 7 : 1, 15), QTime(10, 0), QTimeZone::utc())
                                  .toMSecsSinceEpoch();
            QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
            QVERIFY(m_archive->noteClock(345, ClockMeasurement{at, at + offsetAt(at) * 1000LL, false}));
            bool started = false;
            const auto epoch = m_archive->epochForStore(345, std::nullopt, {}, QDateTime::currentDateTime(), &started);
            QVERIFY(epoch);
            for (qsizetype first = 0; first < records.size(); first += 10)
                QVERIFY2(m_archive->addRecords(*epoch, records.mid(first, 10), QDateTime::currentDateTime()),
                         qPrintable(m_archive->error()));
            QVERIFY2(m_archive->settleTimes(345, QDateTime()), qPrintable(m_archive->error()));
        }
        const QList<Archive::Record> filed = m_archive->records(345, QDateTime(), QDateTime());
        QCOMPARE(filed.size(), logged.size());
        // VELMORA_CLOCK_TABLE=1: the records around the changes, as a table
        // of the meter's time, the instant a first measurement alone gave
        // it, the one read now and the truth.
        if (qEnvironmentVariableIsSet("VELMORA_CLOCK_TABLE") && path == "sync January") {
            const qint64 at = QDateTime(QDate(2027, 1, 15), QTime(10, 0), QTimeZone::utc()).toMSecsSinceEpoch();
            const auto iso = [](qint64 s) {
                return QDateTime::fromSecsSinceEpoch(s, QTimeZone::utc()).toString("yyyy-MM-dd HH:mm'Z'");
            };
            const QTimeZone::OffsetDataList changes = clockZone.transitions(yearStart, yearStart.addYears(1));
            for (const Archive::Record &record : filed) {
                const qint64 utc = logged[record.number];
                const bool nearChange = std::any_of(changes.cbegin(), changes.cend(), [utc](const auto &c) {
                    return std::llabs(c.atUtc.toMSecsSinceEpoch() - utc) <= 1800000;
                });
                const auto wall = recordWallTime(FixDate(record.meterTime));
                const qint64 before = (wallMsOf(wall->first, wall->second) - offsetAt(at) * 1000LL) / 1000;
                if (nearChange)
                    qInfo().noquote() << QStringLiteral("| %1 | %2 | %3 | %4 | %5 |")
                                             .arg(record.number + 1)
                                             .arg(QDateTime(wall->first, wall->second).toString("yyyy-MM-dd HH:mm"),
                                                  iso(before), iso(*record.utc), iso(utc / 1000));
            }
        }
        for (const Archive::Record &record : filed) {
            QVERIFY(record.utc);
            QVERIFY2(
                *record.utc * 1000 == logged[record.number],
                qPrintable(QStringLiteral("record %1 (%2): read as %3, logged at %4")
                               .arg(record.number + 1)
                               .arg(record.meterTime,
                                    QDateTime::fromSecsSinceEpoch(*record.utc, QTimeZone::utc()).toString(Qt::ISODate),
                                    QDateTime::fromMSecsSinceEpoch(logged[record.number], QTimeZone::utc())
                                        .toString(Qt::ISODate))));
            QVERIFY(!record.clockUncertain);
        }
    }

    // The night sky as the witness of a clock nothing measured: a store
    // imported from a file, of a clock kept at one offset all year, is read
    // by its twilight at the offset the clock really had (one kept at
    // summer time, which the store alone would read at standard time), and
    // left as it is where the twilight agrees.
    void skyReadsAClockNothingMeasured_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("source");  // what reads the records
        QTest::addColumn<QDateTime>("setAt"); // set to Vienna's time elsewhere then (none: never)
        QTest::addColumn<int>("days");
        QTest::newRow("summer time kept all year") << 7200 << "sky" << QDateTime() << 30;
        QTest::newRow("standard time kept all year") << 3600 << "store" << QDateTime() << 30;
        QTest::newRow("set to winter time a day after the change")
            << 7200 << "sky" << QDateTime(QDate(2026, 10, 26), QTime(12, 0), QTimeZone::utc()) << 45;
    }
    void skyReadsAClockNothingMeasured()
    {
        QFETCH(int, offset);
        QFETCH(QString, source);
        QFETCH(QDateTime, setAt);
        QFETCH(int, days);
        const Site vienna{"Vienna", 48.21, 16.37, 170, "Europe/Vienna"};
        setComputerZone(vienna.zone());
        const auto restoreZone = qScopeGuard([] { setComputerZone({}); });
        MeterOptions options;
        options.sky = vienna;
        options.clockOffset = offset;
        MeterModel meter(options);
        // A month around the autumn change, every five minutes.
        const QDateTime start(QDate(2026, 10, 1), QTime(12, 0), QTimeZone::utc());
        QList<qint64> logged;
        for (int i = 0; i < days * 288; ++i) {
            const QDateTime at = start.addSecs(300LL * i);
            if (setAt.isValid() && at == setAt)
                QVERIFY(meter.respond(clockCommand(at.toTimeZone(vienna.zone())).toLatin1(), at));
            meter.logAt(at);
            logged << at.toSecsSinceEpoch();
        }
        QList<Archive::Record> records;
        for (qsizetype n = 0; n < meter.records().size(); ++n) {
            const LogRecord &r = meter.records()[n];
            records << Archive::Record{qint32(n), meterTime(r.when), std::round(r.reading * 100) / 100, 4.5, 150};
        }
        QCOMPARE(import({retrievedFile("store.csv", records)}).added, records.size());
        QVERIFY2(m_archive->heedTheSky(345, vienna), qPrintable(m_archive->error()));
        const QList<Archive::Record> filed = m_archive->records(345, QDateTime(), QDateTime());
        QCOMPARE(filed.size(), logged.size());
        for (const Archive::Record &record : filed)
            QVERIFY2(std::llabs(*record.utc - logged[record.number]) <= 2,
                     qPrintable(QStringLiteral("record %1: %2 s off")
                                    .arg(record.number + 1)
                                    .arg(*record.utc - logged[record.number])));
        const QList<Archive::ClockSpan> spans = m_archive->clockSpans(345);
        QVERIFY(!spans.isEmpty());
        for (const Archive::ClockSpan &span : spans)
            if (!span.uncertain)
                QCOMPARE(clockSourceName(span.source), source);
        QCOMPARE(m_archive->clockHistory(345).isEmpty(), source != "sky");
    }

    // A described export read back into the archive it came from, or into
    // a new one, edited as a file can be: an import that files nothing
    // changes nothing; measurements that contradict the archive's or
    // themselves, and a utc column the meter times do not read to, are
    // refused with nothing filed; a byte-order mark is skipped.
    void importChecksWhatFilesSay_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("fresh"); // into a new archive (else the one exported from)
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("why");
        QTest::newRow("as exported, again") << "none" << false << int(ImportResult::Imported) << "";
        QTest::newRow("as exported, new archive") << "none" << true << int(ImportResult::Imported) << "";
        QTest::newRow("measurements 8 h off") << "measurements+8h" << false << int(ImportResult::Refused)
                                              << "its clock measurements disagree with the archive's";
        QTest::newRow("measurements out of order")
            << "measurements reversed" << true << int(ImportResult::Refused) << "measurements cannot be read";
        QTest::newRow("meter_time gone") << "no meter_time" << true << int(ImportResult::Refused)
                                         << "its utc column disagrees";
        QTest::newRow("a zone line that lies, no measurements")
            << "zone UTC, no measurements" << true << int(ImportResult::Refused) << "its utc column disagrees";
        QTest::newRow("byte-order mark") << "byte-order mark" << true << int(ImportResult::Imported) << "";
        QTest::newRow("serial -5") << "serial -5" << true << int(ImportResult::Refused) << "no number: -5";
    }
    void importChecksWhatFilesSay()
    {
        QFETCH(QString, edit);
        QFETCH(bool, fresh);
        QFETCH(int, outcome);
        QFETCH(QString, why);
        setComputerZone(QTimeZone("Europe/Vienna"));
        const auto restoreZone = qScopeGuard([] { setComputerZone({}); });
        // A clock on winter time, measured in July and in January.
        const qint64 july = QDateTime(QDate(2026, 7, 15), QTime(10, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        const qint64 january = QDateTime(QDate(2027, 1, 15), QTime(10, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
        QVERIFY(m_archive->noteClock(345, ClockMeasurement{july, july + 3600000, false}));
        const QList<Archive::Record> records =
            recordsAt(meterTimes(QDateTime(QDate(2026, 8, 1), QTime(22, 0), QTimeZone::utc()), 12));
        bool started = false;
        const auto epoch = m_archive->epochForStore(345, std::nullopt, {}, QDateTime::currentDateTime(), &started);
        QVERIFY(epoch && m_archive->addRecords(*epoch, records, QDateTime::currentDateTime()));
        QVERIFY(m_archive->noteClock(345, ClockMeasurement{january, january + 3600000, false}));
        const QList<Archive::Record> filed = m_archive->records(345, QDateTime(), QDateTime());
        QByteArray text =
            exportText(filed, ExportFormat::Iso, exportDescription(*m_archive, 345, std::nullopt, "test"));
        QList<QByteArray> lines = text.split('\n');
        for (QByteArray &line : lines) {
            if (line.startsWith("# meter clock measurements: ")) {
                const auto measured = measurementsFromText(QString::fromUtf8(line.mid(28)));
                QVERIFY(measured && measured->size() == 2);
                QList<ClockMeasurement> edited = *measured;
                if (edit == "measurements+8h")
                    for (ClockMeasurement &m : edited)
                        m.utc += 8 * 3600000LL;
                if (edit == "measurements reversed")
                    std::reverse(edited.begin(), edited.end());
                line = "# meter clock measurements: " + measurementsText(edited).toUtf8();
                if (edit == "zone UTC, no measurements")
                    line = "# meter clock time zone: UTC";
            }
            if (edit == "serial -5" && line.startsWith("# meter serial: "))
                line = "# meter serial: -5";
            if (edit == "zone UTC, no measurements" && line.startsWith("# meter clock time zone: "))
                line = "# meter clock time zone: UTC";
            if (edit == "no meter_time" && line.contains(','))
                line = line.left(line.lastIndexOf(','));
        }
        text = lines.join('\n');
        if (edit == "byte-order mark")
            text.prepend("\xEF\xBB\xBF");
        QFile file(m_dir->filePath("edited.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        file.close();

        if (fresh) {
            m_archive = std::make_unique<Archive>();
            QVERIFY(m_archive->open(m_dir->filePath("other.sqlite")));
        }
        const QList<ClockMeasurement> measuredBefore = m_archive->clockMeasurements(345);
        const QList<Archive::Record> before = m_archive->records(345, QDateTime(), QDateTime());
        const ImportResult result = import({file.fileName()}, std::nullopt);
        QCOMPARE(int(result.outcome), outcome);
        QVERIFY2(result.why.contains(why), qPrintable(result.why));
        if (result.outcome != ImportResult::Imported || !fresh) {
            // Nothing filed, nothing moved, nothing noted.
            QCOMPARE(m_archive->clockMeasurements(345), measuredBefore);
            const QList<Archive::Record> after = m_archive->records(345, QDateTime(), QDateTime());
            QCOMPARE(after.size(), before.size());
            for (qsizetype i = 0; i < after.size(); ++i)
                QCOMPARE(after[i].utc, before[i].utc);
            QVERIFY(m_archive->takeMoves().isEmpty());
            if (fresh)
                QVERIFY(m_archive->meters().isEmpty());
        } else {
            // Every record, at the instant it was exported with.
            const QList<Archive::Record> again = m_archive->records(345, QDateTime(), QDateTime());
            QCOMPARE(again.size(), filed.size());
            for (qsizetype i = 0; i < again.size(); ++i)
                QCOMPARE(again[i].utc, filed[i].utc);
        }
    }

    // Nights are the site's: a meter clock on UTC with the site in Tokyo
    // gives each night whole, and names the nights that exist there.
    void nightsBySite()
    {
        QVERIFY(m_archive->noteMeter(345, 6, QDateTime::currentDateTime()));
        QVERIFY(m_archive->setClockZone(345, "UTC"));
        const auto epoch = m_archive->startEpoch(345, QDateTime::currentDateTime());
        // Tokyo 18:00 of the 14th to 06:00 of the 15th is 09:00 to 21:00 UTC on the 14th; every half hour.
        QVERIFY(epoch && m_archive->addRecords(
                             *epoch, recordsAt(meterTimes(QDateTime(QDate(2026, 12, 14), QTime(9, 0)), 25, 1800)),
                             QDateTime::currentDateTime()));
        const QTimeZone tokyo("Asia/Tokyo");
        const QDate evening(2026, 12, 14);
        QCOMPARE(m_archive->records(345, evening, evening, tokyo).size(), 25);
        QCOMPARE(m_archive->records(345, evening.addDays(-1), evening.addDays(-1), tokyo).size(), 0);
        const Archive::MeterSummary meter = m_archive->meters(tokyo).first();
        QCOMPARE(meter.firstNight, evening.toString(Qt::ISODate));
        QCOMPARE(meter.lastNight, evening.toString(Qt::ISODate));
        QCOMPARE(meter.lastTime, "2026-12-15T06:00:00");
    }
};

QTEST_MAIN(TestArchive)
#include "tst_archive.moc"
