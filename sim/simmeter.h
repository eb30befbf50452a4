#pragma once

#include "metermodel.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTcpSocket;

// A simulated NBX meter on a TCP port, a pseudo-terminal and the UDP
// discovery port, with faults on demand. Test and demo equipment: it runs on
// the caller's event loop and never blocks it.
class SimMeter : public QObject
{
    Q_OBJECT

public:
    enum class Transport { Tcp, Serial, Discovery };

    // What happens to an answer on its way out.
    enum class Fault {
        None,
        Silent,        // no answer
        Delay,         // answer after `ms`
        ByteByByte,    // one byte every `ms`
        Garbage,       // a line of garbage instead of the answer
        CutAndDrop,    // half the answer, then the connection is dropped (the pty closed)
        CrOnly,        // the line ends with CR alone
        LfOnly,        // the line ends with LF alone
        OneMore,       // one character too many
        OneLess,       // one character too few
        ExtraLine,     // an unsolicited line after the answer
        PreviousFirst, // the previous command's answer again, then this one's (a late answer)
        Replace,       // `text` instead of the answer (a count of -1, a record that is none)
    };
    struct FaultPlan {
        FaultPlan(Fault f = Fault::None, int delayMs = 0, QByteArray replacement = {})
            : fault(f), ms(delayMs), text(std::move(replacement))
        {}
        Fault fault;
        int ms;
        QByteArray text; // for Replace
    };

    enum class DiscoveryFault { None, Silent, Twice, Short29, Long31 };

    struct Options {
        MeterOptions meter;
        QByteArray mac = QByteArray::fromHex("001122AABBCC");
        QList<QByteArray> otherMacs; // further meters answering discovery from this address
        int records = 0;             // prefilled records of a night
        bool paced = false;          // serial output as slow as a 115200-baud line
        int eraseMs = 1500;          // how long "L2x" keeps the meter busy
        int loaderStartMs = 1000;    // from the reset byte until the loader takes lines
        bool keepLog = true;         // keep what arrived (log(), received()); off for long runs
        bool logsInRealTime = false; // the store grows as the trigger mode and its period say
    };

    struct Received {
        Transport transport;
        QByteArray bytes;
        QDateTime time;
    };

    explicit SimMeter(Options options, QObject *parent = nullptr);
    ~SimMeter() override;

    // The simulated time; the wall clock unless replaced.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

    bool listenTcp(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 10001);
    quint16 tcpPort() const { return m_tcpPort; }
    // Opens the pseudo-terminal; returns its device path (empty on failure).
    // With `symlink`, a link of that name also names it, until a hang-up.
    QString openPty(const QString &symlink = {});
    // Opens the pseudo-terminal under a name of its own (a link in a folder
    // of this meter's), and returns that name. A program that reopens the
    // name after a hang-up finds nothing there, where /dev/pts/N may by then
    // be another process's pseudo-terminal: tests run side by side stay apart.
    QString openPtyUnderOwnName();
    QString ptyPath() const { return m_ptyPath; }
    bool listenDiscovery(const QHostAddress &address = QHostAddress::AnyIPv4, quint16 port = 30718);
    quint16 discoveryPort() const { return m_udp ? m_udp->localPort() : 0; }

    // A fault for one command, or for every command when `command` is empty.
    void setFault(const QByteArray &command, FaultPlan plan);
    void clearFaults() { m_faults.clear(); }
    void setRefuseConnections(bool refuse);
    void setDiscoveryFault(DiscoveryFault fault) { m_discoveryFault = fault; }
    // Closes the pseudo-terminal, as when a cable is pulled: its link goes too,
    // as a USB adapter's device does.
    void hangUpPty();

    MeterModel &model() { return m_model; }
    const QList<Received> &log() const { return m_log; }
    QByteArray received(Transport transport) const;
    bool inLoader() const { return m_state == State::Loader; }
    const QList<QByteArray> &firmwareImage() const { return m_image; }

    static QByteArray discoveryAnswer(const QByteArray &mac, int size = 30);

signals:
    void commandHandled(const QByteArray &command);
    void loaderLineHandled(const QByteArray &line, bool valid);

private:
    enum class State { Normal, Restarting, Loader };
    struct Channel;

    void receive(Channel &channel, const QByteArray &bytes);
    void process(Channel &channel);
    void processLoader(Channel &channel);
    void answer(Channel &channel, const QByteArray &command, const QByteArray &line);
    void write(Channel &channel, const QByteArray &bytes);
    void drop(Channel &channel);
    void takeNextClient();
    void answerDiscovery();
    FaultPlan faultFor(const QByteArray &command) const;

    Options m_options;
    MeterModel m_model;
    State m_state = State::Normal;
    bool m_erasing = false;
    QList<QByteArray> m_image;
    QByteArray m_previousAnswer; // the last answer line, for a late answer on demand
    QList<Received> m_log;
    QHash<QByteArray, FaultPlan> m_faults;
    DiscoveryFault m_discoveryFault = DiscoveryFault::None;

    QTcpServer m_server;
    QHostAddress m_tcpAddress;
    quint16 m_tcpPort = 0;
    qint64 m_lastLogMs = 0; // the trigger's last record, when the store grows in real time
    std::unique_ptr<Channel> m_tcp;
    std::unique_ptr<Channel> m_serial;
    int m_master = -1;
    int m_slave = -1;
    QString m_ptyPath;
    QString m_ptyLink;
    std::unique_ptr<QTemporaryDir> m_ptyFolder;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QUdpSocket> m_udp;
};
