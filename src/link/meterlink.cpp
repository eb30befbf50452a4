#include "link/meterlink.h"

#include <sys/socket.h>

#include "async/signalwait.h"
#include "async/timescale.h"
#include "meter/answertag.h"

#include <QDeadlineTimer>
#include <QTextStream>
#include <QtSerialPort/qtserialportversion.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace {
constexpr int kSerialSendTimeoutMs = 2000;

// Low-latency mode for a serial device; false where the device refuses it
// (a pseudo-terminal, an adapter without it). Nothing changes on the wire.
bool requestLowLatency(int fd)
{
    serial_struct serial{};
    if (fd < 0 || ::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return false;
    if (serial.flags & ASYNC_LOW_LATENCY)
        return true;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}
constexpr int kWriteReadyMs = 10;

const QString kSerialNotOpen = QStringLiteral("Instance not yet connected");
const QString kSerialTimeout = QStringLiteral("Timeout during operation");
const QString kTcpTimeout = QStringLiteral("Connection timed out");
const QString kTcpNotConnected = QStringLiteral("Not connected");
const QString kDeviceDisconnected = QStringLiteral("Device disconnected");

// A peer that never ends its line cannot hold an exchange longer than this
// many of its per-wait time-outs, counted from the command going out.
constexpr int kAnswerCeilingWaits = 5;
// Bounds what a flooding peer can make either device buffer between reads.
constexpr qint64 kReadBufferBytes = 64 * 1024;

QString answerTooLong()
{
    return QStringLiteral("Answer too long: more than %1 bytes without a line end").arg(LineFramer::kMaxLineBytes);
}
QString answerIncomplete(int ceilingMs)
{
    return QStringLiteral("Answer incomplete: no line end after %1 ms").arg(ceilingMs);
}

QString serialError(const QString &text)
{
    return QStringLiteral("Error: ") + text;
}

// A device that went away either fails its reads or reads as end of file,
// which QSerialPort reports as a read error with whatever error text an
// earlier call left behind; both mean the device is gone.
bool isHangUp(QSerialPort::SerialPortError error)
{
    return error == QSerialPort::ResourceError || error == QSerialPort::ReadError;
}

// Errors that mean the device itself failed, as opposed to a setting the
// device does not support (DTR on a pseudo-terminal, for instance).
bool isDeviceFailure(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError:
    case QSerialPort::UnsupportedOperationError:
    case QSerialPort::TimeoutError:
        return false;
    default:
        return true;
    }
}
} // namespace

// A place in the queue for the link. The exchange at the front owns the link;
// leaving the queue (normally at the end of the exchange, or when a waiting
// coroutine is destroyed) passes the link on.
class MeterLink::Turn
{
public:
    explicit Turn(MeterLink &link) : m_link(link), m_id(link.m_nextTicket++) { link.m_queue.push_back(m_id); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    ~Turn()
    {
        auto &queue = m_link.m_queue;
        const bool wasFront = !queue.empty() && queue.front() == m_id;
        queue.erase(std::remove(queue.begin(), queue.end(), m_id), queue.end());
        // Told only to a turn that waits behind this one: a retrieval's
        // every exchange ends a turn, and with no one waiting, telling
        // would cost the event loop a posted event a record for nothing.
        if (wasFront && !queue.empty())
            m_link.announceTurnChange();
    }

    // Resumes when this turn reaches the front; false when another caller
    // took hold of the link first.
    QCoro::Task<bool> ready()
    {
        for (;;) {
            if (m_link.m_holder && m_link.m_holder.get() != this)
                co_return false;
            if (m_link.m_queue.front() == m_id)
                co_return true;
            SignalWait nextTurn(&m_link, &MeterLink::turnChanged, kUntilSignalled);
            co_await nextTurn;
        }
    }

private:
    MeterLink &m_link;
    quint64 m_id;
};

MeterLink::MeterLink(SettingsSource settings, QObject *parent) : QObject(parent), m_settings(std::move(settings))
{
    watch(m_serial);
    m_serial.setReadBufferSize(kReadBufferBytes);
    connect(&m_serial, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if (!isDeviceFailure(error) || !m_serialFailure.isEmpty())
            return;
        m_serialFailure = isHangUp(error) ? kDeviceDisconnected : m_serial.errorString();
    });
}

MeterLink::~MeterLink()
{
    // Exchanges still waiting unwind now, while the devices and the queue
    // they use are alive; their callers see OperationAbandoned.
    endSuspendedOperations(this);
    if (m_tcp)
        m_tcp->abort();
}

