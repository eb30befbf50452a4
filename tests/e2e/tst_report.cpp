/*
 * Runs the built program as a child process with --report and judges it by exit code, standard
 * error and the files it leaves behind. Each case begins in an empty temporary directory that also
 * holds the child's data and config folders, so an archive placed there is the one the program
 * opens. Input is either generated text written to a file or records put into that archive before
 * the child starts. Expected figures are worked out in the test from the same input and then
 * looked for among the texts of the SVG, while the PNG is checked for its size and number of
 * colours.
 */
#include "archive/archive.h"
#include "nights/nightdata.h"
#include "nights/nightsummary.h"
#include "svgtexts.h"

#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// velmora-device-manager --report as a nightly job runs it: no display, no
// platform chosen, files or the archive in, an image out, and the exit
// code telling what happened.
class TestReport : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Must agree with the arguments site() gives the child: summaryOf() and the reader in
    // yearPicture() use this value, and their figures are compared with the child's.
    const Site m_site{QString(), 52.5, 13.4, 0, QStringLiteral("Europe/Berlin")};

    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Nights of readings every five minutes, 18:00 to 07:00 Berlin time,
    // from the evening of `first`, darker towards midnight.
    QByteArray nightsText(const QDate &first, int nights) const
    {
        // A reading follows a cosine of the seconds to midnight: 18:00 is 21600 s away, cos(1.08)
        // is 0.47, so 21.34; midnight gives 21.50. The fourth column drops by 0.5 from one night
        // to the next, and numbering runs on across nights, from 1.
        QByteArray text;
        int number = 1;
        const QTimeZone berlin("Europe/Berlin");
        for (int n = 0; n < nights; ++n) {
            QDateTime at(first.addDays(n), QTime(18, 0), berlin);
            // The condition holds on both sides of midnight and fails first at 07:00, so a usual
            // night has 156 readings, the last at 06:55. addSecs() counts real seconds: the night
            // in which summer time ends lasts 14 hours and gives 168, with the clock times from
            // 02:00 to 02:55 written twice.
            for (; at.time() >= QTime(18, 0) || at.time() < QTime(7, 0); at = at.addSecs(300), ++number)
                text += QStringLiteral("%1,%2,%3,%4,4.10\n")
                            .arg(number)
                            .arg(QLocale::c().toString(at, "yy-MM-dd ddd HH:mm:ss"))
                            .arg(21.2 + 0.3 * std::cos(at.secsTo(QDateTime(first.addDays(n + 1), QTime(0, 0), berlin)) /
                                                       20000.0),
                                 0, 'f', 2)
                            .arg(4 - n * 0.5, 0, 'f', 1)
                            .toLatin1();
        }
        return text;
    }
    // Returns the full path, or an empty string when the file cannot be opened or written whole.
    // The file is closed on return, so a child started afterwards reads all of it.
    QString writeFile(const QString &name, const QByteArray &content) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return {};
        return file.fileName();
    }
    // Runs the report with neither a display nor a platform named; through
    // `wrapper`, a shell line that runs "$@", when one is given.
    int report(const QStringList &arguments, QByteArray *errors = nullptr, const QString &wrapper = {})
    {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removed rather than set empty, so that the child inherits nothing from the desktop
        // session the test may be running in.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        // The child's idea of "yesterday" and of local time must not depend on the machine;
        // written_data() reckons its date in the same zone.
        env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
        // The archive tests put their database at data/velmora/archive.sqlite under the temporary
        // directory, and this variable leads the child there instead of to the user's own archive.
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->path()); // as a login session has it (0700)
        program.setProcessEnvironment(env);
        // With sh -c, the word after the script becomes $0. The extra "sh" fills that place, so
        // "$@" in the wrapper is exactly the program, --report and the arguments.
        if (wrapper.isEmpty())
            program.start(QStringLiteral(VELMORA_GUI), QStringList{QStringLiteral("--report")} + arguments);
        else
            program.start(QStringLiteral("/bin/sh"),
                          QStringList{"-c", wrapper, "sh", QStringLiteral(VELMORA_GUI), "--report"} + arguments);
        // Covers both a program that could not be started and one still running after 60 seconds.
        // No test expects -1, so either one fails the comparison of the exit code; `errors` is
        // then left as it was.
        if (!program.waitForFinished(60000))
            return -1;
        if (errors)
            *errors = program.readAllStandardError();
        // A crash also becomes -1, as the exit code means nothing when the process did not end
        // normally.
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }
    // The night's summary as velmora nights gives it for the same records.
    NightSummary summaryOf(const QByteArray &text, const QDate &evening) const
    {
        // Goes through the reader, splitNights() and summarizeNights() in the test's own process,
        // so the expected figures do not come from the output being tested.
        NightFileReader reader(m_site.zone(), m_site.zone());
        reader.feed(text);
        const NightData data = reader.finish();
        const QList<Night> nights = splitNights(data.records);
        // A night is found by the ISO date of its evening at the start of its name. If none
        // matches, an empty summary is returned, which is why written() checks the optional
        // figures before it dereferences them.
        for (const NightSummary &s : summarizeNights(data.records, nights, m_site))
            if (s.night.startsWith(evening.toString(Qt::ISODate)))
                return s;
        return {};
    }
    // What a picture of a chart has and a blank one has not: many colours.
    static int colours(const QImage &image)
    {
        // Every third pixel of every third row is enough: for 1600 by 760 that is 534 by 254
        // samples. An image that failed to load has no rows and counts 0 colours.
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); x += 3)
                seen.insert(image.pixel(x, y));
        return int(seen.size());
    }
    // The command-line form of m_site; change the two together.
    QStringList site() const { return {"--lat", "52.5", "--lon", "13.4", "--tz", "Europe/Berlin"}; }

