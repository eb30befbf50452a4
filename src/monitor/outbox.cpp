#include "outbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
QString sqlError(const QSqlError &error)
{
    return error.text().simplified();
}

// Takes the lock file beside an outbox without waiting; the descriptor, or
// -1 with the holder's process id (0 when it cannot be told) in `holder`,
// or -2 when the lock file cannot be made.
int takeLock(const QString &outbox, qint64 &holder)
{
    const QByteArray path = QFile::encodeName(outbox + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -2;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        holder = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong() : 0;
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeHolder(int fd)
{
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
        const ssize_t n = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
}
} // namespace

QString defaultOutboxFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/velmora");
}

QString Outbox::fileName(const QString &kind, const QString &target)
{
    const QByteArray hash = QCryptographicHash::hash((kind + u'\n' + target).toUtf8(), QCryptographicHash::Sha256);
    return kind + u'-' + QString::fromLatin1(hash.toHex().left(16)) + QStringLiteral(".outbox");
}

Outbox::~Outbox()
{
    m_insert.reset();
    if (m_db.isValid()) {
        m_db.close();
        m_db = {};
        QSqlDatabase::removeDatabase(m_connection);
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString Outbox::open(const QString &folder, const QString &kind, const QString &target, const QString &description)
{
    m_description = description;
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot make the folder ") + folder;
    m_path = QDir(folder).absoluteFilePath(fileName(kind, target));
    m_lockFd = takeLock(m_path, m_heldBy);
    if (m_lockFd == -2)
        return QStringLiteral("cannot lock ") + m_path + QStringLiteral(".lock: ") +
               QString::fromLocal8Bit(std::strerror(errno));
    m_held = m_lockFd == -1;
    if (m_lockFd < 0)
        return QStringLiteral("another monitor") +
               (m_heldBy > 0 ? QStringLiteral(" (process %1)").arg(m_heldBy) : QString()) +
               QStringLiteral(" is delivering to ") + description + QStringLiteral(" from ") + m_path +
               QStringLiteral("; stop it, or give this one another --spool folder");
    writeHolder(m_lockFd);

    m_connection = QStringLiteral("outbox:") + m_path;
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(m_path);
    if (!m_db.open())
        return QStringLiteral("cannot open the outbox ") + m_path + QStringLiteral(": ") + sqlError(m_db.lastError());
    QSqlQuery query(m_db);
    // WAL with NORMAL syncing: a commit is in the file when the call returns,
    // so a killed process loses none; a power cut can lose the last commits
    // since the last checkpoint, never the file's consistency.
    for (const char *statement :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
          "CREATE TABLE IF NOT EXISTS readings (id INTEGER PRIMARY KEY AUTOINCREMENT, payload BLOB NOT NULL)",
          "CREATE TABLE IF NOT EXISTS about (key TEXT PRIMARY KEY, value TEXT NOT NULL)"})
        if (!query.exec(QLatin1String(statement)))
            return QStringLiteral("cannot use the outbox ") + m_path + QStringLiteral(": ") +
                   sqlError(query.lastError());
    if (query.exec(QStringLiteral("SELECT value FROM about WHERE key = 'id'")) && query.next()) {
        m_id = query.value(0).toString();
    } else {
        m_id = QUuid::createUuid().toString(QUuid::Id128).left(12);
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO about (key, value) VALUES ('id', ?), ('target', ?)"));
        query.addBindValue(m_id);
        query.addBindValue(description);
        if (!query.exec())
            return QStringLiteral("cannot use the outbox ") + m_path + QStringLiteral(": ") +
                   sqlError(query.lastError());
    }
    m_insert.emplace(m_db);
    m_insert->prepare(QStringLiteral("INSERT INTO readings (payload) VALUES (?)"));
    return {};
}

QString Outbox::append(const QByteArray &payload)
{
    m_insert->addBindValue(payload);
    if (!m_insert->exec())
        return QStringLiteral("cannot write the outbox ") + m_path + QStringLiteral(": ") +
               sqlError(m_insert->lastError());
    return {};
}

QList<Outbox::Row> Outbox::next(qint64 afterId, int limit, QString *error)
{
    QList<Row> rows;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT id, payload FROM readings WHERE id > ? ORDER BY id LIMIT ?"));
    query.addBindValue(afterId);
    query.addBindValue(limit);
    if (!query.exec()) {
        if (error)
            *error =
                QStringLiteral("cannot read the outbox ") + m_path + QStringLiteral(": ") + sqlError(query.lastError());
        return rows;
    }
    while (query.next())
        rows.append({query.value(0).toLongLong(), query.value(1).toByteArray()});
    return rows;
}

QString Outbox::remove(const QList<qint64> &ids)
{
    if (ids.isEmpty())
        return {};
    m_db.transaction();
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("DELETE FROM readings WHERE id = ?"));
    for (const qint64 id : ids) {
        query.addBindValue(id);
        if (!query.exec()) {
            const QString error = sqlError(query.lastError());
            m_db.rollback();
            return QStringLiteral("cannot write the outbox ") + m_path + QStringLiteral(": ") + error;
        }
    }
    if (!m_db.commit())
        return QStringLiteral("cannot write the outbox ") + m_path + QStringLiteral(": ") + sqlError(m_db.lastError());
    return {};
}

QString Outbox::removeUpTo(qint64 id)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("DELETE FROM readings WHERE id <= ?"));
    query.addBindValue(id);
    if (!query.exec())
        return QStringLiteral("cannot write the outbox ") + m_path + QStringLiteral(": ") + sqlError(query.lastError());
    return {};
}

qint64 Outbox::count()
{
    QSqlQuery query(m_db);
    if (query.exec(QStringLiteral("SELECT count(*) FROM readings")) && query.next())
        return query.value(0).toLongLong();
    return 0;
}

QStringList readingsLeftElsewhere(const QString &folder, const QStringList &inUse)
{
    QStringList lines;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.outbox")}, QDir::Files, QDir::Name)) {
        const QString path = dir.absoluteFilePath(name);
        if (inUse.contains(path))
            continue;
        qint64 holder = 0;
        const int fd = takeLock(path, holder);
        if (fd < 0)
            continue; // another monitor's, in use
        qint64 waiting = 0;
        QString target;
        {
            const QString connection = QStringLiteral("outbox-look:") + path;
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT count(*) FROM readings")) && query.next())
                    waiting = query.value(0).toLongLong();
                if (query.exec(QStringLiteral("SELECT value FROM about WHERE key = 'target'")) && query.next())
                    target = query.value(0).toString();
            }
            db.close();
            db = {};
            QSqlDatabase::removeDatabase(connection);
        }
        ::close(fd);
        if (waiting > 0)
            lines << QStringLiteral("%1 readings for %2 wait in %3; that target is not in this run, so they stay there")
                         .arg(waiting)
                         .arg(target.isEmpty() ? QStringLiteral("an unknown target") : target, path);
    }
    // Spool files of earlier versions did not record their target.
    for (const char *old : {"postgresql.spool", "mqtt.spool"}) {
        const QFileInfo spool(dir.absoluteFilePath(QLatin1String(old)));
        if (spool.exists() && spool.size() > 0)
            lines << QStringLiteral("%1 holds readings spooled by an earlier version for a server it did not "
                                    "record; they are not sent")
                         .arg(spool.absoluteFilePath());
    }
    return lines;
}
