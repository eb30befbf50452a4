#include "nights/clearsky.h"
#include "nights/nightdata.h"
#include "nights/nightsky.h"
#include "nights/nightsummary.h"
#include "nights/roofsafety.h"
#include "nights/skystats.h"
#include "nights/trend.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <tuple>

#include <cmath>

namespace {
qint64 utcMs(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

NightData readContent(const QByteArray &content, const char *fileZone = "UTC", const char *shown = "UTC")
{
    NightFileReader reader{QTimeZone(fileZone), QTimeZone(shown)};
    reader.feed(content);
    return reader.finish();
}

// A night of readings every `stepS` seconds (five minutes unless given)
// from 17:00 to 07:00 local time, `reading` giving the value at each.
QList<NightRecord> nightOf(const Site &site, const QDate &evening, const std::function<float(int, QTime)> &reading,
                           int stepS = 300)
{
    QList<NightRecord> records;
    ZoneClock clock(site.zone());
    QDateTime at(evening, QTime(17, 0), site.zone());
    for (int i = 0; at < QDateTime(evening.addDays(1), QTime(7, 0), site.zone()); ++i, at = at.addSecs(stepS)) {
        const qint64 utc = at.toMSecsSinceEpoch();
        records << NightRecord{utc, clock.wallOf(utc), reading(i, at.time()), float(2 - i * 0.01), 4.1f, i + 1};
    }
    return records;
}
} // namespace

// Files read back for the plot and the nights' table: both formats, the
// zones, nights noon to noon, thinning for drawing, round labels, and the
// sun, the moon and the summary a night.
class TestNights : public QObject
{
    Q_OBJECT

private slots:
    // The roof's safety: each rule closes it and says so in words; clouds
    // and brightness open or close it only after three readings in a row
    // agree. Readings a minute apart (NaN: no answer), judged a minute
    // after the last; `extra` more minutes of silence before judging.
    void roofSafety_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QList<double>>("readings");
        QTest::addColumn<int>("extra");
        QTest::addColumn<double>("darkerThan"); // 0: not set
        QTest::addColumn<int>("openOk");
        QTest::addColumn<QString>("reason");
        const QTimeZone berlin("Europe/Berlin");
        const QDateTime night(QDate(2026, 12, 9), QTime(23, 0), berlin); // new moon
        const QDateTime noon(QDate(2026, 12, 10), QTime(12, 0), berlin);
        const QList<double> clear(12, 21.3);
        QList<double> cloudy;
        for (int i = 0; i < 12; ++i)
            cloudy << (i % 2 ? 20.1 : 20.9);
        QTest::newRow("clear and dark") << night << clear << 0 << 0.0 << 1 << "";
        QTest::newRow("the sun up") << noon << clear << 0 << 0.0 << 0 << "the sun is at ";
        QTest::newRow("clouds") << night << cloudy << 0 << 0.0 << 0 << "clouds: the readings of the last 15 minutes";
        QTest::newRow("too bright") << night << clear << 0 << 21.5 << 0 << "the sky is too bright: 21.30 mpsas";
        QTest::newRow("meter silent") << night << clear << 4 << 0.0 << 0 << "the meter has not answered for 300 s";
        QTest::newRow("no reading yet") << night << QList<double>{} << 0 << 0.0 << 0 << "no reading from the meter yet";
        QTest::newRow("too few readings")
            << night << QList<double>{21.3, 21.3} << 0 << 0.0 << 0 << "too few readings in the last 15 minutes";
        // After clouds the window of 15 minutes is clear from the 16th
        // clear reading on, and the roof opens at the third of those.
        QTest::newRow("clearing, not yet") << night << (QList<double>(cloudy) << QList<double>(17, 21.3)) << 0 << 0.0
                                           << 0 << "the sky has been clear for 2 of 3 readings in a row";
        QTest::newRow("cleared") << night << (QList<double>(cloudy) << QList<double>(18, 21.3)) << 0 << 0.0 << 1 << "";
        // A passing cloud in a clear night: one jump leaves it open.
        QTest::newRow("a passing cloud") << night << (QList<double>(clear) << 20.3) << 0 << 0.0 << 1
                                         << "still open: clouds";
        QTest::newRow("a cloud that stays")
            << night << (QList<double>(clear) << 20.3 << 21.0 << 20.2) << 0 << 0.0 << 0 << "clouds";
        // The meter's reading over the almanac: a daylight sky with the sun
        // computed down (a wrong longitude, clock or a floodlight) closes
        // at once, and its reason is not clouds.
        QTest::newRow("daylight read, the sun computed down")
            << night << QList<double>(12, 3.5) << 0 << 0.0 << 0
            << "the sky reads as daylight (3.50 mpsas) although the sun should be 62° down: check the site's "
               "longitude and the clock";
        QTest::newRow("brighter than any night")
            << night << (QList<double>(clear) << 10.0) << 0 << 0.0 << 0
            << "the sky is brighter than any night (10.00 mpsas, a night reads darker than 12)";
        QTest::newRow("daylight with the sun up")
            << noon << QList<double>(12, 3.5) << 0 << 0.0 << 0 << "the sky reads as daylight (3.50 mpsas)";
    }
    void roofSafety()
    {
        QFETCH(QDateTime, start);
        QFETCH(QList<double>, readings);
        QFETCH(int, extra);
        QFETCH(double, darkerThan);
        QFETCH(int, openOk);
        QFETCH(QString, reason);
        const Site site{"Bavaria", 48.0, 11.0, 600, "Europe/Berlin"};
        SafetyRules rules;
        if (darkerThan > 0)
            rules.darkerThan = darkerThan;
        RoofSafety safety(site, rules, 60000);
        qint64 at = start.toMSecsSinceEpoch();
        for (double reading : readings) {
            safety.observe(at, std::isnan(reading) ? std::nullopt : std::optional(reading));
            at += 60000;
        }
        const SafetyVerdict verdict = safety.judge(at + qint64(extra) * 60000);
        const QJsonObject document = QJsonDocument::fromJson(safetyJson(verdict)).object();
        QCOMPARE(document.keys(), QStringList({"roof_status", "timestamp_utc"}));
        QCOMPARE(document["timestamp_utc"].toString(), QDateTime::fromMSecsSinceEpoch(verdict.at, QTimeZone::utc())
                                                           .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'")));
        const QJsonObject status = document["roof_status"].toObject();
        QCOMPARE(status.keys(), QStringList({"open_ok", "reasons"}));
        QCOMPARE(status["open_ok"].toInt(-1), openOk);
        const QString reasons = status["reasons"].toString();
        QVERIFY2(reason.isEmpty() ? reasons.isEmpty() : reasons.contains(reason), qPrintable(reasons));
        QVERIFY2(!reason.startsWith("the sky reads as daylight") || !reasons.contains("clouds"), qPrintable(reasons));
        // The document is of the reading it judged.
        if (!readings.isEmpty())
            QCOMPARE(verdict.at, at - 60000);
    }

    void read_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<qint64>>("times"); // UTC of the records, in order
        QTest::addColumn<QList<qint64>>("badLines");
        QTest::addColumn<int>("unsetClock");
        QTest::addColumn<QStringList>("meters");
        QTest::addColumn<int>("repeated");
        const qint64 t = utcMs("2026-12-14T21:00:00Z");
        QTest::newRow("Retrieve All's format")
            << QByteArray("1,26-12-14 Mon 21:00:00,21.50,3.5,4.10\n2,26-12-14 Mon 21:05:00,21.52,3.4,4.10\n")
            << QList<qint64>{t, t + 300000} << QList<qint64>{} << 0 << QStringList{} << 0;
        QTest::newRow("ISO format, with its header")
            << QByteArray(
                   "record,local_time,mpsas,temperature_c,battery_v\n1,2026-12-14T22:00:00+01:00,21.50,3.5,4.10\n"
                   "2,2026-12-14T21:05:00Z,21.52,-3.4,4.10\n")
            << QList<qint64>{t, t + 300000} << QList<qint64>{} << 0 << QStringList{} << 0;
        QTest::newRow("both, out of order, CR LF, blank lines, no last end")
            << QByteArray("2,2026-12-14T16:05:00-05:00,21.5,3.5,4.1\r\n\r\n1,26-12-14 Mon 21:00:00,21.5,3.5,4.1")
            << QList<qint64>{t, t + 300000} << QList<qint64>{} << 0 << QStringList{} << 0;
        QTest::newRow("lines that are not records")
            << QByteArray("1,26-12-14 Mon 21:00:00,21.50,3.5,4.10\n2,26-13-14 Mon 21:05:00,21.5,3.5,4.1\n"
                          "3,26-12-14 Mon 21:10:00,x,3.5,4.1\nhello\n4,26-12-14 Mon 21:15:00,21.5,3.5\n"
                          "5,2026-12-14T21:20:00+1:00,21.5,3.5,4.1\n0,26-12-14 Mon 21:25:00,21.5,3.5,4.1\n"
                          "6,26-12-14 Mon 21:30:00,21.5,3.5,4.1,7\n")
            << QList<qint64>{t} << QList<qint64>{2, 3, 4, 5, 6, 7, 8} << 0 << QStringList{} << 0;
        QTest::newRow("an empty file") << QByteArray() << QList<qint64>{} << QList<qint64>{} << 0 << QStringList{} << 0;
        QTest::newRow("an hour that is no hour") << QByteArray("1,24-03-15 Fri 25:30:00,18.62,11.6,4.11\n")
                                                 << QList<qint64>{} << QList<qint64>{1} << 0 << QStringList{} << 0;
        QTest::newRow("a clock that was reset is left out")
            << QByteArray("1,00-01-01 Sat 00:05:00,21.50,3.5,4.10\n2,26-12-14 Mon 21:00:00,21.5,3.5,4.1\n")
            << QList<qint64>{t} << QList<qint64>{} << 1 << QStringList{} << 0;
        // velmora monitor's CSV: its header names the columns; the meters come
        // from the meter column.
        const QByteArray monitorHeader = "utc,local,mpsas,frequency_hz,counter,period_s,temperature_c,meter,serial\n";
        QTest::newRow("velmora monitor's CSV, two meters")
            << monitorHeader + "2026-12-14T21:00:00+00:00,2026-12-14T22:00:00+01:00,21.50,3,0,0.347,-2.5,roof,345\n"
                               "2026-12-14T21:00:00+00:00,2026-12-14T22:00:00+01:00,21.40,3,0,0.347,-2.5,field,346\n"
                               "2026-12-14T21:05:00+00:00,2026-12-14T22:05:00+01:00,21.52,3,0,0.347,-2.4,roof,345\n"
                               "2026-12-14T21:05:00+00:00,not a reading,x,,,,,,\n"
            << QList<qint64>{t, t, t + 300000} << QList<qint64>{5} << 0 << QStringList{"roof", "field"} << 0;
        QTest::newRow("velmora monitor's CSV, no line a record")
            << monitorHeader + "2026-12-14T21:00:00+00:00,x\nhello\n"
            << QList<qint64>{} << QList<qint64>{2, 3} << 0 << QStringList{} << 0;
        // Two dumps of one store: each record once.
        const QByteArray dump = "1,26-12-14 Mon 21:00:00,21.50,3.5,4.10\n2,26-12-14 Mon 21:05:00,21.52,3.4,4.10\n";
        QTest::newRow("overlapping dumps")
            << dump + dump + "3,26-12-14 Mon 21:10:00,21.55,3.4,4.10\n"
            << QList<qint64>{t, t + 300000, t + 600000} << QList<qint64>{} << 0 << QStringList{} << 2;
    }

