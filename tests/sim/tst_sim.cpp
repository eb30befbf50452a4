/*
 * Drives the simulated meter at two depths, the model alone through respond() and the whole
 * simulator over loopback sockets or a pseudo-terminal, and runs the demonstration sky through the
 * night, trend and twilight-clock calculations. What comes back is held against values known
 * beforehand, because the test itself put them in. Tests that need a meter build their own, so no
 * meter state passes from one test to the next. The model tests hand the time in as an argument,
 * mostly kNight, and need no waiting; the wire tests turn the event loop for a set time and depend
 * on real milliseconds.
 */
#include "hexrecord.h"
#include "link/meterlink.h"
#include "metermodel.h"
#include "simmeter.h"

#include "nights/clearsky.h"
#include "nights/nightdata.h"
#include "nights/nightsummary.h"
#include "nights/skyclock.h"
#include "nights/trend.h"

#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <numeric>

#include <qcoro/qcorotask.h>

// The _data tables below use these two enums as column types, which Qt Test stores by meta-type.
// The macro has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(SimMeter::Fault)
Q_DECLARE_METATYPE(SimMeter::DiscoveryFault)

namespace {
// Friday 15 March 2024, 23:45:07.
const QDateTime kNight(QDate(2024, 3, 15), QTime(23, 45, 7));

// The text at character positions first to last, counted from 1.
QByteArray at(const QByteArray &answer, int first, int last)
{
    // Both ends count: at("L1,000300", 4, 9) is mid(3, 6), "000300". Past the end mid() gives what
    // there is, so a short answer fails the comparison instead of crashing.
    return answer.mid(first - 1, last - first + 1);
}

// The leading command letters count as a field too: "L1,000000" has two. An empty answer still
// gives 1.
int fieldCount(const QByteArray &answer)
{
    return int(answer.count(',')) + 1;
}
} // namespace

// Qt Test runs the private slots in the order they are declared; a slot ending in _data fills the
// table for the slot of that name, which then runs once per row. Helpers stay above "private
// slots", or they would be taken for tests.
class TestSim : public QObject
{
    Q_OBJECT

    // Sends raw bytes to the simulator over TCP and collects what comes back in `ms`.
    QByteArray rawTcp(SimMeter &meter, const QByteArray &bytes, int ms = 150, bool *dropped = nullptr)
    {
        // Each call is a connection of its own, closed when `client` goes out of scope. What the
        // meter holds (faults, received bytes, its previous answer) carries over from call to
        // call.
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, meter.tcpPort());
        // The returned text equals no expected answer, so the comparison fails and shows the
        // reason. `dropped` is left untouched on this path.
        if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, 2000))
            return "<not connected>";
        client.write(bytes);
        QByteArray answer;
        QElapsedTimer clock;
        clock.start();
        // The whole time is waited out even when an answer is already there: extra bytes are
        // caught this way, and a test can ask for a time too short for the answer and expect
        // nothing.
        while (clock.elapsed() < ms) {
            QTest::qWait(5);
            answer += client.readAll();
        }
        // Taken at the end of the wait, while this side has not closed yet, so a lost connection
        // can only be the simulator's doing.
        if (dropped)
            *dropped = client.state() != QAbstractSocket::ConnectedState;
        return answer;
    }

    // The demonstration sky's records over `days` nights from `first`,
    // every `minutes` from 17:00 to 07:00 at the site.
    static QList<NightRecord> demoYears(const Site &site, const QDate &first, int days, int minutes, double skyTrend,
                                        double ageing)
    {
        QList<NightRecord> records;
        ZoneClock clock(site.zone());
        for (int day = 0; day < days; ++day) {
            const QDateTime from(first.addDays(day), QTime(17, 0), site.zone());
            // Both ends are included: every 5 minutes makes 169 records a night, every 10 minutes
            // 85. The steps are elapsed time from 17:00, so in the night of a clock change the
            // last one falls an hour off 07:00 on the wall.
            for (int m = 0; m <= 14 * 60; m += minutes) {
                const QDateTime when = from.addSecs(m * 60);
                const Sky sky = demoSkyAt(when, site, skyTrend, ageing);
                const qint64 utc = when.toMSecsSinceEpoch();
                records << NightRecord{utc, clock.wallOf(utc), float(sky.mpsas), float(sky.temperature), 4.1f, 0};
            }
        }
        return records;
    }

