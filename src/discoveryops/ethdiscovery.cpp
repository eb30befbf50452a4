#include "discoveryops/ethdiscovery.h"

#include "async/signalwait.h"
#include "async/timescale.h"

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

namespace {
const QByteArray kRequest = QByteArray::fromHex("000000F6");
} // namespace

QCoro::Task<QList<FoundDevice>> discoverEthernet(QObject *owner, DiscoveryTarget target)
{
    // Datagrams are read as they arrive, inside readyRead as the socket
    // expects, and queued for the collection below; `arrived` wakes it.
    const QPointer<QUdpSocket> socket = new QUdpSocket(owner);
    const QPointer<QTimer> arrived = new QTimer(owner);
    arrived->setSingleShot(true);
    auto received = std::make_shared<QList<QNetworkDatagram>>();
    QObject::connect(socket, &QUdpSocket::readyRead, arrived, [socket, arrived, received] {
        while (socket->hasPendingDatagrams())
            received->append(socket->receiveDatagram());
        arrived->start(0);
    });

    socket->bind(QHostAddress::AnyIPv4, 0); // no fixed local port; UDP sockets may broadcast
    socket->writeDatagram(kRequest, target.address, target.port);

    QList<FoundDevice> found;
    const int quietMs = scaledMs(target.quietMs);
    QDeadlineTimer quiet(quietMs);
    const QDeadlineTimer ceiling(scaledMs(kDiscoveryCeilingMs));
    bool ended = false;
    while (!ended) {
        while (!received->isEmpty() && !ended) {
            const QNetworkDatagram datagram = received->takeFirst();
            quiet.setRemainingTime(quietMs); // every datagram starts a new wait
            const QByteArray bytes = datagram.data();
            if (bytes.isEmpty())
                ended = true; // a zero-length datagram ends the collection like a time-out
            else if (found.size() < kMaxFoundMeters)
                if (auto device = discoveryAnswer(bytes, datagram.senderAddress()))
                    found.append(*device);
        }
        if (ended || quiet.hasExpired() || ceiling.hasExpired())
            break;
        SignalWait wake(arrived.data(), &QTimer::timeout,
                        std::chrono::milliseconds(std::min(quiet.remainingTime(), ceiling.remainingTime())));
        co_await wake;
    }
    delete socket.data();
    delete arrived.data();
    co_return found;
}
