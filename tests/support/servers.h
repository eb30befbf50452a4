#pragma once

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <pwd.h>
#include <unistd.h>

// Real servers for the tests and benchmarks, on this machine only: each in a
// temporary folder of its own, listening on 127.0.0.1 (and PostgreSQL on a
// Unix socket in that folder), stopped and removed at the end. A server that
// requires an unprivileged user runs as `nobody` when this runs as root.
namespace servers {

inline int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The command as the user the servers run as.
inline QStringList asServerUser(const QStringList &command)
{
    if (::geteuid() != 0)
        return command;
    return QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("nobody"),
                       QStringLiteral("--")} +
           command;
}

inline bool run(const QStringList &command, QString *why, int ms = 60000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList full = asServerUser(command);
    process.start(full.first(), full.mid(1));
    if (!process.waitForFinished(ms) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (why)
            *why = command.first() + QStringLiteral(": ") +
                   (process.error() == QProcess::FailedToStart ? QStringLiteral("cannot be started")
                                                               : QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

// A folder the server user may write.
inline bool serverFolder(const QString &path, QString *why)
{
    if (!QDir().mkpath(path)) {
        *why = QStringLiteral("cannot make ") + path;
        return false;
    }
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            *why = QStringLiteral("cannot give ") + path + QStringLiteral(" to nobody");
            return false;
        }
    }
    return true;
}

class Postgres
{
public:
    ~Postgres() { stop(); }
    bool start(QString *why)
    {
        QString bin;
        const QStringList versions =
            QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &version : versions)
            if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/initdb").arg(version)))
                bin = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(version);
        if (bin.isEmpty()) {
            *why = QStringLiteral("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
            return false;
        }
        m_bin = bin;
        if (!m_folder.isValid()) {
            *why = QStringLiteral("no temporary folder");
            return false;
        }
        QFile::setPermissions(m_folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ExeOther |
                                                   QFileDevice::ExeGroup);
        if (!serverFolder(socketFolder(), why) ||
            !run({bin + "initdb", "-D", dataFolder(), "-U", "velmora", "--auth=trust", "--no-sync"}, why))
            return false;
        m_port = freePort();
        return startServer(why);
    }
    bool restart(QString *why = nullptr)
    {
        // Also starts a server that was stopped.
        m_started = run({m_bin + "pg_ctl", "-D", dataFolder(), "-l", socketFolder() + "/log", "-m", "fast", "-w",
                         "restart", "-o", options()},
                        why);
        return m_started;
    }
    void stop()
    {
        if (m_started)
            run({m_bin + "pg_ctl", "-D", dataFolder(), "-m", "immediate", "-w", "stop"}, nullptr);
        m_started = false;
    }
    int port() const { return m_port; }
    bool running() const { return m_started; }
    // Access rules and a reload that applies them.
    QString hbaFile() const { return dataFolder() + QStringLiteral("/pg_hba.conf"); }
    bool reload(QString *why = nullptr) { return run({m_bin + "pg_ctl", "-D", dataFolder(), "reload"}, why); }
    QString conninfo() const
    {
        return QStringLiteral("host=127.0.0.1 port=%1 dbname=postgres user=velmora").arg(m_port);
    }
    QString socketFolder() const { return m_folder.filePath(QStringLiteral("run")); }

private:
    QString dataFolder() const { return socketFolder() + QStringLiteral("/data"); }
    QString options() const
    {
        return QStringLiteral("-k %1 -h 127.0.0.1 -p %2 -c fsync=off").arg(socketFolder()).arg(m_port);
    }
    bool startServer(QString *why)
    {
        m_started = run(
            {m_bin + "pg_ctl", "-D", dataFolder(), "-l", socketFolder() + "/log", "-w", "-o", options(), "start"}, why);
        return m_started;
    }

    QTemporaryDir m_folder;
    QString m_bin;
    int m_port = 0;
    bool m_started = false;
};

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
