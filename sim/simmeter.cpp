/*
 * Puts a MeterModel behind a TCP server and a pseudo-terminal, and answers discovery requests over
 * UDP. Incoming bytes go through receive() to process(), which cuts them into commands, asks the
 * model for a line and hands it to answer(); that applies any planned fault before write() sends
 * it. A reset byte takes the meter through a restart into its loader, where processLoader() takes
 * firmware records until the end record returns it to normal. That state, the erasing flag and the
 * previous answer belong to the meter as a whole, so what happens on one channel is felt on the
 * other.
 */
#include "simmeter.h"

#include "hexrecord.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <utility>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {
constexpr char kResetByte = 0x19;
// This comes to 11.52 bytes a millisecond.
constexpr double kSerialBytesPerMs = 115200.0 / 10.0 / 1000.0; // 8N1: ten bits a byte
constexpr int kLoaderQuietMs = 100;
const QByteArray kDiscoveryRequest = QByteArray::fromHex("000000F6");
const QByteArray kGarbage = "\x07#%?\x7f garbage ~~";
const QByteArray kUnsolicited = "e,unsolicited";
const QByteArray kLoaderAck = "OK";
const QByteArray kLoaderError = "ERROR: not a valid record";

// The simulator serves this machine only, whatever address it listens on.
bool isLocal(const QHostAddress &address)
{
    if (address.isLoopback())
        return true;
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    // The default comparison is tolerant, so an IPv4 peer reported in IPv6-mapped form by a
    // dual-stack socket still matches.
    return std::any_of(own.begin(), own.end(), [&](const QHostAddress &mine) { return mine.isEqual(address); });
}
} // namespace

// The receiving and sending state of one connection. Input holds bytes that do not yet make a
// whole command or record; the output, pacer and credit members serve only the serial side.
struct SimMeter::Channel {
    explicit Channel(Transport t) : transport(t)
    {
        quiet.setSingleShot(true);
        quiet.setInterval(kLoaderQuietMs);
        pacer.setInterval(1);
        pacer.setTimerType(Qt::PreciseTimer);
    }
    Transport transport;
    QPointer<QTcpSocket> socket;
    QByteArray input;
    QTimer quiet; // in the loader: ends a line that cannot become a record
    QByteArray output;
    QTimer pacer;        // paced serial output
    QElapsedTimer paced; // since the last paced write: a late tick sends what the line would have carried
    double credit = 0;
};

