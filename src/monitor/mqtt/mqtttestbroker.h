#pragma once

// The tests' and benchmarks' MQTT broker: mosquitto in a temporary folder,
// on 127.0.0.1. Built into no library: a test includes it.
#include "servers.h"

#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <memory>

namespace servers {

class Mosquitto
{
public:
    ~Mosquitto() { stop(); }
    // `security` replaces anonymous access: TLS files, a password file.
    bool start(QString *why, const QString &security = {})
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {"/usr/sbin", "/usr/bin"});
        if (program.isEmpty()) {
            *why = QStringLiteral("mosquitto is not installed");
            return false;
        }
        m_program = program;
        if (m_port == 0)
            m_port = freePort();
        QFile config(m_folder.filePath(QStringLiteral("mosquitto.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("cannot write the broker's configuration");
            return false;
        }
        // Sessions and queued messages kept across a restart, as a broker of
        // a network is run.
        config.write(QStringLiteral("listener %1 127.0.0.1\n%2persistence true\npersistence_location %3/\n%4")
                         .arg(m_port)
                         .arg(security.isEmpty() ? QStringLiteral("allow_anonymous true\n") : security)
                         .arg(m_folder.path())
                         .arg(::geteuid() == 0 ? QStringLiteral("user root\n") : QString())
                         .toUtf8());
        config.close();
        return startServer(why);
    }
    bool startServer(QString *why = nullptr)
    {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(m_program, {QStringLiteral("-c"), m_folder.filePath(QStringLiteral("mosquitto.conf"))});
        if (!m_process->waitForStarted(5000)) {
            if (why)
                *why = QStringLiteral("mosquitto cannot be started");
            return false;
        }
        // Ready once it accepts a connection.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(m_port));
            if (probe.waitForConnected(100))
                return true;
            if (m_process->state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
        if (why)
            *why = QStringLiteral("mosquitto did not start: ") + QString::fromLocal8Bit(m_process->readAll()).trimmed();
        return false;
    }
    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            m_process->kill();
        m_process->waitForFinished(1000);
        m_process.reset();
    }
    int port() const { return m_port; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    // What the broker has logged so far (clients connecting, and under what id).
    QByteArray log()
    {
        if (m_process)
            m_log += m_process->readAll();
        return m_log;
    }

private:
    QTemporaryDir m_folder;
    QString m_program;
    QByteArray m_log;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};

} // namespace servers
