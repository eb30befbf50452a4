/*
 * Drives a MeterLink against peers the tests run themselves, a pseudo-terminal for serial and a
 * TCP peer, and compares the answer, the status line and the bytes that reached the peer. Before a
 * test body runs, init() builds a new link that reads its settings through a callback. The body
 * then points m_settings at a peer with useTcp() or useSerial(), tells the peer how to reply, and
 * runs exchanges through sendGet(). That helper waits in a nested event loop, so the tests' timers
 * keep firing during an exchange and can drop the peer, change the settings or sample the link
 * while it waits.
 */
#include "heartbeat.h"
#include "link/meterlink.h"
#include "peers.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

// lineEnds_data() passes its pieces through a test column, and both addColumn and QFETCH need the
// list type known to the meta-type system.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {
// Spins an event loop until the task has finished and returns its result, so a test body can read
// as a plain sequence. It takes an rvalue because waiting uses the task up.
template <typename T> T await(QCoro::Task<T> &&task)
{
    return QCoro::waitFor(std::move(task));
}
} // namespace

// Qt Test runs each private slot as a test, once for each row of the matching _data slot, with
// init() before and cleanup() after every run. The helpers above the slots section are ordinary
// methods and are not run as tests.
class TestMeterLink : public QObject
{
    Q_OBJECT

    LinkSettings m_settings;
    // Held by pointer so that a test can destroy the link in the middle of an exchange and build
    // another.
    std::unique_ptr<MeterLink> m_link;
    // The latest status message; each new one replaces the one before, so compare it before
    // starting another exchange.
    QString m_status;
    // Every diagnostic line since init(), in order of arrival.
    QStringList m_diagnostics;

    // Changes the settings and not the link itself, which picks them up through its callback. The
    // port goes in as text.
    void useTcp(const TcpPeer &peer)
    {
        m_settings.kind = ConnectionEthernet;
        m_settings.ethernetIP = peer.address();
        m_settings.ethernetPort = QString::number(peer.port());
    }
    void useSerial(const QString &device)
    {
        m_settings.kind = ConnectionUSB;
        m_settings.usbPort = device;
    }
    // Runs one exchange to its end. The order of the arguments differs from SendGet's: here the
    // time-out comes second and leaveOpen last. So sendGet("a", 1000, true, true) waits for an
    // answer on a link that the caller already holds, while the defaults open and close a
    // connection for the one exchange.
    QString sendGet(const QString &command, int timeout = 1000, bool getAlso = true, bool leaveOpen = false)
    {
        return await(m_link->SendGet(command, leaveOpen, timeout, getAlso));
    }

private slots:
    // Also called by hand in destroyingTheLinkEndsItsExchanges() to get a second link. It clears
    // m_settings, so a peer has to be chosen again afterwards.
    void init()
    {
        m_settings = {};
        m_status.clear();
        m_diagnostics.clear();
        // The link gets a function and not a copy, so a change to m_settings after this point is
        // visible to it. kindIsFixedForOneExchange() depends on that.
        m_link = std::make_unique<MeterLink>([this] { return m_settings; });
        connect(m_link.get(), &MeterLink::statusMessage, this, [this](const QString &text) { m_status = text; });
        connect(m_link.get(), &MeterLink::diagnosticLine, this, [this](const QString &line) { m_diagnostics << line; });
    }
    // Runs after the test function has returned, so the link outlives the peers that were local to
    // the test.
    void cleanup() { m_link.reset(); }

    // Line ends: serial lines end only at CR LF; TCP lines at CR, LF, CR LF or LF CR.
    void lineEnds_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QString>("answer");