// The model is built from m_options after the move, so m_options has to be declared before m_model
// in the class.
SimMeter::SimMeter(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_model(m_options.meter),
      m_tcp(std::make_unique<Channel>(Transport::Tcp)), m_serial(std::make_unique<Channel>(Transport::Serial))
{
    if (m_options.records > 0)
        m_model.prefill(m_options.records, now());
    if (m_options.logsInRealTime) {
        // As a logging meter left out all night: records come while it is read.
        auto *trigger = new QTimer(this);
        // Polling four times a second keeps a record within about a quarter of a second of its due
        // time, even with a one-second trigger.
        trigger->setInterval(250);
        connect(trigger, &QTimer::timeout, this, [this] {
            const QDateTime instant = now();
            if (m_model.hasLogger() && m_model.logDue(m_lastLogMs, instant.toMSecsSinceEpoch())) {
                m_model.logAt(instant);
                m_lastLogMs = instant.toMSecsSinceEpoch();
            }
        });
        // Starting from now rather than 0 makes the interval modes wait a full period before the
        // first record.
        m_lastLogMs = now().toMSecsSinceEpoch();
        trigger->start();
    }
    for (Channel *channel : {m_tcp.get(), m_serial.get()}) {
        connect(&channel->quiet, &QTimer::timeout, this, [this, channel] {
            // Whatever sits in the buffer now cannot become a record.
            if (m_state == State::Loader && !channel->input.isEmpty()) {
                // The buffer is emptied before anything is sent, so the bad line is reported once
                // and the next bytes start a fresh one. This error bypasses answer(), so planned
                // faults do not touch it.
                const QByteArray line = std::exchange(channel->input, {});
                write(*channel, kLoaderError + "\r\n");
                emit loaderLineHandled(line, false);
            }
        });
        connect(&channel->pacer, &QTimer::timeout, this, [this, channel] {
            // Credit is the number of bytes the line could have carried by now. After 1 ms it is
            // 11.52: 11 bytes go out and 0.52 is kept, so the next tick reaches 12.04 and sends
            // 12. A tick 5 ms late sends 57, which keeps the average rate right.
            channel->credit += channel->paced.nsecsElapsed() / 1e6 * kSerialBytesPerMs;
            channel->paced.restart();
            const int count = std::min<int>(int(channel->credit), channel->output.size());
            channel->credit -= count;
            if (m_master >= 0 && count > 0 && ::write(m_master, channel->output.constData(), count) < 0)
                qWarning("simulated meter: pty write failed");
            channel->output.remove(0, count);
            if (channel->output.isEmpty())
                channel->pacer.stop();
        });
    }
    connect(&m_server, &QTcpServer::newConnection, this, &SimMeter::takeNextClient);
}

// Without the disconnect, a socket closing during destruction would call takeNextClient() and
// touch channels that no longer exist.
SimMeter::~SimMeter()
{
    // Client sockets die with the server, after the channels they report to.
    for (QTcpSocket *socket : m_server.findChildren<QTcpSocket *>())
        socket->disconnect(this);
    hangUpPty();
}

bool SimMeter::listenTcp(const QHostAddress &address, quint16 port)
{
    m_tcpAddress = address;
    if (!m_server.listen(address, port))
        return false;
    // The port really in use is stored, so a request for port 0 comes back on the same port when
    // setRefuseConnections() listens again. It is set only on success, and until then that method
    // opens nothing.
    m_tcpPort = m_server.serverPort();
    return true;
}

// Closing the server stops new connections only; a client already taken keeps its socket and goes
// on being answered.
void SimMeter::setRefuseConnections(bool refuse)
{
    if (refuse)
        m_server.close();
    else if (!m_server.isListening() && m_tcpPort != 0)
        m_server.listen(m_tcpAddress, m_tcpPort);
}

// Like the meter's Ethernet adapter, one client at a time; the next waits.
void SimMeter::takeNextClient()
{
    // Called both for a new connection and after a client leaves, so it must do nothing while the
    // slot is taken or nobody waits.
    if (m_tcp->socket || !m_server.hasPendingConnections())
        return;
    QTcpSocket *socket = m_server.nextPendingConnection();
    if (!isLocal(socket->peerAddress())) {
        socket->abort();
        socket->deleteLater();
        // Tries the next one at once, since no further signal may come for connections already
        // queued.
        return takeNextClient();
    }
    m_tcp->socket = socket;
    // Half a command left by the previous client would otherwise be joined to the first bytes of
    // this one.
    m_tcp->input.clear();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { receive(*m_tcp, socket->readAll()); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        socket->deleteLater();
        // The slot is cleared only if it still holds this socket, then the next waiting client
        // gets its turn.
        if (m_tcp->socket == socket)
            m_tcp->socket = nullptr;
        takeNextClient();
    });
    // Bytes that arrived while the client was waiting raised readyRead before it was connected
    // here, so they are fetched by hand.
    if (socket->bytesAvailable() > 0)
        receive(*m_tcp, socket->readAll());
}

