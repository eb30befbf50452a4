/*
 * Runs discoverEthernet against UDP sockets on loopback that play the meters, and checks what it
 * finds, how long it takes and that it sends one request. Peer and search share a thread:
 * QCoro::waitFor turns the event loop until the search is done, and the peer's sockets and timers
 * work in that time. The elapsed time matters as much as the result, since each datagram that
 * keeps the search open starts the quiet time anew. A last test covers the text line for a found
 * device.
 */
#include "discoveryops/ethdiscovery.h"
#include "heartbeat.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <qcoro/qcorotask.h>

namespace {
// One scripted datagram. With a quiet time of 1000 ms, an at of 0.1 sends it 100 ms after the
// request.
struct Reply {
    double at; // in quiet times after the request
    QByteArray datagram;
};
using Replies = QList<Reply>;

// Builds an answer of 4 leading bytes, 20 of filler and 6 of MAC, 30 in all. Another size cuts or
// pads the end: 29 loses the last byte of the MAC, 31 gains a zero.
QByteArray answer(const char *macHex, int size = 30)
{
    QByteArray datagram = QByteArray::fromHex("000000F7") + QByteArray(20, '\x55') + QByteArray::fromHex(macHex);
    datagram.resize(size, '\0');
    return datagram;
}
} // namespace

// Lets QTest carry the list in a data column. The macro has to stand outside any namespace, so it
// comes after the one above.
Q_DECLARE_METATYPE(Replies)

