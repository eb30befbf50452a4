/*
 * Drives the health tracker with made-up slots and checks the states it reports, then checks the
 * text made from it and from the metrics writer. The table-driven test turns each letter of a
 * pattern into one slot, feeds the slots in order to a single tracker and collects the changes it
 * returns. The other two tests compare reasons, JSON and metrics output with literal text. No
 * network, file or real clock is involved, as each slot carries its own time.
 */
#include "monitor/meterhealth.h"
#include "monitor/metricstext.h"

#include <QTest>

// A meter's health, slot by slot: states change only after a few slots
// that agree (the first slot of a run decides at once), a frozen reading
// makes a meter stuck, a bright sky with the sun up is daylight.
class TestMeterHealth : public QObject
{
    Q_OBJECT

private slots:
    void changes_data()
    {
        QTest::addColumn<QString>("pattern"); // r reading, s silent, g garbage, f frozen, b bright
        QTest::addColumn<bool>("day");        // slots at noon (else at midnight) at the site
        // Changes expected, as state@slot, where the slot is the first of the run and not the one
        // at which the change was told: in "rrsssrrr" the third s is slot 4, yet the entry is
        // silent@2.
        QTest::addColumn<QString>("changes");
        QTest::newRow("answering from the start") << "rrr" << false << "answering@0";
        QTest::newRow("silent from the start, told at once") << "sss" << false << "silent@0";
        QTest::newRow("a flapping meter changes nothing") << "rrsrsrrsrs" << false << "answering@0";
        QTest::newRow("two silent slots are not enough") << "rrssrr" << false << "answering@0";
        QTest::newRow("silent after three, since the first of them")
            << "rrsssrrr" << false << "answering@0 silent@2 answering@5";
        QTest::newRow("unreadable, then back") << "rgggrrr" << false << "answering@0 unreadable@1 answering@4";
        QTest::newRow("silent, then unreadable") << "rssssggg" << false << "answering@0 silent@1 unreadable@5";
        QTest::newRow("stuck after five the same, since the first")
            << "rffffffrrr" << false << "answering@0 stuck@1 answering@7";
        // Four equal readings span only three minutes, so they stay under both the count of five
        // and the four minutes set in changes().
        QTest::newRow("four the same are not stuck") << "rffffr" << false << "answering@0";
        QTest::newRow("bright with the sun up is daylight, not stuck")
            << "rbbbbbbbr" << true << "answering@0 daylight@1";
        QTest::newRow("bright at night is no daylight") << "rbbbr" << false << "answering@0";
        QTest::newRow("silent in the day is still silent") << "bbsss" << true << "daylight@0 silent@2";
    }
    void changes()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, day);
        QFETCH(QString, changes);
        Site vienna;
        vienna.latitude = 48.2;
        vienna.longitude = 16.4;
        HealthRules rules;
        rules.holdSlots = 3;
        rules.stuckReadings = 5;
        // Slots are a minute apart, so five equal readings span exactly these four minutes: in
        // "rffffffrrr" they are slots 1 to 5.
        rules.stuckMs = 4 * 60 * 1000;
        MeterHealth health(rules, vienna);
        // At longitude 16.4 the sun runs about 66 minutes ahead of UTC, so 11:00 UTC is close to
        // solar noon and 23:00 close to solar midnight.
        const QDateTime start(QDate(2026, 6, 21), day ? QTime(11, 0) : QTime(23, 0), Qt::UTC);
        QStringList seen;
        for (qsizetype i = 0; i < pattern.size(); ++i) {
            SlotOutcome slot;
            slot.when = start.addSecs(60 * i);
            const QChar kind = pattern[i];
            if (kind == u'r')
                slot.reading = ReadingValues{20.0 + 0.01 * double(i), 3, 0, 0.3, 12.5};
            else if (kind == u'f')
                slot.reading = ReadingValues{19.5, 5, 0, 0.2, 11.0};
            else if (kind == u'b')
                slot.reading = ReadingValues{3.0, 500000, 0, 0.0, 25.0};
            // A g slot counts as answered but has no reading, which is what sets unreadable apart
            // from silent.
            slot.answered = kind != u's';
            slot.detail = kind == u's' ? QStringLiteral("cannot connect: Connection refused") : QStringLiteral("zz");
            if (const auto change = health.observe(slot))
                seen << healthName(change->to) + u'@' + QString::number(start.secsTo(change->since) / 60);
        }
        // Comparing the whole joined list makes an extra change fail as surely as a missing one.
        QCOMPARE(seen.join(u' '), changes);
    }

    // The reason says what the slots showed, in the words the log uses; the
    // JSON the broker keeps says it whole.
    void reasonsAndJson()
    {
        MeterHealth health;
        const QDateTime at(QDate(2026, 12, 18), QTime(22, 0), Qt::UTC);
        health.observe({at, std::nullopt, false, QStringLiteral("cannot connect: Connection refused")});
        QCOMPARE(health.state(), HealthState::Silent);
        QCOMPARE(health.reason(), QStringLiteral("no answer (cannot connect: Connection refused)"));
        // The comparison is byte for byte, so key order and the null for a meter never read count
        // too. The raw strings need the j delimiter because the JSON itself contains )" after
        // "refused".
        QCOMPARE(healthJson(QStringLiteral("roof"), health),
                 QByteArray(R"j({"last_reading":null,"meter":"roof","reason":"no answer (cannot connect: )j"
                            R"j(Connection refused)","since":"2026-12-18T22:00:00+00:00","state":"silent"})j"));
        // The state is already silent, so one garbage slot would not be enough; three in a row
        // must satisfy the default rules.
        for (int i = 1; i <= 3; ++i)
            health.observe({at.addSecs(i), std::nullopt, true, QStringLiteral("r,garbage")});
        QCOMPARE(health.state(), HealthState::Unreadable);
        QCOMPARE(health.reason(), QStringLiteral("not a reading: r,garbage"));
    }

    // The exposition: label values escaped, a histogram's buckets counted
    // up to and including their bound, with +Inf, _sum and _count.
    void metricsText()
    {
        MetricsText text;
        text.family(QStringLiteral("velmora_x"), "gauge", QStringLiteral("A line\nand a \\."));
        text.sample(QStringLiteral("velmora_x"), {{QStringLiteral("meter"), QStringLiteral("a\"b\\c\nd")}}, 1.5);
        QCOMPARE(text.text(), QByteArray("# HELP velmora_x A line\\nand a \\\\.\n# TYPE velmora_x gauge\n"
                                         "velmora_x{meter=\"a\\\"b\\\\c\\nd\"} 1.5\n"));
        LatenessHistogram lateness;
        // 0.005 lies exactly on a bound and must count there, giving 2; 0.2 makes it 3 at 0.25; 40
        // is above 30, so only +Inf reaches 4.
        for (double s : {0.004, 0.005, 0.2, 40.0})
            lateness.observe(s);
        MetricsText h;
        lateness.write(h, QStringLiteral("velmora_l_seconds"), QStringLiteral("Lateness."));
        QVERIFY2(h.text().contains("velmora_l_seconds_bucket{le=\"0.005\"} 2\n"), h.text().constData());
        QVERIFY2(h.text().contains("velmora_l_seconds_bucket{le=\"0.25\"} 3\n"), h.text().constData());
        QVERIFY2(h.text().contains("velmora_l_seconds_bucket{le=\"30\"} 3\n"), h.text().constData());
        QVERIFY2(h.text().contains("velmora_l_seconds_bucket{le=\"+Inf\"} 4\n"), h.text().constData());
        // No line end is matched here, so further digits from floating-point addition do not fail
        // the test.
        QVERIFY2(h.text().contains("velmora_l_seconds_sum 40.209"), h.text().constData());
        QVERIFY2(h.text().endsWith("velmora_l_seconds_count 4\n"), h.text().constData());
    }
};

QTEST_GUILESS_MAIN(TestMeterHealth)
#include "tst_meterhealth.moc"
