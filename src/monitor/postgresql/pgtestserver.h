/*
 * Runs a throwaway PostgreSQL cluster for a test. start finds the installed binaries, creates the
 * cluster with initdb inside a temporary folder, picks a port and launches the server through
 * pg_ctl. The other controls reuse the binary path, data folder and port settled there, so start
 * comes before them. m_started holds the result of the last start or restart, and stop does
 * nothing while it is false.
 */
#pragma once

// The tests' and benchmarks' PostgreSQL: a server of its own in a temporary
// folder, on 127.0.0.1 and a Unix socket there, with trust for the user
// velmora. Built into no library: a test includes it.
#include "servers.h"

namespace servers {

class Postgres
{
public:
    // This body runs before the members are destroyed, so the server is stopped before m_folder
    // deletes the data under it.
    ~Postgres() { stop(); }
    bool start(QString *why)
    {
        QString bin;
        const QStringList versions =
            QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        // There is no break, so the last folder in name order that has initdb wins: with 15 and 16
        // both complete, 16 is used.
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
        // Execute without read for group and others lets a process under another account pass
        // through to the folders below, but not list this one.
        QFile::setPermissions(m_folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ExeOther |
                                                   QFileDevice::ExeGroup);
        if (!serverFolder(socketFolder(), why) ||
            !run({bin + "initdb", "-D", dataFolder(), "-U", "velmora", "--auth=trust", "--no-sync"}, why))
            return false;
        // Chosen once and kept, so a conninfo handed out earlier still fits after stop and
        // restart.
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
        // Immediate mode skips the shutdown checkpoint, so a later restart begins with crash
        // recovery from the WAL.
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
        // With -w, pg_ctl returns only once startup has finished or failed.
        m_started = run(
            {m_bin + "pg_ctl", "-D", dataFolder(), "-l", socketFolder() + "/log", "-w", "-o", options(), "start"}, why);
        return m_started;
    }

    QTemporaryDir m_folder;
    QString m_bin;
    int m_port = 0;
    bool m_started = false;
};

} // namespace servers