QString MeterLink::serialLibraryVersion()
{
    return QStringLiteral("QtSerialPort " QTSERIALPORT_VERSION_STR);
}

QString MeterLink::busyText(const QString &command)
{
    return QStringLiteral("Meter busy: another operation holds the link; not sent: ") + command;
}

void MeterLink::watch(QIODevice &device)
{
    // Direct: a waiting coroutine is resumed through the event loop by
    // SignalWait, never inside the device's own signal.
    connect(&device, &QIODevice::readyRead, this, &MeterLink::activity);
    connect(&device, &QIODevice::bytesWritten, this, &MeterLink::activity);
    connect(&device, &QIODevice::aboutToClose, this, &MeterLink::activity);
    if (auto *socket = qobject_cast<QAbstractSocket *>(&device)) {
        connect(socket, &QAbstractSocket::stateChanged, this, &MeterLink::activity);
        connect(socket, &QAbstractSocket::errorOccurred, this, &MeterLink::activity);
    } else if (auto *port = qobject_cast<QSerialPort *>(&device)) {
        connect(port, &QSerialPort::errorOccurred, this, &MeterLink::activity);
    }
}

void MeterLink::announceTurnChange()
{
    QMetaObject::invokeMethod(this, &MeterLink::turnChanged, Qt::QueuedConnection);
}

MeterLink::ActivityWait MeterLink::waitForActivity(qint64 timeoutMs)
{
    return ActivityWait(this, &MeterLink::activity, std::chrono::milliseconds(std::max<qint64>(timeoutMs, 0)));
}

QCoro::Task<QString> MeterLink::SendGet(QString Command, bool LeaveOpen, int Timeout, bool GetAlso)
{
    co_return (co_await exchange(std::move(Command), LeaveOpen, Timeout, GetAlso)).answer;
}

QCoro::Task<MeterLink::Exchange> MeterLink::exchange(QString Command, bool LeaveOpen, int Timeout, bool GetAlso)
{
    return run(std::move(Command), LeaveOpen, Timeout, GetAlso, nullptr);
}

QCoro::Task<MeterLink::Exchange> MeterLink::exchangeWith(LinkSettings target, QString Command, int Timeout)
{
    co_return co_await run(std::move(Command), false, Timeout, true, &target);
}

QCoro::Task<MeterLink::Exchange> MeterLink::run(QString Command, bool LeaveOpen, int Timeout, bool GetAlso,
                                                const LinkSettings *target)
{
    const QByteArray command = Command.toLatin1();
    if (LeaveOpen && m_holder) {
        const Outcome outcome = co_await transfer(command, Timeout, GetAlso);
        report(Command, outcome);
        co_return Exchange{QString::fromLatin1(outcome.answer), m_open.kind, GetAlso && outcome.error.isEmpty()};
    }
    if (m_holder) {
        emit statusMessage(busyText(Command), LinkNote{LinkNote::Refused, Command});
        co_return Exchange{};
    }

    Turn turn(*this);
    const bool ready = co_await turn.ready();
    if (!ready) {
        emit statusMessage(busyText(Command), LinkNote{LinkNote::Refused, Command});
        co_return Exchange{};
    }
    if (!LeaveOpen) {
        // A named local: GCC 12 miscompiles a conditional temporary inside co_await.
        LinkSettings settings = m_settings();
        if (target)
            settings = *target;
        co_await openLink(settings);
    }
    const Outcome outcome = co_await transfer(command, Timeout, GetAlso);
    if (!LeaveOpen)
        closeLink();
    report(Command, outcome);
    co_return Exchange{QString::fromLatin1(outcome.answer), m_open.kind, GetAlso && outcome.error.isEmpty()};
}

QCoro::Task<bool> MeterLink::OpenComm()
{
    const bool held = co_await hold();
    if (!held)
        co_return false;
    co_await openHeld();
    co_return true;
}

bool MeterLink::CloseComm()
{
    release();
    return true;
}

QCoro::Task<bool> MeterLink::hold()
{
    if (m_holder)
        co_return false;
    auto turn = std::make_unique<Turn>(*this);
    const bool ready = co_await turn->ready();
    if (!ready)
        co_return false;
    m_holder = std::move(turn);
    m_held = m_settings();
    announceTurnChange(); // waiting exchanges learn that the link is now held
    co_return true;
}

QCoro::Task<> MeterLink::openHeld()
{
    if (m_holder)
        co_await openLink(m_held);
}