private slots:
    // Qt Test calls this before each test function and each data row. Replacing the pointer
    // deletes the previous directory, so the tests can count the files left in it from a known
    // start.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    // A year at once: the hourglass and the jellyfish side by side, in
    // both formats; a year without records is exit 2.
    void yearPicture()
    {
        // The 40 evenings run from 1 October to 9 November 2025 and so include the end of summer
        // time on 26 October, with its longer night.
        const QString records = writeFile("records.csv", nightsText(QDate(2025, 10, 1), 40));
        QByteArray errors;
        QCOMPARE(report(QStringList{records, "--year", "2025", "--png", path("year.png"), "--svg", path("year.svg")} +
                            site(),
                        &errors),
                 0);
        const QImage image(path("year.png"));
        QCOMPARE(image.size(), QSize(1600, 760));
        QVERIFY2(colours(image) > 20, "the picture is nearly blank");
        const QStringList texts = svgTexts(path("year.svg"));
        // indexOf() with a regular expression matches whole entries only, hence the ".*" for
        // whatever follows the title.
        for (const char *title : {"Hourglass of 2025", "Jellyfish of 2025"})
            QVERIFY2(texts.indexOf(QRegularExpression(title + QStringLiteral(".*"))) >= 0, title);

        // The hourglass's colour bar: its ends the darkest and the
        // brightest ten minutes' mean (the readings are five minutes
        // apart, two to a cell); the jellyfish's from 1 reading to the
        // most in a cell.
        NightFileReader reader(m_site.zone(), m_site.zone());
        reader.feed(nightsText(QDate(2025, 10, 1), 40));
        QMap<qint64, std::pair<double, int>> cells;
        for (const NightRecord &r : reader.finish().records) {
            // operator[] creates a missing cell as a sum of 0 and a count of 0, so the first
            // reading needs no case of its own.
            auto &[sum, count] = cells[r.wall / 600000];
            sum += r.mpsas;
            ++count;
        }
        // A larger value means a darker sky, so the darkest cell is the maximum. The starting
        // values 0 and 99 lie outside the generated readings, which stay between 20.9 and 21.5,
        // and the first cell replaces both.
        double darkest = 0, brightest = 99;
        for (const auto &[sum, count] : std::as_const(cells)) {
            darkest = std::max(darkest, sum / count);
            brightest = std::min(brightest, sum / count);
        }
        // The two ends of the bar are expected right after its label in the list, the darkest
        // first. value() gives an empty string past the end of the list, so a missing text fails
        // the comparison instead of stopping the test program.
        const qsizetype mpsas = texts.indexOf("mpsas");
        QVERIFY(mpsas >= 0);
        QCOMPARE(texts.value(mpsas + 1), QString::number(darkest, 'f', 2));
        QCOMPARE(texts.value(mpsas + 2), QString::number(brightest, 'f', 2));
        const qsizetype readings = texts.indexOf("readings");
        QVERIFY(readings >= 0);
        // The entry between the label and this one is the upper end, the most readings in a cell,
        // and is not compared.
        QCOMPARE(texts.value(readings + 2), "1");

        // Hours in UTC: Berlin's night from 15:00 UTC, said in the footer.
        QCOMPARE(report(QStringList{records, "--year", "2025", "--hours", "utc", "--svg", path("utc.svg")} + site()),
                 0);
        // The earliest reading, 18:00 in summer time, is 16:00 UTC. contains() on the list
        // compares whole entries, so 16:00 inside a longer text would not count as a label.
        const QStringList utc = svgTexts(path("utc.svg"));
        QVERIFY(utc.contains("15:00"));
        QVERIFY(!utc.contains("16:00"));
        QVERIFY(utc.indexOf(QRegularExpression(".*UTC down, months across")) >= 0);
        QCOMPARE(report(QStringList{records, "--year", "2025", "--hours", "summer", "--svg", path("no.svg")} + site(),
                        &errors),
                 1);
        QVERIFY2(errors.contains("--hours takes local, standard or utc"), errors.constData());
        QCOMPARE(report(QStringList{records, "--year", "2024", "--png", path("none.png")} + site(), &errors), 2);
        QVERIFY2(errors.contains("no records of 2024"), errors.constData());
        QVERIFY(!QFile::exists(path("none.png")));
    }

    // The night and the two before it, their twilight and the summary: the
    // PNG is a picture, and the SVG's text says what velmora nights says.
    void written_data()
    {
        QTest::addColumn<QString>("night");
        QTest::addColumn<QDate>("evening");
        QTest::newRow("a date") << QStringLiteral("2026-12-04") << QDate(2026, 12, 4);
        // Taken in Berlin's zone, since the machine's may still have another date: at 23:30 UTC it
        // is already the next day in Berlin.
        const QDate yesterday = QDateTime::currentDateTime().toTimeZone(QTimeZone("Europe/Berlin")).date().addDays(-1);
        QTest::newRow("yesterday") << QStringLiteral("yesterday") << yesterday;
    }
    void written()
    {
        QFETCH(QString, night);
        QFETCH(QDate, evening);
        // Five evenings with the wanted one fourth: for 2026-12-04 they are 1 to 5 December. That
        // leaves one night too early for the legend and one after the wanted night, both with
        // records, so leaving them out must be the program's choice.
        const QByteArray text = nightsText(evening.addDays(-3), 5);
        const QString records = writeFile("records.csv", text);
        QByteArray errors;
        QCOMPARE(report(QStringList{records, "--night", night, "--png", path("night.png"), "--svg", path("night.svg")} +
                            site(),
                        &errors),
                 0);
        QVERIFY2(errors.isEmpty(), errors.constData());

        const QImage image(path("night.png"));
        QCOMPARE(image.size(), QSize(1200, 820));
        QVERIFY2(colours(image) > 20, "the picture is nearly blank");

        QFile svgFile(path("night.svg"));
        QVERIFY(svgFile.open(QIODevice::ReadOnly));
        const QString svg = QString::fromUtf8(svgFile.readAll());
        const NightSummary summary = summaryOf(text, evening);
        // Both are dereferenced below, so this check has to come first.
        QVERIFY(summary.darkMedian && summary.limitingMagnitude);
        // The evening's full date and the day of the morning after, as in 2026-12-04/05; at the
        // end of a month it reads 2026-11-30/01.
        const QString label = evening.toString(Qt::ISODate) + u'/' + evening.addDays(1).toString(QStringLiteral("dd"));
        QVERIFY2(svg.contains(QStringLiteral("Night of ") + label), qPrintable(label));
        // Rounded as the picture is expected to print them: the median to two decimals, the
        // limiting magnitude to one.
        for (const QString &figure :
             {QString::number(*summary.darkMedian, 'f', 2), QString::number(*summary.limitingMagnitude, 'f', 1),
              summary.bortle, QString::number(summary.records)})
            QVERIFY2(svg.contains(figure), qPrintable(figure));
        // The legend: the night and the two before it, and no other.
        for (int back = 0; back < 4; ++back) {
            // Three steps back is the first evening in the file, the one that must be absent. The
            // " (moon" after the date tells a legend entry from the title, which carries the same
            // date.
            const QDate day = evening.addDays(-back);
            const QString other = day.toString(Qt::ISODate) + u'/' + day.addDays(1).toString(QStringLiteral("dd"));
            QCOMPARE(svg.contains(other + QStringLiteral(" (moon")), back < 3);
        }
        // The three are records.csv, night.png and night.svg; folders are not counted.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).size(), 3); // nothing left beside them
    }

    // Exit 2 for a night without records, 1 for what cannot be done: no
    // image, and one already there is left as it was.
    void notWritten_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("told");
        // The words in capitals stand for paths that do not exist yet: Qt Test builds the table
        // before init() makes the row's directory. notWritten() puts the real paths in.
        const QStringList out{"--png", "OUT"};
        QTest::newRow("a night without records")
            << (QStringList{"FILE", "--night", "2026-11-20"} + out) << 2 << "no records of the night of 2026-11-20";
        QTest::newRow("no night") << (QStringList{"FILE"} + out) << 1 << "--night";
        QTest::newRow("a date that is none") << (QStringList{"FILE", "--night", "2026-02-30"} + out) << 1 << "--night";
        QTest::newRow("no image") << QStringList{"FILE", "--night", "2026-12-04"} << 1 << "--png";
        QTest::newRow("no records named") << (QStringList{"--night", "2026-12-04"} + out) << 1 << "--meter";
        QTest::newRow("files and the archive")
            << (QStringList{"FILE", "--meter", "9", "--night", "2026-12-04"} + out) << 1 << "not both";
        QTest::newRow("a latitude alone")
            << (QStringList{"FILE", "--night", "2026-12-04", "--lat", "52"} + out) << 1 << "--lat and --lon";
        QTest::newRow("a file not there") << (QStringList{"MISSING", "--night", "2026-12-04"} + out) << 1 << "MISSING";
        QTest::newRow("an unknown option")
            << (QStringList{"FILE", "--night", "2026-12-04", "--colour", "red"} + out) << 1 << "colour";
        // The PNG could be written by itself, but it must stay untouched when the SVG beside it
        // fails: notWritten() compares the old image's content after every row.
        QTest::newRow("an SVG onto a folder, a PNG beside it")
            << (QStringList{"FILE", "--night", "2026-12-04", "--svg", "DIR"} + out) << 1 << "Is a directory";
        QTest::newRow("an image into a folder not there")
            << QStringList{"FILE", "--night", "2026-12-04", "--png", "NOWHERE"} << 1 << "No such file or directory";
        QTest::newRow("the archive's night, no archive")
            << (QStringList{"--meter", "9", "--night", "2026-12-04"} + out) << 1 << "no archive at";
    }
    void notWritten()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, told);
        const QString records = writeFile("records.csv", nightsText(QDate(2026, 12, 1), 5));
        const QString image = writeFile("old.png", "what was there");
        arguments.replaceInStrings(QStringLiteral("FILE"), records);
        arguments.replaceInStrings(QStringLiteral("OUT"), image);
        arguments.replaceInStrings(QStringLiteral("MISSING"), path("missing.csv"));
        arguments.replaceInStrings(QStringLiteral("DIR"), m_dir->path());
        arguments.replaceInStrings(QStringLiteral("NOWHERE"), path("nowhere/night.png"));
        // The message is expected to name the file by its full path, so the placeholder is
        // replaced here as well.
        told.replace(QStringLiteral("MISSING"), path("missing.csv"));
        QByteArray errors;
        // The row with a latitude alone brings its own --lat; adding the site there would supply
        // the longitude whose absence it tests.
        if (!arguments.contains(QStringLiteral("--lat")))
            arguments += site();
        QCOMPARE(report(arguments, &errors), code);
        QVERIFY2(errors.contains(told.toUtf8()), errors.constData());
        QFile kept(image);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("what was there"));
        // Only records.csv and old.png may be there, so a failed run leaves no partial or
        // temporary file.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).size(), 2);
        // Asking for a night from an archive that does not exist must not create an empty one.
        QVERIFY(!QFile::exists(path("data/velmora/archive.sqlite")));
    }

    // Onto a device or a FIFO the image is written where it is: the node
    // stays what it was, and a device that refuses (a full one) is told with
    // the system's reason. Devices only in a mount namespace of the test's
    // own, with a /dev of its own: the machine's is never written to.
    void ontoDevices_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("code");
        // Empty where nothing is to be told: contains() is true for an empty text, so those rows
        // pass this check with whatever standard error holds.
        QTest::addColumn<QString>("told");
        QTest::newRow("PNG onto /dev/null") << "/dev/null"
                                            << "--png" << 0 << "";
        QTest::newRow("SVG onto /dev/null") << "/dev/null"
                                            << "--svg" << 0 << "";
        QTest::newRow("PNG onto /dev/full") << "/dev/full"
                                            << "--png" << 1 << "No space left on device";
        QTest::newRow("SVG onto /dev/full") << "/dev/full"
                                            << "--svg" << 1 << "No space left on device";
        QTest::newRow("PNG into a FIFO") << "FIFO"
                                         << "--png" << 0 << "";
    }
    void ontoDevices()
    {
        QFETCH(QString, target);
        QFETCH(QString, format);
        QFETCH(int, code);
        QFETCH(QString, told);
        const QString records = writeFile("records.csv", nightsText(QDate(2026, 12, 1), 5));
        QString wrapper;
        if (target == "FIFO") {
            target = path("fifo");
            QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
            // Opening a FIFO for writing waits for a reader, so cat starts first, in the
            // background. The exit code is saved at once because later commands overwrite $?, and
            // `wait` lets cat finish the copy before the test reads it. NODE-KEPT is printed only
            // if the path is still a FIFO.
            wrapper = QStringLiteral("cat '%1' > '%1.got' & \"$@\"; code=$?; wait; [ -p '%1' ] && echo NODE-KEPT >&2; "
                                     "exit $code")
                          .arg(target);
        } else {
            // The tmpfs covers /dev only inside the new mount namespace, and the nodes made there
            // are the ones the program sees. The inner "$@" is within single quotes, so the second
            // shell expands it, from the arguments passed after its own $0. If a step before the
            // braces fails, the program never runs and the tool's message is left on standard
            // error.
            wrapper = QStringLiteral("exec unshare -m sh -c 'mount -t tmpfs velmora-dev /dev && "
                                     "mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/full c 1 7 && "
                                     "mknod -m 666 /dev/zero c 1 5 && mknod -m 666 /dev/urandom c 1 9 && "
                                     "{ \"$@\"; code=$?; [ -c %1 ] && echo NODE-KEPT >&2; exit $code; }' sh \"$@\"")
                          .arg(target);
        }
        QByteArray errors;
        const int exit =
            report(QStringList{records, "--night", "2026-12-04", format, target} + site(), &errors, wrapper);
        // Making a mount namespace and device nodes takes privileges the test may not have. This
        // comes before the exit code is compared, because that code would then be the tool's and
        // not the program's.
        if (errors.contains("unshare") || errors.contains("mount") || errors.contains("mknod"))
            QSKIP(qPrintable("no private mount namespace with a /dev of its own here: " + QString::fromUtf8(errors)));
        QVERIFY2(exit == code, errors.constData());
        QVERIFY2(errors.contains("NODE-KEPT"), errors.constData());
        QVERIFY2(errors.contains(told.toUtf8()), errors.constData());
        if (target.endsWith("fifo")) {
            QFile got(target + ".got");
            QVERIFY(got.open(QIODevice::ReadOnly));
            // The first four bytes of the PNG signature show that the image itself went through
            // the FIFO.
            QVERIFY(got.read(8).startsWith("\x89PNG"));
        }
    }

    // --meter: the night from the archive, the archive the window fills.
    // --years: three meters side by side, the histogram and the moon's
    // share, from the archive; the years' ticks stand on the 1st of
    // January, as far apart as the days between them.
    void yearsFromTheArchive()
    {
        QVERIFY(QDir().mkpath(path("data/velmora")));
        {
            // The block ends the Archive object's life before the child opens the same database.
            Archive archive;
            QVERIFY2(archive.open(path("data/velmora/archive.sqlite")), qPrintable(archive.error()));
            for (const int serial : {9, 12, 15}) {
                QVERIFY(archive.noteMeter(serial, 6, QDateTime::currentDateTime()));
                const auto epoch = archive.startEpoch(serial, QDateTime::currentDateTime());
                QVERIFY(epoch);
                QList<Archive::Record> records;
                // Both the record's number, from 0 for each meter, and the phase of its sine.
                // Braced initialisers are evaluated left to right, so the sine already sees the
                // incremented value. The meters centre on different levels: 20.7 for serial 9,
                // 20.4 for 12 and 21.3 for 15.
                int number = 0;
                // A night every fifth day, a reading every half hour.
                for (QDate day(2023, 3, 1); day < QDate(2026, 10, 1); day = day.addDays(5))
                    for (QDateTime at(day, QTime(18, 0)); at < QDateTime(day.addDays(1), QTime(7, 0));
                         at = at.addSecs(1800))
                        records << Archive::Record{number++,
                                                   at.toString(QStringLiteral("yy-MM-dd ")) +
                                                       QString::number(at.date().dayOfWeek() % 7 + 1) +
                                                       at.toString(QStringLiteral(" HH:mm:ss")),
                                                   20.4 + 0.3 * (serial % 4) + 0.2 * std::sin(number / 7.0), 8.5, 150};
                QVERIFY(archive.addRecords(*epoch, records, QDateTime::currentDateTime()));
            }
        }
        QByteArray errors;
        QCOMPARE(report(QStringList{"--years", "--meter", "9,12,15", "--svg", path("years.svg"), "--png",
                                    path("years.png")} +
                            site(),
                        &errors),
                 0);
        QCOMPARE(QImage(path("years.png")).size(), QSize(1600, 1200));
        const QStringList texts = svgTexts(path("years.svg"));
        const QString all = texts.join(u'|');
        QVERIFY2(all.startsWith("Sky over the years: meter 9, meter 12, meter 15, nights 2023-03-01 to 2026-09-"),
                 qPrintable(all.left(200)));
        for (const char *key : {"meter 9", "meter 12", "meter 15", "meter 9: median of 30 nights"})
            QVERIFY2(texts.contains(key), key);
        for (const int serial : {9, 12, 15}) {
            QVERIFY2(texts.indexOf(QRegularExpression(QStringLiteral("meter %1 \\(\\d+\\)").arg(serial))) >= 0,
                     "a histogram line a meter");
            QVERIFY2(texts.count(QStringLiteral("meter %1").arg(serial)) >= 2, "a key and a moon picture a meter");
        }
        QCOMPARE(texts.count("moon lit (%) across, altitude up"), 3);
        // The years' ticks: each label on its 1st of January.
        QList<std::pair<double, int>> ticks;
        // Only texts that are a bare year count as ticks; the pattern is anchored at both ends, so
        // dates and titles are passed over.
        for (const auto &[at, text] : svgTextsAt(path("years.svg")))
            if (QRegularExpression(QStringLiteral("^20\\d\\d$")).match(text).hasMatch())
                ticks.append({at.x(), text.toInt()});
        // The records begin in March 2023, after that year's 1st of January, so 2023 has no tick.
        QCOMPARE(ticks.size(), 3); // 2024, 2025, 2026
        QCOMPARE(ticks.first().second, 2024);
        // Days since 1 January 2024: 0 for 2024, 366 for 2025 as 2024 is a leap year, and 731 for
        // 2026. The first and last ticks set the scale, and 2025 must then lie 366/731 of the way
        // between them, to within one unit.
        const auto days = [](int year) { return double(QDate(2024, 1, 1).daysTo(QDate(year, 1, 1))); };
        const double perDay = (ticks.last().first - ticks.first().first) / days(ticks.last().second);
        QVERIFY(perDay > 0);
        for (const auto &[x, year] : ticks)
            QVERIFY2(std::abs(ticks.first().first + perDay * days(year) - x) < 1.0,
                     qPrintable(QStringLiteral("%1 at %2").arg(year).arg(x)));

        // One meter: a histogram line a year.
        QCOMPARE(report(QStringList{"--years", "--meter", "9", "--svg", path("one.svg")} + site()), 0);
        // Here 2023 does appear, since a histogram line needs only nights in that year, not its
        // 1st of January.
        const QStringList one = svgTexts(path("one.svg"));
        for (const char *year : {"2023", "2024", "2025", "2026"})
            QVERIFY2(one.indexOf(QRegularExpression(QString(year) + " \\(\\d+\\)")) >= 0, year);
        // A meter without nights is the "nothing found" exit 2, while --years together with
        // --year, tried next, is a request that cannot be carried out, exit 1.
        QCOMPARE(report(QStringList{"--years", "--meter", "7", "--svg", path("none.svg")} + site(), &errors), 2);
        QVERIFY2(errors.contains("no nights of meter 7"), errors.constData());
        QCOMPARE(
            report(QStringList{"--years", "--meter", "9", "--year", "2024", "--svg", path("no.svg")} + site(), &errors),
            1);
        QVERIFY(!QFile::exists(path("none.svg")) && !QFile::exists(path("no.svg")));
    }

    void fromTheArchive()
    {
        QVERIFY(QDir().mkpath(path("data/velmora")));
        {
            Archive archive;
            QVERIFY2(archive.open(path("data/velmora/archive.sqlite")), qPrintable(archive.error()));
            QVERIFY(archive.noteMeter(9, 6, QDateTime::currentDateTime()));
            const auto epoch = archive.startEpoch(9, QDateTime::currentDateTime());
            QVERIFY(epoch);
            QList<Archive::Record> records;
            for (const QByteArray &line : nightsText(QDate(2026, 12, 1), 5).split('\n')) {
                const QList<QByteArray> f = line.split(',');
                // The text ends with a newline, so split() gives an empty last piece; it is
                // skipped here.
                if (f.size() != 5)
                    continue;
                // The meter's own time: its weekday a digit, Sunday 1.
                const QString text = QString::fromLatin1(f[1]);
                // In "26-12-01 Tue 18:00:00", left(8) is the date and mid(12) begins at the blank
                // after the weekday, so the joined text is "2026-12-01 18:00:00".
                const QDateTime when = QDateTime::fromString(QStringLiteral("20") + text.left(8) + text.mid(12),
                                                             QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                // Qt counts Monday as 1 and Sunday as 7; the remainder by 7 plus 1 turns Sunday
                // into 1 and Tuesday into 3, giving "26-12-01 3 18:00:00".
                const QString meterTime = when.toString(QStringLiteral("yy-MM-dd ")) +
                                          QString::number(when.date().dayOfWeek() % 7 + 1) +
                                          when.toString(QStringLiteral(" HH:mm:ss"));
                // The text numbers its readings from 1, the archive's records here from 0.
                records << Archive::Record{f[0].toInt() - 1, meterTime, f[2].toDouble(), f[3].toDouble(), 150};
            }
            QVERIFY(archive.addRecords(*epoch, records, QDateTime::currentDateTime()));
        }
        QByteArray errors;
        QCOMPARE(
            report(QStringList{"--meter", "9", "--night", "2026-12-04", "--svg", path("night.svg")} + site(), &errors),
            0);
        QFile svgFile(path("night.svg"));
        QVERIFY(svgFile.open(QIODevice::ReadOnly));
        const QString svg = QString::fromUtf8(svgFile.readAll());
        QVERIFY(svg.contains(QStringLiteral("Night of 2026-12-04/05: meter 9")));
        QVERIFY(svg.contains(QStringLiteral("2026-12-02/03 (moon")));
        QCOMPARE(
            report(QStringList{"--meter", "9", "--night", "2026-12-10", "--svg", path("none.svg")} + site(), &errors),
            2);
        QVERIFY(!QFile::exists(path("none.svg")));
    }
};

// The test needs no window system itself: it starts the program as a child, and QImage works
// without a GUI application object.
QTEST_GUILESS_MAIN(TestReport)
#include "tst_report.moc"
