// Exchanges per second against a zero-latency loopback peer, over TCP and a
// pseudo-terminal, opening and closing the link for every exchange as the
// program does; beside each, the same loop written with bare blocking
// sockets or file descriptors. Prints both rates and their ratio.
//
//   bench_exchange [exchanges]     (default 2000 per transport)

#include "link/meterlink.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {
// An array rather than a pointer, so that sizeof minus 1 gives the 39 bytes to send without the
// closing zero. readLine depends on the CR LF at the end.
const char kAnswer[] = "i,00000002,00000006,00000012,00000345\r\n";

// Answers every chunk it reads with one line, on its own thread.
void answerLoop(int fd)
{
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A TCP client that hangs up gives 0 here, which ends the loop so that the accept loop can
        // take the next connection.
        if (n <= 0)
            return;
        if (::write(fd, kAnswer, sizeof kAnswer - 1) < 0)
            return;
    }
}

// Serves one client at a time: a new connection waits in the listen backlog until the one before
// it is closed. The port is left at zero for bind, so the system picks a free one, and getsockname
// reads it back.
struct TcpMeter {
    int listener = -1;
    quint16 port = 0;
    std::thread thread;

    TcpMeter()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            for (;;) {
                const int client = ::accept(listener, nullptr, nullptr);
                if (client < 0)
                    return;
                answerLoop(client);
                ::close(client);
            }
        });
    }
    ~TcpMeter()
    {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        // The shutdown makes the accept waiting in the thread fail, which ends its loop; without
        // that the join would wait for ever.
        thread.join();
    }
};

struct PtyMeter {
    int master = -1;
    int slave = -1; // kept open so that the master never sees a hang-up between openings
    QString path;
    std::thread thread;

    PtyMeter()
    {
        char name[256] = {};
        openpty(&master, &slave, name, nullptr, nullptr);
        // Raw mode, set before the thread starts. With a terminal's usual settings the answer
        // would be echoed to the master, where answerLoop would take it for another request, and
        // its CR would reach the reader as LF.
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        path = QString::fromLocal8Bit(name);
        thread = std::thread([this] { answerLoop(master); });
    }
    ~PtyMeter()
    {
        ::close(slave);
        ::close(master);
        // With the last slave descriptor closed, the read on the master fails and answerLoop
        // returns, so the thread can be joined.
        thread.join();
    }
};

// Takes one byte per system call until CR is directly followed by LF, so 39 reads for kAnswer. End
// of file or an error before that gives false.
bool readLine(int fd)
{
    char c = 0;
    char previous = 0;
    while (::read(fd, &c, 1) == 1) {
        if (previous == '\r' && c == '\n')
            return true;
        previous = c;
    }
    return false;
}

int blockingTcpExchange(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // After a failed connect nothing is written or read, but the descriptor is still closed below.
    ok = ok && ::write(fd, "ix", 2) == 2 && readLine(fd);
    ::close(fd);
    return ok ? 1 : 0;
}

int blockingPtyExchange(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY);
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    cfsetspeed(&settings, B115200);
    tcsetattr(fd, TCSANOW, &settings);
    // Drops input left unread from an earlier exchange, so that it is not taken for this answer.
    tcflush(fd, TCIFLUSH);
    const bool ok = ::write(fd, "ix", 2) == 2 && readLine(fd);
    ::close(fd);
    return ok ? 1 : 0;
}

// One exchange at a time: the next request waits for the answer before it. An empty answer counts
// as unanswered. The link is held by reference and must outlive the task.
QCoro::Task<int> linkLoop(MeterLink &link, int count)
{
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        const QString answer = co_await link.SendGet(QStringLiteral("ix"), false, 1000, true);
        answered += answer.isEmpty() ? 0 : 1;
    }
    co_return answered;
}

// Counts attempts, answered or not: 2000 in 500 ms give 4000 a second. The floor of 1 ms avoids a
// division by zero.
template <typename Loop> double rate(int count, Loop loop, int &answered)
{
    QElapsedTimer clock;
    clock.start();
    answered = loop();
    return count * 1000.0 / std::max<qint64>(clock.elapsed(), 1);
}

// The two loops run one after the other against the same peer, so neither slows the other. A ratio
// above 1 means the link was faster.
void compare(const char *transport, int count, LinkSettings settings, const std::function<int()> &blockingExchange)
{
    MeterLink link([settings] { return settings; });
    int linkAnswered = 0;
    int blockingAnswered = 0;
    const double linkRate = rate(
        count, [&] { return QCoro::waitFor(linkLoop(link, count)); }, linkAnswered);
    const double blockingRate = rate(
        count,
        [&] {
            int answered = 0;
            for (int i = 0; i < count; ++i)
                answered += blockingExchange();
            return answered;
        },
        blockingAnswered);
    std::printf("%-6s link %8.0f exchanges/s (%d/%d answered)   blocking %8.0f exchanges/s (%d/%d)   ratio %.2f\n",
                transport, linkRate, linkAnswered, count, blockingRate, blockingAnswered, count,
                linkRate / blockingRate);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

    TcpMeter tcp;
    LinkSettings tcpSettings;
    tcpSettings.kind = ConnectionEthernet;
    tcpSettings.ethernetIP = QStringLiteral("127.0.0.1");
    tcpSettings.ethernetPort = QString::number(tcp.port);
    compare("TCP", count, tcpSettings, [&] { return blockingTcpExchange(tcp.port); });

    PtyMeter pty;
    LinkSettings ptySettings;
    ptySettings.kind = ConnectionUSB;
    ptySettings.usbPort = pty.path;
    // Converted once, outside the timed loop.
    const QByteArray ptyPath = pty.path.toLocal8Bit();
    compare("pty", count, ptySettings, [&] { return blockingPtyExchange(ptyPath); });
    return 0;
}