void MeterLink::closeHeld()
{
    if (m_holder)
        closeLink();
}

void MeterLink::release()
{
    if (!m_holder)
        return;
    closeLink();
    m_holder.reset();
}

void MeterLink::discardInput()
{
    // What the device has passed on is dropped. The device's own buffer is
    // not flushed: a read already signalled would then find it empty, which
    // QSerialPort takes for a read error (a device gone).
    if (isSerialKind(m_open.kind) && m_serial.isOpen()) {
        m_serial.readAll();
    } else if (m_open.kind == ConnectionEthernet && m_tcp) {
        m_tcp->readAll();
    }
    m_framer.reset(isSerialKind(m_open.kind) ? LineFramer::Ends::CrLf : LineFramer::Ends::AnyCrLf);
}

bool MeterLink::isLinkUp() const
{
    if (isSerialKind(m_open.kind))
        return m_serial.isOpen();
    return m_open.kind == ConnectionEthernet && m_tcp && m_tcp->state() == QAbstractSocket::ConnectedState;
}

QCoro::Task<> MeterLink::reopen()
{
    if (!m_holder)
        co_return;
    closeLink();
    co_await openLink(m_open);
}

QCoro::Task<> MeterLink::resync(int timeoutMs)
{
    if (!m_holder)
        co_return;
    if (!isSerialKind(m_open.kind)) {
        co_await reopen();
        co_return;
    }
    const int quietMs = scaledMs(timeoutMs);
    const QDeadlineTimer ceiling(kAnswerCeilingWaits * qint64(quietMs));
    discardInput();
    QDeadlineTimer quiet(quietMs);
    while (m_serial.isOpen() && !quiet.hasExpired() && !ceiling.hasExpired()) {
        co_await waitForActivity(std::min(quiet.remainingTime(), ceiling.remainingTime()));
        if (m_serial.isOpen() && m_serial.bytesAvailable() > 0) {
            discardInput();
            quiet.setRemainingTime(quietMs); // the line spoke: the quiet starts again
        }
    }
    discardInput();
}

QCoro::Task<> MeterLink::openLink(LinkSettings settings)
{
    m_open = settings;
    m_openFailure.clear();
    switch (settings.kind) {
    case ConnectionUSB:
    case ConnectionRS232:
        m_serial.setPortName(settings.kind == ConnectionUSB ? settings.usbPort : settings.rs232Port);
        m_serial.setBaudRate(serialBaud(settings));
        m_serial.setDataBits(QSerialPort::Data8);
        m_serial.setParity(QSerialPort::NoParity);
        m_serial.setStopBits(QSerialPort::OneStop);
        m_serial.setFlowControl(QSerialPort::NoFlowControl);
        if (!m_serial.open(QIODevice::ReadWrite)) {
            // A file or device that takes no terminal settings is no serial line.
            m_openFailure =
                m_serial.error() == QSerialPort::PermissionError           ? QStringLiteral("Permission denied")
                : m_serial.error() == QSerialPort::DeviceNotFoundError     ? QStringLiteral("No such file or directory")
                : m_serial.errorString().contains(QStringLiteral("ioctl")) ? QStringLiteral("Not a serial device")
                                                                           : m_serial.errorString();
        } else {
            // Not every device has modem lines (a pseudo-terminal has none).
            m_serial.setDataTerminalReady(true);
            m_serial.setRequestToSend(true);
            // USB adapters hold received bytes for their latency timer (16 ms
            // on FTDI) unless the driver is asked to pass them on at once.
            m_lowLatency = requestLowLatency(int(m_serial.handle()));
            errno = 0; // those calls fail on a pseudo-terminal; their error must not outlive them
            m_serial.clear(QSerialPort::Input);
            m_serial.readAll();
        }
        m_serial.clearError();
        m_framer.reset(LineFramer::Ends::CrLf);
        break;
    case ConnectionEthernet: {
        m_framer.reset(LineFramer::Ends::AnyCrLf);
        m_connectError.clear();
        m_tcp = new QTcpSocket(this);
        m_tcp->setReadBufferSize(kReadBufferBytes);
        watch(*m_tcp);
        bool portOk = false;
        const uint port = settings.ethernetPort.trimmed().toUInt(&portOk);
        if (!portOk || port == 0 || port > 65535) {
            m_connectError = QStringLiteral("Invalid TCP port: ") + settings.ethernetPort;
            m_openFailure = m_connectError;
            break;
        }
        m_tcp->connectToHost(settings.ethernetIP, static_cast<quint16>(port));
        QDeadlineTimer deadline(scaledMs(kTcpConnectTimeoutMs));
        while (m_tcp && m_tcp->state() != QAbstractSocket::ConnectedState) {
            if (m_tcp->state() == QAbstractSocket::UnconnectedState) {
                m_connectError = m_tcp->errorString();
                m_openFailure = m_tcp->error() == QAbstractSocket::HostNotFoundError
                                    ? QStringLiteral("No host of that name could be found")
                                    : m_connectError;
                break;
            }
            if (deadline.hasExpired()) {
                m_tcp->abort();
                m_connectError = kTcpTimeout;
                m_openFailure = m_connectError;
                break;
            }
            co_await waitForActivity(deadline.remainingTime());
        }
        break;
    }
    default:
        break;
    }
    if (settings.kind >= ConnectionUSB && settings.kind <= ConnectionRS232)
        m_portName = portNameFor(settings);
}

