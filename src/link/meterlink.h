#pragma once

#include "async/signalwait.h"
#include "link/connection.h"
#include "link/lineframer.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QTcpSocket>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

// The link to a meter: one serial port for the whole run, a fresh TCP socket
// per opening, and the exchange of one command for one answer line.
//
// Exchanges are served one at a time, first come first served; a waiting
// exchange suspends, it never blocks the event loop. A caller can hold the
// link across several exchanges (OpenComm ... SendGet(LeaveOpen = true) ...
// CloseComm); while it is held, every other exchange returns an empty answer
// at once and the status line says that the meter is busy.
// What a status line of the link tells.
struct LinkNote {
    enum Kind { Refused, Sent };
    Kind kind = Sent;
    QString command;
};
Q_DECLARE_METATYPE(LinkNote)

class MeterLink : public QObject
{
    Q_OBJECT

public:
    using SettingsSource = std::function<LinkSettings()>;

    explicit MeterLink(SettingsSource settings, QObject *parent = nullptr);
    ~MeterLink() override;

    // Sends Command unchanged and, with GetAlso, returns one answer line
    // without its end; empty after a time-out, a link error, or while another
    // caller holds the link. Timeout bounds each wait for more data on a
    // serial link; a TCP link waits its own time-out (setTcpTimeout), both
    // scaled by the time scale. With LeaveOpen the caller holds
    // the link (OpenComm) and it is neither opened nor closed here.
    QCoro::Task<QString> SendGet(QString Command, bool LeaveOpen, int Timeout, bool GetAlso);

    // SendGet, also telling which connection kind the exchange went over
    // (-1 when nothing was sent): the page may have changed meanwhile.
    struct Exchange {
        QString answer;
        int kind = -1;
        bool answered = false; // a line arrived (an empty one too)
    };
    QCoro::Task<Exchange> exchange(QString Command, bool LeaveOpen, int Timeout, bool GetAlso);
    // One exchange over a link opened with `target` rather than the settings
    // of the moment its turn comes: a request made for one meter reaches
    // that meter, whatever was chosen while it waited.
    QCoro::Task<Exchange> exchangeWith(LinkSettings target, QString Command, int Timeout);

    // Takes the link for the caller and opens it with the current settings.
    // Waits for an exchange in flight to finish. Returns false only when
    // another caller holds the link; a device that fails to open shows up in
    // the exchanges that follow, as it does for a normal exchange.
    QCoro::Task<bool> OpenComm();
    // Closes the held link and lets other exchanges in again.
    bool CloseComm();

    // The same in steps, for a caller that opens and closes the link more
    // than once while it keeps others out (the firmware loader): take the
    // link without opening it, open and close it, let it go (closing it if
    // open). The settings are those of the moment the link was taken, for
    // every opening until it is let go: the target of a long operation does
    // not change under it.
    QCoro::Task<bool> hold();
    QCoro::Task<> openHeld();
    void closeHeld();
    void release();

    // For the holder of the link: drops what has arrived and not been taken,
    // as an opening does, so a late answer cannot pass for the next one's.
    void discardInput();
    // For the holder: whether the held link is still open (a TCP peer may
    // have closed it, a serial device gone away), and opening it again with
    // the settings it was first opened with.
    bool isLinkUp() const;
    QCoro::Task<> reopen();
    // For the holder, after a request that got no usable answer: makes sure
    // nothing the meter still sends for it can pass for the next answer. A
    // TCP link is opened afresh (what arrives on the old connection goes
    // with it); a serial link drops what comes in until the line has been
    // quiet for `timeoutMs`, for at most five such waits.
    QCoro::Task<> resync(int timeoutMs);

    // How long a TCP exchange waits for more of its answer (1000 ms unless
    // set), and whether diagnostic lines also go to standard output (they
    // do unless turned off, for a caller whose standard output is data).
    void setTcpTimeout(int ms) { m_tcpTimeoutMs = ms; }
    void setDiagnosticsOnStdout(bool on) { m_diagnosticsOnStdout = on; }

    // Why the last opening failed, in the system's words (empty when it did
    // not): "Permission denied", "No such file or directory", "Not a serial
    // device" for a serial device; the connection's error for TCP.
    const QString &openFailure() const { return m_openFailure; }

    // Whether the last serial opening got the device's low-latency mode.
    bool lowLatency() const { return m_lowLatency; }

    const QString &PortName() const { return m_portName; }
    bool isHeld() const { return m_holder != nullptr; }
    // Bytes of an unfinished answer line held for the exchange in flight.
    qsizetype bufferedAnswerBytes() const { return m_framer.pending().size(); }
    // True while an exchange is in flight or waiting, or the link is held.
    bool isBusy() const { return !m_queue.empty(); }

    static QString serialLibraryVersion();
    static QString busyText(const QString &command);

signals:
    // A line for the status line: `command` refused while another caller
    // holds the link, or sent with what came back.
    void statusMessage(const QString &text, LinkNote note);
    // A diagnostic line that was also written to standard output.
    void diagnosticLine(const QString &line);

    // Internal wake-ups, always delivered through the event loop.
    void activity();
    void turnChanged();

private:
    class Turn;
    struct Outcome {
        QByteArray answer;
        QString error;
    };
    struct Received {
        std::optional<QByteArray> line;
        QString failure; // set when the answer was too long or never ended
    };

    QCoro::Task<Exchange> run(QString Command, bool LeaveOpen, int Timeout, bool GetAlso, const LinkSettings *target);
    QCoro::Task<> openLink(LinkSettings settings);
    void closeLink();
    QCoro::Task<Outcome> transfer(QByteArray command, int timeoutMs, bool getAlso);
    QCoro::Task<Outcome> serialTransfer(QByteArray command, int timeoutMs, bool getAlso);
    QCoro::Task<Outcome> tcpTransfer(QByteArray command, bool getAlso);
    QCoro::Task<bool> drainOutput(QIODevice &device, int timeoutMs);
    QCoro::Task<Received> receiveLine(QIODevice &device, QByteArray command, int timeoutMs, QDeadlineTimer ceiling);
    using ActivityWait = SignalWait<MeterLink, void (MeterLink::*)()>;
    ActivityWait waitForActivity(qint64 timeoutMs);
    QCoro::Task<Outcome> noTransfer();
    bool deviceFailed() const;
    // Writes a request to the connected socket at once (see the definition).
    static void sendNow(QTcpSocket &socket, const QByteArray &command);
    void watch(QIODevice &device);
    void report(const QString &command, const Outcome &outcome);
    void printDiagnostic(const QString &line);
    void announceTurnChange();

    SettingsSource m_settings;
    QSerialPort m_serial;
    QString m_serialFailure; // set when the serial device failed during an exchange
    QPointer<QTcpSocket> m_tcp;
    QString m_connectError; // why the last TCP opening did not connect
    QString m_openFailure;  // why the last opening failed, either kind
    LinkSettings m_open;    // settings of the last opening; its closing uses the same kind
    LinkSettings m_held;    // settings taken with the link, for every opening while it is held
    QString m_portName;
    LineFramer m_framer;
    int m_tcpTimeoutMs = kTcpReceiveTimeoutMs;
    bool m_diagnosticsOnStdout = true;
    bool m_lowLatency = false;

    std::deque<quint64> m_queue; // front: the exchange or holder that owns the link
    quint64 m_nextTicket = 0;
    std::unique_ptr<Turn> m_holder;
};
