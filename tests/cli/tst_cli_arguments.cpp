/*
 * Runs whole command lines inside the test process and compares their exit codes, output and
 * errors; the monitor's plan and the PostgreSQL connection string are also checked by direct
 * calls. Every test function and data row gets a fresh temporary folder and a listening meter from
 * init, and cleanup fails it if a byte reached that meter over TCP. Configuration tests write a
 * file into the folder and pass its path to velmora, which gathers both output streams into a
 * Result. The archive tests build records in process, then compare what separate commands make of
 * the same SQLite files.
 */
#include "cli/commands.h"
#include "loopback.h"
#include "monitor/monitorplan.h"
#include "monitor/mqtt/mqttsink.h"
#include "monitor/postgresql/pgsink.h"
#include "monitor/sinks/sinks.h"
#include "simmeter.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <unistd.h>
#include <variant>

// velmora's commands called in this process, for what the arguments alone
// settle: usage errors, refused values and help. A simulated meter listens
// all the while, and hears nothing. And the monitor's plan, from a
// configuration file and the command line together.
class TestCliArguments : public QObject
{
    Q_OBJECT

    struct Result {
        // Stays -1 when the capture files cannot be opened, which no row expects, so such a run
        // cannot pass for a refusal (1 or 2) or a success (0).
        int exitCode = -1;
        QString out;
        QString err;
    };
    // Both are made anew by init for each test function and data row, so no file and no received
    // byte carries over from one row to the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SimMeter> m_meter;

    // Only builds the name; nothing is created. As velmora splits its command line at spaces,
    // neither the folder nor the name may hold one when the path goes into a command.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString meterOption() const
    {
        // The port is read from the meter at each call because init lets the system choose it.
        return QStringLiteral("--host %1:%2").arg(ownLoopbackText()).arg(m_meter->tcpPort());
    }

    // Runs one command line with standard output and error sent to files.
    Result velmora(const QString &arguments)
    {
        // The command runs in this process, so its output can only be caught by pointing the
        // descriptors 1 and 2 themselves at files; both files go when the function returns.
        QTemporaryFile outFile, errFile;
        if (!outFile.open() || !errFile.open())
            return {};
        // Whatever the test run has already buffered must go out first, or it would land in the
        // capture files and be taken for the command's output.
        std::fflush(stdout);
        std::fflush(stderr);
        // Copies of the real descriptors are kept so that they can be put back before any check
        // reports; the copies are closed afterwards, or each call would leak two descriptors.
        const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
        ::dup2(outFile.handle(), STDOUT_FILENO);
        ::dup2(errFile.handle(), STDERR_FILENO);
        // waitFor turns the event loop until the coroutine is done, so the simulated meter in this
        // same thread could still accept a connection meanwhile. The line is split at spaces with
        // no regard for quotes: "logger record 0" becomes velmora, logger, record, 0. A value with
        // spaces in it, such as a connection string, has to go through a configuration file
        // instead.
        const int code = cli::finishVelmora(QCoro::waitFor(
            cli::runVelmora(QStringList{QStringLiteral("velmora")} + arguments.split(u' ', Qt::SkipEmptyParts))));
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
        // The redirected descriptor shares its offset with this file, and the command's writing
        // has moved it to the end, so reading starts only after going back to 0.
        outFile.seek(0);
        errFile.seek(0);
        return {code, QString::fromUtf8(outFile.readAll()), QString::fromUtf8(errFile.readAll())};
    }
    // Writes a file into the test's folder, replacing one of the same name, and returns its full
    // path, or an empty string if it cannot be opened. The text is on disk by the time the caller
    // has the path, since the QFile closes as the function returns.
    QString writeFile(const QString &name, const QString &text)
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(text.toUtf8());
        // Written as an administrator would: a file others can write is refused.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                            QFileDevice::ReadOther);
        return file.fileName();
    }

    // Nights of readings every ten minutes from 17:00 to 08:00 into an
    // epoch, each night its own sky, some cloudy (jumping readings);
    // numbered on from `number`.
    static bool addArchiveNights(Archive &archive, qint64 epoch, const QDate &first, int nights, int *number,
                                 const QDateTime &fetched)
    {
        // The records are gathered first and handed over in one addRecords call, whose result
        // tells the caller whether they were filed.
        QList<Archive::Record> records;
        for (int n = 0; n < nights; ++n) {
            // The end is exclusive: 17:00 to 07:50 in steps of 600 seconds is 90 readings a night
            // when the local clock does not change on the way. The tests' totals rest on this, 4
            // nights making 360 records.
            for (QDateTime at(first.addDays(n), QTime(17, 0)); at < QDateTime(first.addDays(n + 1), QTime(8, 0));
                 at = at.addSecs(600)) {
                // Counted from the reading's own date, so the sky value moves on at midnight and
                // not between one evening and the next.
                const int day = int(QDate(2026, 1, 1).daysTo(at.date()));
                // For 1 March 2026 day is 59: 59 % 9 is 5, giving 20.8 + 0.25 = 21.05, and 59 % 7
                // is 3, so that date is cloudy. Its readings at minutes 0, 20 and 40 gain 0.6 and
                // become 21.65 while those between stay at 21.05.
                const double sky = 20.8 + 0.05 * (day % 9) + (day % 7 == 3 && at.time().minute() % 20 == 0 ? 0.6 : 0);
                // Qt counts Monday as 1 and Sunday as 7, while the text wants Sunday as 1, hence %
                // 7 + 1: Sunday 7 gives 1, Monday 1 gives 2, Saturday 6 gives 7. The first reading
                // of 1 March 2026, a Sunday, is "26-03-01 1 17:00:00". The number advances through
                // the pointer, so a later call goes on where this one stopped.
                records << Archive::Record{(*number)++,
                                           at.toString(QStringLiteral("yy-MM-dd ")) +
                                               QString::number(at.date().dayOfWeek() % 7 + 1) +
                                               at.toString(QStringLiteral(" HH:mm:ss")),
                                           sky, 5.0 - n, 150};
            }
        }
        return archive.addRecords(epoch, records, fetched);
    }