void MeterLink::closeLink()
{
    switch (m_open.kind) {
    case ConnectionUSB:
    case ConnectionRS232:
        if (m_serial.isOpen())
            m_serial.close();
        break;
    case ConnectionEthernet:
        if (m_tcp) {
            disconnect(m_tcp, nullptr, this, nullptr);
            m_tcp->abort();
            m_tcp->deleteLater();
            m_tcp = nullptr;
        }
        break;
    default:
        break;
    }
}

QCoro::Task<MeterLink::Outcome> MeterLink::transfer(QByteArray command, int timeoutMs, bool getAlso)
{
    // Hands over the transport's own task rather than awaiting it: one coroutine less per exchange.
    if (isSerialKind(m_open.kind))
        return serialTransfer(std::move(command), timeoutMs, getAlso);
    if (m_open.kind == ConnectionEthernet)
        return tcpTransfer(std::move(command), getAlso);
    return noTransfer();
}

QCoro::Task<MeterLink::Outcome> MeterLink::noTransfer()
{
    co_return Outcome{};
}

QCoro::Task<MeterLink::Outcome> MeterLink::serialTransfer(QByteArray command, int timeoutMs, bool getAlso)
{
    m_serialFailure.clear();
    if (!m_serial.isOpen()) {
        printDiagnostic(QStringLiteral("FALSE"));
        co_return Outcome{{}, serialError(kSerialNotOpen)};
    }
    if (m_serial.bytesToWrite() > 0) {
        const bool drained = co_await drainOutput(m_serial, scaledMs(kWriteReadyMs));
        if (!drained)
            printDiagnostic(QStringLiteral("TRUE"));
    }

    Outcome outcome;
    timeoutMs = scaledMs(timeoutMs);
    const QDeadlineTimer ceiling(kAnswerCeilingWaits * qint64(timeoutMs));
    m_serial.write(command);
    m_serial.flush(); // hand it to the device now rather than on the next pass of the event loop
    const bool sent = co_await drainOutput(m_serial, scaledMs(kSerialSendTimeoutMs));
    if (!sent)
        outcome.error = serialError(m_serialFailure.isEmpty() ? kSerialTimeout : m_serialFailure);
    else if (getAlso) {
        const Received received = co_await receiveLine(m_serial, command, timeoutMs, ceiling);
        if (received.line)
            outcome.answer = *received.line;
        else
            outcome.error = serialError(!received.failure.isEmpty()  ? received.failure
                                        : !m_serialFailure.isEmpty() ? m_serialFailure
                                                                     : kSerialTimeout);
    }
    if (!m_serialFailure.isEmpty() && isHangUp(m_serial.error()))
        m_serial.close(); // the device went away; the next opening tries afresh
    co_return outcome;
}

QCoro::Task<MeterLink::Outcome> MeterLink::tcpTransfer(QByteArray command, bool getAlso)
{
    if (!m_tcp || m_tcp->state() != QAbstractSocket::ConnectedState)
        co_return Outcome{{}, m_connectError.isEmpty() ? kTcpNotConnected : m_connectError};

    QPointer<QTcpSocket> socket = m_tcp;
    Outcome outcome;
    const int timeoutMs = scaledMs(m_tcpTimeoutMs);
    const QDeadlineTimer ceiling(kAnswerCeilingWaits * timeoutMs);
    sendNow(*socket, command);
    const bool sent = co_await drainOutput(*socket, scaledMs(kTcpSendTimeoutMs));
    if (!socket)
        co_return Outcome{{}, kTcpNotConnected};
    if (!sent)
        outcome.error = socket->state() == QAbstractSocket::ConnectedState ? kTcpTimeout : socket->errorString();
    else if (getAlso) {
        const Received received = co_await receiveLine(*socket, command, timeoutMs, ceiling);
        if (received.line)
            outcome.answer = *received.line;
        else if (!received.failure.isEmpty())
            outcome.error = received.failure;
        else if (!socket)
            outcome.error = kTcpNotConnected;
        else
            outcome.error = deviceFailed() ? socket->errorString() : kTcpTimeout;
    }
    co_return outcome;
}

