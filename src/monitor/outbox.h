#pragma once

#include "monitor/readingsink.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Readings on their way to one server (a PostgreSQL table, an MQTT broker
// and topic prefix), on disk: an SQLite file in WAL mode, one row a reading,
// committed before the reading counts as taken and deleted only once the
// server acknowledged it. A process killed at any instant loses nothing
// committed, and a torn write is rolled back by SQLite, never read as a
// reading. The file is named from its target, so what waits for one server
// is only ever delivered to that server; a lock file beside it keeps a
// second monitor out.
// "1 reading", "2 readings".
QString readingsText(qint64 count);

class Outbox
{
public:
    struct Row {
        qint64 id = 0;
        QByteArray payload;
    };

    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // `kind` ("postgresql", "mqtt") and `target` (what identifies the
    // server and where on it readings go) name the file in `folder`;
    // `description` says the target in words. An error when the outbox is
    // held by another process (heldBy() tells which) or cannot be opened.
    QString open(const QString &folder, const QString &kind, const QString &target, const QString &description);
    bool isOpen() const { return m_db.isOpen(); }
    // Whether open() found the outbox held by another process, and which
    // (0 when it cannot be told).
    bool held() const { return m_held; }
    qint64 heldBy() const { return m_heldBy; }
    // Held by `velmora outbox send`, which ends by itself, rather than a monitor.
    bool heldBySend() const { return m_heldBySend; }
    // This process takes outboxes as `velmora outbox send` does (its lock files say so).
    static void holdAsSend();

    QString append(const QByteArray &payload);
    // Several in one transaction: all of them or none.
    QString appendAll(const QList<QByteArray> &payloads);
    // Readings as the outbox keeps them (their JSON), in one transaction.
    QString appendReadings(const QList<FleetReading> &readings);
    // The same on another thread (the run's writer), on a connection of its
    // own, so that the thread that reads the meters never waits for the
    // disk. Nothing is written, and `replaced` set, when the file at the
    // outbox's name is no longer the one opened: appendReadings then mends
    // that first on the outbox's own thread. closeWriter() closes the
    // connection, on that thread, at the end.
    QString appendOnWriter(const QList<FleetReading> &readings, bool *replaced);
    void closeWriter();
    // Up to `limit` rows after `afterId`, oldest first; nothing read when
    // reading fails (`error` says why).
    QList<Row> next(qint64 afterId, int limit, QString *error = nullptr);
    QString remove(const QList<qint64> &ids);
    // Rows no server can take (a meter name that is no topic level), moved
    // out of the way into the file's table `aside`, with why: kept, never sent.
    QString setAside(const QList<qint64> &ids, const QString &why);
    // The rows set aside; -1 when they cannot be counted (`error` says why).
    qint64 asideCount(QString *error = nullptr);
    QString removeUpTo(qint64 id);
    // The readings waiting; -1 when they cannot be counted (`error` says why).
    qint64 count(QString *error = nullptr);
    // When the oldest reading waiting was taken; invalid when none waits.
    QDateTime oldestTaken();
    // Its part of a sink's delivery status: the readings waiting and the oldest.
    DeliveryStatus status(const QString &target);

    // At the end of a run: tells through `report` how many readings wait
    // for the next run; the error the run ends on (the outbox unreadable,
    // or found damaged at the start), empty when none. `server` names it.
    QString endOfRun(const QString &server, const std::function<void(const QString &)> &report);
    // A failure of the outbox mid-run, said as the run ends on it.
    static QString failureText(const QString &error);
    // What open() found wrong with the file and salvaged, empty when nothing.
    const QString &damage() const { return m_damage; }
    // A file that recorded another target, set aside by open(), in words; empty when none.
    const QString &foreign() const { return m_foreign; }
    // Told when the file was deleted or replaced under the run and made again.
    void setNotice(std::function<void(const QString &)> notice) { m_notice = std::move(notice); }

    const QString &path() const { return m_path; }
    const QString &description() const { return m_description; }
    // A random id made with the file, the same for every run that uses it.
    const QString &id() const { return m_id; }

    static QString fileName(const QString &kind, const QString &target);

private:
    struct Salvage {
        qint64 read = 0;
        qint64 unread = 0;
    };
    // Opens the file at the outbox's name (made when missing). A file whose
    // tables cannot be made is an error, or, with `unusable`, said there.
    QString openFile(QString *unusable = nullptr);
    // Closes the file and renames it (its WAL beside it) to NAME<mark><time>;
    // the new name, empty when it could not be renamed.
    QString setAside(const QString &mark);
    QString writeFailure(const QSqlError &error) const;
    // Runs `work` (the error of the statement that failed, or none) in one
    // transaction: all of it or none; the failure in words.
    QString inTransaction(const std::function<QSqlError()> &work);
    void closeFile();
    QString damaged();
    Salvage salvage(const QString &damagedPath);
    QString stillLinked();

    QString m_path;
    QString m_damage;
    QString m_foreign;
    QString m_foreignAddress; // what openFile() found the file recorded, when not this target
    std::function<void(const QString &)> m_notice;
    quint64 m_device = 0, m_inode = 0;
    QString m_description;
    QString m_kind;
    QString m_address;
    QString m_id;
    QString m_connection;
    QSqlDatabase m_db;
    std::optional<QSqlQuery> m_insert;
    // The writer thread's own: its connection and the file it opened.
    struct WriterSide {
        QString connection;
        QSqlDatabase db;
        quint64 device = 0, inode = 0;
    } m_writer;
    int m_lockFd = -1;
    qint64 m_heldBy = 0;
    bool m_heldBySend = false;
    bool m_held = false;
};

// Why `folder` cannot hold outboxes, empty when it can: it must be a folder
// of this user's that others cannot write to. And why `file` cannot be
// opened as an outbox: a link, or a file of another user's.
QString outboxFolderProblem(const QString &folder);
QString outboxFileProblem(const QString &file);

// Removes the outbox at `path` (its WAL and lock files too), holding its
// lock meanwhile; refused for a link, a file of two names or one in use.
// The error, empty when it is gone.
QString discardOutbox(const QString &path);

// The folder outboxes live in: a service's $STATE_DIRECTORY, else
// $XDG_STATE_HOME/velmora, else ~/.local/state/velmora.
QString defaultOutboxFolder();

// What an outbox file holds, looked at without taking it.
struct OutboxSummary {
    QString path;
    QString kind;        // "postgresql", "mqtt"
    QString description; // "PostgreSQL (host=…, table readings)"
    QString address;     // the target as its sink names it; empty in files of earlier versions
    qint64 waiting = -1; // readings in it (-1: it cannot be read)
    QDateTime oldest;    // when the oldest was taken (invalid: none)
    bool held = false;   // a running monitor has it
    qint64 heldBy = 0;   // that monitor's process id, when it can be told
    QString problem;     // why it cannot be read
};
OutboxSummary outboxSummary(const QString &path);
// Every outbox in `folder`, by name.
QList<OutboxSummary> outboxesIn(const QString &folder);

// Lines naming what waits in `folder` for targets other than those of the
// files in `inUse`: outboxes not held by a running monitor that still hold
// readings, and spool files of earlier versions.
QStringList readingsLeftElsewhere(const QString &folder, const QStringList &inUse);
