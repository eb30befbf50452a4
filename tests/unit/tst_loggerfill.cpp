#include "meter/wallclock.h"
#include "monitor/loggerfill.h"

#include <QDateTime>
#include <QLocale>
#include <QTest>
#include <QTimeZone>

// Which of a store's records fill a gap in a meter's readings, and at what
// instants: the records strictly between the seconds of the readings on
// either side, read by the meter's clock as measured, across a change of
// the zone that the clock followed too.
class TestLoggerFill : public QObject
{
    Q_OBJECT

    static qint64 utc(const char *iso)
    {
        return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
    }

    // A store of records `stepS` apart from `firstUtc` to `lastUtc`, each
    // written by a clock at `zone`'s offset of its moment (one that follows
    // the zone's changes), the store numbered from 0.
    static QList<std::pair<qint32, RecordAnswer>> store(qint64 firstUtc, qint64 lastUtc, int stepS,
                                                        const QTimeZone &zone)
    {
        QList<std::pair<qint32, RecordAnswer>> records;
        qint32 number = 0;
        for (qint64 at = firstUtc; at <= lastUtc; at += stepS * 1000LL) {
            const QDateTime instant = QDateTime::fromMSecsSinceEpoch(at, QTimeZone::utc());
            const QDateTime wall = instant.addSecs(zone.offsetFromUtc(instant));
            RecordAnswer record;
            record.date = QLocale::c().toString(wall, QStringLiteral("yy-MM-dd ddd HH:mm:ss"));
            record.reading = 20 + number / 100.0;
            record.temperature = 5;
            records.append({number++, record});
        }
        return records;
    }

private slots:
    void recordsInTheGaps_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<qint64>("firstRecord");
        QTest::addColumn<qint64>("lastRecord");
        QTest::addColumn<int>("stepS");
        QTest::addColumn<QList<qint64>>("gap"); // from, until
        QTest::addColumn<qint64>("windowMs");
        QTest::addColumn<qint64>("measuredAt"); // 0: the clock not measured
        QTest::addColumn<QList<qint64>>("expected");

        // A record at the second of a reading delivered is that reading's.
        QTest::newRow("strictly between the readings' seconds")
            << QByteArray("UTC") << utc("2026-12-01T20:00:00Z") << utc("2026-12-01T20:00:08Z") << 1
            << QList<qint64>{utc("2026-12-01T20:00:02.300Z"), utc("2026-12-01T20:00:05.700Z")} << qint64(0)
            << utc("2026-12-01T20:00:09Z") << QList<qint64>{utc("2026-12-01T20:00:03Z"), utc("2026-12-01T20:00:04Z")};
        QTest::newRow("no record in the gap")
            << QByteArray("UTC") << utc("2026-12-01T20:00:00Z") << utc("2026-12-01T21:00:00Z") << 600
            << QList<qint64>{utc("2026-12-01T20:00:30Z"), utc("2026-12-01T20:09:00Z")} << qint64(0)
            << utc("2026-12-01T21:00:00Z") << QList<qint64>{};
        // A gap longer than the window is filled for the window's length.
        QTest::newRow("cut to the window")
            << QByteArray("UTC") << utc("2026-12-01T18:00:00Z") << utc("2026-12-02T06:00:00Z") << 1800
            << QList<qint64>{utc("2026-12-01T18:00:00Z"), utc("2026-12-02T06:00:00.500Z")} << qint64(3600000)
            << utc("2026-12-02T06:01:00Z") << QList<qint64>{utc("2026-12-02T05:30:00Z")};
        // A clock set after each change of summer time, measured after the
        // change in October: the records before it were written at summer
        // time and are read there, the repeated hour in order.
        QList<qint64> vienna;
        for (qint64 at = utc("2026-10-24T22:10:00Z"); at <= utc("2026-10-25T03:00:00Z"); at += 600000)
            vienna << at;
        QTest::newRow("across the end of summer time, the clock following")
            << QByteArray("Europe/Vienna") << utc("2026-10-24T22:00:00Z") << utc("2026-10-25T03:20:00Z") << 600
            << QList<qint64>{utc("2026-10-24T22:00:00.400Z"), utc("2026-10-25T03:05:00Z")} << qint64(0)
            << utc("2026-10-25T03:30:00Z") << vienna;
        // Not measured (no clock answer): by the zone's rules.
        QTest::newRow("by the zone without a measurement")
            << QByteArray("Europe/Vienna") << utc("2026-07-01T20:00:00Z") << utc("2026-07-01T21:00:00Z") << 900
            << QList<qint64>{utc("2026-07-01T20:00:00.100Z"), utc("2026-07-01T21:00:00.900Z")} << qint64(0) << qint64(0)
            << QList<qint64>{utc("2026-07-01T20:15:00Z"), utc("2026-07-01T20:30:00Z"), utc("2026-07-01T20:45:00Z")};
    }
    void recordsInTheGaps()
    {
        QFETCH(QByteArray, zone);
        QFETCH(qint64, firstRecord);
        QFETCH(qint64, lastRecord);
        QFETCH(int, stepS);
        QFETCH(QList<qint64>, gap);
        QFETCH(qint64, windowMs);
        QFETCH(qint64, measuredAt);
        QFETCH(QList<qint64>, expected);
        const QTimeZone tz(zone);
        QVERIFY(tz.isValid());
        std::optional<ClockMeasurement> measured;
        if (measuredAt != 0) {
            const QDateTime at = QDateTime::fromMSecsSinceEpoch(measuredAt, QTimeZone::utc());
            measured = ClockMeasurement{measuredAt, measuredAt + tz.offsetFromUtc(at) * 1000LL, false};
        }
        const QList<FilledRecord> filled = recordsInGaps(store(firstRecord, lastRecord, stepS, tz), measured, tz,
                                                         {ReadingGap{gap[0], gap[1]}}, windowMs);
        QList<qint64> instants;
        for (const FilledRecord &record : filled)
            instants << record.utcMs;
        QCOMPARE(instants, expected);
        for (qsizetype i = 1; i < filled.size(); ++i)
            QVERIFY(filled[i].number > filled[i - 1].number);
    }
};

QTEST_GUILESS_MAIN(TestLoggerFill)
#include "tst_loggerfill.moc"