// Discovery against a scripted peer on loopback.
class TestFindEth : public QObject
{
    Q_OBJECT

private slots:
    // The expected duration is the time of the last datagram that kept the search open plus one
    // quiet time: an answer at 0.1 gives 1.1.
    void collect_data()
    {
        QTest::addColumn<Replies>("replies");
        QTest::addColumn<QStringList>("macs");
        QTest::addColumn<double>("duration"); // in quiet times
        QTest::newRow("no answer") << Replies{} << QStringList{} << 1.0;
        QTest::newRow("one answer") << Replies{{0.1, answer("001122AABBCC")}} << QStringList{"001122AABBCC"} << 1.1;
        QTest::newRow("leading zeros and upper case")
            << Replies{{0.1, answer("0A0B01FF109F")}} << QStringList{"0A0B01FF109F"} << 1.1;
        // The higher address comes first, which shows that the order is that of arrival and not
        // sorted.
        QTest::newRow("two answers in order") << Replies{{0.1, answer("000000000002")}, {0.3, answer("000000000001")}}
                                              << QStringList{"000000000002", "000000000001"} << 1.3;
        // Repeats are not merged: two answers give two entries.
        QTest::newRow("the same meter twice") << Replies{{0.1, answer("001122AABBCC")}, {0.2, answer("001122AABBCC")}}
                                              << QStringList{"001122AABBCC", "001122AABBCC"} << 1.2;
        // The short datagram at 0.8 moves the end from 1.0 to 1.8, so the answer at 1.6 is still
        // collected and moves it to 2.6. Had it been ignored altogether, the search would have
        // ended at 1.0 with nothing.
        QTest::newRow("29 bytes: no entry, collection kept open")
            << Replies{{0.8, answer("001122AABBCC", 29)}, {1.6, answer("0A0B0C0D0E0F")}} << QStringList{"0A0B0C0D0E0F"}
            << 2.6;
        QTest::newRow("31 bytes: no entry, collection kept open")
            << Replies{{0.8, answer("001122AABBCC", 31)}, {1.6, answer("0A0B0C0D0E0F")}} << QStringList{"0A0B0C0D0E0F"}
            << 2.6;
        // The answer at 0.5 sets the end to 1.5, before the next one at 1.8.
        QTest::newRow("an answer after a quiet second is not collected")
            << Replies{{0.5, answer("000000000001")}, {1.8, answer("000000000002")}} << QStringList{"000000000001"}
            << 1.5;
        // Ends at once at 0.2, without waiting out the quiet time, so the valid answer at 0.4
        // comes too late.
        QTest::newRow("an empty datagram ends the collection")
            << Replies{{0.2, QByteArray()}, {0.4, answer("000000000001")}} << QStringList{} << 0.2;
    }
    void collect()
    {
        QFETCH(Replies, replies);
        QFETCH(QStringList, macs);
        QFETCH(double, duration);
        const int quietMs = 1000;

        QUdpSocket meter;
        // Port 0 lets the system choose a free one; localPort() then tells the search where to
        // send.
        QVERIFY(meter.bind(QHostAddress::LocalHost, 0));
        QList<QByteArray> requests;
        connect(&meter, &QUdpSocket::readyRead, this, [&] {
            while (meter.hasPendingDatagrams()) {
                const QNetworkDatagram request = meter.receiveDatagram();
                requests << request.data();
                // The timers fire after this handler has returned, so reply and request are copied
                // into them. With the socket as their context, those still pending when the search
                // ends go with it.
                for (const Reply &reply : replies)
                    QTimer::singleShot(int(reply.at * quietMs), Qt::PreciseTimer, &meter, [&meter, reply, request] {
                        meter.writeDatagram(reply.datagram, request.senderAddress(), quint16(request.senderPort()));
                    });
            }
        });

        QObject owner;
        // Made before the search, so that the gaps it reports can show whether the event loop was
        // held up meanwhile.
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        const QList<FoundDevice> found =
            QCoro::waitFor(discoverEthernet(&owner, {QHostAddress::LocalHost, meter.localPort(), quietMs}));
        const qint64 elapsed = clock.elapsed();

        // Compares the whole list, so a second request would fail as well as a wrong one.
        QCOMPARE(requests, QList<QByteArray>{QByteArray::fromHex("000000F6")});
        QStringList foundMacs;
        for (const FoundDevice &device : found) {
            foundMacs << device.SerialNumber;
            QCOMPARE(device.Connection, "127.0.0.1");
            QCOMPARE(device.Hardware, "Eth");
        }
        QCOMPARE(foundMacs, macs);
        // Timers may fire a little early and a busy machine is late: for 1.1 the search may take
        // from 1080 to just under 1350 ms.
        QVERIFY2(elapsed >= duration * quietMs - 20 && elapsed < duration * quietMs + 250,
                 qPrintable(QString::number(elapsed)));
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(quietMs),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // With the real quiet time, a network without meters costs about a second.
    void noAnswerTakesAboutOneSecond()
    {
        // Bound but never read during the search: the request has a port to arrive at and stays
        // queued for the checks at the end.
        QUdpSocket silent;
        QVERIFY(silent.bind(QHostAddress::LocalHost, 0));
        QObject owner;
        QElapsedTimer clock;
        clock.start();
        // No quiet time is given, so the default one applies.
        QVERIFY(QCoro::waitFor(discoverEthernet(&owner, {QHostAddress::LocalHost, silent.localPort()})).isEmpty());
        QVERIFY(clock.elapsed() >= 995 && clock.elapsed() < 1300);
        QVERIFY(silent.hasPendingDatagrams());
        QCOMPARE(silent.receiveDatagram().data(), QByteArray::fromHex("000000F6"));
        // One request was taken out above; another would mean that the search repeats itself.
        QVERIFY(!silent.hasPendingDatagrams());
    }

    // No host can hold a search open or fill memory: a datagram every 900 ms
    // (each keeps the quiet second from running out) or a flood of answers
    // ends at the ceiling, with at most the named number of meters.
    void boundedSearch_data()
    {
        QTest::addColumn<int>("everyMs");
        QTest::addColumn<int>("perBurst");
        QTest::addColumn<int>("expectedMax");
        // The sixth datagram comes after 5.4 s and a seventh would after 6.3 s, so six is the most
        // that a search ended in between can have seen.
        QTest::newRow("a datagram every 900 ms") << 900 << 1 << 6;
        // Five answers a millisecond, all from one address; as repeats count, they fill the list
        // up to its limit.
        QTest::newRow("a flood of answers") << 1 << 5 << int(kMaxFoundMeters);
    }
    void boundedSearch()
    {
        QFETCH(int, everyMs);
        QFETCH(int, perBurst);
        QFETCH(int, expectedMax);
        QUdpSocket meter;
        QVERIFY(meter.bind(QHostAddress::LocalHost, 0));
        QTimer sender;
        connect(&meter, &QUdpSocket::readyRead, this, [&] {
            const QNetworkDatagram request = meter.receiveDatagram();
            // Connected once the request is here, because the sender's address is known only then.
            // The copies keep it for every later burst.
            connect(&sender, &QTimer::timeout, &meter, [&meter, request, perBurst] {
                for (int i = 0; i < perBurst; ++i)
                    meter.writeDatagram(answer("001122AABBCC"), request.senderAddress(), quint16(request.senderPort()));
            });
            // The first burst comes one interval after the request, not at once.
            sender.start(everyMs);
        });

        QObject owner;
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        const QList<FoundDevice> found =
            QCoro::waitFor(discoverEthernet(&owner, {QHostAddress::LocalHost, meter.localPort()}));
        const qint64 elapsed = clock.elapsed();
        sender.stop();

        // Holds for both rows: a full list does not end the search early either, it runs until the
        // ceiling.
        QVERIFY2(elapsed >= kDiscoveryCeilingMs - 20 && elapsed < kDiscoveryCeilingMs + 300,
                 qPrintable(QString::number(elapsed)));
        QVERIFY(!found.isEmpty());
        QVERIFY2(found.size() <= expectedMax, qPrintable(QString::number(found.size())));
        // The search was given no quiet time, so the bound comes from the default one.
        QVERIFY2(heartbeat.longestGapMs() < Heartbeat::boundFor(DiscoveryTarget{}.quietMs),
                 qPrintable(QString::number(heartbeat.longestGapMs())));
    }

    // The serial is set flush right in twelve places: ABC gets nine blanks in front besides the
    // separating one, and a longer serial pushes the rest along.
    void deviceListLine_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("line");
        QTest::newRow("twelve digits") << "001122AABBCC"
                                       << "Eth : 001122AABBCC : 192.168.1.20";
        QTest::newRow("shorter: blanks in front") << "ABC"
                                                  << "Eth :          ABC : 192.168.1.20";
        QTest::newRow("longer: never cut") << "001122AABBCCDD"
                                           << "Eth : 001122AABBCCDD : 192.168.1.20";
    }
    void deviceListLine()
    {
        QFETCH(QString, serial);
        QFETCH(QString, line);
        // The leading colons reach the free function, which this slot of the same name hides.
        QCOMPARE(::deviceListLine({serial, "192.168.1.20", "Eth"}), line);
    }
};

QTEST_GUILESS_MAIN(TestFindEth)
#include "tst_findeth.moc"