private slots:
    // The twilight as the meter's clock's witness: a fortnight around a new
    // moon, logged every five minutes by clocks at offsets of their own and
    // one that follows Vienna's summer time, read (as an archive would,
    // before any measurement) at Central European Time: each night that can
    // tell comes within two minutes of the clock's true offset, the
    // fortnight within one.
    void skyClock_data()
    {
        // The mark for a clock that follows the zone is -1, so no row can ask for a clock exactly
        // one second slow.
        QTest::addColumn<int>("offset"); // seconds from UTC; none: follows the zone
        QTest::addColumn<QDate>("from");
        QTest::newRow("UTC") << 0 << QDate(2026, 1, 11);
        QTest::newRow("7 min fast of UTC") << 420 << QDate(2026, 1, 11);
        QTest::newRow("3 min slow of UTC") << -180 << QDate(2026, 1, 11);
        QTest::newRow("an hour ahead (CET)") << 3600 << QDate(2026, 1, 11);
        // 3600 s of zone and 420 s of error together.
        QTest::newRow("CET, 7 min fast") << 4020 << QDate(2026, 1, 11);
        // Sixteen days from 3 October end before summer time does, so this clock stays at +7200 s.
        // The row after it crosses 29 March 2026, where the clock steps from +3600 to +7200 s.
        QTest::newRow("summer time followed, in October") << -1 << QDate(2026, 10, 3);
        QTest::newRow("summer time followed, through the spring change") << -1 << QDate(2026, 3, 17);
    }
    void skyClock()
    {
        QFETCH(int, offset);
        QFETCH(QDate, from);
        const Site vienna{"Vienna", 48.21, 16.37, 170, "Europe/Vienna"};
        MeterOptions options;
        options.sky = vienna;
        if (offset == -1)
            options.clockFollows = QByteArray("Europe/Vienna");
        else
            options.clockOffset = offset;
        MeterModel meter(options);
        const QDateTime start(from, QTime(12, 0), QTimeZone::utc());
        QList<qint64> truth; // the clock's offset at each record, seconds
        // 288 five-minute steps a day over 16 days are 4608 records. The capacity check stops the
        // loop once the store is full, as `truth` and the records are read by one index below and
        // must stay the same length.
        for (int i = 0; i < 16 * 288 && meter.records().size() < MeterModel::kCapacity; ++i) {
            const QDateTime at = start.addSecs(300LL * i);
            meter.logAt(at);
            // The meter's date and time are relabelled as UTC, so the difference from the true
            // instant is the clock's offset: a meter showing 12:07:00 at 12:00:00 UTC gives +420.
            truth << at.secsTo(
                QDateTime(meter.records().last().when.date(), meter.records().last().when.time(), QTimeZone::utc()));
        }
        // Night by night, by the meter clock's noons; read at CET.
        QMap<QDate, QList<SkyRecord>> nights;
        QMap<QDate, qint64> truthOf, lastOf;
        for (qsizetype i = 0; i < meter.records().size(); ++i) {
            const LogRecord &r = meter.records()[i];
            const qint64 wall = r.when.toMSecsSinceEpoch();
            // Twelve hours back puts everything from noon to noon under the evening's date: 02:00
            // on the 12th becomes 14:00 on the 11th.
            const QDate evening = r.when.addSecs(-12 * 3600).date();
            // The second time takes each clock for CET, whatever it really keeps. For a meter on
            // UTC that is an hour wrong on purpose: the offset has to come out of the twilight,
            // not out of this assumption.
            nights[evening] << SkyRecord{wall, wall - 3600000, float(r.reading)};
            // A night whose clock stepped shows the mean of its evening's
            // offset and its morning's: the two ends' are kept.
            if (!truthOf.contains(evening))
                truthOf[evening] = truth[i];
            // Overwritten by each record, so the night's last one stays.
            lastOf[evening] = truth[i];
        }
        // With one offset all night the mean is that offset; in the night of the spring change it
        // is (3600 + 7200) / 2 = 5400 s.
        for (auto night = truthOf.begin(); night != truthOf.end(); ++night)
            *night = (*night + lastOf[night.key()]) / 2;
        SiteAlmanac almanac(vienna);
        QList<SkyClock> found;
        QStringList table;
        for (auto night = nights.cbegin(); night != nights.cend(); ++night) {
            const auto sky = skyClockOffset(night.value(), almanac);
            // The row is added before the checks, so a failure prints the nights so far, the
            // failing one included.
            table << QStringLiteral("%1: truth %2 s, sky %3")
                         .arg(night.key().toString(Qt::ISODate))
                         .arg(truthOf[night.key()])
                         .arg(sky ? QStringLiteral("%1 s ± %2 (%3 levels)")
                                        .arg(sky->offsetS, 0, 'f', 0)
                                        .arg(sky->uncertaintyS, 0, 'f', 0)
                                        .arg(sky->levels)
                                  : QStringLiteral("none"));
            // A night that yields no estimate is passed over, not failed. The count of at least
            // seven below keeps the test from passing on next to nothing.
            if (!sky)
                continue;
            QVERIFY2(std::abs(sky->offsetS - double(truthOf[night.key()])) <= 120, qPrintable(table.join('\n')));
            // The fortnight's as one clock, where the clock kept one offset.
            found << SkyClock{sky->offsetS - double(truthOf[night.key()]), sky->uncertaintyS, sky->levels};
        }
        qInfo().noquote() << table.join('\n');
        QVERIFY2(found.size() >= 7, qPrintable(table.join('\n')));
        const auto all = combinedSkyClock(found);
        QVERIFY(all);
        QVERIFY2(std::abs(all->offsetS) <= 60, qPrintable(QString::number(all->offsetS)));
    }

    // The demonstration sky, held against the almanac the nights use:
    // twilight and the moon where they were, nights unlike each other, a
    // cloudy spell the summary calls cloudy, a night cut short. The
    // fixed sky of the tests stays the same every night.
    void demoSky()
    {
        const Site vienna{"Vienna", 48.21, 16.37, 170, "Europe/Vienna"};
        MeterOptions options;
        options.sky = vienna;
        MeterModel demo(options);
        const QDateTime now(QDate(2026, 12, 1), QTime(8, 0), QTimeZone("Europe/Vienna"));
        // The store is filled up to `now`, so the nights judged are those before 1 December 2026
        // and the result does not depend on the day the test runs.
        demo.prefill(3000, now);
        QCOMPARE(demo.records().size(), 3000);
        QList<NightRecord> records;
        ZoneClock clock(vienna.zone());
        for (const LogRecord &r : demo.records()) {
            const qint64 utc = r.when.toMSecsSinceEpoch();
            records << NightRecord{utc, clock.wallOf(utc), float(r.reading), float(r.temperature), 4.1f, 0};
        }
        QList<double> dark, moonlit, twilight;
        // The three groups are kept well apart. Records in between, such as a sun at -15 degrees
        // or a low or thin moon in a dark sky, go into none of them, so the means are not blurred.
        for (const NightRecord &r : records) {
            const double sun = sunAltitude(vienna, r.utc), moon = moonAltitude(vienna, r.utc);
            if (sun > -12 && sun < -6)
                twilight << r.mpsas;
            else if (sun < -18 && moon < 0)
                dark << r.mpsas;
            else if (sun < -18 && moon > 30 && moonIllumination(r.utc) > 0.6)
                moonlit << r.mpsas;
        }
        // The divisor is at least 1, so an empty list gives 0 instead of a division by zero; the
        // check below refuses empty lists before a mean is used.
        const auto mean = [](const QList<double> &values) {
            return std::accumulate(values.begin(), values.end(), 0.0) / std::max<qsizetype>(1, values.size());
        };
        QVERIFY(!dark.isEmpty() && !moonlit.isEmpty() && !twilight.isEmpty());
        // A higher mpsas is a darker sky: moonlight must brighten it by more than one magnitude on
        // average.
        QVERIFY2(mean(dark) - mean(moonlit) > 1.0, qPrintable(QString("%1 %2").arg(mean(dark)).arg(mean(moonlit))));
        QVERIFY2(mean(twilight) < 18.5, qPrintable(QString::number(mean(twilight))));

        const QList<Night> nights = splitNights(records);
        const QList<NightSummary> summary = summarizeNights(records, nights, vienna);
        // Medians are rounded to two decimals and kept as a set, so equal nights count once. More
        // than five different ones show that the nights are not copies of each other.
        QSet<QString> medians;
        int cloudy = 0, clear = 0;
        for (const NightSummary &night : summary) {
            if (night.darkMedian)
                medians << QString::number(*night.darkMedian, 'f', 2);
            // A night with one dark record or none counts as neither cloudy nor clear.
            if (night.darkRecords > 1)
                ++(night.cloudy ? cloudy : clear);
        }
        QVERIFY2(medians.size() > 5, qPrintable(QStringList(medians.values()).join(' ')));
        QVERIFY(cloudy >= 2 && clear >= 5);
        // A night cut short: its last record at half past one.
        bool cutShort = false;
        // The first and last nights are left out, because the store may begin or end in the middle
        // of them and look cut short for that reason alone. Only an end between midnight and 02:00
        // counts.
        for (const Night &night : nights.mid(1, nights.size() - 2))
            if (QDateTime::fromMSecsSinceEpoch(records[night.first + night.count - 1].utc, vienna.zone()).time() <
                QTime(2, 0))
                cutShort = true;
        QVERIFY(cutShort);

        // Without a sky, every night the same.
        MeterModel fixed;
        // Default options carry no sky, which selects the one that repeats every night. 288
        // records are two nights of 144, so records 10 and 154 stand at the same time of night.
        fixed.prefill(288, now);
        QCOMPARE(fixed.records()[10].reading, fixed.records()[154].reading);
    }

    // The clear-sky rule against the clouds the demonstration sky puts in:
    // of the dark readings it judges, away from a cloud's edge, it must
    // agree with the truth at least 95 times in 100.
    void clearSkyFindsDemoClouds()
    {
        const Site vienna{"Vienna", 48.21, 16.37, 170, "Europe/Vienna"};
        // 60 nights of 169 records, with no trend and no ageing, so clouds are not mixed up with a
        // slow drift.
        const QList<NightRecord> records = demoYears(vienna, QDate(2026, 1, 1), 60, 5, 0, 0);
        qsizetype agree = 0, judged = 0, clouded = 0;
        for (const Night &night : splitNights(records)) {
            const NightSky sky = nightSky(vienna, night.evening);
            const QList<SkyState> states = judgeSky(records, night.first, night.count, sky);
            // The states are counted from the night's first record, hence night.first + i for the
            // record itself.
            for (qsizetype i = 0; i < states.size(); ++i) {
                const qint64 utc = records[night.first + i].utc;
                const auto cloudsAt = [&](qint64 t) {
                    return demoClouds(QDateTime::fromMSecsSinceEpoch(t, vienna.zone()));
                };
                // Left out are records the rule gives no verdict on and those where the true
                // clouds differ half a window before or after: there the readings around the
                // record mix both skies and either verdict could be defended.
                if (states[i] == SkyState::Unknown || cloudsAt(utc - kClearHalfWindowMs) != cloudsAt(utc) ||
                    cloudsAt(utc + kClearHalfWindowMs) != cloudsAt(utc))
                    continue;
                ++judged;
                clouded += cloudsAt(utc);
                // Both sides are truth values, so this counts cloudy under clouds and not cloudy
                // without them alike.
                agree += (states[i] == SkyState::Cloudy) == cloudsAt(utc);
            }
        }
        // Printed before the checks, so the rate is seen in a passing run too.
        qInfo("the clear-sky rule agrees with the injected clouds at %lld of %lld dark readings (%.1f %%)",
              qint64(agree), qint64(judged), judged ? 100.0 * double(agree) / double(judged) : 0.0);
        // Enough records of both kinds are needed: with no clouds among them, a rule that calls
        // everything clear would score 100 %.
        QVERIFY2(judged > 2000 && clouded > 300, qPrintable(QString("%1 %2").arg(judged).arg(clouded)));
        // Whole numbers avoid rounding at the limit: 1900 of 2000 gives 190000 on both sides and
        // passes.
        QVERIFY2(agree * 100 >= judged * 95, qPrintable(QString("%1 of %2").arg(agree).arg(judged)));
    }

    // Years of the demonstration sky with a known trend and a known
    // ageing: the trend of the clear nights comes back within its interval
    // as the sum of the two, the twilight's as the ageing alone, and the
    // corrected trend as the sky's own.
    void trendAndAgeing_data()
    {
        // Both figures are mpsas a year. As higher is darker, a brightening sky is negative, while
        // the ageing here is positive and makes the meter read darker.
        QTest::addColumn<double>("skyTrend");
        QTest::addColumn<double>("ageing");
        QTest::newRow("steady sky, steady meter") << 0.0 << 0.0;
        QTest::newRow("brightening sky") << -0.06 << 0.0;
        QTest::newRow("brightening sky, ageing meter") << -0.06 << 0.04;
        QTest::newRow("steady sky, ageing meter") << 0.0 << 0.05;
    }
    void trendAndAgeing()
    {
        QFETCH(double, skyTrend);
        QFETCH(double, ageing);
        const Site vienna{"Vienna", 48.21, 16.37, 170, "Europe/Vienna"};
        // 1460 nights of 85 records each, about 124000 in all, which makes this one of the heavier
        // tests.
        const QList<NightRecord> records = demoYears(vienna, QDate(2021, 1, 1), 4 * 365, 10, skyTrend, ageing);
        // The leading :: is needed: the fetched value of the same name hides the function inside
        // this slot.
        const SkyTrend trend = ::skyTrend(summarizeNights(records, splitNights(records), vienna));
        QVERIFY(trend.sky && trend.twilight);
        // Holding the truth is not enough, since a very wide interval would hold anything. The
        // uncertainty must stay below 0.03 as well.
        const auto within = [](const Trend &t, double truth) {
            return t.low <= truth && truth <= t.high && t.uncertainty() < 0.03;
        };
        const QString figures = trendText(trend);
        qInfo("%s", qPrintable(figures));
        // For the row with -0.06 and 0.04 the clear nights should show -0.02 and the twilight
        // 0.04; taking the second from the first gives back the sky's own -0.06.
        QVERIFY2(within(*trend.sky, skyTrend + ageing), qPrintable(figures));
        QVERIFY2(within(*trend.twilight, ageing), qPrintable(figures));
        // Without any ageing put in, none may be reported, so a false alarm fails just as a missed
        // one does.
        QCOMPARE(trend.ageing(), ageing != 0);
        if (trend.ageing()) {
            QVERIFY2(std::abs(*trend.corrected() - skyTrend) <= trend.correctedUncertainty(), qPrintable(figures));
            QVERIFY2(figures.contains("the meter may be ageing"), qPrintable(figures));
        }
    }

    // Answers read at the character positions the program relies on.
    // The trigger's modes as a logging meter keeps them: when the next
    // record is due, its last at `last`.
    void logDue_data()
    {
        // The rows stand in pairs on either side of the moment a record falls due, with equality
        // counting as due. Modes 1 and 2 count from the last record; modes 3 and 7 go by the
        // clock, so a record at 00:01 is followed by one at 00:05, only four minutes later.
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("last");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("due");
        const qint64 hour = 1798761600000; // 2027-01-01 00:00 UTC
        QTest::newRow("off") << 0 << hour << hour + 3600000 << false;
        QTest::newRow("every 30 s, 29 s on") << 1 << hour << hour + 29000 << false;
        QTest::newRow("every 30 s, 30 s on") << 1 << hour << hour + 30000 << true;
        QTest::newRow("every 5 min, 4 min on") << 2 << hour << hour + 240000 << false;
        QTest::newRow("every 5 min, 5 min on") << 2 << hour << hour + 300000 << true;
        QTest::newRow("on the 1/12 hour, before it") << 3 << hour + 60000 << hour + 299000 << false;
        QTest::newRow("on the 1/12 hour, at it") << 3 << hour + 60000 << hour + 300000 << true;
        QTest::newRow("on the hour, at 59 min") << 7 << hour << hour + 3540000 << false;
        QTest::newRow("on the hour, at the next") << 7 << hour << hour + 3600000 << true;
    }
    void logDue()
    {
        QFETCH(int, mode);
        QFETCH(qint64, last);
        QFETCH(qint64, now);
        QFETCH(bool, due);
        // Only the mode is set: the 30 s and 5 min of the rows are the model's default intervals,
        // and changing those defaults breaks the rows for modes 1 and 2.
        MeterModel model;
        model.triggerMode = mode;
        QCOMPARE(model.logDue(last, now), due);
    }

    // With its store growing in real time, the meter logs while it runs.
    void logsInRealTime()
    {
        SimMeter::Options options;
        options.logsInRealTime = true;
        options.records = 3;
        SimMeter meter(options);
        meter.model().triggerMode = 1;
        meter.model().triggerSeconds = 1;
        // Three records are there from the start, and at one a second the other two take about two
        // seconds.
        QTRY_COMPARE_WITH_TIMEOUT(meter.model().records().size(), 5, 5000);
        meter.model().triggerMode = 0; // off: no more
        // Longer than the one-second interval, so a meter that kept logging would have a sixth
        // record by now.
        QTest::qWait(1300);
        QCOMPARE(meter.model().records().size(), 5);
    }

    void loggerAnswerPositions()
    {
        // 2, 12 and 345 come back as the first, third and fourth numbers of the "ix" answer, with
        // the model between them; the flag after them is the lock.
        MeterModel model(MeterOptions{6, 2, 12, 345, false, {}});
        model.prefill(300, kNight);
        model.triggerSeconds = 30;
        model.triggerMinutes = 15;
        model.threshold = 18.5;
        model.triggerMode = 3;

        const QByteArray count = *model.respond("L1x", kNight);
        QCOMPARE(at(count, 4, 9), "000300");

        const QByteArray clock = *model.respond("Lcx", kNight);
        QVERIFY(clock.size() >= 21);
        // The digit after the date is the weekday counted from Sunday as 1, so this Friday is 6.
        QCOMPARE(at(clock, 4, 22), "24-03-15 6 23:45:07");

        const QByteArray settings = *model.respond("LIx", kNight);
        // toInt() gives 0 for text that is no number, so a field shifted by a character or two
        // fails here. The seconds and the minutes each appear twice in this answer.
        QCOMPARE(at(settings, 4, 13).toInt(), 30);
        QCOMPARE(at(settings, 16, 25).toInt(), 15);
        QCOMPARE(at(settings, 28, 37).toInt(), 30);
        QCOMPARE(at(settings, 40, 49).toInt(), 15);
        QCOMPARE(at(settings, 52, 62).toDouble(), 18.5);

        QCOMPARE(at(*model.respond("Lmx", kNight), 4, 4), "3");

        // The newest record lies at the last dawn, its voltage a plausible count.
        const QByteArray record = *model.respond("L40000000299x", kNight);
        // 300 records are numbered 0 to 299, so this is the last one.
        QCOMPARE(record.size(), 40);
        QCOMPARE(at(record, 4, 22), "24-03-15 6 06:00:00");
        const double reading = at(record, 24, 28).toDouble();
        QVERIFY2(reading > 17 && reading < 22, record);
        bool ok = false;
        at(record, 30, 34).toDouble(&ok);
        QVERIFY2(ok, record);
        QVERIFY(at(record, 38, 40).toInt() > 100);
        // Reading a record leaves it in place: the same command twice gives the same answer.
        QCOMPARE(*model.respond("L40000000000x", kNight), model.respond("L40000000000x", kNight).value());
        // One past the end. There is still an answer, but not of a record's length, and that is
        // how the two can be told apart.
        QVERIFY(model.respond("L40000000300x", kNight)->size() != 40);
    }

    void settingsAreReportedBack()
    {
        MeterModel model;
        QVERIFY(model.respond("LC24-01-07 1 08:05:09x", kNight));
        // The clock runs on with the time passed in: set to 08:05:09 at kNight, it shows 08:05:11
        // two seconds later, with no real waiting.
        QCOMPARE(at(*model.respond("Lcx", kNight.addSecs(2)), 4, 22), "24-01-07 1 08:05:11");
        QVERIFY(model.respond("LM7x", kNight));
        // The number fills ten characters, padded with spaces here and with zeros in the next
        // command; both must be understood. The threshold's field is eleven wide.
        QVERIFY(model.respond("LPS        45x", kNight));
        QVERIFY(model.respond("LPM0000000010x", kNight));
        QVERIFY(model.respond("LT      20.00x", kNight));
        QCOMPARE(at(*model.respond("Lmx", kNight), 4, 4), "7");
        const QByteArray settings = *model.respond("LIx", kNight);
        QCOMPARE(at(settings, 4, 13).toInt(), 45);
        QCOMPARE(at(settings, 16, 25).toInt(), 10);
        QCOMPARE(at(settings, 52, 62).toDouble(), 20.0);

        // "L3x" logs only when the sky is darker than the threshold.
        QCOMPARE(*model.respond("L3x", kNight), "L3,1");
        // The threshold is now 20.00 and the sky near midnight about 21.5, so the first request is
        // logged. Noon is far brighter: the "L3,0" that follows must leave the count at 1.
        QCOMPARE(model.records().size(), 1);
        QCOMPARE(*model.respond("L3x", QDateTime(QDate(2024, 3, 15), QTime(12, 0))), "L3,0");
        QCOMPARE(at(*model.respond("L1x", kNight), 4, 9), "000001");
    }

    void malformedCommandsGetNoAnswer_data()
    {
        // Each command is wrong in one respect only, so a row that fails points at the check
        // concerned. The last is a good command that model 3 does not know.
        QTest::addColumn<int>("model");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("unknown") << 6 << QByteArray("qx");
        QTest::newRow("trigger mode 8") << 6 << QByteArray("LM8x");
        QTest::newRow("clock without weekday") << 6 << QByteArray("LC24-01-07 08:05:09x");
        QTest::newRow("record number too short") << 6 << QByteArray("L4123x");
        QTest::newRow("threshold not a number") << 6 << QByteArray("LTabcx");
        QTest::newRow("logger command to model 3") << 3 << QByteArray("L1x");
    }
    void malformedCommandsGetNoAnswer()
    {
        QFETCH(int, model);
        QFETCH(QByteArray, command);
        MeterModel meter(MeterOptions{model, 2, 12, 1, false, {}});
        // No answer is an empty optional, which is not the same as an answer with empty text.
        QVERIFY(!meter.respond(command, kNight));
    }

    // Every model answers "ix" and "rx" with the fields its layout expects.
    void versionAndReadingByModel_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("fields");
        QTest::newRow("KTE") << 1 << 8;
        QTest::newRow("NBX-LU/LE") << 3 << 6;
        QTest::newRow("Chroma") << 4 << 5;
        QTest::newRow("NBX-LR") << 5 << 6;
        QTest::newRow("NBX-LU-DL") << 6 << 6;
        QTest::newRow("NBX-LU-GPS") << 7 << 6;
        QTest::newRow("Fluxmeter") << 8 << 3;
    }
    void versionAndReadingByModel()
    {
        QFETCH(int, model);
        QFETCH(int, fields);
        MeterModel meter(MeterOptions{model, 2, 12, 345, false, {}});
        // Numbers are padded to eight digits. The model is put in as the last digit, which works
        // for models below 10 only.
        QCOMPARE(*meter.respond("ix", kNight),
                 QByteArray("i,00000002,0000000") + QByteArray::number(model) + ",00000012,00000345");
        const QByteArray reading = *meter.respond("rx", kNight);
        QCOMPARE(fieldCount(reading), fields);
        // The six-field layout has set widths with the unit at the end, and the reading has a
        // place for its sign: a space, five characters of value, then "m". A value that lost its
        // padding shows up in the sizes.
        if (fields == 6) {
            const QList<QByteArray> parts = reading.split(',');
            QVERIFY2(parts[1].startsWith(' ') && parts[1].endsWith('m'), reading);
            QVERIFY2(parts[1].mid(1, 5).toDouble() > 20.5, reading); // near midnight
            QVERIFY2(parts[2].size() == 12 && parts[2].endsWith("Hz"), reading);
            QVERIFY2(parts[3].size() == 11 && parts[3].endsWith('c'), reading);
            QVERIFY2(parts[4].size() == 12 && parts[4].endsWith('s'), reading);
            QVERIFY2(parts[5].size() == 7 && parts[5].endsWith('C'), reading);
        }
    }

    void skyFollowsTheNight()
    {
        const QDate day(2024, 3, 15);
        const double dusk = skyAt(QDateTime(day, QTime(18, 0))).mpsas;
        // This is the midnight that begins 15 March, so it comes before the dusk above, not after
        // it.
        const double midnight = skyAt(QDateTime(day, QTime(0, 0))).mpsas;
        const double dawn = skyAt(QDateTime(day, QTime(6, 30))).mpsas;
        QVERIFY(qAbs(midnight - 21.5) < 0.01);
        // Higher is darker: with midnight near 21.5, dusk and dawn must read below about 19.5.
        QVERIFY(dusk < midnight - 2);
        QVERIFY(dawn < midnight - 2);
    }

    void lockAnswer()
    {
        MeterModel locked(MeterOptions{3, 2, 12, 1, true, {}});
        MeterModel unlocked(MeterOptions{3, 2, 12, 1, false, {}});
        // The letter is looked for in the whole answer, so this holds only as long as the rest of
        // it has no capital L or U. The opposite check on the unlocked meter guards against that.
        QVERIFY(locked.respond("zcalDx", kNight)->contains('L'));
        QVERIFY(!unlocked.respond("zcalDx", kNight)->contains('L'));
        QVERIFY(unlocked.respond("zcalDx", kNight)->contains('U'));
    }

    void hexRecords_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("endOfFile");
        QTest::newRow("data") << QByteArray(":10010000214601360121470136007EFE09D2190140") << true << false;
        // The bytes of a record, its checksum included, must add up to 0 in the low byte: 01 + FF
        // is 100 hex. The bad row further down differs from the good one only in its last digit.
        QTest::newRow("end of file") << QByteArray(":00000001FF") << true << true;
        QTest::newRow("lower case") << QByteArray(":00000001ff") << true << true;
        QTest::newRow("bad checksum") << QByteArray(":10010000214601360121470136007EFE09D2190141") << false << false;
        QTest::newRow("too short") << QByteArray(":1001000021460136") << false << false;
        QTest::newRow("no colon") << QByteArray("10010000214601360121470136007EFE09D2190140") << false << false;
        QTest::newRow("not hex") << QByteArray(":0000000GFF") << false << false;
        // make() supplies a matching checksum, so only the type can be at fault: Intel HEX knows
        // types 0 to 5.
        QTest::newRow("record type 6") << hexrecord::make(6, 0, {}) << false << false;
        QTest::newRow("made") << hexrecord::make(0, 0x100, "\x01\x02\x03") << true << false;
        QTest::newRow("empty") << QByteArray() << false << false;
    }
    void hexRecords()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        QFETCH(bool, endOfFile);
        QCOMPARE(hexrecord::isValid(line), valid);
        QCOMPARE(hexrecord::isEndOfFile(line), endOfFile);
    }

    // How each fault shapes the answer on the wire.
    void answerFaults_data()
    {
        QTest::addColumn<SimMeter::Fault>("fault");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray version = "i,00000002,00000006,00000012,00000345";
        QTest::newRow("none") << SimMeter::Fault::None << version + "\r\n";
        QTest::newRow("silent") << SimMeter::Fault::Silent << QByteArray();
        QTest::newRow("CR only") << SimMeter::Fault::CrOnly << version + "\r";
        QTest::newRow("LF only") << SimMeter::Fault::LfOnly << version + "\n";
        QTest::newRow("one more") << SimMeter::Fault::OneMore << version + "#\r\n";
        // The last character goes, but the line end stays: the answer is complete as a line and
        // wrong only in its length.
        QTest::newRow("one less") << SimMeter::Fault::OneLess << version.chopped(1) + "\r\n";
        QTest::newRow("extra line") << SimMeter::Fault::ExtraLine << version + "\r\ne,unsolicited\r\n";
        QTest::newRow("garbage") << SimMeter::Fault::Garbage << QByteArray("\x07#%?\x7f garbage ~~\r\n");
    }
    void answerFaults()
    {
        QFETCH(SimMeter::Fault, fault);
        QFETCH(QByteArray, expected);
        // Default options: model 6 with an empty store, which the expected answers below rely on.
        SimMeter meter({});
        // Port 0 lets the system choose a free one, which tcpPort() then reports, so runs side by
        // side do not collide.
        QVERIFY(meter.listenTcp(QHostAddress::LocalHost, 0));
        // The fault is tied to this one command. The number beside it is the time in milliseconds
        // that the timed faults use.
        meter.setFault("ix", {fault, 0});
        QCOMPARE(rawTcp(meter, "ix"), expected);
        QCOMPARE(rawTcp(meter, "L1x"), QByteArray("L1,000000\r\n")); // other commands unaffected
        // The record of received bytes runs on over both connections, with nothing between them.
        QCOMPARE(meter.received(SimMeter::Transport::Tcp), QByteArray("ixL1x"));
    }

    // A late answer on demand: the previous command's answer comes again first.
    void previousAnswerFirst()
    {
        SimMeter meter({});
        QVERIFY(meter.listenTcp(QHostAddress::LocalHost, 0));
        meter.setFault("L1x", {SimMeter::Fault::PreviousFirst, 0});
        // Sent over a connection that is closed before the next command, so the meter's previous
        // answer outlives the client that asked for it.
        QCOMPARE(rawTcp(meter, "ix"), QByteArray("i,00000002,00000006,00000012,00000345\r\n"));
        QCOMPARE(rawTcp(meter, "L1x"), QByteArray("i,00000002,00000006,00000012,00000345\r\nL1,000000\r\n"));
    }

    void timedFaults()
    {
        SimMeter meter({});
        QVERIFY(meter.listenTcp(QHostAddress::LocalHost, 0));
        // An empty command applies the fault to every command.
        meter.setFault({}, {SimMeter::Fault::Delay, 300});
        // The 150 ms end before the delay of 300 ms does. The late answer must not reach the next
        // client either: 39 bytes are one answer of 37 characters and its line end, not two.
        QCOMPARE(rawTcp(meter, "ix", 150), QByteArray());
        QCOMPARE(rawTcp(meter, "ix", 450).size(), 39);

        meter.setFault({}, {SimMeter::Fault::ByteByByte, 20});
        // At 20 ms a byte about five of the 11 bytes arrive in 100 ms. The bounds are loose
        // because timers vary; the whole answer takes some 220 ms, well inside the 400 below.
        const QByteArray firstBytes = rawTcp(meter, "L1x", 100);
        QVERIFY2(firstBytes.size() > 1 && firstBytes.size() < 11, firstBytes); // a few bytes so far
        QCOMPARE(rawTcp(meter, "L1x", 400), QByteArray("L1,000000\r\n"));
    }

    void connectionFaults()
    {
        SimMeter meter({});
        QVERIFY(meter.listenTcp(QHostAddress::LocalHost, 0));
        meter.setFault("ix", {SimMeter::Fault::CutAndDrop, 0});
        bool dropped = false;
        // 18 is half of the answer's 37 characters, rounded down; no line end follows the cut.
        QCOMPARE(rawTcp(meter, "ix", 150, &dropped), QByteArray("i,00000002,00000006,00000012,00000345").left(18));
        QVERIFY(dropped);

        meter.setRefuseConnections(true);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, meter.tcpPort());
        QTRY_COMPARE(client.error(), QAbstractSocket::ConnectionRefusedError);
        meter.setRefuseConnections(false);
        // rawTcp() asks for the port again, so the test holds even if listening anew changes it.
        QCOMPARE(rawTcp(meter, "L1x"), QByteArray("L1,000000\r\n"));
    }

    // One client at a time: a second connection is served once the first closes.
    void oneClientAtATime()
    {
        SimMeter meter({});
        QVERIFY(meter.listenTcp(QHostAddress::LocalHost, 0));
        QTcpSocket first;
        first.connectToHost(QHostAddress::LocalHost, meter.tcpPort());
        QTRY_COMPARE(first.state(), QAbstractSocket::ConnectedState);
        // Gives the simulator time to take the first connection before the second one knocks.
        QTest::qWait(20);
        QTcpSocket second;
        second.connectToHost(QHostAddress::LocalHost, meter.tcpPort());
        // Connected means only that the TCP handshake is done, not that anyone reads. That is why
        // the waiting is checked by the bytes that come back.
        QTRY_COMPARE(second.state(), QAbstractSocket::ConnectedState);
        second.write("ix");
        QTest::qWait(100);
        QCOMPARE(second.bytesAvailable(), 0);
        first.disconnectFromHost();
        // "ix" is not sent again: what was written while waiting must be kept and answered now.
        QTRY_VERIFY(second.bytesAvailable() > 0);
    }

    // The program's link against the serial side, including a pty closed mid-exchange.
    void serialSide()
    {
        SimMeter meter({});
        const QString path = meter.openPty();
        QVERIFY(!path.isEmpty());
        LinkSettings settings;
        settings.kind = ConnectionUSB;
        settings.usbPort = path;
        // The link asks for its settings through this function, which refers to the local
        // variable, so `settings` has to be declared before the link and outlive it.
        MeterLink link([&] { return settings; });
        // SendGet() is a coroutine; waitFor() turns the event loop until it is done, and the
        // simulator needs that loop as well to answer. The line end is already taken off.
        QCOMPARE(QCoro::waitFor(link.SendGet("ix", false, 1000, true)), "i,00000002,00000006,00000012,00000345");
        QCOMPARE(meter.received(SimMeter::Transport::Serial), QByteArray("ix"));

        meter.setFault("rx", {SimMeter::Fault::CutAndDrop, 0});
        QString status;
        // Connected before the failing request, and it keeps only the latest text. The caller gets
        // an empty string, so the reason can be read only here.
        connect(&link, &MeterLink::statusMessage, this, [&](const QString &text) { status = text; });
        QCOMPARE(QCoro::waitFor(link.SendGet("rx", false, 1000, true)), QString());
        QVERIFY2(status.contains("Received: Error: "), qPrintable(status));
    }

    void pacedSerialIsAsSlowAsTheLine()
    {
        SimMeter::Options options;
        options.paced = true;
        options.records = 10;
        SimMeter meter(options);
        LinkSettings settings;
        settings.kind = ConnectionUSB;
        settings.usbPort = meter.openPty();
        MeterLink link([&] { return settings; });
        // Only a lower limit is checked, so a slow machine cannot fail the test; without pacing,
        // the ten answers would come back sooner. 40 characters and the line end make the 42
        // bytes.
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 10; ++i)
            QCOMPARE(QCoro::waitFor(link.SendGet("L40000000000x", false, 1000, true)).size(), 40);
        // 42 bytes at 11.52 bytes/ms take at least 3.6 ms each.
        QVERIFY2(clock.elapsed() >= 36, qPrintable(QString::number(clock.elapsed())));
    }

    // The reset byte restarts the meter into its loader, which answers every
    // line and leaves after the end-of-file record.
    void firmwareLoader()
    {
        SimMeter::Options options;
        // The restart takes 100 ms. The two calls of 20 ms each fall inside it, and the wait after
        // them is long enough to see it through.
        options.loaderStartMs = 100;
        SimMeter meter(options);
        QVERIFY(meter.listenTcp(QHostAddress::LocalHost, 0));
        QCOMPARE(rawTcp(meter, "\x19", 20), QByteArray());
        QCOMPARE(rawTcp(meter, "ix", 20), QByteArray()); // still restarting
        QTest::qWait(100);
        QVERIFY(meter.inLoader());
        const QByteArray data = hexrecord::make(0, 0, "\x01\x02");
        QCOMPARE(rawTcp(meter, data), QByteArray("OK\r\n"));
        QCOMPARE(rawTcp(meter, "not hex", 250), QByteArray("ERROR: not a valid record\r\n"));
        // An end-of-file record with a bad checksum is refused like any other line and must not
        // end the loading.
        QCOMPARE(rawTcp(meter, ":00000001FE"), QByteArray("ERROR: not a valid record\r\n"));
        QVERIFY(meter.inLoader());
        QCOMPARE(rawTcp(meter, ":00000001FF"), QByteArray("OK\r\n"));
        QVERIFY(!meter.inLoader());
        // Only accepted lines are kept, in the order sent; the two refused ones are missing. The
        // brackets around the list stop the macro from splitting it at the comma.
        QCOMPARE(meter.firmwareImage(), (QList<QByteArray>{data, ":00000001FF"}));
        QCOMPARE(rawTcp(meter, "L1x"), QByteArray("L1,000000\r\n"));
    }

    void eraseTakesAWhile()
    {
        SimMeter::Options options;
        options.records = 5;
        options.eraseMs = 200;
        SimMeter meter(options);
        QVERIFY(meter.listenTcp(QHostAddress::LocalHost, 0));
        // The answer comes at once, before the erasing is over. This call alone uses 150 of the
        // 200 ms, so the next one must stay short to fall within the rest; raising its 30 ms or
        // lowering eraseMs upsets the test.
        QCOMPARE(rawTcp(meter, "L2x"), QByteArray("L2\r\n"));
        QCOMPARE(rawTcp(meter, "L1x", 30), QByteArray()); // busy erasing
        QTest::qWait(200);
        // A single answer: the command sent during the erasing is lost, not answered late.
        QCOMPARE(rawTcp(meter, "L1x"), QByteArray("L1,000000\r\n"));
    }

    void discovery_data()
    {
        QTest::addColumn<SimMeter::DiscoveryFault>("fault");
        QTest::addColumn<QList<int>>("sizes");
        // Two sizes because a second meter, given by otherMacs, answers the same request. "Twice"
        // makes three answers, not four, so only one of the two repeats itself.
        QTest::newRow("one answer") << SimMeter::DiscoveryFault::None << QList<int>{30, 30};
        QTest::newRow("twice") << SimMeter::DiscoveryFault::Twice << QList<int>{30, 30, 30};
        QTest::newRow("29 bytes") << SimMeter::DiscoveryFault::Short29 << QList<int>{29, 29};
        QTest::newRow("31 bytes") << SimMeter::DiscoveryFault::Long31 << QList<int>{31, 31};
        QTest::newRow("silent") << SimMeter::DiscoveryFault::Silent << QList<int>{};
    }
    void discovery()
    {
        QFETCH(SimMeter::DiscoveryFault, fault);
        QFETCH(QList<int>, sizes);
        SimMeter::Options options;
        options.otherMacs = {QByteArray::fromHex("0A0B0C0D0E0F")};
        SimMeter meter(options);
        QVERIFY(meter.listenDiscovery(QHostAddress::LocalHost, 0));
        meter.setDiscoveryFault(fault);
        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
        // The first request must get no answer, the second one must. Were both answered, the
        // number of sizes would double.
        client.writeDatagram(QByteArray::fromHex("000000F6"), QHostAddress::LocalHost, meter.discoveryPort());
        client.writeDatagram(QByteArray::fromHex("000000F5"), QHostAddress::LocalHost, meter.discoveryPort());
        QList<QByteArray> answers;
        QElapsedTimer clock;
        clock.start();
        // The full time is waited, so a surplus answer is caught as well.
        while (clock.elapsed() < 150) {
            QTest::qWait(5);
            while (client.hasPendingDatagrams())
                answers << client.receiveDatagram().data();
        }
        QList<int> got;
        for (const QByteArray &answer : answers)
            got << int(answer.size());
        QCOMPARE(got, sizes);
        // A silent or 29-byte answer has no full address to read: bytes 24 to 29 are the last six
        // of 30. The simulated meter's own answer comes first, the other meter's last.
        if (!answers.isEmpty() && answers.first().size() >= 30) {
            QCOMPARE(answers.first().left(4), QByteArray::fromHex("000000F7"));
            QCOMPARE(answers.first().mid(24, 6), QByteArray::fromHex("001122AABBCC"));
            QCOMPARE(answers.last().mid(24, 6), QByteArray::fromHex("0A0B0C0D0E0F"));
        }
        // Both requests did arrive, so the silence after the first was the meter's choice and not
        // a lost datagram.
        QCOMPARE(meter.received(SimMeter::Transport::Discovery), QByteArray::fromHex("000000F6000000F5"));
    }
};

// Runs on a QCoreApplication, so no display is needed. The include after it brings in the moc
// code, which a Q_OBJECT class defined in a .cpp file needs in the same file.
QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
