#pragma once

#include "loopback.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

// Small scripted peers for link tests: a TCP server on loopback and a
// pseudo-terminal. Each calls its responder with every chunk it receives.
class Peer : public QObject
{
    Q_OBJECT
public:
    // chunk: bytes just received; reply(bytes) sends to the current client.
    using Reply = std::function<void(const QByteArray &)>;
    using Responder = std::function<void(const QByteArray &chunk, const Reply &reply)>;

    void setResponder(Responder responder) { m_responder = std::move(responder); }
    // Answers the n-th chunk with the n-th entry; chunks beyond the list get nothing.
    void replyInTurn(QList<QByteArray> replies);

    QByteArray received;      // everything received, in order
    QList<QByteArray> chunks; // as it arrived

signals:
    void chunkReceived();

protected:
    void deliver(const QByteArray &chunk, const Reply &reply);

private:
    Responder m_responder;
};

class TcpPeer : public Peer
{
    Q_OBJECT
public:
    TcpPeer();
    quint16 port() const { return m_server.serverPort(); }
    QString address() const { return ownLoopbackText(); }
    int connections = 0;
    QTcpSocket *client() const { return m_client; }

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
};

class PtyPeer : public Peer
{
    Q_OBJECT
public:
    PtyPeer();
    ~PtyPeer() override;
    QString path() const { return m_path; }
    void write(const QByteArray &bytes);
    // Writes what the terminal takes now: the count written, 0 when it is
    // full, -1 when closed.
    qint64 tryWrite(const QByteArray &bytes);
    // Closes both ends, as when a device is unplugged.
    void hangUp();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Helper for replies spread over time: sends the pieces with the given gap.
void sendInPieces(const Peer::Reply &reply, QList<QByteArray> pieces, int gapMs);
