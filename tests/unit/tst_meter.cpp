/*
 * Checks the functions that turn a meter's text answers into values and display lines, the rule
 * that spots a late answer, and the reading of wall times as instants. Nothing here talks to a
 * device: each test feeds literal strings or times to free functions and compares the results. The
 * field splitter and the number conversions are tested by themselves, and their rules show again
 * in the expected version and reading lines. The wall clock differs from the rest, since it
 * carries state from one time to the next, so the order of the times within a row matters.
 */
#include "meter/answerfields.h"
#include "meter/answertag.h"
#include "meter/lock.h"
#include "meter/numbertext.h"
#include "meter/reading.h"
#include "meter/version.h"
#include "meter/wallclock.h"

#include <QLocale>
#include <QTest>
#include <QTimeZone>

// Qt Test calls the private slots in declaration order and runs a slot once per row of the slot
// with the same name plus "_data". Column names and types have to match the QFETCH lines, so a
// changed column needs both slots edited.
class TestMeter : public QObject
{
    Q_OBJECT

private slots:
    // An answer that begins with another tagged command's letters is a late
    // answer to that command; untagged commands take whatever comes.
    void staleAnswers_data()
    {
        // Both text columns hold bytes, so the rows wrap their literals in QByteArray: Qt Test
        // stores a bare literal as a QString, which would not match the column type.
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("stale");
        QTest::newRow("own answer") << QByteArray("rx") << QByteArray("r,19.20m,0000000010Hz") << false;
        QTest::newRow("version for a reading") << QByteArray("rx") << QByteArray("i,00000002,00000006") << true;
        // The blank before the tag does not hide it: " r, 19.20m" still counts as a reading, and
        // so as late when a version was asked for.
        QTest::newRow("reading for a version") << QByteArray("ix") << QByteArray(" r, 19.20m") << true;
        QTest::newRow("record for the clock") << QByteArray("Lcx") << QByteArray("L4,26-12-15 2 22:30:00") << true;
        QTest::newRow("clock for a record")
            << QByteArray("L40000000007x") << QByteArray("Lc,26-12-15 2 22:30:00") << true;
        // Just the tag decides. The record number in the command is not compared, so an L4 answer
        // passes for an L4 command whatever record it belongs to.
        QTest::newRow("record for a record") << QByteArray("L40000000007x") << QByteArray("L4,26-12-15") << false;
        QTest::newRow("garbage is not stale") << QByteArray("LIx") << QByteArray("\x07#%?") << false;
        QTest::newRow("empty is not stale") << QByteArray("L1x") << QByteArray() << false;
        QTest::newRow("untagged command") << QByteArray("LT0000019.50x") << QByteArray("r,19.20m") << false;
        QTest::newRow("firmware line") << QByteArray(":10010000214601360121470136007EFE09D2190140") << QByteArray("i,1")
                                       << false;
        // "rx" is no known tag although it begins with the letter r, so the tag has to match as a
        // whole field and the answer is not stale.
        QTest::newRow("a longer tag is not the tag") << QByteArray("ix") << QByteArray("rx,1") << false;
    }
    void staleAnswers()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, answer);
        QFETCH(bool, stale);
        QCOMPARE(isStaleAnswer(command, answer), stale);
    }

    // Qt Test runs this before the first test. Under a German locale it proves that the locale
    // really took effect; otherwise the second run could pass while still using a decimal point
    // and show nothing about comma locales.
    void initTestCase()
    {
        // CTest runs this a second time under a comma locale.
        if (qEnvironmentVariable("LC_ALL").startsWith("de_"))
            QCOMPARE(QLocale().decimalPoint(), ",");
    }

    void answerFields_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("plain") << "i,1,2" << QStringList{"i", "1", "2"};
        QTest::newRow("blanks before and after fields") << "  i , 1 ,\t2  " << QStringList{"i", "1", "2"};
        // A blank ends a field just as a comma does, so one damaged number becomes two fields. The
        // answer then has a field too many, which is how the reading parser comes to reject it
        // further down.
        QTest::newRow("blank inside a field splits it") << "r,19. 20m,3" << QStringList{"r", "19.", "20m", "3"};
        // The literal is split in two because a hex escape takes in all the hex digits that
        // follow: written in one piece, \x01b would be read as a single character code.
        QTest::newRow("control character ends a field") << "a\x01"
                                                           "b,c"
                                                        << QStringList{"a", "b", "c"};
        QTest::newRow("quoted with comma and blank") << "\"a, b\",c" << QStringList{"a, b", "c"};
        QTest::newRow("doubled quote") << "\"say \"\"hi\"\"\",x" << QStringList{"say \"hi\"", "x"};
        QTest::newRow("unclosed quote runs to the end") << "\"abc,d" << QStringList{"abc,d"};
        QTest::newRow("text after closing quote") << "\"ab\"cd,e" << QStringList{"ab", "cd", "e"};
        QTest::newRow("trailing comma") << "a,b," << QStringList{"a", "b", ""};
        // A comma announces another field, even when nothing but blanks follows, so "a,b,  " has
        // three. Without a comma, blanks alone give no field at all, as the rows for empty and
        // blank input show.
        QTest::newRow("trailing comma and blanks") << "a,b,  " << QStringList{"a", "b", ""};
        QTest::newRow("two commas enclose an empty field") << "a, ,b" << QStringList{"a", "", "b"};
        QTest::newRow("leading comma") << ",a" << QStringList{"", "a"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("blanks only") << "  \t " << QStringList{};
        QTest::newRow("lone comma") << "," << QStringList{"", ""};
    }
    void answerFields()
    {
        QFETCH(QString, answer);
        QFETCH(QStringList, fields);
        // The leading :: is needed here, as in other tests below, because the slot has the same
        // name as the function under test and would hide it.
        QCOMPARE(::answerFields(answer), fields);
    }

    void blankDelimiter()
    {
        // With a blank as the delimiter the number before the unit comes out first. The quoted
        // case shows that quotes still protect the delimiter, so "12 34" stays one field.
        QCOMPARE(::answerFields("3000 mAH, Lithium batteries", u' ').first(), "3000");
        QCOMPARE(::answerFields("  \"12 34\" mAh", u' ').first(), "12 34");
    }

    void numberText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("integer");
        QTest::addColumn<double>("decimal");
        QTest::newRow("digits") << "0000001234" << 1234 << 1234.0;
        QTest::newRow("negative") << "-42" << -42 << -42.0;
        QTest::newRow("plus") << "+7" << 7 << 7.0;
        QTest::newRow("leading blanks") << "  15" << 15 << 15.0;
        // The two conversions differ on blanks: both accept them in front, but after the digits
        // the integer conversion falls back while the decimal one still reads 15.
        QTest::newRow("trailing blank") << "15 " << -1 << 15.0;
        QTest::newRow("decimal") << "18.56" << -1 << 18.56;
        QTest::newRow("decimal comma") << "18,56" << -1 << -1.0;
        QTest::newRow("unit letter") << "19.29m" << -1 << -1.0;
        QTest::newRow("largest") << "2147483647" << 2147483647 << 2147483647.0;
        QTest::newRow("above 32 bits") << "2147483648" << -1 << 2147483648.0;
        // The cast goes through a long long literal because 2147483648 does not fit an int, and
        // the value streamed has to be an int to match the column.
        QTest::newRow("smallest") << "-2147483648" << int(-2147483648LL) << -2147483648.0;
        QTest::newRow("empty") << "" << -1 << -1.0;
        QTest::newRow("sign only") << "-" << -1 << -1.0;
        QTest::newRow("not a number") << "nan" << -1 << -1.0;
        QTest::newRow("thousands separator") << "1,000" << -1 << -1.0;
    }
    void numberText()
    {
        QFETCH(QString, text);
        QFETCH(int, integer);
        QFETCH(double, decimal);
        // The second argument is what comes back when the text cannot be read, so -1 in a row
        // means rejected. None of the rows uses -1 as a genuine number.
        QCOMPARE(toInt32(text, -1), integer);
        QCOMPARE(toDecimal(text, -1), decimal);
    }

    void versionAnswer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("lines"); // empty: not valid
        // The kind column is the connection: 0 is USB, 1 Ethernet and 2 RS232. Model 3 takes its
        // name from it, so the same answer gives NBX-LE here and NBX-LU in the next row.
        QTest::newRow("model 3 over Ethernet")
            << "i,00000002,00000003,00000012,00000345" << 1
            << QStringList{"Protocol: 2", "   Model: 3 (NBX-LE)", " Feature: 12", "  Serial: 345"};
        QTest::newRow("model 3 over USB")
            << "i,00000002,00000003,00000012,00000345" << 0
            << QStringList{"Protocol: 2", "   Model: 3 (NBX-LU)", " Feature: 12", "  Serial: 345"};
        QTest::newRow("blanks after commas, extra fields ignored")
            << "i, 2, 6, 12, 345, 99, x" << 1
            << QStringList{"Protocol: 2", "   Model: 6 (NBX-LU-DL)", " Feature: 12", "  Serial: 345"};
        // Fields that do not convert become 0 without making the answer invalid: "x" gives model
        // 0, shown as Unknown, and 2147483648 is one above the 32-bit limit, so the serial reads
        // 0. A negative number is kept.
        QTest::newRow("serial above 32 bits, model not a number")
            << "i,1,x,-3,2147483648" << 0
            << QStringList{"Protocol: 1", "   Model: 0 (Unknown)", " Feature: -3", "  Serial: 0"};
        // "0 6" splits into two fields, so the model reads 0, the feature 6 and the serial 12,
        // while 345 becomes an extra field and is ignored.
        QTest::newRow("blank inside a number shifts the fields")
            << "i,2,0 6,12,345" << 0
            << QStringList{"Protocol: 2", "   Model: 0 (Unknown)", " Feature: 6", "  Serial: 12"};
        QTest::newRow("upper-case I") << "I,2,3,12,345" << 1 << QStringList{};
        // Five fields, tag included, are the minimum. More are accepted, unlike in a reading,
        // where the count has to be exact.
        QTest::newRow("four fields") << "i,2,3,12" << 1 << QStringList{};
        QTest::newRow("empty") << "" << 1 << QStringList{};
    }
    void versionAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(int, kind);
        QFETCH(QStringList, lines);
        const VersionAnswer version = parseVersion(answer);
        QCOMPARE(version.valid, !lines.isEmpty());
        if (version.valid)
            QCOMPARE(versionLines(version, kind), lines);
    }

    // The model table and what each model decides in the window.
    void modelTable_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("logger");
        QTest::addColumn<bool>("gps");
        QTest::addColumn<bool>("lock");
        QTest::newRow("0") << 0 << 1 << "Unknown" << false << false << false;
        QTest::newRow("1") << 1 << 1 << "KTE" << false << false << false;
        QTest::newRow("2") << 2 << 1 << "Unknown" << false << false << false;
        QTest::newRow("3 USB") << 3 << 0 << "NBX-LU" << false << false << false;
        // The lock check applies to this one combination in the table, model 3 over Ethernet. The
        // same model over USB or RS232, and other models over Ethernet, go without it.
        QTest::newRow("3 Ethernet") << 3 << 1 << "NBX-LE" << false << false << true;
        QTest::newRow("3 RS232") << 3 << 2 << "NBX-LE" << false << false << false;
        QTest::newRow("4") << 4 << 1 << "Chroma" << false << false << false;
        QTest::newRow("5") << 5 << 1 << "NBX-LR" << false << false << false;
        QTest::newRow("6") << 6 << 1 << "NBX-LU-DL" << true << false << false;
        QTest::newRow("7") << 7 << 0 << "NBX-LU-GPS" << true << true << false;
        QTest::newRow("8") << 8 << 1 << "Fluxmeter" << false << false << false;
        QTest::newRow("9") << 9 << 1 << "Unknown" << false << false << false;
        QTest::newRow("-1") << -1 << 1 << "Unknown" << false << false << false;
    }
    void modelTable()
    {
        QFETCH(int, model);
        QFETCH(int, kind);
        QFETCH(QString, name);
        QFETCH(bool, logger);
        QFETCH(bool, gps);
        QFETCH(bool, lock);
        QCOMPARE(modelName(model, kind), name);
        QCOMPARE(hasDataLogger(model), logger);
        QCOMPARE(hasGps(model), gps);
        QCOMPARE(lockCheckApplies(model, kind), lock);
    }

    void readingLines_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("lines");
        const QStringList noResponse{"No response"};
        QTest::newRow("reading layout") << 3 << "r, 19.29m,0000000002Hz,0000277871c,0000000.603s, 029.9C"
                                        << QStringList{"  Reading: 19.29mpsas", "Frequency: 2Hz",
                                                       "  Counter: 277871counts", "     Time: 0.603s",
                                                       "     Tint: 29.9C"};
        QTest::newRow("worked example") << 6 << "r,18.56m,0000001234Hz,0000000000c,0000000.123s,021.5C"
                                        << QStringList{"  Reading: 18.56mpsas", "Frequency: 1234Hz",
                                                       "  Counter: 0counts", "     Time: 0.123s", "     Tint: 21.5C"};
        // "123.456X" shows 123.40 and not 123.46, which fits a cut to the first five characters,
        // "123.4", before conversion. 9999999999 exceeds 32 bits and "abc" is no number, so both
        // show 0 while the rest of the reading is still displayed.
        QTest::newRow("cut, conversions and negatives")
            << 5 << "r,123.456X,9999999999Hz,abc,-000001.5000s,-05.25C"
            << QStringList{"  Reading: 123.40mpsas", "Frequency: 0Hz", "  Counter: 0counts", "     Time: -1.500s",
                           "     Tint: -5.2C"};
        QTest::newRow("blank after comma dropped before the cut")
            << 7 << "r, 19.20m,1,2,3,4"
            << QStringList{"  Reading: 19.20mpsas", "Frequency: 1Hz", "  Counter: 2counts", "     Time: 3.000s",
                           "     Tint: 4.0C"};
        QTest::newRow("blank inside a field") << 3 << "r,19. 20m,1,2,3,4" << noResponse;
        QTest::newRow("seven fields") << 3 << "r,1,2,3,4,5,6" << noResponse;
        QTest::newRow("empty answer") << 3 << "" << noResponse;
        // This layout has eight fields, tag included. The last two, a temperature and a trailing
        // 0, are required for the count but produce no line.
        QTest::newRow("two-channel layout")
            << 1 << "r,0000000002Hz,0000277871c,0000000.603s,0000277001c,0000000.601s, 029.9C,0"
            << QStringList{"Frequency: 2Hz", " Counter1: 277871counts", "    Time1: 0.603s", " Counter2: 277001counts",
                           "    Time2: 0.601s"};
        QTest::newRow("two-channel, wrong count") << 1 << "r,1,2,3,4,5" << noResponse;
        // The temperature is the raw number divided by 128: 2560 gives 20 and 128 gives 1. It is
        // padded to ten characters, hence the extra blank before the one-digit values.
        QTest::newRow("Fluxmeter 2560") << 8 << "r,0000001234c,2560" << QStringList{"M1: 1234c", "T1: 20.0000000C"};
        QTest::newRow("Fluxmeter 128") << 8 << "r,1,128" << QStringList{"M1: 1c", "T1:  1.0000000C"};
        QTest::newRow("Fluxmeter not a number") << 8 << "r,x,abc" << QStringList{"M1: 0c", "T1:  0.0000000C"};
        QTest::newRow("Fluxmeter wrong count") << 8 << "r,1" << noResponse;
        // An empty list differs from "No response": this model gets no lines at all.
        QTest::newRow("Chroma shows nothing") << 4 << "r,1,2,3" << QStringList{};
        // For a model outside the table the answer does not matter: six proper fields and an empty
        // text give the same message.
        QTest::newRow("model 0") << 0 << "r,1,2,3,4,5" << QStringList{"Could not get version."};
        QTest::newRow("model 2") << 2 << "" << QStringList{"Could not get version."};
        QTest::newRow("model 9") << 9 << "r,1,2,3,4,5" << QStringList{"Could not get version."};
        QTest::newRow("model -1") << -1 << "r,1,2,3,4,5" << QStringList{"Could not get version."};
    }
    void readingLines()
    {
        QFETCH(int, model);
        QFETCH(QString, answer);
        QFETCH(QStringList, lines);
        QCOMPARE(::readingLines(answer, model), lines);
    }

    // A reading taken as data only when every value reads as a number.
    void takenReading_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<double>("mpsas");
        QTest::newRow("a reading") << "r, 20.63m,0000000004Hz,0000130302c,0000000.131s, 022.9C" << true << 20.63;
        QTest::newRow("no numbers") << "r,abcde,fghij,klmno,pqrst,uvwxy" << false << 0.0;
        // Stricter than the display lines, which put 0 for a value they cannot read: here one bad
        // temperature discards the whole reading, so no invented zero enters the data.
        QTest::newRow("one value not a number")
            << "r, 20.63m,0000000004Hz,0000130302c,0000000.131s, ---.-C" << false << 0.0;
        QTest::newRow("another command's answer")
            << "i, 20.63m,0000000004Hz,0000130302c,0000000.131s, 022.9C" << false << 0.0;
        QTest::newRow("five fields") << "r, 20.63m,0000000004Hz,0000130302c,0000000.131s" << false << 0.0;
    }
    void takenReading()
    {
        QFETCH(QString, answer);
        QFETCH(bool, taken);
        QFETCH(double, mpsas);
        const auto values = ::takenReading(answer);
        // A failed QCOMPARE returns from the test, so the value below is read only when the
        // optional holds one.
        QCOMPARE(values.has_value(), taken);
        if (taken)
            QCOMPARE(values->mpsas, mpsas);
    }

    // Every wall time is an instant, through both summer-time changes north
    // and south of the equator: a skipped time keeps the offset before the
    // change, a repeated hour read in order keeps both runs with their two
    // offsets, and the time written never changes.
    void wallClock_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QStringList>("walls");
        QTest::addColumn<QStringList>("read");
        const auto row = [](const char *name, const char *zone, const QStringList &walls, const QStringList &read) {
            QTest::newRow(name) << QByteArray(zone) << walls << read;
        };
        row("Vienna, an ordinary night", "Europe/Vienna", {"2026-12-18T02:30:00"}, {"2026-12-18T02:30:00+01:00"});
        // 02:30 does not exist on this night. Kept at +01:00 it is 01:30 UTC, the same instant as
        // 03:30+02:00.
        row("Vienna, the hour spring skips", "Europe/Vienna",
            {"2026-03-29T01:59:59", "2026-03-29T02:00:00", "2026-03-29T02:30:00", "2026-03-29T02:59:59",
             "2026-03-29T03:00:00"},
            {"2026-03-29T01:59:59+01:00", "2026-03-29T02:00:00+01:00", "2026-03-29T02:30:00+01:00",
             "2026-03-29T02:59:59+01:00", "2026-03-29T03:00:00+02:00"});
        // The step back from 02:40 to 02:10 marks the second run: from there the offset is +01:00,
        // and the later 02:40 stays in that run instead of returning to +02:00.
        row("Vienna, the hour autumn repeats", "Europe/Vienna",
            {"2026-10-25T01:30:00", "2026-10-25T02:00:00", "2026-10-25T02:40:00", "2026-10-25T02:10:00",
             "2026-10-25T02:40:00", "2026-10-25T03:10:00"},
            {"2026-10-25T01:30:00+02:00", "2026-10-25T02:00:00+02:00", "2026-10-25T02:40:00+02:00",
             "2026-10-25T02:10:00+01:00", "2026-10-25T02:40:00+01:00", "2026-10-25T03:10:00+01:00"});
        // An equal time is not a step back, so the second 02:10 keeps the offset of the first.
        row("Vienna, a time twice in the second run of the repeated hour", "Europe/Vienna",
            {"2026-10-25T02:40:00", "2026-10-25T02:10:00", "2026-10-25T02:10:00", "2026-10-25T02:40:00"},
            {"2026-10-25T02:40:00+02:00", "2026-10-25T02:10:00+01:00", "2026-10-25T02:10:00+01:00",
             "2026-10-25T02:40:00+01:00"});
        row("Vienna, a repeated time alone", "Europe/Vienna", {"2026-10-25T02:30:00"}, {"2026-10-25T02:30:00+02:00"});
        row("Sydney, the hour spring skips", "Australia/Sydney",
            {"2026-10-04T01:30:00", "2026-10-04T02:30:00", "2026-10-04T03:30:00"},
            {"2026-10-04T01:30:00+10:00", "2026-10-04T02:30:00+10:00", "2026-10-04T03:30:00+11:00"});
        row("Sydney, the hour autumn repeats", "Australia/Sydney",
            {"2026-04-05T02:15:00", "2026-04-05T02:45:00", "2026-04-05T02:15:00", "2026-04-05T03:15:00"},
            {"2026-04-05T02:15:00+11:00", "2026-04-05T02:45:00+11:00", "2026-04-05T02:15:00+10:00",
             "2026-04-05T03:15:00+10:00"});
        row("Lord Howe, half an hour skipped", "Australia/Lord_Howe", {"2026-10-04T02:15:00"},
            {"2026-10-04T02:15:00+10:30"});
    }
    void wallClock()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QStringList, walls);
        QFETCH(QStringList, read);
        // One clock serves the whole row, since it has to remember the times before to tell the
        // two runs of a repeated hour apart. A new clock for each time would read them all as the
        // first run.
        WallClock clock{QTimeZone(zone)};
        for (qsizetype i = 0; i < walls.size(); ++i) {
            const QDateTime wall = QDateTime::fromString(walls[i], Qt::ISODate);
            const QDateTime at = clock.dateTimeOf(wall.date(), wall.time());
            QVERIFY2(at.isValid(), qPrintable(walls[i]));
            QCOMPARE(at.toString(Qt::ISODate), read[i]);
            // The instant is the one its text names.
            QCOMPARE(at.toMSecsSinceEpoch(), QDateTime::fromString(read[i], Qt::ISODate).toMSecsSinceEpoch());
        }
        // A time alone reads as the first of a run does.
        const QDateTime first = QDateTime::fromString(walls.first(), Qt::ISODate);
        // This function takes the zone and no earlier times, so a repeated time gets the offset of
        // the first run, as the first entry of the row does.
        QCOMPARE(wallDateTime(first.date(), first.time(), QTimeZone(zone)).toString(Qt::ISODate), read.first());
    }

    void lock_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("state");
        QTest::newRow("L") << "zcalDL"
                           << "Locked";
        // The lower-case l in "zcalDU" does not count as L. Matching without regard to case would
        // turn this row into Locked.
        QTest::newRow("U") << "zcalDU"
                           << "Unlocked";
        // L is looked for before U wherever they stand, so this reads as Locked although the U
        // comes first in the text.
        QTest::newRow("both: L first") << "U L"
                                       << "Locked";
        QTest::newRow("lower case") << "locked, unlocked"
                                    << "Unknown";
        QTest::newRow("empty") << ""
                               << "Unknown";
    }
    void lock()
    {
        QFETCH(QString, answer);
        QFETCH(QString, state);
        QCOMPARE(lockState(answer), state);
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMeter)
#include "tst_meter.moc"
