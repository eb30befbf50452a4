#include "peers.h"
#include "loopback.h"

#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

void Peer::replyInTurn(QList<QByteArray> replies)
{
    auto remaining = std::make_shared<QList<QByteArray>>(std::move(replies));
    setResponder([remaining](const QByteArray &, const Reply &reply) {
        if (!remaining->isEmpty())
            reply(remaining->takeFirst());
    });
}

void Peer::deliver(const QByteArray &chunk, const Reply &reply)
{
    received += chunk;
    chunks += chunk;
    if (m_responder)
        m_responder(chunk, reply);
    emit chunkReceived();
}

TcpPeer::TcpPeer()
{
    m_server.listen(ownLoopback(), 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++connections;
            m_client = socket;
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                const QPointer<QTcpSocket> guard(socket);
                deliver(socket->readAll(), [guard](const QByteArray &bytes) {
                    if (guard)
                        guard->write(bytes);
                });
            });
        }
    });
}

PtyPeer::PtyPeer()
{
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        qFatal("openpty failed");
    m_path = QString::fromLocal8Bit(name);
    // Raw on both sides until the link configures its end.
    termios raw{};
    tcgetattr(m_slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_slave, TCSANOW, &raw);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0)
            deliver(QByteArray(buffer, n), [this](const QByteArray &bytes) { write(bytes); });
    });
}

PtyPeer::~PtyPeer()
{
    hangUp();
}

void PtyPeer::write(const QByteArray &bytes)
{
    if (tryWrite(bytes) < 0)
        qWarning("pty write failed");
}

qint64 PtyPeer::tryWrite(const QByteArray &bytes)
{
    if (m_master < 0)
        return -1;
    const ssize_t written = ::write(m_master, bytes.constData(), bytes.size());
    return written < 0 && errno == EAGAIN ? 0 : written;
}

void PtyPeer::hangUp()
{
    m_notifier.reset();
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = m_slave = -1;
}

void sendInPieces(const Peer::Reply &reply, QList<QByteArray> pieces, int gapMs)
{
    for (int i = 0; i < pieces.size(); ++i)
        QTimer::singleShot(gapMs * i, Qt::PreciseTimer, [reply, piece = pieces[i]] { reply(piece); });
}