        QTest::newRow("serial CR LF") << true << QList<QByteArray>{" 19.29m\r\n"} << " 19.29m";
        QTest::newRow("serial lone CR and LF stay in the line")
            << true << QList<QByteArray>{"a\rb\nc\r\n"} << "a\rb\nc";
        // No LF ever follows, so this row ends by the 300 ms time-out with an empty answer; the
        // bytes already read are not handed out.
        QTest::newRow("serial CR alone is no line end") << true << QList<QByteArray>{"abc\r"} << "";
        QTest::newRow("serial end split across reads") << true << QList<QByteArray>{"ab", "c\r", "\n"} << "abc";
        QTest::newRow("serial first of two lines") << true << QList<QByteArray>{"one\r\ntwo\r\n"} << "one";
        QTest::newRow("tcp CR LF") << false << QList<QByteArray>{"abc\r\n"} << "abc";
        QTest::newRow("tcp CR") << false << QList<QByteArray>{"abc\r"} << "abc";
        QTest::newRow("tcp LF") << false << QList<QByteArray>{"abc\n"} << "abc";
        // The LF alone completes the line; the CR after it must not show up in the answer.
        QTest::newRow("tcp LF CR") << false << QList<QByteArray>{"abc\n\r"} << "abc";
        QTest::newRow("tcp end split across reads") << false << QList<QByteArray>{"ab", "c", "\r"} << "abc";
    }
    void lineEnds()
    {
        QFETCH(bool, serial);
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QString, answer);

        // The concrete peer is needed first for its path or address; after that both transports
        // share the same checks through the base class.
        std::unique_ptr<Peer> peer;
        if (serial) {
            auto pty = std::make_unique<PtyPeer>();
            useSerial(pty->path());
            peer = std::move(pty);
        } else {
            auto tcp = std::make_unique<TcpPeer>();
            useTcp(*tcp);
            peer = std::move(tcp);
        }
        // The pieces go out 30 ms apart, so even a row of three is complete after about 60 ms,
        // well inside the time-out.
        peer->setResponder([pieces](const QByteArray &, const Peer::Reply &reply) { sendInPieces(reply, pieces, 30); });

        QCOMPARE(sendGet("ix", 300), answer);
        // The command goes out exactly as given, with no line end added.
        QCOMPARE(peer->received, QByteArray("ix"));
    }

    // Low-latency mode is asked for on every serial opening; a
    // pseudo-terminal refuses it and the exchange goes on as before.
    void lowLatencyRefusedByAPseudoTerminal()
    {
        PtyPeer pty;
        useSerial(pty.path());
        pty.replyInTurn({"i,00000002,00000006,00000012,00000345\r\n"});
        QCOMPARE(sendGet("ix"), "i,00000002,00000006,00000012,00000345");
        QVERIFY(!m_link->lowLatency());
        QCOMPARE(pty.received, QByteArray("ix"));
    }

    // A CR at the end of one read and an LF at the start of the next are one
    // line end; the next line on the held link is not an empty one.
    void tcpSplitPairOnHeldLink()
    {
        TcpPeer peer;
        useTcp(peer);
        // The CR completes "one" at once, and its LF arrives only with the second reply. Were that
        // LF taken as a line end of its own, the second exchange would return an empty string
        // instead of "two".
        peer.replyInTurn({"one\r", "\ntwo\r\n"});
        QVERIFY(await(m_link->OpenComm()));
        QCOMPARE(sendGet("a", 1000, true, true), "one");
        QCOMPARE(sendGet("b", 1000, true, true), "two");
        m_link->CloseComm();
        // A single connection shows that both exchanges ran on the held link; a reopened one would
        // have hidden the stray LF.
        QCOMPARE(peer.connections, 1);
    }

    // The status line of each outcome, in the order of the failure table.
    void statusLine_data()
    {
        // In the status column %1 stands for the pseudo-terminal's path and %2 for the loopback
        // address. Both are known only at run time, so statusLine() fills them in.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("status");

        QTest::newRow("tcp answer") << "tcp answer"
                                    << "i,1"
                                    << "Sent: ix   To: %2   Received: i,1";
        QTest::newRow("tcp send only") << "tcp send only"
                                       << ""
                                       << "Sent: ix   To: %2   Received: ";
        QTest::newRow("serial silent") << "serial silent"
                                       << ""
                                       << "Sent: ix   To: %1   Received: Error: Timeout during operation";
        QTest::newRow("serial missing device")
            << "serial missing"
            << ""
            << "Sent: ix   To: /dev/velmora-no-such-tty   Received: Error: Instance not yet connected";
        QTest::newRow("serial empty port") << "serial empty"
                                           << ""
                                           << "Sent: ix   To:    Received: Error: Instance not yet connected";
        QTest::newRow("tcp silent") << "tcp silent"
                                    << ""
                                    << "Sent: ix   To: %2   Received: Connection timed out";
        QTest::newRow("tcp refused") << "tcp refused"
                                     << ""
                                     << "Sent: ix   To: %2   Received: Connection refused";
        QTest::newRow("tcp dropped mid-line") << "tcp dropped"
                                              << ""
                                              << "Sent: ix   To: %2   Received: The remote host closed the connection";
        // With a connection kind that names no transport, the exchange still reports a status
        // line, but with no address and no error text.
        QTest::newRow("no transport") << "none"
                                      << ""
                                      << "Sent: ix   To:    Received: ";
    }
    void statusLine()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, result);
        QFETCH(QString, status);

        // Both peers exist in every row, even where the scenario uses one or none, because the
        // expected text is filled in from them below.
        TcpPeer tcp;
        PtyPeer pty;
        bool getAlso = true;
        if (scenario.startsWith("tcp"))
            useTcp(tcp);
        if (scenario == "tcp answer")
            tcp.replyInTurn({"i,1\r\n"});
        if (scenario == "tcp send only")
            getAlso = false;
        // Listening on port 0 obtains a free port. The server is destroyed at the end of this
        // block, so nothing listens there when the link connects.
        if (scenario == "tcp refused") {
            QTcpServer closed;
            QVERIFY(closed.listen(ownLoopback(), 0));
            m_settings.ethernetPort = QString::number(closed.serverPort());
        }
        if (scenario == "tcp dropped")
            tcp.setResponder([&tcp](const QByteArray &, const Peer::Reply &reply) {
                // The line is left without an end, so the link must drop these bytes and return an
                // empty answer. The flush hands them to the system before the connection is
                // closed.
                reply("i,000");
                tcp.client()->flush();
                tcp.client()->disconnectFromHost();
            });
        if (scenario == "serial silent")
            useSerial(pty.path());
        if (scenario == "serial missing")
            useSerial("/dev/velmora-no-such-tty");
        if (scenario == "serial empty")
            useSerial("");
        if (scenario == "none")
            m_settings.kind = 7;

        QCOMPARE(sendGet("ix", 300, getAlso), result);
        // Uses replace() and not arg(), because arg() fills the lowest marker present: in a row
        // that has only %2 the first value, the serial path, would land in the address's place.
        QCOMPARE(m_status, QString(status).replace("%1", pty.path()).replace("%2", ownLoopbackText()));
        // The diagnostic line belongs to a serial port that could not be opened. A port that opens
        // and stays silent, and every TCP outcome, must leave none.
        if (scenario == "serial missing" || scenario == "serial empty")
            QCOMPARE(m_diagnostics, QStringList{"FALSE"});
        else
            QVERIFY(m_diagnostics.isEmpty());
        // Without an answer to wait for, sendGet() can return before the peer has read the bytes,
        // so this check retries.
        if (scenario == "tcp send only")
            QTRY_COMPARE(tcp.received, QByteArray("ix"));
    }

    // The time-out bounds each wait for more data, not the whole line.
    void timeoutBoundsEachWait_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::newRow("serial") << true;
        QTest::newRow("tcp") << false;
    }
    void timeoutBoundsEachWait()
    {
        QFETCH(bool, serial);
        PtyPeer pty;
        TcpPeer tcp;
        // The two peers are of different types, so one side is cast to the base class to give the
        // conditional a common type.
        Peer &peer = serial ? static_cast<Peer &>(pty) : tcp;
        serial ? useSerial(pty.path()) : useTcp(tcp);
        const int timeout = 1000; // TCP always waits 1000 ms
        // 1000 * 3 / 5 gives 600 ms. Each wait stays below the 1000 ms time-out, while the two
        // gaps between three pieces add up to 1200 ms, which a limit on the whole line would cut
        // off.
        const int gap = timeout * 3 / 5;
        peer.setResponder([gap](const QByteArray &, const Peer::Reply &reply) {
            sendInPieces(reply, {"i,0", "01", "\r\n"}, gap);
        });

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(sendGet("ix", timeout), "i,001");
        // Guards the test itself: had the pieces arrived sooner, the answer would prove nothing
        // about the time-out.
        QVERIFY2(clock.elapsed() >= 2 * gap, "the answer took longer than one time-out in all");
    }

    void silentPeerTimesOutInTime_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("expected");
        QTest::newRow("serial 1000 ms") << true << 1000 << 1000;
        // Asks for 100 ms and expects 1000, so a TCP exchange that began to honour the argument
        // would fail the lower bound.
        QTest::newRow("tcp ignores the time-out") << false << 100 << 1000;
    }
    void silentPeerTimesOutInTime()
    {
        QFETCH(bool, serial);
        QFETCH(int, timeout);
        QFETCH(int, expected);
        PtyPeer pty;
        TcpPeer tcp;
        serial ? useSerial(pty.path()) : useTcp(tcp);

        // Started before the exchange so that it covers all of it; a link that blocked the thread
        // while waiting would show as one long gap between beats.
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(sendGet("ix", timeout), QString());
        const qint64 elapsed = clock.elapsed();
        // For an expected 1000 ms this accepts 995 to 1499 ms: a little slack for timers that fire
        // early, more for a busy machine.
        QVERIFY2(elapsed >= expected - 5, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < expected + 500, qPrintable(QString::number(elapsed)));
        // The event loop stayed live the whole time.
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(expected),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // Bytes after a line end come first in the next receive while the link is
    // held; a new opening discards them.
    void leftoversOnHeldSerialLink()
    {
        PtyPeer pty;
        useSerial(pty.path());
        // One reply goes out for each command. "a" brings "one", "two" and the start of a third
        // line; "b" is answered from the buffer while its own reply adds "ee"; "c" gets no reply
        // and completes "thr" and "ee" to "three".
        pty.replyInTurn({"one\r\ntwo\r\nthr", "ee\r\n"});
        QVERIFY(await(m_link->OpenComm()));
        QCOMPARE(sendGet("a", 300, true, true), "one");
        QCOMPARE(sendGet("b", 300, true, true), "two");
        QCOMPARE(sendGet("c", 300, true, true), "three");
        // Each command is still sent, even when its answer already lies in the buffer.
        QCOMPARE(pty.received, QByteArray("abc"));
        m_link->CloseComm();

        pty.replyInTurn({});
        // Written while the link is closed, with time to arrive. If the next opening kept these
        // bytes, "d" would return "stale" instead of timing out.
        pty.write("stale\r\n");
        QTest::qWait(50);
        QCOMPARE(sendGet("d", 200), QString());
        QCOMPARE(m_status, QString("Sent: d   To: %1   Received: Error: Timeout during operation").arg(pty.path()));
    }

    // A partial line left by a time-out stays in the buffer of a held link.
    void partialLineStaysAfterTimeout()
    {
        PtyPeer pty;
        useSerial(pty.path());
        pty.replyInTurn({"par", "tial\r\n"});
        QVERIFY(await(m_link->OpenComm()));
        // The time-out returns an empty string, not the "par" received so far; the next exchange
        // then joins it to "tial".
        QCOMPARE(sendGet("a", 200, true, true), QString());
        QCOMPARE(sendGet("b", 200, true, true), "partial");
        m_link->CloseComm();
    }

    void unplugMidExchangeReportsTheDevice()
    {
        auto pty = std::make_unique<PtyPeer>();
        useSerial(pty->path());
        pty->setResponder([&pty](const QByteArray &, const Peer::Reply &reply) {
            reply("i,0");
            // Hangs up after part of a line has arrived, while the link is waiting for the rest.
            QTimer::singleShot(50, [&pty] { pty->hangUp(); });
        });
        Heartbeat heartbeat;
        QCOMPARE(sendGet("ix", 1000), QString());
        // Compares the text only up to "Error: " and the device's path; hostilePeers() checks the
        // full wording for a hang-up.
        QVERIFY2(m_status.startsWith(QString("Sent: ix   To: %1   Received: Error: ").arg(pty->path())),
                 qPrintable(m_status));
        QVERIFY(heartbeat.longestGapMs() < Heartbeat::boundFor(1000));
    }

    // Two exchanges started together go out one after the other, in order,
    // each on its own connection, and both complete.
    void exchangesAreServedInOrder()
    {
        TcpPeer peer;
        useTcp(peer);
        QStringList events;
        peer.setResponder([&events](const QByteArray &chunk, const Peer::Reply &reply) {
            events << "meter got " + QString::fromLatin1(chunk);
            // The delay leaves room for the second command to overtake. If the exchanges
            // overlapped, "meter got rx" would be listed before "first: IX".
            QTimer::singleShot(100, [reply, chunk] { reply(chunk.toUpper() + "\r\n"); });
        });

        auto first =
            m_link->SendGet("ix", false, 1000, true).then([&](const QString &answer) { events << "first: " + answer; });
        auto second = m_link->SendGet("rx", false, 1000, true).then([&](const QString &answer) {
            events << "second: " + answer;
        });
        QVERIFY(m_link->isBusy());
        // Waiting for the second first is deliberate: it can complete only after the first has,
        // and the recorded events then prove the order.
        QCoro::waitFor(second);
        QCoro::waitFor(first);
        QCOMPARE(events, (QStringList{"meter got ix", "first: IX", "meter got rx", "second: RX"}));
        QCOMPARE(peer.connections, 2);
        QVERIFY(!m_link->isBusy());
    }

    // While a caller holds the link, other exchanges return at once with the
    // busy message and never reach the meter; the holder's conversation goes on.
    void heldLinkKeepsOthersOut()
    {
        TcpPeer peer;
        useTcp(peer);
        // Trimming removes the command's own CR LF, so the reply is a single line; a lone CR is
        // enough to end it on TCP.
        peer.setResponder(
            [](const QByteArray &chunk, const Peer::Reply &reply) { reply("ok " + chunk.trimmed() + "\r"); });

        QVERIFY(await(m_link->OpenComm()));
        QVERIFY(m_link->isHeld());
        QCOMPARE(sendGet(":10000000\r\n", 1000, true, true), "ok :10000000");

        QElapsedTimer clock;
        clock.start();
        // The leaveOpen argument tells the callers apart: the holder passes true, and this
        // exchange, with the default false, is treated as an outsider.
        QCOMPARE(sendGet("rx"), QString());
        QVERIFY(clock.elapsed() < 50);
        QCOMPARE(m_status, MeterLink::busyText("rx"));
        QVERIFY(!await(m_link->OpenComm()));

        QCOMPARE(sendGet(":00000001FF\r\n", 1000, true, true), "ok :00000001FF");
        QVERIFY(m_link->CloseComm());
        QVERIFY(!m_link->isHeld());
        // Checked before the link is used again, so it shows that the refused "rx" sent nothing to
        // the peer.
        QCOMPARE(peer.received, QByteArray(":10000000\r\n:00000001FF\r\n"));
        QCOMPARE(peer.connections, 1);

        QCOMPARE(sendGet("rx"), "ok rx");
    }

    // An exchange already waiting when another caller takes hold of the link
    // gives up with the busy message instead of waiting for the whole hold.
    void waitingExchangeGivesWayToHolder()
    {
        TcpPeer peer;
        useTcp(peer);
        peer.setResponder([](const QByteArray &chunk, const Peer::Reply &reply) {
            QTimer::singleShot(50, [=] { reply(chunk + "\r\n"); });
        });
        // The order of these three calls is the test. "ix" is in flight for 50 ms, the hold queues
        // behind it and "rx" behind the hold. When "ix" ends the hold is granted, and "rx" must
        // give up rather than wait for CloseComm().
        auto inFlight = m_link->SendGet("ix", false, 1000, true);
        auto holding = m_link->OpenComm();
        auto waiting = m_link->SendGet("rx", false, 1000, true);
        QCOMPARE(QCoro::waitFor(inFlight), "ix");
        QVERIFY(QCoro::waitFor(holding));
        QCOMPARE(QCoro::waitFor(waiting), QString());
        QCOMPARE(m_status, MeterLink::busyText("rx"));
        m_link->CloseComm();
        QCOMPARE(peer.received, QByteArray("ix"));
    }

    // A window that closes mid-exchange takes its link along; the exchange
    // never resumes into the destroyed link.
    // Destroying the link ends every exchange still waiting, the one in
    // flight, one queued behind it and a held link's: their coroutines
    // unwind (locals destroyed, frames freed) and their callers see
    // OperationAbandoned instead of an answer.
    void destroyingTheLinkEndsItsExchanges()
    {
        TcpPeer peer;
        useTcp(peer);
        // Counts destructions of a coroutine's local variable, which shows that the frame was
        // really unwound and not just left suspended.
        struct Sentinel {
            int &ended;
            ~Sentinel() { ++ended; }
        };
        int unwound = 0, abandoned = 0, answered = 0;
        // The command is taken by value so that it lives in the coroutine's frame. The lambda and
        // the counters it refers to must outlive the coroutines, so they are locals of the whole
        // test.
        auto caller = [&](MeterLink &link, QString command) -> QCoro::Task<> {
            Sentinel sentinel{unwound};
            try {
                co_await link.SendGet(command, false, 1000, true);
                ++answered;
            } catch (const OperationAbandoned &) {
                ++abandoned;
            }
        };
        // The returned tasks are dropped; the coroutines run on without them until they end or the
        // link is destroyed.
        caller(*m_link, "ix");
        caller(*m_link, "rx"); // waits for its turn
        QTRY_COMPARE(peer.received, QByteArray("ix"));
        m_link.reset();
        // Compared without returning to the event loop, so destroying the link must have ended
        // both coroutines before reset() returned.
        QCOMPARE(unwound, 2);
        QCOMPARE(abandoned, 2);
        // Outlasts the 1000 ms time-out, so that a timer still pointing at the old exchange would
        // have fired by now.
        QTest::qWait(1200);
        QCOMPARE(answered, 0);

        // A held link, with a retrieval-like caller waiting in an exchange.
        init();
        useTcp(peer);
        auto holder = [&](MeterLink &link) -> QCoro::Task<> {
            Sentinel sentinel{unwound};
            const bool held = co_await link.OpenComm();
            if (!held)
                co_return;
            co_await link.SendGet("L40000000000x", true, 1000, true);
            ++answered;
        };
        holder(*m_link);
        // Compares the end only, because the peer still has the "ix" of the first part in its
        // record.
        QTRY_VERIFY(peer.received.endsWith("L40000000000x"));
        m_link.reset();
        QCOMPARE(unwound, 3);
        QCOMPARE(answered, 0);
    }

    // An exchange keeps the connection kind it opened with, even when the
    // page changes while it waits.
    // A wrong or broken device on the port: every exchange ends within its
    // limit with its own text, little is ever buffered, the next exchange
    // works and the event loop stays live.
    void hostilePeers_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("received");
        QTest::addColumn<int>("withinMs");
        for (bool serial : {false, true}) {
            const char *via = serial ? "pty" : "tcp";
            const QString error = serial ? "Error: " : "";
            // Exchanges here wait 1000 ms at a time.
            QTest::addRow("trickle %s", via)
                << serial << "trickle" << error + QString("Answer incomplete: no line end after 5000 ms") << 5400;
            QTest::addRow("flood %s", via)
                << serial << "flood" << error + "Answer too long: more than 4096 bytes without a line end" << 500;
            // This line does end in CR LF, but 10 MB too late: the limit of 4096 bytes must stop
            // it long before.
            QTest::addRow("10 MB line %s", via)
                << serial << "10 MB line" << error + "Answer too long: more than 4096 bytes without a line end" << 500;
            // The first complete line answers a different command. The expected "r,19.20m" means
            // the link passes over it and does not hand it out as the answer to "rx".
            QTest::addRow("late answer first %s", via) << serial << "late answer first"
                                                       << "r,19.20m" << 500;
            QTest::addRow("hang-up mid-answer %s", via)
                << serial << "hang-up"
                << (serial ? "Error: Device disconnected" : "The remote host closed the connection") << 500;
        }
    }
    void hostilePeers()
    {
        QFETCH(bool, serial);
        QFETCH(QString, peer);
        QFETCH(QString, received);
        QFETCH(int, withinMs);
        // Held by pointer because a terminal that has hung up is replaced by a new one for the
        // follow-up exchange.
        auto pty = std::make_unique<PtyPeer>();
        TcpPeer tcp;
        serial ? useSerial(pty->path()) : useTcp(tcp);
        const int timeout = 1000;

        // Offers bytes as fast as the transport takes them; returns how many went.
        const auto offer = [&](const QByteArray &bytes) -> qint64 {
            if (serial)
                return pty ? pty->tryWrite(bytes) : -1;
            // At most about 256 KB is left queued on the socket. Returning 0 means try again later
            // and -1 that there is no client, which stops the source.
            if (!tcp.client() || tcp.client()->bytesToWrite() > 256 * 1024)
                return tcp.client() ? 0 : -1;
            return tcp.client()->write(bytes);
        };
        QTimer source;
        qint64 remaining = 0; // of the stream being sent; -1 while endless
        QByteArray tail;      // sent once the stream is done
        QTimer trickle;
        source.setInterval(1);
        connect(&source, &QTimer::timeout, this, [&] {
            // Sends at most 64 KB a tick, so the event loop gets its turn between chunks. The 10
            // MB line takes 160 full chunks, or more ticks when the transport accepts less; what
            // was not accepted stays in the count.
            const QByteArray chunk(remaining < 0 ? 65536 : std::min<qint64>(remaining, 65536), 'x');
            const qint64 sent = chunk.isEmpty() ? 0 : offer(chunk);
            if (sent < 0) {
                source.stop();
                return;
            }
            // Only a finite stream is counted down. An endless one stays at -1 and so never
            // reaches the tail.
            if (remaining > 0)
                remaining -= sent;
            if (remaining == 0 && offer(tail) >= 0)
                source.stop();
        });
        Peer &target = serial ? static_cast<Peer &>(*pty) : tcp;
        target.setResponder([&](const QByteArray &, const Peer::Reply &reply) {
            if (peer == "trickle") {
                connect(&trickle, &QTimer::timeout, this, [reply] { reply("1"); });
                // One byte every 100 ms keeps each single wait far below 1000 ms, so only the
                // limit on the whole answer, 5000 ms, can end this exchange.
                trickle.start(100);
            } else if (peer == "flood") {
                remaining = -1;
                source.start();
            } else if (peer == "10 MB line") {
                remaining = 10 * 1024 * 1024;
                tail = "\r\n";
                source.start();
            } else if (peer == "late answer first") {
                reply("i,00000002,00000006,00000012,00000345\r\nr,19.20m\r\n");
            } else if (peer == "hang-up") {
                reply("r,19.");
                QTimer::singleShot(50, this, [&] { serial ? pty->hangUp() : tcp.client()->disconnectFromHost(); });
            }
        });

        Heartbeat heartbeat;
        qsizetype mostBuffered = 0;
        QTimer sampler;
        // Looks at the buffer every 5 ms while the exchange runs, since its size afterwards would
        // say nothing about the peak.
        connect(&sampler, &QTimer::timeout, this,
                [&] { mostBuffered = std::max(mostBuffered, m_link->bufferedAnswerBytes()); });
        sampler.start(5);
        QElapsedTimer clock;
        clock.start();
        const QString answer = sendGet("rx", timeout);
        const qint64 elapsed = clock.elapsed();
        // The sources must fall silent here, or their bytes would mix with the follow-up
        // exchange's answer.
        source.stop();
        trickle.stop();

        const QString to = serial ? pty->path() : tcp.address();
        if (received.startsWith("r,")) {
            QCOMPARE(answer, received);
            QCOMPARE(m_status, "Sent: rx   To: " + to + "   Received: " + received);
        } else {
            QCOMPARE(answer, QString());
            QCOMPARE(m_status, "Sent: rx   To: " + to + "   Received: " + received);
        }
        QVERIFY2(elapsed < withinMs, qPrintable(QString::number(elapsed)));
        QVERIFY2(mostBuffered <= 4096, qPrintable(QString::number(mostBuffered)));
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(timeout),
                 qPrintable(QString::number(heartbeat.longestGapMs())));

        // The next exchange works, on a fresh device where the last one went away.
        if (serial && peer == "hang-up") {
            // The new terminal has its own path, so the settings must follow it. The TCP peer goes
            // on listening and needs no replacement.
            pty = std::make_unique<PtyPeer>();
            useSerial(pty->path());
        }
        Peer &next = serial ? static_cast<Peer &>(*pty) : tcp;
        next.replyInTurn({"r,18.00m\r\n"});
        QTest::qWait(50);
        // The value differs from the 19.20m used earlier, so a leftover answer cannot pass for the
        // new one.
        QCOMPARE(sendGet("rx", timeout), "r,18.00m");
    }

    void kindIsFixedForOneExchange()
    {
        TcpPeer peer;
        useTcp(peer);
        peer.setResponder([this](const QByteArray &, const Peer::Reply &reply) {
            // Runs once the command has arrived, so the settings change while the answer is still
            // pending.
            useSerial("/dev/velmora-no-such-tty"); // the user switches pages meanwhile
            QTimer::singleShot(50, [reply] { reply("i,1\r\n"); });
        });
        QCOMPARE(sendGet("ix"), "i,1");
        QCOMPARE(m_status, "Sent: ix   To: " + peer.address() + "   Received: i,1");
        // The close reaches the peer through the event loop, some time after sendGet() has
        // returned.
        QTRY_COMPARE(peer.client(), nullptr); // the TCP link was closed
        // The next exchange does take the new settings: it tries the missing serial device and
        // fails, and PortName() names that device.
        QCOMPARE(sendGet("rx"), QString());
        QCOMPARE(m_link->PortName(), "/dev/velmora-no-such-tty");
    }
};

// Sockets and timers need an application object with an event loop, but nothing here needs a
// display.
QTEST_GUILESS_MAIN(TestMeterLink)
#include "tst_meterlink.moc"
