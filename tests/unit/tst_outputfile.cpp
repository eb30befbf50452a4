#include "monitor/csv/csvsink.h"
#include "output/outputfile.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Files written for the user, by one rule: whole or not at all, a regular
// file through a temporary one and a rename, what is not a regular file in
// place, a row appended whole or not at all.
class TestOutputFile : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString &name) const { return m_dir->filePath(name); }
    static QByteArray contents(const QString &file)
    {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("(none)");
    }
    static void write(const QString &file, const QByteArray &text)
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(text) == text.size());
    }

private slots:
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }
    void cleanup() { m_dir.reset(); }

    void targets_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("problem"); // what outputProblem and writeOutput say, "" when written
        QTest::newRow("a new file") << "new"
                                    << "";
        QTest::newRow("a file replaced") << "regular"
                                         << "";
        QTest::newRow("a symbolic link followed") << "symlink"
                                                  << "";
        QTest::newRow("a FIFO written in place") << "fifo"
                                                 << "";
        QTest::newRow("a folder") << "folder"
                                  << "Is a directory";
        QTest::newRow("a folder not there") << "nowhere"
                                            << "No such file or directory";
    }
    void targets()
    {
        QFETCH(QString, kind);
        QFETCH(QString, problem);
        QString target = path("night.csv");
        int fifo = -1;
        if (kind == "regular" || kind == "symlink")
            write(target, "what was there\n");
        if (kind == "symlink") {
            QVERIFY(QFile::link(target, path("link.csv")));
            target = path("link.csv");
        } else if (kind == "fifo") {
            target = path("fifo");
            QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
            fifo = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_NONBLOCK);
            QVERIFY(fifo >= 0);
        } else if (kind == "folder") {
            target = m_dir->path();
        } else if (kind == "nowhere") {
            target = path("nowhere/night.csv");
        }
        QVERIFY2(outputProblem(target).contains(problem), qPrintable(outputProblem(target)));
        QCOMPARE(outputProblem(target).isEmpty(), problem.isEmpty());
        const QString written = writeOutput(target, "a whole export\n");
        QVERIFY2(written.contains(problem) && written.isEmpty() == problem.isEmpty(), qPrintable(written));
        if (kind == "fifo") {
            char got[64] = {};
            QCOMPARE(::read(fifo, got, sizeof got), ssize_t(15));
            ::close(fifo);
            struct stat info {
            };
            QVERIFY(::stat(QFile::encodeName(target).constData(), &info) == 0 && S_ISFIFO(info.st_mode));
        } else if (problem.isEmpty()) {
            QCOMPARE(contents(path("night.csv")), QByteArray("a whole export\n"));
        }
        if (kind == "symlink")
            QVERIFY(QFileInfo(path("link.csv")).isSymLink());
        // Nothing is left beside it.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::System).filter(".part"), QStringList());
    }

    // A row cut short by a full disk (here a size limit) is taken back: the
    // file ends with its last whole row, and the system's reason is told,
    // through the CSV file the live window and velmora monitor --out write.
    void rowsWholeOnAFullDisk()
    {
        const QString file = path("readings.csv");
        CsvSink sink;
        QCOMPARE(sink.open(file, {}), QString());
        const FleetReading reading{"roof", 345, QDateTime(QDate(2026, 12, 18), QTime(1, 0), QTimeZone::utc()), {}};
        const QByteArray row = fleetCsvRow(reading);
        const qint64 header = QFileInfo(file).size();
        // Room for two rows and half of a third.
        struct rlimit before {
        };
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = before;
        limit.rlim_cur = rlim_t(header + 2 * row.size() + row.size() / 2);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        QStringList said;
        for (int i = 0; i < 4; ++i)
            said << sink.add(reading);
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
        QCOMPARE(said.mid(0, 2), QStringList({QString(), QString()}));
        QVERIFY2(said[2].contains("File too large"), qPrintable(said[2]));
        QCOMPARE(QFileInfo(file).size(), header + 2 * row.size());
        QVERIFY(contents(file).endsWith(row + row));
    }

    // A record filled from a meter's logger says so in every form it takes,
    // and leaves out what a logger does not record; a CSV file begun before
    // rows said their source keeps its columns.
    void loggerRecordsMarked()
    {
        FleetReading filled{"roof", 345, QDateTime(QDate(2026, 12, 18), QTime(1, 0), QTimeZone::utc()), {}};
        filled.values.mpsas = 21.5;
        filled.values.temperatureC = -3;
        filled.source = ReadingSource::Logger;
        QCOMPARE(fleetCsvRow(filled),
                 QByteArray("2026-12-18T01:00:00+00:00,2026-12-18T01:00:00+00:00,21.50,,,,-3.0,roof,345,logger\n"));
        const QByteArray json = fleetJson(filled);
        QVERIFY2(json.contains("\"source\":\"logger\"") && !json.contains("counter"), json.constData());
        const auto back = fleetReadingFromJson(json);
        QVERIFY(back && back->source == ReadingSource::Logger && back->values.mpsas == 21.5);
        QVERIFY(fleetReadingFromJson(R"({"meter":"roof","ms":1})")->source == ReadingSource::Reading);

        const QString file = path("earlier.csv");
        QFile earlier(file);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write(QByteArray(kFleetCsvHeaderWithoutSource) + '\n');
        earlier.close();
        CsvSink sink;
        QCOMPARE(sink.open(file, {}), QString());
        QCOMPARE(sink.add(filled), QString());
        QVERIFY(contents(file).endsWith(",-3.0,roof,345\n"));
    }
};

QTEST_GUILESS_MAIN(TestOutputFile)
#include "tst_outputfile.moc"
