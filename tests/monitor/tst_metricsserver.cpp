/*
 * Talks to MetricsServer as a client does, over real loopback sockets, with the server in the
 * test's own process. serve() starts it with two callbacks that stand for the monitor, connectTo()
 * opens a client to the port it got, and receive() or receiveOne() gather what comes back. Both
 * wait with QTest::qWaitFor, which keeps this thread's event loop turning meanwhile. serve() has
 * to come before connectTo(), since m_server is empty until then, and cleanup() drops the server
 * after each test or data row.
 */
#include "async/timescale.h"
#include "monitor/metricsserver.h"

#include <QTcpSocket>
#include <QTest>

// The metrics server as a client meets it, in this process: what each kind
// of request is answered, and what no client can take from the meters.
class TestMetricsServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<MetricsServer> m_server;

    void serve(MetricsServer::Limits limits = {})
    {
        // Port 0 below lets the system pick a free port, which connectTo() asks back with port().
        // The documents end without a newline here; the rows in answers_data() expect one after
        // them, so the server has to add it.
        m_server = std::make_unique<MetricsServer>([] { return QByteArray("velmora_up 1\n"); },
                                                   [](const QString &meter) -> MetricsServer::SafetyDocument {
                                                       if (meter == "roof")
                                                           return {200, "{\"roof_status\":{\"open_ok\":1}}"};
                                                       return {404, "{\"roof_status\":{\"open_ok\":0}}"};
                                                   },
                                                   limits);
        QCOMPARE(m_server->listen("127.0.0.1", 0), QString());
    }
    std::unique_ptr<QTcpSocket> connectTo()
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_server->port());
        // QVERIFY leaves its function with a bare return, which one returning a pointer cannot
        // have, so it sits in a lambda of its own. After a failure the caller still gets a socket,
        // an unconnected one.
        [&] { QVERIFY(socket->waitForConnected(2000)); }();
        return socket;
    }
    // What comes back until `bytes` have come, the connection closes, or `ms` pass.
    static QByteArray receive(QTcpSocket &socket, qsizetype bytes = 1 << 20, int ms = 2000)
    {
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += socket.readAll();
                return got.size() >= bytes || socket.state() != QAbstractSocket::ConnectedState;
            },
            ms);
        return got + socket.readAll();
    }
    // One whole answer (its body by its Content-Length, none for a HEAD),
    // then whether the server closes: given a moment to.
    static QByteArray receiveOne(QTcpSocket &socket, bool head)
    {
        QByteArray got;
        const auto whole = [&] {
            const qsizetype end = got.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            const qsizetype at = got.indexOf("Content-Length: ");
            // The header's name, colon and space take 16 characters, so for "Content-Length: 13"
            // the number starts at at + 16 and runs to the next carriage return. A HEAD's answer
            // names a length but is whole at the blank line, so its length counts as 0.
            const qsizetype length =
                head || at < 0 ? 0 : got.mid(at + 16, got.indexOf('\r', at) - at - 16).toLongLong();
            return got.size() >= end + 4 + length;
        };
        (void)QTest::qWaitFor(
            [&] {
                got += socket.readAll();
                return whole() || socket.state() != QAbstractSocket::ConnectedState;
            },
            3000);
        // Returns as soon as the server closes; a connection kept open costs the full 100 ms.
        // answers() reads the socket's state right after this to check its "closes" column.
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForDisconnected(100);
        return got + socket.readAll();
    }

