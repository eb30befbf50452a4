// Retrieval of a whole simulated store into a file, as the program does it
// (the link held, one record request and answer line at a time, each line
// written as it comes):
// - over TCP loopback, beside a bare blocking-socket loop that sends the same
//   requests and writes the same lines;
// - over a pseudo-terminal whose meter answers at 115200 baud, beside the
//   wire time of the bytes exchanged (10 bits a byte; the simulated meter
//   paces its answers only, so the program can come in under it).
// The meter is the simulator, run as a process of its own.
// Prints the ratios and the resident memory before and after each run.
//
//   bench_retrieval [tcp records] [paced records]   (defaults 32768 and 2000)
// The program runs on velmora's event loop (Qt's own); VELMORA_BENCH_GLIB=1
// runs it on the window's (GLib's) instead.

#include "link/meterlink.h"
#include "logger/loggerformat.h"
#include "loggerops/retrieval.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr double kBaud = 115200;

// The simulated meter as a process of its own, so that neither its work nor
// its memory is counted against the program's.
class MeterProcess
{
public:
    MeterProcess(int records, bool paced)
    {
        // A free port for the meter: taken from the system, then handed over.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        QStringList arguments = {QStringLiteral("--records"), QString::number(records),
                                 QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--port"),    QString::number(port),
                                 QStringLiteral("--pty"),     QStringLiteral("--no-discovery")};
        if (paced)
            arguments << QStringLiteral("--paced");
        m_process.start(QStringLiteral(VELMORA_SIM), arguments);
        while (m_process.waitForReadyRead(5000)) {
            const QString output = QString::fromLocal8Bit(m_process.readAllStandardOutput());
            for (const QString &line : output.split(u'\n'))
                if (line.startsWith(QStringLiteral("Serial: ")))
                    pty = line.mid(8).section(u' ', 0, 0);
            if (!pty.isEmpty())
                break;
        }
    }
    ~MeterProcess()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    quint16 port = 0;
    QString pty;

private:
    QProcess m_process;
};

qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void printMemory(const char *when)
{
    std::printf("  %-7s resident %6lld kB, peak %6lld kB\n", when, statusKb("VmRSS:"), statusKb("VmHWM:"));
}

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

// The program's retrieval (it reads the count itself); returns milliseconds.
qint64 programRun(const LinkSettings &settings, const QString &file, int &notRead)
{
    MeterLink link([settings] { return settings; });
    QElapsedTimer clock;
    clock.start();
    const RetrievalResult result = QCoro::waitFor(retrieveRecords(link, file, {}));
    notRead = result.notRead;
    return clock.elapsed();
}

// One CR LF line from a blocking descriptor, read in blocks.
bool readLine(int fd, QByteArray &buffer, QByteArray &line)
{
    for (;;) {
        if (const qsizetype end = buffer.indexOf("\r\n"); end >= 0) {
            line = buffer.left(end);
            buffer.remove(0, end + 2);
            return true;
        }
        char block[4096];
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0)
            return false;
        buffer.append(block, n);
    }
}

// The same requests and lines with a blocking socket and stdio.
qint64 bareTcpRun(quint16 port, const QString &file, int records)
{
    QElapsedTimer clock;
    clock.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    FILE *out = std::fopen(file.toLocal8Bit().constData(), "w");
    QByteArray buffer;
    QByteArray answer;
    for (int record = 0; record < records; ++record) {
        const QByteArray request = recordRequest(record).toLatin1();
        if (::write(fd, request.constData(), request.size()) != request.size() || !readLine(fd, buffer, answer))
            break;
        if (const auto parsed = parseRecordAnswer(QString::fromLatin1(answer))) {
            const QByteArray line = retrievalLine(record, *parsed).toLatin1() + '\n';
            std::fwrite(line.constData(), 1, line.size(), out);
            std::fflush(out);
        }
    }
    ::fsync(fileno(out));
    std::fclose(out);
    ::close(fd);
    return clock.elapsed();
}

void tcp(const QString &folder, int records)
{
    MeterProcess meter(records, false);
    LinkSettings settings;
    settings.kind = ConnectionEthernet;
    settings.ethernetIP = QStringLiteral("127.0.0.1");
    settings.ethernetPort = QString::number(meter.port);

    std::printf("TCP loopback, %d records\n", records);
    printMemory("before");
    int notRead = 0;
    const QString programFile = folder + QStringLiteral("/program-tcp.txt");
    const qint64 programMs = programRun(settings, programFile, notRead);
    printMemory("after");
    const QString bareFile = folder + QStringLiteral("/bare-tcp.txt");
    const qint64 bareMs = bareTcpRun(meter.port, bareFile, records);
    std::printf("  program %6lld ms (%lld bytes, %d not read)   bare loop %6lld ms (%lld bytes)   ratio %.3f\n",
                programMs, fileSize(programFile), notRead, bareMs, fileSize(bareFile),
                double(programMs) / std::max<qint64>(bareMs, 1));
}

void paced(const QString &folder, int records)
{
    MeterProcess meter(records, true);
    LinkSettings settings;
    settings.kind = ConnectionUSB;
    settings.usbPort = meter.pty;

    std::printf("pseudo-terminal at 115200 baud, %d records\n", records);
    printMemory("before");
    int notRead = 0;
    const QString file = folder + QStringLiteral("/program-paced.txt");
    const qint64 programMs = programRun(settings, file, notRead);
    printMemory("after");
    // Each record: the request and a 40-character answer with CR LF.
    const double bytes = double(records) * (recordRequest(0).size() + 42);
    const double wireMs = bytes * 10 / kBaud * 1000;
    std::printf("  program %6lld ms (%d not read)   wire time %8.0f ms   ratio %.3f\n", programMs, notRead, wireMs,
                programMs / wireMs);
}
} // namespace

int main(int argc, char *argv[])
{
    // The event loop of velmora's command line (Qt's own), unless
    // VELMORA_BENCH_GLIB=1 asks for the window's (GLib's).
    if (qEnvironmentVariableIsEmpty("VELMORA_BENCH_GLIB") && qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const int tcpRecords = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 32768) : 32768;
    const int pacedRecords = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 32768) : 2000;
    QTemporaryDir folder;
    tcp(folder.path(), tcpRecords);
    paced(folder.path(), pacedRecords);
    return 0;
}