QString SimMeter::openPty(const QString &symlink)
{
    if (m_master >= 0)
        hangUpPty(); // one pseudo-terminal at a time
    char name[256] = {};
    // The simulator keeps the slave end open too. On Linux, reading the master fails once the last
    // slave descriptor is closed, so this lets a program close the port and open it again.
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        return {};
    // Raw until the program configures its end: no echo, no line editing.
    termios raw{};
    tcgetattr(m_slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_slave, TCSANOW, &raw);
    // Non-blocking, so a full terminal buffer makes a write fail instead of halting the event loop
    // that also serves TCP and the timers.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_ptyPath = QString::fromLocal8Bit(name);
    m_notifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[4096];
        const ssize_t count = ::read(m_master, buffer, sizeof buffer);
        if (count > 0)
            receive(*m_serial, QByteArray(buffer, int(count)));
    });
    if (!symlink.isEmpty()) {
        QFile::remove(symlink);
        // The link is remembered only if it was made here, as hangUpPty() deletes whatever is
        // remembered.
        if (QFile::link(m_ptyPath, symlink))
            m_ptyLink = symlink;
    }
    return m_ptyPath;
}

// The folder is created once and kept, so the path stays the same each time the terminal is
// reopened, although the device behind it may differ. An empty string means that the terminal or
// the link could not be made.
QString SimMeter::openPtyUnderOwnName()
{
    if (!m_ptyFolder)
        m_ptyFolder = std::make_unique<QTemporaryDir>();
    const QString link = m_ptyFolder->filePath(QStringLiteral("meter-tty"));
    return openPty(link).isEmpty() || m_ptyLink != link ? QString() : link;
}

