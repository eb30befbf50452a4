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

// What the real servers of the tests and benchmarks share (each sink's own
// server is in its folder: monitor/postgresql/pgtestserver.h,
// monitor/mqtt/mqtttestbroker.h): on this machine only, each in a temporary
// folder of its own, listening on 127.0.0.1, stopped and removed at the end.
// A server that requires an unprivileged user runs as `nobody` when this runs
// as root.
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

} // namespace servers