void MeterLink::sendNow(QTcpSocket &socket, const QByteArray &command)
{
    // Straight to the connected socket when nothing waits in Qt's buffer:
    // a request is a dozen bytes that the kernel takes whole. Qt's buffered
    // write would switch the socket's write notifier on and off again around
    // it, and under the GLib event loop each switch wakes the loop: two
    // writes of its wake-up descriptor and a poll, each record of a
    // retrieval. Whatever the kernel does not take at once (a full send
    // buffer, an error) goes through Qt's own write, which waits and
    // reports as ever.
    qint64 done = 0;
    if (socket.bytesToWrite() == 0 && socket.socketDescriptor() >= 0) {
        const ssize_t sent = ::send(int(socket.socketDescriptor()), command.constData(), size_t(command.size()),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        done = sent > 0 ? qint64(sent) : 0;
    }
    if (done < command.size()) {
        socket.write(command.constData() + done, command.size() - done);
        socket.flush(); // hand it to the socket now rather than on the next pass of the event loop
    }
}

bool MeterLink::deviceFailed() const
{
    if (isSerialKind(m_open.kind))
        return !m_serialFailure.isEmpty();
    return !m_tcp || (m_tcp->state() != QAbstractSocket::ConnectedState && m_tcp->bytesAvailable() == 0);
}

QCoro::Task<bool> MeterLink::drainOutput(QIODevice &device, int timeoutMs)
{
    QPointer<QIODevice> guard(&device);
    QDeadlineTimer deadline(timeoutMs);
    while (guard && device.bytesToWrite() > 0) {
        if (deviceFailed() || deadline.hasExpired())
            co_return false;
        co_await waitForActivity(deadline.remainingTime());
    }
    co_return guard != nullptr;
}

QCoro::Task<MeterLink::Received> MeterLink::receiveLine(QIODevice &device, QByteArray command, int timeoutMs,
                                                        QDeadlineTimer ceiling)
{
    QPointer<QIODevice> guard(&device);
    QDeadlineTimer deadline(timeoutMs);
    while (guard) {
        const QByteArray fresh = device.isOpen() ? device.readAll() : QByteArray(); // a dropped socket closes itself
        if (!fresh.isEmpty()) {
            m_framer.append(fresh);
            deadline.setRemainingTime(timeoutMs); // the time-out bounds each wait, not the whole line
        }
        while (auto line = m_framer.takeLine()) {
            if (isStaleAnswer(command, *line)) // a late answer to an earlier command is passed over
                continue;
            // For a tagged command, of lines that came in together the last
            // one that carries its tag is its answer: one before it answered
            // an earlier request of the same kind (a record request's answer
            // does not say which record it is) or was no answer at all; the
            // lines after it are not answers either and are dropped.
            if (hasAnswerTag(command))
                while (auto later = m_framer.takeLine())
                    if (carriesOwnTag(command, *later))
                        line = later;
            co_return Received{line, {}};
        }
        if (m_framer.lineTooLong())
            co_return Received{std::nullopt, answerTooLong()};
        if (deviceFailed() || deadline.hasExpired())
            break;
        if (ceiling.hasExpired())
            co_return Received{std::nullopt, answerIncomplete(kAnswerCeilingWaits * timeoutMs)};
        co_await waitForActivity(std::min(deadline.remainingTime(), ceiling.remainingTime()));
    }
    co_return Received{};
}

void MeterLink::report(const QString &command, const Outcome &outcome)
{
    emit statusMessage(QStringLiteral("Sent: ") + command + QStringLiteral("   To: ") + m_portName +
                           QStringLiteral("   Received: ") + QString::fromLatin1(outcome.answer) + outcome.error,
                       LinkNote{LinkNote::Sent, command});
}

void MeterLink::printDiagnostic(const QString &line)
{
    if (m_diagnosticsOnStdout)
        QTextStream(stdout) << line << Qt::endl;
    emit diagnosticLine(line);
}