// Can be called repeatedly, as closed descriptors become -1 and are then skipped. The notifier
// goes before the descriptor it watches is closed, and unsent paced output is thrown away so that
// it cannot reach the next terminal.
void SimMeter::hangUpPty()
{
    if (!m_ptyLink.isEmpty())
        QFile::remove(std::exchange(m_ptyLink, QString()));
    m_notifier.reset();
    m_serial->pacer.stop();
    m_serial->output.clear();
    for (int *fd : {&m_master, &m_slave}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool SimMeter::listenDiscovery(const QHostAddress &address, quint16 port)
{
    m_udp = std::make_unique<QUdpSocket>();
    if (!m_udp->bind(address, port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        m_udp.reset();
        return false;
    }
    connect(m_udp.get(), &QUdpSocket::readyRead, this, &SimMeter::answerDiscovery);
    return true;
}

// The layout is four header bytes, zeros up to offset 24, then six bytes of address, 30 in all. A
// size of 29 therefore cuts the last address byte, and 31 adds a zero.
QByteArray SimMeter::discoveryAnswer(const QByteArray &mac, int size)
{
    QByteArray datagram = QByteArray::fromHex("000000F7");
    datagram.append(QByteArray(24 - datagram.size(), '\0'));
    datagram.append(mac.left(6));
    datagram.resize(size, '\0');
    return datagram;
}

void SimMeter::answerDiscovery()
{
    // One readyRead may stand for several datagrams, so all are drained. Each is logged before it
    // is checked, so the log also shows requests that got no answer.
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram request = m_udp->receiveDatagram();
        if (m_options.keepLog)
            m_log.append({Transport::Discovery, request.data(), now()});
        if (!isLocal(request.senderAddress()) || request.data() != kDiscoveryRequest ||
            m_discoveryFault == DiscoveryFault::Silent)
            continue;
        const int size = m_discoveryFault == DiscoveryFault::Short29  ? 29
                         : m_discoveryFault == DiscoveryFault::Long31 ? 31
                                                                      : 30;
        QList<QByteArray> answers{discoveryAnswer(m_options.mac, size)};
        if (m_discoveryFault == DiscoveryFault::Twice)
            answers.append(answers.first());
        for (const QByteArray &mac : m_options.otherMacs)
            answers.append(discoveryAnswer(mac, size));
        for (const QByteArray &answer : answers)
            m_udp->writeDatagram(answer, request.senderAddress(), quint16(request.senderPort()));
    }
}

void SimMeter::setFault(const QByteArray &command, FaultPlan plan)
{
    m_faults.insert(command, plan);
}

SimMeter::FaultPlan SimMeter::faultFor(const QByteArray &command) const
{
    // A plan for the exact command, its closing x included, comes first; then the plan stored
    // under an empty command, which covers all others; then a default-made one.
    return m_faults.value(command, m_faults.value(QByteArray()));
}

QByteArray SimMeter::received(Transport transport) const
{
    // Joins the entries in order of arrival. With keepLog off nothing is logged, so the result is
    // empty.
    QByteArray all;
    for (const Received &entry : m_log)
        if (entry.transport == transport)
            all += entry.bytes;
    return all;
}

void SimMeter::receive(Channel &channel, const QByteArray &bytes)
{
    // A copy of its own size: what readAll() returns may hold kilobytes of spare room.
    if (m_options.keepLog)
        m_log.append({channel.transport, QByteArray(bytes.constData(), bytes.size()), now()});
    channel.input += bytes;
    process(channel);
}

void SimMeter::process(Channel &channel)
{
    // One chunk may hold several commands, or only part of one: "ixr" answers ix and leaves "r"
    // waiting for its x.
    for (;;) {
        if (m_state == State::Restarting) {
            channel.input.clear(); // nobody listens while the meter restarts
            return;
        }
        if (m_state == State::Loader)
            return processLoader(channel);

        // Must come before blanks are stripped, as the reset byte is itself below 32 and would
        // vanish with them. Everything before it is dropped, even complete commands, and the next
        // pass clears what follows.
        if (const qsizetype reset = channel.input.indexOf(kResetByte); reset >= 0) {
            channel.input.remove(0, reset + 1);
            m_state = State::Restarting;
            QTimer::singleShot(m_options.loaderStartMs, this, [this] { m_state = State::Loader; });
            continue;
        }
        while (!channel.input.isEmpty() && quint8(channel.input.front()) <= 32)
            channel.input.remove(0, 1);
        const qsizetype end = channel.input.indexOf('x');
        if (end < 0) {
            if (channel.input.size() > 256)
                channel.input.clear(); // no command is that long
            return;
        }
        const QByteArray command = channel.input.left(end + 1);
        channel.input.remove(0, end + 1);

        // Commands sent during an erase are taken from the buffer without an answer, so they are
        // not answered late when it ends. commandHandled is still emitted for them.
        if (!m_erasing) {
            std::optional<QByteArray> line;
            // Caught before the model sees it, because respond() would erase at once. Here "L2"
            // goes out immediately and the records disappear after eraseMs.
            if (command == "L2x" && m_model.hasLogger()) {
                // Erasing takes a while; the meter answers nothing meanwhile.
                m_erasing = true;
                QTimer::singleShot(m_options.eraseMs, this, [this] {
                    m_model.erase();
                    m_erasing = false;
                });
                line = "L2";
            } else {
                line = m_model.respond(command, now());
            }
            if (line)
                answer(channel, command, *line);
        }
        emit commandHandled(command);
    }
}

void SimMeter::processLoader(Channel &channel)
{
    // A reset byte restarts the meter from its loader too.
    if (const qsizetype reset = channel.input.indexOf(kResetByte); reset >= 0) {
        channel.input.remove(0, reset + 1);
        channel.quiet.stop();
        m_state = State::Restarting;
        QTimer::singleShot(m_options.loaderStartMs, this, [this] { m_state = State::Loader; });
        return;
    }
    while (!channel.input.isEmpty() && (channel.input.front() == '\r' || channel.input.front() == '\n'))
        channel.input.remove(0, 1);
    while (m_state == State::Loader && !channel.input.isEmpty()) {
        const int length = hexrecord::expectedLength(channel.input);
        // Either the length cannot be told yet or the record is incomplete. Each new piece
        // restarts the 100 ms wait, so a slow sender is cut off only after a real pause.
        if (length <= 0 || channel.input.size() < length) {
            channel.quiet.start(); // wait for the rest, or give up on the line
            return;
        }
        channel.quiet.stop();
        const QByteArray line = channel.input.left(length);
        channel.input.remove(0, length);
        const bool valid = hexrecord::isValid(line);
        if (valid)
            m_image.append(line);
        answer(channel, line, valid ? kLoaderAck : kLoaderError); // faults on demand, as for commands
        // Leaving the loader also ends the loop, so bytes behind the end record are not read as
        // records.
        if (hexrecord::isEndOfFile(line))
            m_state = State::Normal;
        emit loaderLineHandled(line, valid);
    }
}

void SimMeter::answer(Channel &channel, const QByteArray &command, const QByteArray &line)
{
    const FaultPlan plan = faultFor(command);
    QByteArray text = line;
    QByteArray end = "\r\n";
    // Stores the true line before any fault is applied, so PreviousFirst repeats what the meter
    // meant to say last time, even if that answer was silenced or garbled.
    const QByteArray previous = std::exchange(m_previousAnswer, line);
    switch (plan.fault) {
    case Fault::PreviousFirst:
        text = previous + end + line;
        break;
    case Fault::Silent:
        return;
    case Fault::Garbage:
        text = kGarbage;
        break;
    case Fault::Replace:
        text = plan.text;
        break;
    case Fault::CrOnly:
        end = "\r";
        break;
    case Fault::LfOnly:
        end = "\n";
        break;
    case Fault::OneMore:
        text += '#';
        break;
    case Fault::OneLess:
        text.chop(1);
        break;
    case Fault::ExtraLine:
        end += kUnsolicited + "\r\n";
        break;
    case Fault::CutAndDrop:
        // Half the text goes out without a line ending: 10 characters become 5. The drop comes
        // from a timer, after the current handler has returned.
        write(channel, text.left(text.size() / 2));
        QTimer::singleShot(20, this, [this, &channel] { drop(channel); });
        return;
    case Fault::Delay: {
        const QPointer<QTcpSocket> client = channel.socket;
        QTimer::singleShot(plan.ms, this, [this, &channel, client, bytes = text + end] {
            // The client may have changed during the wait, and a late answer must not reach its
            // successor. On the serial channel both pointers are null, so the answer is always
            // sent.
            if (channel.socket == client)
                write(channel, bytes);
        });
        return;
    }
    case Fault::ByteByByte: {
        const QPointer<QTcpSocket> client = channel.socket;
        const QByteArray bytes = text + end;
        // Byte i leaves after i times plan.ms, so with 10 ms a 7-byte answer is complete after 60
        // ms. Each timer holds its own byte and checks the client again.
        for (int i = 0; i < bytes.size(); ++i)
            QTimer::singleShot(plan.ms * i, Qt::PreciseTimer, this, [this, &channel, client, byte = bytes.mid(i, 1)] {
                if (channel.socket == client)
                    write(channel, byte);
            });
        return;
    }
    case Fault::None:
        break;
    }
    write(channel, text + end);
}

void SimMeter::write(Channel &channel, const QByteArray &bytes)
{
    if (channel.transport == Transport::Tcp) {
        if (channel.socket)
            channel.socket->write(bytes);
        return;
    }
    if (m_options.paced) {
        channel.output += bytes;
        // Started only when idle, with credit at zero; otherwise the silent time since the last
        // answer would count as line time and the new one would leave in a burst.
        if (!channel.pacer.isActive()) {
            channel.credit = 0;
            channel.paced.start();
            channel.pacer.start();
        }
        return;
    }
    if (m_master >= 0 && ::write(m_master, bytes.constData(), bytes.size()) < 0)
        qWarning("simulated meter: pty write failed");
}

void SimMeter::drop(Channel &channel)
{
    if (channel.transport == Transport::Tcp) {
        // Closes gracefully after sending what is still queued; the disconnected signal then frees
        // the slot for the next client. The serial side has no such successor and stays down until
        // openPty() is called again.
        if (channel.socket)
            channel.socket->disconnectFromHost();
    } else {
        hangUpPty();
    }
}