private slots:
    // QTest calls this before every test function and every data row; a failed check here keeps
    // that test from running.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_meter = std::make_unique<SimMeter>(SimMeter::Options{});
        // Port 0 asks the system for a free port, so several test runs can go on side by side;
        // meterOption reads back the one that was given.
        QVERIFY(m_meter->listenTcp(ownLoopback(), 0));
    }
    // The check on the meter is made here, after each row, so every test in the class also asserts
    // that nothing was sent, without saying so itself.
    void cleanup()
    {
        // The wait turns the event loop, without which the meter in this thread could not take in
        // bytes already on their way.
        QTest::qWait(20); // a connection that was made would be heard by now
        QCOMPARE(m_meter->received(SimMeter::Transport::Tcp), QByteArray());
        m_meter.reset();
        m_dir.reset();
    }

    // Values that are no values, and commands that are not whole, are
    // refused (exit 1) before anything is sent; help is exit 0.
    void refused_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // The values are streamed in the order of the columns above, arguments, code, message,
        // which differs from the order of the parameters; the code comes last there so that it can
        // default to 1.
        const auto row = [](const char *name, const char *arguments, const char *message, int code = 1) {
            QTest::newRow(name) << QString(arguments) << code << QString(message);
        };
        row("threshold not a number", "logger set-threshold abc", "Not sent: abc is not a valid value.");
        // The decimal sign is a point whatever the locale, so 20,5 must be refused whole and not
        // read as 20.
        row("threshold with a comma", "logger set-threshold 20,5", "Not sent: 20,5 is not a valid value.");
        row("trigger mode 9", "logger set-trigger 9", "the trigger mode is a digit 0 to 7");
        // The message shows that -5 has to be taken as the value of --seconds and then refused,
        // not mistaken for an option of its own.
        row("negative seconds", "logger set-trigger 1 --seconds -5", "Not sent: -5 is not a valid value.");
        row("seconds and minutes", "logger set-trigger 1 --seconds 5 --minutes 5",
            "give --seconds or --minutes, not both");
        row("record 0", "logger record 0", "give the record's number, counting from 1");
        row("record x", "logger record x", "give the record's number, counting from 1");
        row("erase without --yes", "logger erase", "erasing every record needs --yes");
        row("retrieve without a file", "logger retrieve", "name the file with --out FILE");
        row("unknown format", "logger retrieve --out x --format xml", "--format is csv or iso");
        row("every 0 seconds", "monitor --every 0", "--every takes a number of seconds from 0.1 to 86400");
        row("timeout not a number", "info --timeout soon", "--timeout takes a number of milliseconds from 1 to 600000");
        row("no such command", "fetch", "velmora: no command fetch");
        row("no meter named", "info", "either --host");
        // The one row with exit code 0. Its empty message makes refused() demand that standard
        // error stays empty.
        row("help", "logger retrieve --help", "", 0);
    }
    void refused()
    {
        QFETCH(QString, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // All rows but the bare "info" name the live meter, so a command that got past its checks
        // would really reach it and be caught in cleanup. "info" goes without, as the missing
        // meter is what that row tests; "info --timeout soon" is another string and does get the
        // option.
        const Result result = velmora(arguments + (arguments == "info" ? QString() : u' ' + meterOption()));
        QCOMPARE(result.exitCode, exitCode);
        if (message.isEmpty())
            QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
        else
            QVERIFY2(result.err.contains(message), qPrintable(result.err));
        // Usage errors must also point to the help; the help row is passed over by its exit code
        // 0.
        if (exitCode == 1 && arguments != "fetch") // an unknown command gets the whole summary instead
            QVERIFY2(result.err.contains("Try: velmora"), qPrintable(result.err));
    }

    // Help tells what each command does and takes, and no more.
    void helpSays_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("says");
        // An empty value means there is nothing to rule out; helpSays then skips that check.
        QTest::addColumn<QString>("never");
        QTest::newRow("archive lists its commands") << "archive --help"
                                                    << "import   records from retrieved files"
                                                    << "";
        // Spaces and the line's end are part of the expected text, so a change to the table's
        // layout fails this row as well as a change of its words.
        QTest::newRow("set-trigger names every mode") << "logger set-trigger --help"
                                                      << "  7  every hour, on the hour\n"
                                                      << "other modes";
        // The line break is where the help text wraps; rewording the paragraph may move it and
        // then this string has to follow.
        QTest::newRow("set-trigger tells the period goes first") << "logger set-trigger --help"
                                                                 << "the period is\nsent first"
                                                                 << "";
        QTest::newRow("a meter's command waits") << "info --help"
                                                 << "--timeout <ms>"
                                                 << "";
        // The nights command works from files or the archive and has no meter to wait for, so
        // offering --timeout there would mislead.
        QTest::newRow("a file's command does not") << "nights --help"
                                                   << "--lat"
                                                   << "--timeout";
        QTest::newRow("nor does the archive's") << "archive export --help"
                                                << "--meter"
                                                << "--timeout";
    }
    void helpSays()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, says);
        QFETCH(QString, never);
        const Result result = velmora(arguments);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains(says), qPrintable(result.out));
        // Every string contains the empty one, so without this condition the rows that rule out
        // nothing would fail.
        if (!never.isEmpty())
            QVERIFY2(!result.out.contains(never), qPrintable(result.out));
    }

    // Errors in the configuration file are usage errors that name the line.
    void configErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown key") << "every = 1\ncolour = red\n[a]\nhost = h"
                                     << "fleet.ini:2: unknown key 'colour'";
        QTest::newRow("unknown key in a meter") << "every = 1\n[a]\nhost = h\nport = 3"
                                                << "fleet.ini:4: unknown key 'port'";
        // An error about a meter as a whole carries the line of its [group] heading, here 3, while
        // an error about one key carries that key's own line, as in the rows above.
        QTest::newRow("missing host") << "every = 1\n\n[a]\nname = roof"
                                      << "fleet.ini:3: meter [a] needs either host or serial";
        QTest::newRow("host and serial") << "[a]\nhost = h\nserial = /dev/ttyUSB0"
                                         << "fleet.ini:1: meter [a] needs either host or serial";
        // A meter without a name key goes by its group's name, so [a] is already "a" when [b]
        // claims it; the line given is the second meter's heading, 4. The next row meets the same
        // rule with two groups alike.
        QTest::newRow("duplicate name") << "every = 1\n[a]\nhost = h\n[b]\nhost = g\nname = a"
                                        << "fleet.ini:4: a second meter named a";
        QTest::newRow("duplicate group") << "[a]\nhost = h\n[a]\nhost = g"
                                         << "fleet.ini:3: a second meter named a";
        // 99999 is beyond 65535, the highest TCP port.
        QTest::newRow("bad address") << "[a]\nhost = h:99999"
                                     << "fleet.ini:1: not an address";
        // A slash separates the levels of an MQTT topic and the meter's name becomes one level of
        // it, so "roof/north" would turn into two.
        QTest::newRow("name for a topic") << "[a]\nhost = h\nname = roof/north"
                                          << "fleet.ini:1: a meter's name is";
        QTest::newRow("not key = value") << "every 1\n[a]\nhost = h"
                                         << "fleet.ini:1: not a key = value line";
        // From here on the rows check the message alone and no line number. Some of these messages
        // name the command-line option, such as --pg-table, although the value came from the file.
        QTest::newRow("password in the connection string")
            << "every = 1\npg = host=db user=sky password=secret\n[a]\nhost = h"
            << "the PostgreSQL password goes in";
        QTest::newRow("timeout out of range") << "every = 1\ntimeout = 0\n[a]\nhost = h"
                                              << "timeout takes a number of milliseconds from 1 to 600000";
        QTest::newRow("table not an SQL name") << "every = 1\npg = host=db\npg-table = Sky Readings\n[a]\nhost = h"
                                               << "--pg-table takes a lower-case SQL name";
        // In MQTT # and + are wildcards for subscribing and may not stand in a topic that is
        // published to.
        QTest::newRow("wildcard in the prefix") << "every = 1\nmqtt = h\ntopic-prefix = sky/#/\n[a]\nhost = h"
                                                << "--topic-prefix cannot hold the wildcards";
    }
    // A password in a connection string is refused in every form libpq or
    // the driver takes, and never repeated; a URI without one is taken
    // apart into libpq's keywords.
    void pgPasswordsRefused_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("conninfo"); // empty: refused
        QTest::newRow("keyword") << "host=db user=sky password=secret"
                                 << "";
        QTest::newRow("spaces around =") << "host=db password = secret"
                                         << "";
        // Qt's PostgreSQL driver takes ; between options where libpq takes spaces. Split at spaces
        // alone, this string would look like one long host value with the password hidden inside
        // it.
        QTest::newRow("the driver's ;") << "host=db;user=velmora;password=secret"
                                        << "";
        QTest::newRow("ssl key's password") << "host=db sslpassword=secret"
                                            << "";
        QTest::newRow("upper case") << "host=db PASSWORD=secret"
                                    << "";
        // libpq can expand a dbname that is itself a connection string, so the value of this
        // keyword has to be searched too; the same holds for a URI given as dbname, further down.
        QTest::newRow("inside a dbname") << "dbname='host=db password=secret'"
                                         << "";
        QTest::newRow("URI user:password") << "postgresql://sky:secret@db/night"
                                           << "";
        // %3A is an encoded colon, so the user part decodes to sky:secret; the refusal has to
        // cover that form as well as the plain one.
        QTest::newRow("URI, encoded colon") << "postgresql://sky%3Asecret@db/night"
                                            << "";
        QTest::newRow("URI query") << "postgres://db/night?password=secret"
                                   << "";
        QTest::newRow("URI inside a dbname") << "dbname=postgresql://sky:secret@db/night"
                                             << "";
        // passfile names a file and holds no password itself, so it must not be caught by its
        // likeness to the refused words. A keyword string that is accepted comes back unchanged.
        QTest::newRow("keywords, no password") << "host=db user=sky passfile=/etc/pgpass"
                                               << "host=db user=sky passfile=/etc/pgpass";
        // The URI's parts come out in a fixed order, host, port, dbname and user, then the query's
        // options. The comparison is of exact text, so order and quoting count.
        QTest::newRow("URI, no password")
            << "postgresql://sky@127.0.0.1:5433/night?sslmode=verify-full"
            << "host='127.0.0.1' port=5433 dbname='night' user='sky' sslmode='verify-full'";
        // The encoded slashes are decoded into a folder path, which libpq takes as the place of a
        // Unix socket. Parts the URI leaves out, here port and user, do not appear at all.
        QTest::newRow("URI to a socket folder") << "postgresql://%2Fvar%2Frun%2Fpostgresql/night"
                                                << "host='/var/run/postgresql' dbname='night'";
    }
    void pgPasswordsRefused()
    {
        QFETCH(QString, given);
        QFETCH(QString, conninfo);
        QString made;
        // On a refusal the error is returned and made stays empty; on success it is the other way
        // round. The checks below hold both halves together, so a refusal that still filled in the
        // string would fail.
        const QString error = pgConninfoOf(given, &made);
        QCOMPARE(made, conninfo);
        QCOMPARE(error.isEmpty(), !conninfo.isEmpty());
        QVERIFY2(!error.contains("secret"), qPrintable(error));
        // The refused strings go once more through a configuration file and the whole command,
        // since the error is worded and printed on another path there and could repeat the
        // password. Only the first = of the line ends the key, so the string may hold more of
        // them.
        if (conninfo.isEmpty()) {
            const Result result = velmora("monitor --count 1 --config " +
                                          writeFile("fleet.ini", "every = 1\npg = " + given + "\n[a]\nhost = h"));
            QCOMPARE(result.exitCode, 1);
            QVERIFY2(result.err.contains("the PostgreSQL password goes in"), qPrintable(result.err));
            QVERIFY2(!result.err.contains("secret"), qPrintable(result.err));
        }
    }

    void configErrors()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // The file is always called fleet.ini, as the expected messages begin with that name and a
        // line number.
        const Result result = velmora("monitor --count 1 --config " + writeFile("fleet.ini", text));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY2(result.err.contains("Try: velmora monitor --help"), qPrintable(result.err));
    }

    // --check-config: the file read as a start reads it, what the run would
    // do said, and each problem named; a file others can write refused.
    void checkConfig_data()
    {
        QTest::addColumn<QString>("text");
        // STATE in these lines stands for the row's own state folder, which is known only once the
        // test runs; checkConfig puts it in.
        QTest::addColumn<QStringList>("said");     // on standard output
        QTest::addColumn<QStringList>("problems"); // on standard error: none, exit 0
        // The expected lines also fix what is filled in when the file is silent: 1000 ms for the
        // timeout and port 10001 for a host without one.
        QTest::newRow("good") << "every = 30\nout = $STATE_DIRECTORY/r.csv\nmetrics = 127.0.0.1:9877\n"
                                 "pg = host=db dbname=sky\n[roof]\nhost = 10.0.0.5\n"
                              << QStringList{"  every 30 s, each answer waited for 1000 ms",
                                             "  meter roof: 10.0.0.5:10001 (",
                                             "  CSV rows appended to STATE/r.csv",
                                             "  PostgreSQL (host=db dbname=sky), table readings, through an outbox",
                                             "  metrics at http://127.0.0.1:9877/metrics",
                                             "no problem found"}
                              << QStringList{};
        // All three problems are expected from one run, so the check may not stop at the first.
        // The plan is still told on standard output, with port 8883 and the prefix sky/ that the
        // file does not give.
        QTest::newRow("folders and files that cannot be had")
            << "every = 30\nout = /nonexistent/r.csv\ndb = /nonexistent/r.sqlite\nmqtt = broker\n"
               "mqtt-cafile = /nonexistent/ca.crt\n[roof]\nhost = 10.0.0.5\n"
            << QStringList{"  MQTT broker broker:8883, topics sky/NAME/…, through an outbox, TLS checked against "
                           "/nonexistent/ca.crt"}
            << QStringList{"/nonexistent/r.csv: its folder /nonexistent does not exist",
                           "/nonexistent/r.sqlite: its folder /nonexistent does not exist",
                           "/nonexistent/ca.crt: cannot be read"};
        QTest::newRow("a file others can write") << "every = 30\n[roof]\nhost = 10.0.0.5\n"
                                                 << QStringList{} << QStringList{"others can write to it (mode 0606)"};
        QTest::newRow("an error with its line") << "every = 30\n[roof]\nhost = 10.0.0.5\nport = 1\n"
                                                << QStringList{} << QStringList{"fleet.ini:4: unknown key 'port'"};
    }
    void checkConfig()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, said);
        QFETCH(QStringList, problems);
        const QString file = writeFile("fleet.ini", text);
        // The data tag is a plain char pointer; wrapping the literal in QLatin1String makes this
        // compare the text and not two addresses. The permissions replace those set by writeFile:
        // 0644 becomes 0606, the mode the message must show.
        if (QTest::currentDataTag() == QLatin1String("a file others can write"))
            QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadOther | QFileDevice::WriteOther));
        // The folder has to exist before the run, or the good row would be told that its folder is
        // missing, as the second row is for /nonexistent.
        QDir().mkpath(path("state"));
        qputenv("STATE_DIRECTORY", QFile::encodeName(path("state")));
        const Result result = velmora("monitor --check-config " + file);
        // The environment belongs to the whole process and later tests run in it too. It is
        // cleared before the first check because a failed QVERIFY2 returns at once.
        qunsetenv("STATE_DIRECTORY");
        qunsetenv("CREDENTIALS_DIRECTORY");
        QVERIFY2(result.exitCode == (problems.isEmpty() ? 0 : 1), qPrintable(result.out + result.err));
        // Taken by value, since replace alters the string in place.
        for (QString line : said)
            QVERIFY2(result.out.contains(line.replace("STATE", path("state"))), qPrintable(result.out));
        for (const QString &problem : problems)
            QVERIFY2(result.err.contains(problem), qPrintable(result.err));
        if (problems.isEmpty())
            QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    }

    // The command line over the file, one check for both.
    void commandLineOverTheFile()
    {
        MonitorArguments arguments;
        arguments.config =
            writeFile("fleet.ini", "every = 5\ntimeout = 700\nout = file.csv\npg = host=db\n"
                                   "pg-table = sky\nmqtt = broker\ntopic-prefix = roof/\nspool = /var/old\n"
                                   "[east]\nhost = 10.0.0.1\n");
        arguments.hosts = {QStringLiteral("10.0.0.2:4000")};
        // Each of the three stands against a value in the file: 5 seconds, file.csv and broker.
        // The hosts above are added to the file's meters instead of replacing them.
        arguments.given = {{"every", "0.5"}, {"out", "-"}, {"mqtt", "[::1]:1999"}};
        auto planned = planMonitor(arguments, sinkKinds());
        // planMonitor returns either a plan or the text of an error. Looking for the error first
        // makes a failure print its reason, where std::get would throw.
        if (const auto *error = std::get_if<QString>(&planned))
            QFAIL(qPrintable(*error));
        // A reference into planned: it must not be used once planned is assigned again further
        // down.
        const MonitorPlan &plan = std::get<MonitorPlan>(planned);
        QCOMPARE(plan.intervalMs, 500);
        QCOMPARE(plan.timeoutMs, 700); // the file's, as --timeout was not given
        // -1 is the count when neither the file nor the command line gives one.
        QCOMPARE(plan.count, -1);
        QCOMPARE(plan.fleet.sinkSettings.value("out"), "-");
        QCOMPARE(plan.fleet.sinkSettings.value("pg-table"), "sky");
        QCOMPARE(plan.fleet.outboxFolder, "/var/old"); // the outboxes' folder by its older name
        QCOMPARE(plan.sinks.size(), 3);                // PostgreSQL, MQTT, CSV
        QCOMPARE(plan.fleet.meters.size(), 2);
        // Meters from the command line follow the file's, and one given only by address takes that
        // address as its name.
        QCOMPARE(plan.fleet.meters[1].name, "10.0.0.2:4000");
        std::optional<MqttOptions> mqtt;
        // An empty string means no error, but does not yet say that MQTT is in use; that is
        // whether the optional was filled, so it is checked before it is read.
        QCOMPARE(mqttOptionsOf(plan.fleet, &mqtt), QString());
        QVERIFY(mqtt);
        // The brackets only keep the colons of the IPv6 address apart from the port: [::1]:1999
        // gives host ::1 and port 1999.
        QCOMPARE(mqtt->host, "::1");
        QCOMPARE(mqtt->port, 1999);
        QCOMPARE(mqtt->topicPrefix, "roof/");
        QVERIFY(mqtt->willIsMonitors);
        // The will's topic is the file's prefix roof/ followed by monitor/status.
        QCOMPARE(mqtt->willTopic, "roof/monitor/status");

        // The timeout is held twice, as text among the options given and as a number in timeoutMs,
        // and the test sets both to 300. The plan above kept the file's 700 because the option was
        // not among those given.
        arguments.given.insert("timeout", "300");
        arguments.timeoutMs = 300;
        // 0 is the nearest value below the allowed range, and its refusal comes back as the error
        // text in place of a plan.
        arguments.given.insert("count", "0");
        planned = planMonitor(arguments, sinkKinds());
        QVERIFY(std::holds_alternative<QString>(planned));
        QCOMPARE(std::get<QString>(planned), "--count takes a number above 0: 0");
        arguments.given.insert("count", "4");
        planned = planMonitor(arguments, sinkKinds());
        QVERIFY(std::holds_alternative<MonitorPlan>(planned));
        QCOMPARE(std::get<MonitorPlan>(planned).timeoutMs, 300);
        QCOMPARE(std::get<MonitorPlan>(planned).count, 4);
    }

    // The archive's nights (kept summaries, as the years view shows them)
    // are the nights velmora nights makes of the same records exported to
    // a file, in either format; and stay so as nights gain records and the
    // site changes.
    void archivedNightsAreTheFilesNights()
    {
        const QString archivePath = path("archive.sqlite");
        Archive archive;
        QVERIFY2(archive.open(archivePath), qPrintable(archive.error()));
        QVERIFY(archive.noteMeter(345, 6, QDateTime::currentDateTime()));
        // The epoch may be missing if the archive cannot begin one, so it is checked before
        // addNights dereferences it.
        const auto epoch = archive.startEpoch(345, QDateTime::currentDateTime());
        QVERIFY(epoch);
        int number = 0;
        // Captures number by reference, so the nights of successive calls are numbered on unless
        // the test sets it anew, as it does below.
        const auto addNights = [&](const QDate &first, int nights, const QDateTime &fetched) {
            return addArchiveNights(archive, *epoch, first, nights, &number, fetched);
        };
        // Dated 100 seconds back, so that the records added later also count as fetched later.
        QVERIFY(addNights(QDate(2026, 3, 1), 8, QDateTime::currentDateTime().addSecs(-100)));
        // Compares the archive's nights with those of its csv and iso exports for one site, as
        // exact JSON text. Returns an empty string when all agree, and otherwise the commands'
        // errors or both outputs, so that the caller can print what differs. site must begin with
        // a space, as it is appended to the arguments.
        const auto same = [&](const QString &site) {
            const Result kept = velmora("nights --meter 345 --json --archive " + archivePath + site);
            if (kept.exitCode != 0)
                return kept.err;
            for (const char *format : {"csv", "iso"}) {
                const QString file = path(QStringLiteral("export.") + QLatin1String(format));
                const Result exported =
                    velmora(QStringLiteral("archive export --meter 345 --archive %1 --format %2 --out %3")
                                .arg(archivePath, QLatin1String(format), file) +
                            site);
                const Result fromFile = velmora("nights --json " + file + site);
                if (exported.exitCode != 0 || fromFile.exitCode != 0)
                    return exported.err + fromFile.err;
                if (fromFile.out != kept.out)
                    return QStringLiteral("%1:\n%2\narchive:\n%3").arg(QLatin1String(format), fromFile.out, kept.out);
            }
            return QString();
        };
        const QString vienna = QStringLiteral(" --lat 48.2 --lon 16.4 --tz Europe/Vienna");
        QString problem = same(vienna);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The last night logged again (by another store) and two nights more; then another site.
        number = 10000;
        // Starts at 8 March, the last of the first eight nights. The times and skies of that night
        // are the same again, but n is 0 here where it was 7, so its temperature is 5.0 and not
        // -2.0, and its numbers begin at 10000. Summaries kept from the comparison above would be
        // stale for this night if they were not renewed.
        QVERIFY(addNights(QDate(2026, 3, 8), 3, QDateTime::currentDateTime()));
        problem = same(vienna);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The same records under another place and time zone: summaries kept for Vienna must not
        // be shown for this site.
        problem = same(QStringLiteral(" --lat -33.9 --lon 18.4 --tz Africa/Johannesburg"));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Every night has its line.
        const Result all = velmora("nights --meter 345 --archive " + archivePath + vienna);
        // Eight nights from 1 March and three from 8 March share one, which leaves 10; the 1 is
        // the single line besides them.
        QCOMPARE(all.out.count(u'\n'), 1 + 10);
    }

    // An export read back into another archive (described or Retrieve
    // All's) holds the same records and nights; again, nothing new; a file
    // of another store under the same numbers begins an epoch of its own;
    // velmora monitor's readings are refused.
    void importedFilesAreTheArchives()
    {
        const QString from = path("from.sqlite"), into = path("into.sqlite");
        {
            Archive archive;
            QVERIFY2(archive.open(from), qPrintable(archive.error()));
            QVERIFY(archive.noteMeter(345, 6, QDateTime::currentDateTime()));
            const auto epoch = archive.startEpoch(345, QDateTime::currentDateTime());
            int number = 0;
            // epoch is tested first in the same condition, so it is dereferenced only when there
            // is one. The enclosing block ends the Archive before the commands open the same file.
            QVERIFY(epoch &&
                    addArchiveNights(archive, *epoch, QDate(2026, 4, 1), 4, &number, QDateTime::currentDateTime()));
        }
        const QString site = QStringLiteral(" --lat 48.2 --lon 16.4 --tz Europe/Vienna");
        for (const char *format : {"iso", "csv"})
            QCOMPARE(velmora(QStringLiteral("archive export --meter 345 --archive %1 --format %2 --out %3")
                                 .arg(from, QLatin1String(format), path(QLatin1String(format))))
                         .exitCode,
                     0);
        Result imported = velmora("archive import " + path("iso") + " --meter 345 --model 6 --archive " + into);
        QCOMPARE(imported.exitCode, 0);
        // Four nights of 90 records each, none of them in the new archive before.
        QCOMPARE(imported.out, QStringLiteral("360 new records (360 in all)\n"));
        {
            // The nights were summarised as they were filed.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "kept-nights");
            db.setDatabaseName(into);
            QVERIFY(db.open());
            QSqlQuery kept(db);
            QVERIFY(kept.exec("SELECT count(*) FROM night_summaries WHERE serial = 345") && kept.next());
            QCOMPARE(kept.value(0).toInt(), 4);
        }
        // Qt wants no QSqlDatabase or QSqlQuery of a connection left alive when it is removed,
        // which is why both live in the block above.
        QSqlDatabase::removeDatabase("kept-nights");
        // Equal nights alone could hide a lost or altered record, so the full exports are compared
        // as well.
        QCOMPARE(velmora("nights --meter 345 --json --archive " + into + site).out,
                 velmora("nights --meter 345 --json --archive " + from + site).out);
        QCOMPARE(velmora("archive export --meter 345 --archive " + into).out,
                 velmora("archive export --meter 345 --archive " + from).out);
        // Both formats in one import, though the archive was filled from the iso file alone: the
        // records of either must be recognised as those already there.
        imported = velmora("archive import " + path("csv") + " " + path("iso") + " --meter 345 --archive " + into);
        QCOMPARE(imported.out, QStringLiteral("0 new records: already archived as epoch 1\n"));

        // Another store: the same numbers, other readings.
        QFile csv(path("csv"));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        // Replaces each field of two digits, a point and two digits between commas, so ,20.80,
        // becomes ,19.99, while record numbers and times stay as they were. Fields of another
        // shape, such as 4.00, do not match.
        const QByteArray other =
            QString::fromLatin1(csv.readAll())
                .replace(QRegularExpression(QStringLiteral(",\\d\\d\\.\\d\\d,")), QStringLiteral(",19.99,"))
                .toLatin1();
        QFile otherFile(path("other.csv"));
        QVERIFY(otherFile.open(QIODevice::WriteOnly) && otherFile.write(other) == other.size());
        // Closing writes out what is still buffered, before the import opens the file by name.
        otherFile.close();
        imported = velmora("archive import " + path("other.csv") + " --meter 345 --archive " + into);
        // The same 360 numbers with other readings cannot be the same store, so all count as new:
        // 360 + 360 = 720, in a second epoch, as the listing below confirms.
        QVERIFY2(imported.out.startsWith(QStringLiteral("360 new records (720 in all); another store")),
                 qPrintable(imported.out));
        QVERIFY(velmora("archive list --json --archive " + into).out.contains(QStringLiteral("\"epochs\":2")));

        // These columns have no record number, by which the import tells known records from new
        // ones, so the file is refused with exit code 2.
        const QString monitor = writeFile("monitor.csv", "utc,local,mpsas,frequency_hz,counter,period_s,temperature_c,"
                                                         "meter,serial\n2026-04-01T20:00:00Z,2026-04-01T22:00:00+02:"
                                                         "00,21.00,3,0,0.3,5.0,roof,345\n");
        imported = velmora("archive import " + monitor + " --meter 345 --archive " + into);
        QCOMPARE(imported.exitCode, 2);
        QVERIFY2(imported.err.contains(QStringLiteral("no record numbers")), qPrintable(imported.err));
    }

    // What the import refuses, and what it leaves out, is told with exit 2;
    // a file that names no meter needs --meter.
    void importRefusals()
    {
        const QString into = path("into.sqlite");
        // Both files have a record 1, but from different dates and with different readings, so
        // they cannot come from one store. Together they are refused, though each could be
        // imported alone.
        const QString a = writeFile("a.csv", "1,26-12-01 Tue 18:00:00,20.00,4.5,4.00\n2,26-12-01 Tue 18:10:00,20.01,"
                                             "4.5,4.00\n");
        const QString b = writeFile("b.csv", "1,27-01-05 Tue 18:00:00,19.00,4.5,4.00\n");
        Result imported = velmora("archive import " + a + " " + b + " --meter 1111 --archive " + into);
        QCOMPARE(imported.exitCode, 2);
        QVERIFY2(imported.err.contains("two stores") && imported.err.contains("one at a time"),
                 qPrintable(imported.err));
        // This file names its meter in the heading, so a different --meter contradicts it and is
        // refused.
        const QString described = writeFile("d.csv", "# meter serial: 2222\n# meter clock time zone: UTC\n"
                                                     "record,utc,mpsas,temperature_c,battery_v\n"
                                                     "1,2026-12-01T18:00:00Z,20.00,4.5,4.00\n");
        imported = velmora("archive import " + described + " --meter 1111 --archive " + into);
        QCOMPARE(imported.exitCode, 2);
        QVERIFY2(imported.err.contains("meter 2222"), qPrintable(imported.err));
        imported = velmora("archive import " + a + " --archive " + into);
        // Leaving out --meter for a file that names no meter is a usage error, exit 1, unlike the
        // 2 for files whose contents are refused.
        QCOMPARE(imported.exitCode, 1);
        const QString bad = writeFile("bad.csv", "1,26-12-01 Tue 18:00:00,20.00,4.5,4.00\nnot a record\n");
        imported = velmora("archive import " + bad + " --meter 1111 --archive " + into);
        QCOMPARE(imported.exitCode, 2);
        // The good line is filed even though the bad one makes the exit code 2. "1 in all" also
        // shows that the refused imports above left nothing behind for meter 1111.
        QCOMPARE(imported.out, QStringLiteral("1 new record (1 in all)\n"));
        QVERIFY2(imported.err.contains("lines not read: 1 (2)") && imported.err.contains("1 line was not filed"),
                 qPrintable(imported.err));
        // The same file as before, now without --meter: its heading supplies 2222, and the listing
        // must show that meter.
        imported = velmora("archive import " + described + " --archive " + into);
        QCOMPARE(imported.exitCode, 0);
        QVERIFY(velmora("archive list --archive " + into).out.contains("Meter 2222"));
    }
};

// Makes a main with an event loop but no GUI, which the commands and the simulated meter need. The
// moc file is included because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestCliArguments)
#include "tst_cli_arguments.moc"
