#include "logger/battery.h"
#include "logger/loggerformat.h"
#include "meter/meterclock.h"

#include <QLocale>
#include <QTest>
#include <QTimeZone>

// The logger's formats and rules, and the battery estimator. CTest runs
// these tables a second time under a comma-decimal desktop locale.
class TestLogger : public QObject
{
    Q_OBJECT

    static QDateTime at(int y, int m, int d, int h, int n, int s) { return QDateTime(QDate(y, m, d), QTime(h, n, s)); }

private slots:
    // What the meter's clock is measured as from its "Lcx" answer against
    // this computer's UTC, and what the page and velmora logger status say
    // of it: the offset to the nearest quarter hour, the rest as drift, and
    // a warning when the offset is not this computer's or the drift a
    // minute or more.
    void clockMeasured_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("utc");  // this computer's clock
        QTest::addColumn<int>("computer"); // its offset, seconds
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("warning");
        QTest::newRow("winter time in July, 42 s slow")
            << "Lc,26-07-15 4 11:59:18"
            << "2026-07-15T11:00:00.500Z" << 7200 << "meter clock: UTC+01:00, 42 s slow; this computer: UTC+02:00"
            << "Warning: not this computer's offset. Set corrects it.";
        QTest::newRow("right, within the second")
            << "Lc,26-12-18 6 13:45:07"
            << "2026-12-18T12:45:07.400Z" << 3600 << "meter clock: UTC+01:00, on time; this computer: UTC+01:00"
            << "";
        QTest::newRow("95 s fast") << "Lc,26-12-18 6 13:46:42"
                                   << "2026-12-18T12:45:07.500Z" << 3600
                                   << "meter clock: UTC+01:00, 95 s fast; this computer: UTC+01:00"
                                   << "Warning: 95 s fast. Set corrects it.";
        QTest::newRow("Nepal, 3 s slow") << "Lc,26-12-18 6 18:30:04"
                                         << "2026-12-18T12:45:07.500Z" << 20700
                                         << "meter clock: UTC+05:45, 3 s slow; this computer: UTC+05:45"
                                         << "";
        QTest::newRow("west of Greenwich, set in summer, 2 min slow")
            << "Lc,26-12-18 6 08:43:07"
            << "2026-12-18T12:45:07.500Z" << -18000 << "meter clock: UTC-04:00, 120 s slow; this computer: UTC-05:00"
            << "Warning: not this computer's offset, 120 s slow. Set corrects it.";
        QTest::newRow("too short") << "Lc,26-12-18 6 13:45"
                                   << "2026-12-18T12:45:07Z" << 3600 << ""
                                   << "";
        QTest::newRow("no date") << "Lc,26-13-18 6 13:45:07"
                                 << "2026-12-18T12:45:07Z" << 3600 << ""
                                 << "";
    }
    void clockMeasured()
    {
        QFETCH(QString, answer);
        QFETCH(QString, utc);
        QFETCH(int, computer);
        QFETCH(QString, text);
        QFETCH(QString, warning);
        const auto measured =
            clockMeasurement(answer, QDateTime::fromString(utc, Qt::ISODateWithMs).toMSecsSinceEpoch());
        QCOMPARE(measured.has_value(), !text.isEmpty());
        if (!measured)
            return;
        QCOMPARE(meterClockText(*measured, computer), text);
        QCOMPARE(meterClockWarning(*measured, computer, "Set corrects it."), warning);
        // A set through the program: the offset of the zone, no drift to speak of.
        const ClockMeasurement set = clockSetMeasurement(measured->utc, QTimeZone("Europe/Vienna"));
        QVERIFY(set.set);
        QCOMPARE(set.offset(), QTimeZone("Europe/Vienna").offsetFromUtc(QDateTime::fromMSecsSinceEpoch(set.utc)));
        QVERIFY(set.driftMs() <= 0 && set.driftMs() > -1000);
    }

    // The measurements a described file carries, as text and back; a line
    // that is not such a list is no list at all.
    void measurementsAsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("read");
        const QString three = "2026-07-15T10:00:00.250Z 2026-07-15T11:00:42.500 read; "
                              "2026-07-16T10:00:00.000Z 2026-07-16T12:00:00.000 set 300; "
                              "2026-07-17T10:00:00.000Z 2026-07-17T12:00:01.500 set";
        QTest::newRow("a read, a set with its count, a set") << three << true;
        QTest::newRow("none") << "" << true;
        QTest::newRow("no Z") << "2026-07-15T10:00:00.250 2026-07-15T11:00:42.500 read" << false;
        QTest::newRow("seconds only") << "2026-07-15T10:00:00Z 2026-07-15T11:00:42 read" << false;
        QTest::newRow("no date") << "2026-02-30T10:00:00.000Z 2026-07-15T11:00:42.500 read" << false;
        QTest::newRow("a read with a count") << "2026-07-15T10:00:00.250Z 2026-07-15T11:00:42.500 read 3" << false;
        QTest::newRow("a count that is no number") << "2026-07-15T10:00:00.250Z 2026-07-15T11:00:42.500 set x" << false;
        QTest::newRow("neither read nor set") << "2026-07-15T10:00:00.250Z 2026-07-15T11:00:42.500 seen" << false;
        QTest::newRow("out of time order") << "2026-07-16T10:00:00.000Z 2026-07-16T11:00:00.000 read; "
                                              "2026-07-15T10:00:00.000Z 2026-07-15T11:00:00.000 read"
                                           << false;
        QTest::newRow("two at one moment") << "2026-07-15T10:00:00.000Z 2026-07-15T11:00:00.000 read; "
                                              "2026-07-15T10:00:00.000Z 2026-07-15T19:00:00.000 read"
                                           << false;
    }
    void measurementsAsText()
    {
        QFETCH(QString, text);
        QFETCH(bool, read);
        const auto measured = measurementsFromText(text);
        QCOMPARE(measured.has_value(), read);
        if (measured)
            QCOMPARE(::measurementsText(*measured), text);
        if (!text.isEmpty() && measured) {
            QCOMPARE(measured->size(), 3);
            QCOMPARE(measured->at(0).offset(), 3600);
            QCOMPARE(measured->at(0).driftMs(), 42250);
            QCOMPARE(measured->at(1).records, 300);
            QVERIFY(measured->at(2).set && measured->at(2).records == -1);
        }
    }

    void initTestCase()
    {
        if (qEnvironmentVariable("LC_ALL").startsWith("de_"))
            QCOMPARE(QLocale().decimalPoint(), ",");
    }

    void fixDate_data()
    {
        QTest::addColumn<QString>("incoming");
        QTest::addColumn<QString>("result");
        QTest::newRow("Friday") << "24-03-15 6 13:45:07"
                                << "24-03-15 Fri 13:45:07";
        QTest::newRow("Sunday") << "24-01-07 1 08:05:09"
                                << "24-01-07 Sun 08:05:09";
        QTest::newRow("Saturday") << "24-01-13 7 23:59:59"
                                  << "24-01-13 Sat 23:59:59";
        QTest::newRow("weekday 0") << "24-03-15 0 13:45:07"
                                   << "24-03-15 ??? 13:45:07";
        QTest::newRow("weekday 8") << "24-03-15 8 13:45:07"
                                   << "24-03-15 ??? 13:45:07";
        QTest::newRow("weekday 9") << "24-03-15 9 13:45:07"
                                   << "24-03-15 ??? 13:45:07";
        QTest::newRow("weekday letter") << "24-03-15 F 13:45:07"
                                        << "24-03-15 ??? 13:45:07";
        QTest::newRow("longer: cut after 19") << "24-03-15 6 13:45:07xyz"
                                              << "24-03-15 Fri 13:45:07";
        QTest::newRow("short: no time") << "24-03-15 6"
                                        << "24-03-15 Fri";
        QTest::newRow("short: no weekday") << "24-03-15"
                                           << "24-03-15???";
        QTest::newRow("empty") << ""
                               << "???";
    }
    void fixDate()
    {
        QFETCH(QString, incoming);
        QFETCH(QString, result);
        QCOMPARE(FixDate(incoming), result);
    }

    void limitInteger_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("result");
        QTest::newRow("inside") << 5 << 0 << 9 << 5;
        QTest::newRow("below") << -1 << 0 << 9 << 0;
        QTest::newRow("above") << 10 << 0 << 9 << 9;
        QTest::newRow("crossed bounds, 0") << 0 << 0 << -1 << -1;
        QTest::newRow("crossed bounds, -3") << -3 << 0 << -1 << 0;
    }
    void limitInteger()
    {
        QFETCH(int, source);
        QFETCH(int, minimum);
        QFETCH(int, maximum);
        QFETCH(int, result);
        QCOMPARE(LimitInteger(source, minimum, maximum), result);
    }

    void commands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        QTest::newRow("record 0") << recordRequest(0) << "L40000000000x";
        QTest::newRow("record 11") << recordRequest(11) << "L40000000011x";
        QTest::newRow("record -1") << recordRequest(-1) << "L4-0000000001x";
        QTest::newRow("record 32767") << recordRequest(32767) << "L40000032767x";
        QTest::newRow("clock, Sunday") << clockCommand(at(2024, 1, 7, 8, 5, 9)) << "LC24-01-07 1 08:05:09x";
        QTest::newRow("clock, Friday") << clockCommand(at(2024, 3, 15, 13, 45, 7)) << "LC24-03-15 6 13:45:07x";
        QTest::newRow("mode 7") << triggerModeCommand("7") << "LM7x";
        QTest::newRow("seconds 45") << triggerSecondsCommand(45) << "LPS        45x";
        QTest::newRow("seconds 30") << triggerSecondsCommand(30) << "LPS        30x";
        QTest::newRow("seconds too wide") << triggerSecondsCommand(2147483647) << "LPS2147483647x";
        QTest::newRow("minutes 5") << triggerMinutesCommand(5) << "LPM         5x";
        QTest::newRow("threshold 20") << thresholdCommand(20) << "LT      20.00x";
        QTest::newRow("threshold 18.5") << thresholdCommand(18.5) << "LT      18.50x";
        QTest::newRow("threshold too wide") << thresholdCommand(123456789.125) << "LT123456789.13x";
    }
    void commands()
    {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        QCOMPARE(command, expected);
    }

    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("capacity 100") << capacityText(100) << "100 from [1 - 32768] (0.31%)";
        QTest::newRow("capacity 0") << capacityText(0) << "0 from [1 - 32768] (0.00%)";
        QTest::newRow("capacity full") << capacityText(32768) << "32768 from [1 - 32768] (100.00%)";
        QTest::newRow("capacity over") << capacityText(32769) << "32769 from [1 - 32768] (100.00%)";
        QTest::newRow("PC clock") << pcClockText(at(2024, 3, 15, 13, 45, 7)) << "24-03-15 Fri 13:45:07";
        QTest::newRow("unit clock") << unitClockText("Lc,24-03-15 6 13:45:07") << "24-03-15 Fri 13:45:07";
        QTest::newRow("unit clock, 21 characters") << unitClockText("Lc,24-03-15 6 13:45:0") << "24-03-15 Fri 13:45:0";
        QTest::newRow("unit clock, 20 characters") << unitClockText("Lc,24-03-15 6 13:45:") << "unknown";
        QTest::newRow("unit clock, empty") << unitClockText("") << "unknown";
        QTest::newRow("threshold shortest") << thresholdText(18.50) << "18.5";
        QTest::newRow("threshold whole") << thresholdText(20) << "20";
        QTest::newRow("not sent") << notSentText("4x") << "Not sent: 4x is not a valid value.";
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void triggerSettings()
    {
        const TriggerSettings settings =
            parseTriggerSettings("LI,0000000030s,0000000005m,0000000031s,0000000006m,00000018.50");
        QCOMPARE(settings.seconds, 30);
        QCOMPARE(settings.minutes, 5);
        QCOMPARE(settings.secondsCurrent, 31);
        QCOMPARE(settings.minutesCurrent, 6);
        QCOMPARE(settings.threshold, 18.5);
        const TriggerSettings garbage = parseTriggerSettings("LI,abc");
        QCOMPARE(garbage.seconds, 0);
        QCOMPARE(garbage.threshold, 0.0);
    }

    void answerFields_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("mode");  // -1: none
        QTest::addColumn<int>("count"); // -1: none
        QTest::newRow("mode 3, count 300") << "Lm,3" << 3 << -1;
        QTest::newRow("mode 8 is none") << "Lm,8" << -1 << -1;
        QTest::newRow("mode letter") << "Lm,x" << -1 << -1;
        QTest::newRow("empty") << "" << -1 << -1;
        QTest::newRow("count") << "L1,000300" << 0 << 300;
        QTest::newRow("count, short") << "L1,3" << -1 << 3;
        QTest::newRow("count, letters") << "L1,abcdef" << -1 << -1;
        QTest::newRow("count, too short") << "L1," << -1 << -1;
        QTest::newRow("count, negative") << "L1,-00001" << -1 << -1; // no store size, whatever the page shows
    }
    void answerFields()
    {
        QFETCH(QString, answer);
        QFETCH(int, mode);
        QFETCH(int, count);
        if (answer.startsWith("Lm") || answer.isEmpty())
            QCOMPARE(parseTriggerMode(answer).value_or(-1), mode);
        if (answer.startsWith("L1") || answer.isEmpty())
            QCOMPARE(parseStoreSize(answer).value_or(-1), count);
    }

    // What a retrieval files: a 40-character answer whose date has the
    // clock's shape and whose reading is a number; anything else is no
    // record, and nothing of it reaches a file or a terminal.
    void storedRecord_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("stored");
        QTest::newRow("a record") << "L4,24-03-15 6 13:45:07,18.50,023.4,  154" << true;
        QTest::newRow("weekday out of range still a record") << "L4,24-03-15 9 13:45:07,18.50,023.4,  154" << true;
        QTest::newRow("temperature and voltage no numbers") << "L4,24-03-15 6 13:45:07,18.50,xx.x ,  abc" << true;
        QTest::newRow("escape in the date") << "L4,\x1b[2J3-15 6 13:45:07,18.50,023.4,  154" << false;
        QTest::newRow("colon missing") << "L4,24-03-15 6 13 45:07,18.50,023.4,  154" << false;
        QTest::newRow("letters in the date") << "L4,24-O3-15 6 13:45:07,18.50,023.4,  154" << false;
        QTest::newRow("shifted by one") << "L4, 24-03-15 6 13:45:0,18.50,023.4,  154" << false;
        QTest::newRow("reading no number") << "L4,24-03-15 6 13:45:07, --- ,023.4,  154" << false;
        QTest::newRow("reading not finite") << "L4,24-03-15 6 13:45:07,  inf,023.4,  154" << false;
        QTest::newRow("39 characters") << "L4,24-03-15 6 13:45:07,18.50,023.4,  15" << false;
        QTest::newRow("another answer of 40") << QString("L1,000300").leftJustified(40) << false;
    }
    void storedRecord()
    {
        QFETCH(QString, answer);
        QFETCH(bool, stored);
        QCOMPARE(answer.size(), QTest::currentDataTag() == QString("39 characters") ? 39 : 40);
        QCOMPARE(parseStoredRecord(answer).has_value(), stored);
    }

    void recordViewer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("number");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("worked example") << "L4,24-03-15 6 13:45:07,18.50,023.4,  154" << 0
                                        << QStringList{"     Record: 1", "       Date: 24-03-15 Fri 13:45:07",
                                                       "    Reading: 18.50mpsas", "Temperature: 23.4C",
                                                       "    Voltage: 4.03V"};
        QTest::newRow("bad temperature and voltage")
            << "L4,24-03-15 9 13:45:07,18.5 ,xx.x ,  abc" << 41
            << QStringList{"     Record: 42", "       Date: 24-03-15 ??? 13:45:07", "    Reading: 18.50mpsas",
                           "Temperature: 0.0C", "    Voltage: 2.05V"};
        QTest::newRow("reading not a number shown as it came")
            << "L4,24-03-15 6 13:45:07, --- ,-01.5,  100" << 2
            << QStringList{"     Record: 3", "       Date: 24-03-15 Fri 13:45:07", "    Reading: ---mpsas",
                           "Temperature: -1.5C", "    Voltage: 3.34V"};
    }
    void recordViewer()
    {
        QFETCH(QString, answer);
        QFETCH(int, number);
        QFETCH(QStringList, lines);
        QCOMPARE(answer.size(), 40);
        const auto record = parseRecordAnswer(answer);
        QVERIFY(record);
        QCOMPARE(recordViewerLines(number, *record), lines);
        QVERIFY(!parseRecordAnswer(answer + " "));
        QVERIFY(!parseRecordAnswer(answer.chopped(1)));
        QVERIFY(!parseRecordAnswer(""));
    }

    void retrieval_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto line = [](const char *answer, int number) {
            return retrievalLine(number, *parseRecordAnswer(QString::fromLatin1(answer)));
        };
        QTest::newRow("worked example") << line("L4,24-03-15 6 13:45:07,18.50,023.4,  154", 0)
                                        << "1,24-03-15 Fri 13:45:07,18.50,23.4,4.03";
        QTest::newRow("temperature and voltage not numbers")
            << line("L4,24-03-15 6 13:45:07,18.50,xx.x ,  abc", 41) << "42,24-03-15 Fri 13:45:07,18.50,0.0,2.05";
        QTest::newRow("negative temperature")
            << line("L4,24-01-07 1 08:05:09,21.03,-03.5,  120", 32767) << "32768,24-01-07 Sun 08:05:09,21.03,-3.5,3.59";
        QTest::newRow("file name") << retrievalFileName(at(2024, 3, 15, 13, 45, 7)) << "20240315-134507.txt";
        QTest::newRow("progress") << retrievalProgressText(3, 10) << "Retrieved record: 3 / 10";
        QTest::newRow("not read, two") << recordsNotReadText(2, {5, 17}) << "Records not read: 2 (5, 17)";
        QTest::newRow("not read, twelve") << recordsNotReadText(12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
                                          << "Records not read: 12 (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...)";
        QTest::newRow("not read, ten") << recordsNotReadText(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
                                       << "Records not read: 10 (1, 2, 3, 4, 5, 6, 7, 8, 9, 10)";
    }
    void retrieval()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void settings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("period");       // -1: refused
        QTest::addColumn<double>("threshold"); // -1: refused
        QTest::newRow("45") << "45" << 45 << 45.0;
        QTest::newRow("0") << "0" << 0 << 0.0;
        QTest::newRow("blanks around") << " 30 " << 30 << 30.0;
        QTest::newRow("decimal") << "18.5" << -1 << 18.5;
        QTest::newRow("comma decimal") << "18,5" << -1 << -1.0;
        QTest::newRow("negative") << "-5" << -1 << -1.0;
        QTest::newRow("plus sign") << "+5" << -1 << -1.0;
        QTest::newRow("letters") << "4x" << -1 << -1.0;
        QTest::newRow("empty") << "" << -1 << -1.0;
        // The threshold is what the meter's field holds: 0 to 99.99, two decimals at most.
        QTest::newRow("largest threshold") << "99.99" << -1 << 99.99;
        QTest::newRow("100") << "100" << 100 << -1.0;
        QTest::newRow("three decimals") << "19.999" << -1 << -1.0;
        QTest::newRow("exponent") << "1e3" << -1 << -1.0;
        QTest::newRow("no leading digit") << ".5" << -1 << 0.5;
        QTest::newRow("not finite") << "inf" << -1 << -1.0;
    }
    void settings()
    {
        QFETCH(QString, text);
        QFETCH(int, period);
        QFETCH(double, threshold);
        QCOMPARE(periodSetting(text).value_or(-1), period);
        QCOMPARE(thresholdSetting(text).value_or(-1), threshold);
    }

    void battery_data()
    {
        QTest::addColumn<QString>("capacity");
        QTest::addColumn<int>("item");
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<QString>("minutes");
        QTest::addColumn<QString>("duration");
        QTest::addColumn<QString>("until"); // from 2024-03-15 13:45:07, a Friday
        const QString lithium = "3000 mAH, Lithium batteries";
        QTest::newRow("every 5 minutes") << lithium << 3 << ""
                                         << ""
                                         << "2117hours, or 88days, or 2.8 months"
                                         << "2024-06-11 Tue 18:45:07";
        QTest::newRow("every hour counts 50 minutes") << lithium << 7 << ""
                                                      << ""
                                                      << "5066hours, or 211days, or 6.8 months"
                                                      << "2024-10-12 Sat 15:45:07";
        QTest::newRow("every 1 second") << lithium << 1 << "1"
                                        << ""
                                        << "11hours, or 0days, or 0.0 months"
                                        << "24-03-16 Sat 00:45:07";
        QTest::newRow("0.5 seconds as 1") << lithium << 1 << "0.5"
                                          << ""
                                          << "11hours, or 0days, or 0.0 months"
                                          << "24-03-16 Sat 00:45:07";
        QTest::newRow("seconds not a number as 1") << lithium << 1 << "abc"
                                                   << ""
                                                   << "11hours, or 0days, or 0.0 months"
                                                   << "24-03-16 Sat 00:45:07";
        QTest::newRow("5 seconds") << lithium << 1 << "5"
                                   << ""
                                   << "46hours, or 2days, or 0.1 months"
                                   << "24-03-17 Sun 11:45:07";
        QTest::newRow("7 seconds as 5") << lithium << 1 << "7"
                                        << ""
                                        << "46hours, or 2days, or 0.1 months"
                                        << "24-03-17 Sun 11:45:07";
        QTest::newRow("x minutes: 5") << lithium << 2 << ""
                                      << "5"
                                      << "2117hours, or 88days, or 2.8 months"
                                      << "2024-06-11 Tue 18:45:07";
        QTest::newRow("x minutes: 0 counts 1") << lithium << 2 << ""
                                               << "0"
                                               << "590hours, or 25days, or 0.8 months"
                                               << "2024-04-09 Tue 03:45:07";
        QTest::newRow("x minutes: not a number counts 1") << lithium << 2 << ""
                                                          << "x"
                                                          << "590hours, or 25days, or 0.8 months"
                                                          << "2024-04-09 Tue 03:45:07";
        QTest::newRow("blanks before the capacity") << "   3000 mAH" << 3 << ""
                                                    << ""
                                                    << "2117hours, or 88days, or 2.8 months"
                                                    << "2024-06-11 Tue 18:45:07";
        QTest::newRow("capacity with its unit stuck on") << "3000mAH" << 3 << ""
                                                         << ""
                                                         << "0hours, or 0days, or 0.0 months"
                                                         << "2024-03-15 Fri 13:45:07";
        QTest::newRow("no capacity word") << "   " << 3 << ""
                                          << ""
                                          << "Not applicable"
                                          << "Not applicable";
        QTest::newRow("off") << lithium << 0 << ""
                             << ""
                             << "Not applicable"
                             << "Not applicable";
        QTest::newRow("nothing selected") << lithium << -1 << ""
                                          << ""
                                          << ""
                                          << "";
        QTest::newRow("beyond the items") << lithium << 8 << ""
                                          << ""
                                          << ""
                                          << "";
    }
    void battery()
    {
        QFETCH(QString, capacity);
        QFETCH(int, item);
        QFETCH(QString, seconds);
        QFETCH(QString, minutes);
        QFETCH(QString, duration);
        QFETCH(QString, until);
        const auto estimate = estimateBatteryLife(capacity, item, seconds, minutes, at(2024, 3, 15, 13, 45, 7));
        QCOMPARE(estimate.has_value(), !duration.isEmpty());
        if (estimate) {
            QCOMPARE(estimate->duration, duration);
            QCOMPARE(estimate->until, until);
        }
    }

    // The end time rolls over days, months and years, on whole hours rounded half to even.
    void batteryEndTime()
    {
        QCOMPARE(roundHalfToEven(2.5), 2.0);
        QCOMPARE(roundHalfToEven(3.5), 4.0);
        QCOMPARE(roundHalfToEven(3.4999), 3.0);
        QCOMPARE(roundHalfToEven(2116.8), 2117.0);
        const auto nextYear = estimateBatteryLife("3000", 1, "5", "", at(2024, 12, 31, 23, 0, 0));
        QVERIFY(nextYear);
        QCOMPARE(nextYear->until, "25-01-02 Thu 21:00:00"); // 46.15 -> 46 hours
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