    void read()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<qint64>, times);
        QFETCH(QList<qint64>, badLines);
        QFETCH(int, unsetClock);
        QFETCH(QStringList, meters);
        QFETCH(int, repeated);
        const NightData data = readContent(content);
        QList<qint64> found;
        for (const NightRecord &r : data.records)
            found << r.utc;
        QCOMPARE(found, times);
        QCOMPARE(data.badLines, badLines);
        QCOMPARE(data.badLineCount, badLines.size());
        QCOMPARE(data.unsetClock, unsetClock);
        QCOMPARE(data.meters, meters);
        QCOMPARE(data.repeated, repeated);
        // However the content is cut into pieces, the same records come out.
        for (qsizetype cut = 0; cut <= content.size(); ++cut) {
            NightFileReader reader{QTimeZone("UTC"), QTimeZone("UTC")};
            reader.feed(QByteArrayView(content).first(cut));
            reader.feed(QByteArrayView(content).sliced(cut));
            const NightData pieces = reader.finish();
            QCOMPARE(pieces.records.size(), data.records.size());
            QCOMPARE(pieces.badLines, data.badLines);
        }
    }

    // Retrieve All's times are the PC's local time; shown in another zone,
    // the wall-clock time follows that zone, across a change of summer time.
    void zones()
    {
        const NightData data =
            readContent("1,26-03-29 Sun 01:30:00,21.5,3.5,4.1\n2,26-03-29 Sun 03:30:00,21.5,3.5,4.1\n", "Europe/Berlin",
                        "America/New_York");
        QCOMPARE(data.records.size(), 2);
        QCOMPARE(data.records[0].utc, utcMs("2026-03-29T00:30:00Z"));
        QCOMPARE(data.records[1].utc, utcMs("2026-03-29T01:30:00Z")); // one hour later: summer time began
        QCOMPARE(data.records[0].wall, utcMs("2026-03-28T20:30:00Z"));
        QCOMPARE(data.records[1].wall, utcMs("2026-03-28T21:30:00Z"));
    }

    // A file that names no meter beside files that do (velmora monitor's) is
    // a meter of its own, named after the file, never merged into the
    // monitor's first meter; files that name none are one meter, as before.
    void filesWithoutMeters()
    {
        NightFileReader reader{QTimeZone("UTC"), QTimeZone("UTC")};
        reader.nextFile("roof.csv");
        reader.feed("utc,mpsas,temperature_c,meter\n2026-12-14T21:00:00Z,21.0,3.0,roof\n"
                    "2026-12-14T21:05:00Z,21.1,3.0,garden\n");
        reader.nextFile("b_all.csv");
        reader.feed("1,26-12-14 Mon 21:10:00,19.5,3.5,4.1\n2,26-12-14 Mon 21:15:00,19.6,3.5,4.1\n");
        const NightData data = reader.finish();
        QCOMPARE(data.meters, (QStringList{"roof", "garden", "b_all.csv"}));
        QCOMPARE(recordsOfMeter(data, 0).size(), 1);
        QCOMPARE(recordsOfMeter(data, 2).size(), 2);
        QCOMPARE(recordsOfMeter(data, 2).first().mpsas, 19.5f);
        const NightData plain = readContent("1,26-12-14 Mon 21:10:00,19.5,3.5,4.1\n");
        QVERIFY(plain.meters.isEmpty());
        QCOMPARE(plain.records.first().meter, 0);
    }

    // A zone that skips midnight (Santiago's summer begins at 24:00): the
    // night's sky is still that night's, its moon read at the midnight the
    // clocks skipped.
    void skyWhereMidnightIsSkipped()
    {
        const Site santiago{QString(), -33.45, -70.67, 500, QStringLiteral("America/Santiago")};
        const NightSky sky = nightSky(santiago, QDate(2026, 9, 5));
        QCOMPARE(sky.to - sky.from, 23 * 3600 * 1000LL);
        QCOMPARE(sky.from, utcMs("2026-09-05T16:00:00Z"));
        QCOMPARE(sky.moonFraction, moonIllumination(utcMs("2026-09-06T04:00:00Z")));
    }

    void nights()
    {
        const NightData data = readContent("1,26-12-14 Mon 11:59:59,21,3,4\n2,26-12-14 Mon 12:00:00,21,3,4\n"
                                           "3,26-12-15 Tue 03:00:00,21,3,4\n4,26-12-15 Tue 11:59:59,21,3,4\n"
                                           "5,26-12-15 Tue 12:00:00,21,3,4\n6,26-12-28 Mon 22:00:00,21,3,4\n");
        const QList<Night> found = splitNights(data.records);
        QStringList labels;
        QList<qsizetype> counts;
        for (const Night &n : found)
            labels << n.label(), counts << n.count;
        QCOMPARE(labels, (QStringList{"2026-12-13/14", "2026-12-14/15", "2026-12-15/16", "2026-12-28/29"}));
        QCOMPARE(counts, (QList<qsizetype>{1, 3, 1, 1}));
        QCOMPARE(nightNoon(QDate(2026, 12, 14)), utcMs("2026-12-14T12:00:00Z"));
    }

    // Thinned for drawing: never more than two points a column and one at
    // each side, each a point of the line, in order, and every column's
    // lowest and highest kept.
    void decimation()
    {
        QRandomGenerator random(7);
        QList<double> xs, ys;
        double x = 0;
        for (int i = 0; i < 100000; ++i)
            xs << (x += random.bounded(3)), ys << random.bounded(100.0);
        const auto at = [&](qsizetype i) { return xs[i]; };
        const auto value = [&](qsizetype i) { return ys[i]; };
        for (const auto &[from, to, columns] : {std::tuple{0.0, x, 500}, std::tuple{1000.0, 2000.0, 300},
                                                std::tuple{-50.0, 10.0, 800}, std::tuple{5000.0, 5003.0, 100}}) {
            const QList<QPointF> points = decimate(xs.size(), at, value, from, to, columns);
            QVERIFY(points.size() <= 2 * columns + 2);
            qsizetype index = 0;
            for (const QPointF &p : points) {
                while (index < xs.size() && !(xs[index] == p.x() && ys[index] == p.y()))
                    ++index;
                QVERIFY2(index < xs.size(), "a point that is not on the line, or out of order");
            }
            const double width = (to - from) / columns;
            for (int c = 0; c < columns; c += 37) {
                double low = 1e9, high = -1e9;
                for (qsizetype i = 0; i < xs.size(); ++i)
                    if (xs[i] >= from + c * width && xs[i] < from + (c + 1) * width)
                        low = std::min(low, ys[i]), high = std::max(high, ys[i]);
                if (low > high)
                    continue;
                bool hasLow = false, hasHigh = false;
                for (const QPointF &p : points)
                    hasLow |= p.y() == low, hasHigh |= p.y() == high;
                QVERIFY(hasLow && hasHigh);
            }
        }
        QVERIFY(decimate(0, at, value, 0, 1, 10).isEmpty());
    }

    // Labels at round local times, inside the range, never more than asked.
    void labels_data()
    {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<int>("most");
        QTest::addColumn<QStringList>("texts"); // the first three
        QTest::addColumn<bool>("dates");        // the Timeline's labels
        const qint64 noon = utcMs("2026-12-14T12:00:00Z");
        QTest::newRow("a night") << noon << noon + kDayMs << 9 << QStringList{"12:00", "15:00", "18:00"} << false;
        QTest::newRow("zoomed to 40 minutes") << noon + 3600000 * 9 + 7 * 60000 << noon + 3600000 * 9 + 47 * 60000 << 6
                                              << QStringList{"21:10", "21:20", "21:30"} << false;
        QTest::newRow("three weeks") << noon << noon + 21 * kDayMs << 4
                                     << QStringList{"2026-12-21", "2026-12-28", "2027-01-04"} << false;
        // 22 nights in a Timeline 650 pixels wide: a label every third day.
        QTest::newRow("22 nights in the Timeline")
            << noon << noon + 22 * kDayMs << 650 / 60 << QStringList{"12-15", "12-18", "12-21"} << true;
        // A long Timeline: months on their 1st, years on the 1st of January,
        // each saying what it marks.
        QTest::newRow("two years in the Timeline") << utcMs("2025-01-15T12:00:00Z") << utcMs("2026-12-20T12:00:00Z")
                                                   << 9 << QStringList{"Apr 2025", "Jul 2025", "Oct 2025"} << true;
        QTest::newRow("ten years in the Timeline") << utcMs("2017-01-01T12:00:00Z") << utcMs("2026-12-31T12:00:00Z")
                                                   << 9 << QStringList{"2018", "2019", "2020"} << true;
    }
    void labels()
    {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(int, most);
        QFETCH(QStringList, texts);
        QFETCH(bool, dates);
        const QList<TimeLabel> found = timeLabels(from, to, most, dates);
        QVERIFY(found.size() <= most && found.size() >= 2);
        QStringList first;
        for (const TimeLabel &label : found) {
            QVERIFY(label.at >= from && label.at <= to);
            // A label of a month or a year stands on its first instant.
            const QDateTime at = QDateTime::fromMSecsSinceEpoch(label.at, QTimeZone::utc());
            if (label.text.size() == 4 || label.text.size() == 8)
                QVERIFY2(at.time() == QTime(0, 0) && at.date().day() == 1 &&
                             (label.text.size() == 8 || at.date().month() == 1),
                         qPrintable(label.text + " at " + at.toString(Qt::ISODate)));
            if (first.size() < 3)
                first << label.text;
        }
        QCOMPARE(first, texts);
        QCOMPARE(roundStep(3.2, 8, {0.5, 1}), 0.5);
        QCOMPARE(roundStep(6.1, 8, {0.5, 1}), 1.0);
        QCOMPARE(roundStep(30, 8, {0.5, 1}), 8.0);
    }

    void skyQuality_data()
    {
        QTest::addColumn<double>("mpsas");
        QTest::addColumn<double>("nelm");
        QTest::addColumn<QString>("bortle");
        QTest::newRow("22.00") << 22.0 << 6.6247 << "1";
        QTest::newRow("21.99") << 21.99 << 6.6202 << "1";
        QTest::newRow("21.95") << 21.95 << 6.6020 << "2";
        QTest::newRow("21.70") << 21.70 << 6.4840 << "3";
        QTest::newRow("21.00") << 21.0 << 6.1155 << "4";
        QTest::newRow("20.00") << 20.0 << 5.4942 << "5";
        QTest::newRow("19.20") << 19.2 << 4.9239 << "6";
        QTest::newRow("18.50") << 18.5 << 4.3792 << "7";
        QTest::newRow("18.00") << 18.0 << 3.9681 << "8–9";
        // Each boundary on and just below it, as readings are kept (floats).
        for (const auto &[least, below, on] :
             {std::tuple{21.99, "2", "1"}, std::tuple{21.89, "3", "2"}, std::tuple{21.69, "4", "3"},
              std::tuple{20.49, "5", "4"}, std::tuple{19.50, "6", "5"}, std::tuple{18.94, "7", "6"},
              std::tuple{18.38, "8–9", "7"}}) {
            const double under = double(float(least - 0.01));
            QTest::addRow("float %.2f", least) << double(float(least)) << nakedEyeLimit(double(float(least))) << on;
            QTest::addRow("float %.2f", under) << under << nakedEyeLimit(under) << below;
        }
    }
    void skyQuality()
    {
        QFETCH(double, mpsas);
        QFETCH(double, nelm);
        QFETCH(QString, bortle);
        QVERIFY2(std::abs(nakedEyeLimit(mpsas) - nelm) < 0.0005, qPrintable(QString::number(nakedEyeLimit(mpsas))));
        QCOMPARE(bortleClass(mpsas), bortle);
    }

    // Worked examples of Meeus' Astronomical Algorithms: the sun's apparent
    // place on 1992 October 13.0 (25.a), the moon's on 1992 April 12.0
    // (47.a) and its illuminated fraction then (48.a). Seen from the centre
    // of the earth at the pole, altitude is declination.
    void sunAndMoonPlaces()
    {
        const Site pole{"", 90, 0, 0, "UTC"};
        QVERIFY(std::abs(sunAltitude(pole, utcMs("1992-10-13T00:00:00Z")) - -7.78507) < 0.01);
        QVERIFY(std::abs(moonAltitude(pole, utcMs("1992-04-12T00:00:00Z")) - 13.768368) < 0.02);
        QVERIFY(std::abs(moonIllumination(utcMs("1992-04-12T00:00:00Z")) - 0.6786) < 0.002);
    }

    // Sunset and the end of civil twilight at Decorah, Iowa, as the U.S.
    // Naval Observatory's table gives them for September (to the minute,
    // CDT); they move by less than a minute from year to year.
    void publishedTimes_data()
    {
        QTest::addColumn<QDate>("evening");
        QTest::addColumn<QTime>("sunset");
        QTest::addColumn<QTime>("civilEnd");
        QTest::newRow("September 1") << QDate(2024, 9, 1) << QTime(19, 41) << QTime(20, 11);
        QTest::newRow("September 15") << QDate(2024, 9, 15) << QTime(19, 16) << QTime(19, 45);
        QTest::newRow("September 30") << QDate(2024, 9, 30) << QTime(18, 49) << QTime(19, 18);
    }
    void publishedTimes()
    {
        QFETCH(QDate, evening);
        QFETCH(QTime, sunset);
        QFETCH(QTime, civilEnd);
        const Site decorah{"Decorah", 43.3033, -91.7857, 0, "America/Chicago"};
        const NightSky sky = nightSky(decorah, evening);
        const auto minutesOff = [&](std::optional<qint64> at, QTime expected) {
            return std::abs(*at - QDateTime(evening, expected, decorah.zone()).toMSecsSinceEpoch()) / 60000.0;
        };
        QVERIFY(sky.sunset.dusk && sky.civil.dusk);
        QVERIFY2(minutesOff(sky.sunset.dusk, sunset) <= 2,
                 qPrintable(QString::number(minutesOff(sky.sunset.dusk, sunset))));
        QVERIFY2(minutesOff(sky.civil.dusk, civilEnd) <= 2,
                 qPrintable(QString::number(minutesOff(sky.civil.dusk, civilEnd))));
    }

    // A night's sun: the events in order, at their altitudes, and none
    // where the sun does not get there (a midsummer night far north).
    void twilight()
    {
        const Site greenwich{"Greenwich", 51.4769, 0.0005, 46, "Europe/London"};
        const NightSky winter = nightSky(greenwich, QDate(2026, 12, 14));
        const std::pair<const NightSky::Crossing *, double> levels[] = {{&winter.sunset, kSunsetAltitude},
                                                                        {&winter.civil, -6},
                                                                        {&winter.nautical, -12},
                                                                        {&winter.astronomical, -18}};
        qint64 previousDusk = winter.from, previousDawn = winter.to;
        for (const auto &[crossing, level] : levels) {
            QVERIFY(crossing->dusk && crossing->dawn);
            QVERIFY(*crossing->dusk > previousDusk && *crossing->dawn < previousDawn);
            QVERIFY(std::abs(sunAltitude(greenwich, *crossing->dusk) - level) < 0.01);
            QVERIFY(std::abs(sunAltitude(greenwich, *crossing->dawn) - level) < 0.01);
            previousDusk = *crossing->dusk, previousDawn = *crossing->dawn;
        }
        const NightSky summer = nightSky(greenwich, QDate(2026, 6, 21));
        QVERIFY(summer.sunset.dusk && summer.nautical.dusk && !summer.astronomical.dusk);
        QVERIFY(summer.darkMoonless.isEmpty());
    }

    // The nights' table: the dark median is of readings taken with the sun
    // below -18 degrees and the moon down; a sky that jumps is flagged.
    void summary_data()
    {
        QTest::addColumn<QString>("sky");
        QTest::addColumn<double>("median");
        QTest::addColumn<bool>("cloudy");
        // Dusk's and dawn's 17 mpsas meet the night's readings at the dark
        // time's edges, which the clear-sky rule takes for a jump.
        QTest::addColumn<double>("clearFraction");
        QTest::newRow("clear") << "clear" << 21.3 << false << 1.0;
        QTest::newRow("clouds passing") << "jumping" << 21.5 << true << 0.0;
    }
    void summary()
    {
        QFETCH(QString, sky);
        QFETCH(double, median);
        QFETCH(bool, cloudy);
        QFETCH(double, clearFraction);
        // New moon on 2026-12-09: the moon is down all night.
        const Site site{"Bavaria", 48.0, 11.0, 600, "Europe/Berlin"};
        const QDate evening(2026, 12, 9);
        const QList<NightRecord> records = nightOf(site, evening, [&](int i, QTime t) {
            const bool deep = t >= QTime(18, 30) || t < QTime(5, 45);
            return !deep ? 17.0f : sky == "clear" ? 21.3f : (i % 3 ? 21.5f : 21.0f);
        });
        const QList<Night> nights = splitNights(records);
        QCOMPARE(nights.size(), 1);
        const QList<NightSummary> table = summarizeNights(records, nights, site);
        QCOMPARE(table.size(), 1);
        const NightSummary &n = table.first();
        QCOMPARE(n.night, "2026-12-09/10");
        QCOMPARE(n.records, records.size());
        QVERIFY(n.darkMedian);
        QVERIFY2(std::abs(*n.darkMedian - median) < 0.001, qPrintable(QString::number(*n.darkMedian)));
        QCOMPARE(n.cloudy, cloudy);
        QVERIFY(n.clearFraction);
        QVERIFY2(std::abs(*n.clearFraction - clearFraction) < 0.1, qPrintable(QString::number(*n.clearFraction)));
        QVERIFY(n.clearDarkMedian);
        QCOMPARE(n.bortle, "4");
        QVERIFY(std::abs(n.darkest - (sky == "clear" ? 21.3 : 21.5)) < 0.001);
        // Without a site: no figure that needs the sun and the moon.
        const NightSummary bare = summarizeNights(records, nights, std::nullopt).first();
        QVERIFY(!bare.darkMedian && bare.bortle.isEmpty());
        QCOMPARE(summaryCsv(table).split('\n').first(), kSummaryColumns.join(u',').toUtf8());
    }

    // The clear-sky rule finds the clouds put into a night: a clear sky
    // drifting slowly darker, with cloudy stretches (readings jumping by up
    // to half a magnitude) at known times. Every dark reading at least a
    // window away from a stretch's edge is judged as it was made.
    void clearSkyFindsInjectedClouds_data()
    {
        QTest::addColumn<QList<int>>("cloudyHours"); // local hours of the morning (0-5) or evening (19-23) under cloud
        QTest::newRow("clear all night") << QList<int>{};
        QTest::newRow("one cloudy hour") << QList<int>{22};
        QTest::newRow("cloud after midnight") << QList<int>{1, 2};
        QTest::newRow("cloudy all night") << QList<int>{19, 20, 21, 22, 23, 0, 1, 2, 3, 4};
    }
    void clearSkyFindsInjectedClouds()
    {
        QFETCH(QList<int>, cloudyHours);
        const Site site{"Bavaria", 48.0, 11.0, 600, "Europe/Berlin"};
        const QDate evening(2026, 12, 9); // new moon: dark from about 18:30 to 5:45
        const auto cloudyAt = [&](QTime t) { return cloudyHours.contains(t.hour()); };
        const QList<NightRecord> records = nightOf(site, evening, [&](int i, QTime t) {
            const float clear = 21.2f + float(i) * 0.002f;
            return cloudyAt(t) ? clear - 0.5f * float((i * 7) % 3) / 2.0f : clear;
        });
        const NightSky sky = nightSky(site, evening);
        const QList<SkyState> states = judgeSky(records, 0, records.size(), sky);
        int judged = 0, agree = 0;
        for (qsizetype i = 0; i < records.size(); ++i) {
            const QTime t = QDateTime::fromMSecsSinceEpoch(records[i].utc, site.zone()).time();
            if (!sky.isDark(records[i].utc)) {
                QCOMPARE(states[i], SkyState::Unknown);
                continue;
            }
            // Near a stretch's edge the window holds both skies.
            const QTime before = t.addSecs(-int(kClearHalfWindowMs / 1000)),
                        after = t.addSecs(int(kClearHalfWindowMs / 1000));
            if (cloudyAt(before) != cloudyAt(t) || cloudyAt(after) != cloudyAt(t))
                continue;
            ++judged;
            agree += states[i] == (cloudyAt(t) ? SkyState::Cloudy : SkyState::Clear);
        }
        QVERIFY(judged > 80);
        QCOMPARE(agree, judged);
    }

    // Latitudes and longitudes as people write them.
    void degreesAsWritten_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("latitude");
        QTest::addColumn<double>("expected"); // NaN: not an angle
        const double no = std::nan("");
        QTest::newRow("decimal") << "48.2083" << true << 48.2083;
        QTest::newRow("decimal, west") << "-16.37" << false << -16.37;
        QTest::newRow("degrees, minutes, seconds") << "48°12′30″N" << true << 48 + 12 / 60.0 + 30 / 3600.0;
        QTest::newRow("with spaces") << "48 12 30 N" << true << 48 + 12 / 60.0 + 30 / 3600.0;
        QTest::newRow("ASCII marks, east") << "16°22'E" << false << 16 + 22 / 60.0;
        QTest::newRow("the hemisphere first, decimal minutes") << "S 33° 54.5'" << true << -(33 + 54.5 / 60);
        QTest::newRow("west") << "70°40′W" << false << -(70 + 40 / 60.0);
        QTest::newRow("minutes of 60") << "48°60′" << true << no;
        QTest::newRow("a sign and a hemisphere") << "-48°12′N" << true << no;
        QTest::newRow("decimals before the end") << "48.5°12′" << true << no;
        QTest::newRow("another hemisphere's letter") << "48°12′E" << true << no;
        QTest::newRow("not a number") << "north" << true << no;
        QTest::newRow("empty") << "" << true << no;
    }
    void degreesAsWritten()
    {
        QFETCH(QString, text);
        QFETCH(bool, latitude);
        QFETCH(double, expected);
        const std::optional<double> read = latitude ? parseDegrees(text, u'N', u'S') : parseDegrees(text, u'E', u'W');
        if (std::isnan(expected)) {
            QVERIFY2(!read, qPrintable(QString::number(read.value_or(0))));
            return;
        }
        QVERIFY(read);
        QVERIFY2(std::abs(*read - expected) < 1e-9, qPrintable(QString::number(*read, 'g', 12)));
    }

    // How the figures are made, as the window shows it, is the manual
    // page's section word for word.
    void figuresExplainedInTheManual()
    {
        QFile page(QStringLiteral(VELMORA_SOURCE_DIR "/packaging/velmora-device-manager.1.in"));
        QVERIFY(page.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(page.readAll());
        text = text.mid(text.indexOf(".SH HOW THE FIGURES ARE MADE"));
        text = text.left(text.indexOf("\n.SH ", 1));
        text = text.section(u'\n', 2); // after the heading and its first line
        text.replace(QStringLiteral("\n.PP\n"), QStringLiteral("\n\n"))
            .replace(QStringLiteral("\\-"), QStringLiteral("-"))
            .replace(QStringLiteral("\\&"), QString())
            .replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        const auto words = [](const QString &t) { return t.simplified(); };
        const QString a = words(text), b = words(kFiguresExplained);
        qsizetype at = 0;
        while (at < std::min(a.size(), b.size()) && a[at] == b[at])
            ++at;
        QVERIFY2(a == b, qPrintable(a.mid(at - 20, 60) + " | " + b.mid(at - 20, 60)));
    }

    // Readings 20 minutes apart leave every window of the clear-sky rule
    // with one reading: every one unknown, and the night's clear share not
    // known (0 of 0 judged is no share, and no spread of 0 either).
    void sparseNightIsUnknown()
    {
        const Site site{"Bavaria", 48.0, 11.0, 600, "Europe/Berlin"};
        const QDate evening(2026, 12, 9);
        const QList<NightRecord> records = nightOf(
            site, evening, [](int, QTime) { return 21.3f; }, 1200);
        const NightSky sky = nightSky(site, evening);
        for (const SkyState state : judgeSky(records, 0, records.size(), sky))
            QCOMPARE(state, SkyState::Unknown);
        const QList<NightSummary> table = summarizeNights(records, splitNights(records), site);
        QCOMPARE(table.size(), 1);
        QVERIFY(table[0].darkRecords > 20);
        QVERIFY(!table[0].clearFraction.has_value());
        QVERIFY(!table[0].clearDarkMedian.has_value());
        QVERIFY(!table[0].cloudy);
    }

    // The histogram of the dark readings: clear nights (21.5) and cloudy
    // ones (19.0) in two humps with nothing between, twilight and the
    // moon's hours left out, a series a year; the moon's share: readings
    // with the sun down by the moon's phase and altitude, the moon down
    // the darkest.
    void darkReadingsInTwoHumps()
    {
        const Site site{"Bavaria", 48.0, 11.0, 600, "Europe/Berlin"};
        NamedRecords set{"meter 9", {}};
        for (QDate evening(2025, 11, 1); evening < QDate(2026, 3, 1); evening = evening.addDays(1)) {
            const NightSky sky = nightSky(site, evening);
            const bool cloudy = evening.day() % 3 == 0;
            set.records += nightOf(site, evening, [&](int, QTime at) {
                const qint64 utc =
                    QDateTime(at.hour() < 12 ? evening.addDays(1) : evening, at, site.zone()).toMSecsSinceEpoch();
                if (!sky.isDark(utc))
                    return sky.moonAbove(utc) ? 18.0f : 12.0f; // twilight or the moon
                return cloudy ? 19.0f : 21.5f;
            });
        }
        const SkyStats stats = skyStats({set}, site);
        QCOMPARE(stats.histogram.series.size(), 2);
        QCOMPARE(stats.histogram.series[0].name, "2025");
        QCOMPARE(stats.histogram.series[1].name, "2026");
        for (const DarkHistogram::Series &year : stats.histogram.series) {
            QVERIFY(year.total > 100);
            qint64 humps = 0;
            for (int bin = 0; bin < DarkHistogram::kBins; ++bin) {
                const double middle = DarkHistogram::binMiddle(bin);
                if (year.counts[bin] > 0) {
                    QVERIFY2(std::abs(middle - 21.55) < 0.06 || std::abs(middle - 19.05) < 0.06,
                             qPrintable(QString::number(middle)));
                    humps += year.counts[bin];
                }
            }
            QCOMPARE(humps, year.total);
            QVERIFY(year.share(int((21.5 - DarkHistogram::kLow) / DarkHistogram::kStep)) > 50);
        }
        QCOMPARE(stats.moon.size(), 1);
        const MoonSky &moon = stats.moon.first();
        QCOMPARE(moon.name, "meter 9");
        // The moon down: the dark readings' median, clear nights the most.
        for (int phase = 0; phase < MoonSky::kPhases; ++phase)
            if (moon.countAt(phase, 0) > 0)
                QVERIFY(moon.at(phase, 0) == 21.5f || moon.at(phase, 0) == 19.0f);
        bool moonUp = false;
        for (int phase = 0; phase < MoonSky::kPhases; ++phase)
            for (int altitude = 1; altitude < MoonSky::kAltitudes; ++altitude)
                if (moon.countAt(phase, altitude) > 0) {
                    QCOMPARE(moon.at(phase, altitude), 18.0f);
                    moonUp = true;
                }
        QVERIFY(moonUp);
        QCOMPARE(moon.low, 18.0);
        QVERIFY(moon.cellText(0, 0).startsWith("moon 0–10 %, the moon down: "));
    }

    // Theil–Sen's slope is the median of every pair's slope: with 12 points
    // (66 pairs, an even count) the mean of the two middle ones, exactly.
    void theilSenOnAnEvenCount()
    {
        QList<std::pair<QDate, double>> points;
        const QDate first(2020, 1, 1);
        for (int i = 0; i < 12; ++i)
            points << std::pair{first.addDays(i * 61), 21.0 + 0.01 * i + ((i * 5) % 7) * 0.013};
        std::vector<double> slopes;
        const auto years = [&](const QDate &d) { return double(first.daysTo(d)) / 365.25; };
        for (int i = 0; i < 12; ++i)
            for (int j = i + 1; j < 12; ++j)
                slopes.push_back((points[j].second - points[i].second) /
                                 (years(points[j].first) - years(points[i].first)));
        std::sort(slopes.begin(), slopes.end());
        QCOMPARE(slopes.size(), size_t(66));
        const double expected = (slopes[32] + slopes[33]) / 2;
        const std::optional<Trend> trend = theilSen(points);
        QVERIFY(trend);
        QVERIFY2(std::abs(trend->perYear - expected) < 1e-6,
                 qPrintable(QString("%1 against %2").arg(trend->perYear, 0, 'g', 12).arg(expected, 0, 'g', 12)));
    }

    // An August night on La Palma at new moon: the Milky Way passes
    // overhead in the evening, and readings then a few tenths brighter are
    // kept out of the median without it.
    void milkyWayOverhead()
    {
        const Site site{"La Palma", 28.76, -17.88, 2300, "Atlantic/Canary"};
        const QDate evening(2026, 8, 12);
        const NightSky sky = nightSky(site, evening);
        QVERIFY(!sky.milkyWay.isEmpty());
        for (const auto &[from, to] : sky.milkyWay) {
            QVERIFY(std::abs(::zenithGalacticLatitude(site, (from + to) / 2)) < kMilkyWayDegrees);
            if (from > sky.from)
                QVERIFY(std::abs(std::abs(::zenithGalacticLatitude(site, from)) - kMilkyWayDegrees) < 0.1);
        }
        const QList<NightRecord> records = nightOf(site, evening, [&](int, QTime) { return 21.5f; });
        QList<NightRecord> brightened = records;
        int darkUnderIt = 0;
        for (NightRecord &r : brightened)
            if (sky.milkyWayOverhead(r.utc)) {
                r.mpsas = 21.2f;
                darkUnderIt += sky.isDark(r.utc);
            }
        QVERIFY(darkUnderIt > 5);
        const NightSummary n = summarizeNights(brightened, splitNights(brightened), site).first();
        QVERIFY(n.darkMedian && n.darkMedianWithoutMilkyWay);
        QVERIFY2(std::abs(*n.darkMedianWithoutMilkyWay - 21.5) < 0.001,
                 qPrintable(QString::number(*n.darkMedianWithoutMilkyWay)));
        QVERIFY(*n.darkMedian <= 21.5);
    }

    // The Milky Way flag's galactic latitude of the zenith against the
    // almanac's formulas: Greenwich mean sidereal time (IAU 1982) and the
    // J2000 galactic pole (RA 192.85948, Dec 27.12825).
    void zenithGalacticLatitude_data()
    {
        QTest::addColumn<double>("latitude");
        QTest::addColumn<double>("longitude");
        QTest::addColumn<QDateTime>("when");
        QTest::newRow("Vienna, December midnight")
            << 48.21 << 16.37 << QDateTime(QDate(2026, 12, 18), QTime(23, 0), QTimeZone::utc());
        QTest::newRow("Sydney, July") << -33.87 << 151.21
                                      << QDateTime(QDate(2026, 7, 20), QTime(12, 0), QTimeZone::utc());
        QTest::newRow("La Palma, August")
            << 28.76 << -17.88 << QDateTime(QDate(2026, 8, 15), QTime(23, 30), QTimeZone::utc());
        QTest::newRow("the equator, March")
            << 0.0 << -78.5 << QDateTime(QDate(2027, 3, 21), QTime(5, 0), QTimeZone::utc());
        QTest::newRow("the south pole") << -90.0 << 0.0 << QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
    }
    void zenithGalacticLatitude()
    {
        QFETCH(double, latitude);
        QFETCH(double, longitude);
        QFETCH(QDateTime, when);
        constexpr double rad = M_PI / 180;
        const double days = double(when.toMSecsSinceEpoch()) / 86400000.0 + 2440587.5 - 2451545.0;
        const double lst = std::fmod(280.46061837 + 360.98564736629 * days + longitude + 720.0, 360.0);
        // Overhead: the sidereal time and the latitude. The almanac's pole is
        // J2000's; the zenith of these dates differs from J2000 by some 0.4
        // degrees of precession at most, which the tolerance allows.
        const double ra = lst, dec = latitude;
        const double sinB = std::sin(dec * rad) * std::sin(27.12825 * rad) +
                            std::cos(dec * rad) * std::cos(27.12825 * rad) * std::cos((ra - 192.85948) * rad);
        const double expected = std::asin(sinB) / rad;
        const Site site{QString(), latitude, longitude, 0, QStringLiteral("UTC")};
        const double b = ::zenithGalacticLatitude(site, when.toMSecsSinceEpoch());
        QVERIFY2(std::abs(b - expected) < 0.5, qPrintable(QStringLiteral("%1 against %2").arg(b).arg(expected)));
    }
};

QTEST_GUILESS_MAIN(TestNights)
#include "tst_nights.moc"