private slots:
    // The time scale outlives a test: connectionsCappedAndIdleClosed() sets 0.1, and without this
    // a later test would run with its time-outs shortened.
    void init() { setTimeScale(1); }
    void cleanup() { m_server.reset(); }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("body"); // empty: none
        QTest::addColumn<bool>("closes");
        // 9000 letters must be refused with 431, while the path of 4000 letters below must still
        // get its plain 404, so the default limit on a request's head has to lie between the two.
        const QByteArray longName(9000, 'x');
        QTest::newRow("GET /metrics") << QByteArray("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n") << QByteArray("200")
                                      << QByteArray("velmora_up 1\n") << false;
        QTest::newRow("HEAD: the length, no body")
            << QByteArray("HEAD /metrics HTTP/1.1\r\n\r\n") << QByteArray("200") << QByteArray() << false;
        QTest::newRow("a meter's safety") << QByteArray("GET /safety/roof HTTP/1.1\r\n\r\n") << QByteArray("200")
                                          << QByteArray("{\"roof_status\":{\"open_ok\":1}}\n") << false;
        // The name decodes to ESC [2J, the sequence that clears a terminal. The body is compared
        // whole, so an echo of the name in it would fail the row.
        QTest::newRow("no safety: a closed roof's document, the name not repeated")
            << QByteArray("GET /safety/%1b%5b2J HTTP/1.1\r\n\r\n") << QByteArray("404")
            << QByteArray("{\"roof_status\":{\"open_ok\":0}}\n") << false;
        QTest::newRow("an unknown path") << QByteArray("GET /" + QByteArray(4000, 'y') + " HTTP/1.1\r\n\r\n")
                                         << QByteArray("404")
                                         << QByteArray("not found: the paths are /metrics and /safety/NAME\n") << false;
        QTest::newRow("POST without a body") << QByteArray("POST /metrics HTTP/1.1\r\n\r\n") << QByteArray("405")
                                             << QByteArray("only GET and HEAD\n") << false;
        QTest::newRow("DELETE") << QByteArray("DELETE /metrics HTTP/1.1\r\n\r\n") << QByteArray("405")
                                << QByteArray("only GET and HEAD\n") << false;
        QTest::newRow("a body announced: refused, not read")
            << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\nxxxx") << QByteArray("413")
            << QByteArray("no request here takes a body\n") << true;
        QTest::newRow("a body in chunks") << QByteArray("PUT /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                          << QByteArray("413") << QByteArray("no request here takes a body\n") << true;
        QTest::newRow("a head too large") << QByteArray("GET /safety/" + longName + " HTTP/1.1\r\n\r\n")
                                          << QByteArray("431") << QByteArray("request too large\n") << true;
        QTest::newRow("not HTTP") << QByteArray("\x16\x03\x01 hello\r\n\r\n") << QByteArray("400")
                                  << QByteArray("not an HTTP request\n") << true;
        QTest::newRow("Connection: close honoured") << QByteArray("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
                                                    << QByteArray("200") << QByteArray("velmora_up 1\n") << true;
        QTest::newRow("HTTP/1.0 closes") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << QByteArray("200")
                                         << QByteArray("velmora_up 1\n") << true;
    }
    void answers()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, closes);
        serve();
        auto socket = connectTo();
        socket->write(request);
        const QByteArray got = receiveOne(*socket, request.startsWith("HEAD"));
        QVERIFY2(got.startsWith("HTTP/1.1 " + status + ' '), got.left(200).constData());
        const qsizetype end = got.indexOf("\r\n\r\n");
        QVERIFY(end > 0);
        QCOMPARE(got.mid(end + 4), body);
        // 13 is the length of "velmora_up 1\n", the body a GET would have had.
        if (request.startsWith("HEAD"))
            QVERIFY(got.contains("Content-Length: 13\r\n"));
        if (status == "405")
            QVERIFY(got.contains("Allow: GET, HEAD\r\n"));
        QCOMPARE(socket->state() != QAbstractSocket::ConnectedState, closes);
    }

    // Many requests sent at once are answered one after another, in order,
    // each only once the one before went out.
    void pipelinedInOrder()
    {
        serve();
        auto socket = connectTo();
        QByteArray requests;
        for (int i = 0; i < 500; ++i)
            requests += i % 2 ? "GET /metrics HTTP/1.1\r\n\r\n" : "HEAD /metrics HTTP/1.1\r\n\r\n";
        socket->write(requests);
        const QByteArray one = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                               "Content-Length: 13\r\n\r\n";
        // Even turns ask HEAD and odd ones GET, so 250 of the 500 answers carry a body. With 95
        // bytes of headers that makes 500 * 95 + 250 * 13 = 50750 bytes; a body after a HEAD or a
        // lost answer changes the total.
        const qsizetype expected = 500 * one.size() + 250 * 13;
        const QByteArray got = receive(*socket, expected, 10000);
        QCOMPARE(got.size(), expected);
        QCOMPARE(got.count("HTTP/1.1 200 OK"), 500);
    }

    // The connections beyond the cap wait, holding nothing of the server's,
    // and are served once one ends; a connection idle for its time-out is
    // closed.
    void connectionsCappedAndIdleClosed()
    {
        setTimeScale(0.1); // the 10 s idle time-out at 1 s
        serve(MetricsServer::Limits{4, 10000, 8192});
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 10; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, m_server->port());
        }
        QTRY_VERIFY(m_server->openConnections() == 4);
        // Time in which a fifth connection would be taken if the cap did not hold.
        QTest::qWait(50);
        QCOMPARE(m_server->openConnections(), 4);
        // The first ones time out; the waiting ones are taken, and time out in turn.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(idle.begin(), idle.end(),
                        [](const auto &s) { return s->state() != QAbstractSocket::ConnectedState; }),
            10000);
        auto socket = connectTo();
        socket->write("GET /metrics HTTP/1.1\r\n\r\n");
        QVERIFY(receive(*socket, 100).startsWith("HTTP/1.1 200 OK"));
    }
};

QTEST_GUILESS_MAIN(TestMetricsServer)
#include "tst_metricsserver.moc"
