/*
 * Stores readings as rows of a SQLite file, one file for each target, until their delivery lets
 * the caller take them out. open() must succeed first: it takes a lock beside the file, opens the
 * database, and moves a foreign or damaged file out of the way in favour of a fresh one. Appends
 * add rows under rising ids, next() reads on from a given id, and the removing calls name the ids
 * that are done. Two connections share the file: the main one, which repairs a file deleted under
 * the run, and a writer's, which only reports that. The summary functions at the end read through
 * read-only connections, so outboxes in use can be listed too.
 */
#include "monitor/outbox.h"

#include "readings/fleetreading.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The driver's text can span several lines; simplified() makes it fit into a one-line message.
QString sqlError(const QSqlError &error)
{
    return error.text().simplified();
}

// Takes the lock file beside an outbox without waiting; the descriptor, or
// -1 with the holder's process id (0 when it cannot be told) in `holder`,
// or -2 when the lock file cannot be made.
// What a lock file says of its holder: "PID ROLE" (a monitor's or a send's;
// earlier versions wrote the process id alone).
QByteArray g_holderRole = "monitor";
// An empty or unreadable file gives holder 0 and role "monitor". "4711 send" gives 4711 and
// "send"; "4711" alone gives 4711 and "monitor", the default of value(1).
void readHolder(int fd, qint64 &holder, QByteArray &role)
{
    char text[64] = {};
    // One byte of the buffer is left out, and the length pread returns bounds the text, so the
    // content needs no terminator.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const QList<QByteArray> words = n > 0 ? QByteArray(text, int(n)).simplified().split(' ') : QList<QByteArray>();
    holder = words.value(0).toLongLong();
    role = words.value(1, "monitor");
}

// The descriptor returned is the lock: flock ends when it is closed, so the caller keeps it open
// for as long as it uses the outbox. The kernel drops the lock when a process dies, so a lock file
// left behind blocks nobody.
int takeLock(const QString &outbox, qint64 &holder, QByteArray &role)
{
    const QByteArray path = QFile::encodeName(outbox + QStringLiteral(".lock"));
    // Never through a link: one planted there would have this process write
    // its id into whatever file the link names.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0)
        return -2;
    struct stat info {
    };
    // Checked on the open descriptor and not on the path, so the file judged here is the very one
    // that is locked below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        // Set after close(), which may change errno itself: callers put strerror(errno) into their
        // message when they get -2.
        errno = EPERM;
        return -2;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Whoever has the lock wrote its id into this same file, so it is read before the
        // descriptor goes.
        readHolder(fd, holder, role);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the outbox's lock is held, looked at without making a lock file
// (beside a file that may be no outbox at all): the holder's id in `holder`.
bool lockHeld(const QString &outbox, qint64 &holder)
{
    const QByteArray path = QFile::encodeName(outbox + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    // Without O_CREAT a missing lock file fails here, and an outbox without one counts as not
    // held.
    if (fd < 0)
        return false;
    // A shared lock is refused while another process has the exclusive one, yet several lookers do
    // not refuse each other. If it is granted, the close below gives it back.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    QByteArray role;
    if (held)
        readHolder(fd, holder, role);
    ::close(fd);
    return held;
}

// Call it only with the lock held. The text merely names the holder for messages; the exclusion
// comes from flock, so a failed write is let pass.
void writeHolder(int fd)
{
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + ' ' + g_holderRole + '\n';
    // Emptied first, or a shorter text would leave the tail of a longer one: "99 send" written
    // over "12345 monitor" would be followed by a line "nitor".
    if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
        const ssize_t n = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
}
} // namespace

// The role belongs to the whole process and is written when the lock is taken, so this has to be
// called before open() to show in the lock file.
void Outbox::holdAsSend()
{
    g_holderRole = "send";
}

// Empty when the folder may be used, else the message for the user. stat() follows links, so a
// link to a folder is judged by the folder it leads to.
QString outboxFolderProblem(const QString &folder)
{
    // As ssh refuses keys others could have written: an outbox another user
    // can write to could have rows put in it, or its lock replaced by a link.
    struct stat info {
    };
    const QByteArray path = QFile::encodeName(folder);
    if (::stat(path.constData(), &info) != 0)
        return QStringLiteral("cannot use the outbox folder ") + folder + QStringLiteral(": ") +
               QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("the outbox folder ") + folder + QStringLiteral(" is not a folder");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("the outbox folder ") + folder +
               QStringLiteral(" belongs to another user: give the monitor a folder of its own");
    // Either write bit is enough to refuse: 0755 passes, while 0775 has the group's bit and is
    // reported as "mode 0775". The mask 07777 keeps the sticky and set-id bits in the number
    // shown.
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("the outbox folder ") + folder +
               QStringLiteral(" can be written by others (mode %1): make it private (chmod go-w)")
                   .arg(QString::number(info.st_mode & 07777, 8).rightJustified(4, u'0'));
    return {};
}

// Empty also when there is nothing at the path yet, which is the normal case of a first run.
QString outboxFileProblem(const QString &file)
{
    struct stat info {
    };
    // lstat() looks at the name itself; stat() would follow a link and the test for one below
    // could never be true.
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0)
        return {}; // made new
    if (S_ISLNK(info.st_mode))
        return file + QStringLiteral(" is a link, not an outbox: remove it");
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return file + QStringLiteral(" is not an outbox file of this user's: remove it");
    return {};
}

// Deletes an outbox with all it holds; empty when that worked. Every check comes before the first
// removal, so a refusal leaves the readings untouched.
QString discardOutbox(const QString &path)
{
    struct stat info {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
        return path + QStringLiteral(" is a link or not a file: nothing dropped");
    // Removing one of two names would leave the readings in place under the other, and "dropped"
    // would not be true.
    if (info.st_nlink > 1)
        return path + QStringLiteral(" has another name too (a hard link): nothing dropped");
    // Held while the files go: a monitor or a send that takes it meanwhile
    // finds it taken, and a running monitor's lock is never removed.
    qint64 holder = 0;
    QByteArray role;
    const int lock = takeLock(path, holder, role);
    if (lock == -1)
        return path + QStringLiteral(" is in use") +
               (holder > 0 ? QStringLiteral(" by process %1").arg(holder) : QString()) +
               QStringLiteral(": nothing dropped");
    if (lock < 0)
        return QStringLiteral("cannot lock ") + path + QStringLiteral(".lock: ") +
               QString::fromLocal8Bit(std::strerror(errno));
    QString error;
    // The WAL can hold commits that are not in the main file yet, so it has to go too. A failure
    // does not stop the loop, but only the first is reported.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        QFile file(path + QLatin1String(suffix));
        if (file.exists() && !file.remove() && error.isEmpty())
            error = QStringLiteral("cannot remove ") + file.fileName() + QStringLiteral(": ") + file.errorString();
    }
    // Removed while its descriptor is still locked, and only once the outbox files are gone; after
    // a failed removal the lock file stays beside what is left.
    if (error.isEmpty())
        QFile::remove(path + QStringLiteral(".lock"));
    ::close(lock);
    return error;
}

// STATE_DIRECTORY can list several folders separated by colons; the first is taken, so
// "/var/lib/a:/var/lib/b" gives "/var/lib/a". If it is unset or not absolute, the user's state
// folder is used.
QString defaultOutboxFolder()
{
    // A service's own state folder, as systemd gives it (StateDirectory=).
    if (const QString service = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
        QDir::isAbsolutePath(service))
        return service;
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // The XDG rules have a relative path ignored, and it would also make the place depend on the
    // working directory.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/velmora");
}

// The same kind and target give the same name in every run, which is how a run finds what the last
// one left. For the kind "mqtt" it is "mqtt-", 16 hex digits and ".outbox"; the hash keeps slashes
// and other awkward characters of the target out of the name. A change to what is hashed would
// leave existing outboxes unfound.
QString Outbox::fileName(const QString &kind, const QString &target)
{
    const QByteArray hash = QCryptographicHash::hash((kind + u'\n' + target).toUtf8(), QCryptographicHash::Sha256);
    return kind + u'-' + QString::fromLatin1(hash.toHex().left(16)) + QStringLiteral(".outbox");
}

// The database is closed before the lock is given up, so the next holder does not meet this
// connection still at work on the file.
Outbox::~Outbox()
{
    closeFile();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

// Empty when the outbox can be used, which includes one that was foreign or damaged: those cases
// are left in m_foreign and m_damage. The order matters: folder and file are judged before the
// lock file is made, and nothing is opened or renamed until the lock is held, since another
// process may be delivering from it.
QString Outbox::open(const QString &folder, const QString &kind, const QString &target, const QString &description)
{
    m_description = description;
    m_kind = kind;
    m_address = target;
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot make the folder ") + folder;
    if (const QString problem = outboxFolderProblem(folder); !problem.isEmpty())
        return problem;
    m_path = QDir(folder).absoluteFilePath(fileName(kind, target));
    if (const QString problem = outboxFileProblem(m_path); !problem.isEmpty())
        return problem;
    QByteArray role;
    m_lockFd = takeLock(m_path, m_heldBy, role);
    // The holder's role only picks the message: a send in progress is named as such, anything else
    // as another monitor.
    m_heldBySend = role == "send";
    if (m_lockFd == -2)
        return QStringLiteral("cannot lock ") + m_path + QStringLiteral(".lock: ") +
               QString::fromLocal8Bit(std::strerror(errno));
    m_held = m_lockFd == -1;
    if (m_lockFd < 0 && m_heldBySend)
        return QStringLiteral("velmora outbox send") +
               (m_heldBy > 0 ? QStringLiteral(" (process %1)").arg(m_heldBy) : QString()) +
               QStringLiteral(" is delivering ") + m_path + QStringLiteral(" to ") + description;
    if (m_lockFd < 0)
        return QStringLiteral("another monitor") +
               (m_heldBy > 0 ? QStringLiteral(" (process %1)").arg(m_heldBy) : QString()) +
               QStringLiteral(" is delivering to ") + description + QStringLiteral(" from ") + m_path +
               QStringLiteral("; stop it, or give this one another --outbox-folder");
    writeHolder(m_lockFd);

    m_connection = QStringLiteral("outbox:") + m_path;
    QString unusable; // a file that is no outbox at all is damaged too
    // With `unusable` given, a file SQLite rejects comes back as damage and not as an error, so it
    // takes the way through salvage below.
    if (const QString error = openFile(&unusable); !error.isEmpty())
        return error;
    // openFile() stopped early at a file that records another target. This is settled before the
    // damage check, so that no row of it is salvaged into this target's outbox.
    if (!m_foreignAddress.isEmpty()) {
        const QString recorded = std::exchange(m_foreignAddress, {});
        const QString keptAs = setAside(QStringLiteral(".foreign-"));
        if (keptAs.isEmpty())
            return QStringLiteral("cannot set the outbox ") + m_path + QStringLiteral(" aside");
        // No `unusable` this time: a file just made that cannot be used is a real error, not
        // damage to recover from.
        if (const QString error = openFile(); !error.isEmpty())
            return error;
        m_foreign = QStringLiteral("the outbox %1 recorded another target (%2): its readings were not sent here; "
                                   "the file is kept as %3 (velmora outbox send delivers it where it records)")
                        .arg(m_path, recorded, keptAs);
    }
    // A damaged outbox is set aside under a name that says so, and what can
    // still be read of it goes into a fresh one: never a silent stall.
    if (const QString damage = unusable.isEmpty() ? damaged() : unusable; !damage.isEmpty()) {
        const QString keptAs = setAside(QStringLiteral(".damaged-"));
        if (keptAs.isEmpty())
            return QStringLiteral("cannot set the damaged outbox ") + m_path + QStringLiteral(" aside");
        if (const QString error = openFile(); !error.isEmpty())
            return error;
        // Called after the reopening because it writes into m_db, which by now is the fresh file;
        // the damaged one is read under its new name.
        const Salvage saved = salvage(keptAs);
        m_damage = QStringLiteral("the outbox %1 was damaged (%2): %3 readings salvaged, up to %4 could not be read; "
                                  "the damaged file is kept as %5")
                       .arg(m_path, damage)
                       .arg(saved.read)
                       .arg(saved.unread)
                       .arg(keptAs);
    }
    return {};
}

// Serves the first opening and each replacement of the file. An empty return is not yet success:
// `unusable` or m_foreignAddress may be set, and then m_insert has not been prepared, so the
// caller must look at both before anything is appended.
QString Outbox::openFile(QString *unusable)
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(m_path);
    if (!m_db.open())
        return QStringLiteral("cannot open the outbox ") + m_path + QStringLiteral(": ") + sqlError(m_db.lastError());
    // AUTOINCREMENT in the table below keeps SQLite from giving an id again after the newest rows
    // are deleted. Readers go on from the last id they saw, and a reused lower id would be passed
    // over.
    QSqlQuery query(m_db);
    // WAL with NORMAL syncing: a commit is in the file when the call returns,
    // so a killed process loses none; a power cut can lose the last commits
    // since the last checkpoint, never the file's consistency.
    for (const char *statement :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
          "CREATE TABLE IF NOT EXISTS readings (id INTEGER PRIMARY KEY AUTOINCREMENT, payload BLOB NOT NULL)",
          "CREATE TABLE IF NOT EXISTS about (key TEXT PRIMARY KEY, value TEXT NOT NULL)"})
        if (!query.exec(QLatin1String(statement))) {
            if (!unusable)
                return QStringLiteral("cannot use the outbox ") + m_path + QStringLiteral(": ") +
                       sqlError(query.lastError());
            *unusable = sqlError(query.lastError());
            return {};
        }
    // The id in the file is taken only when none is known yet. After a file was set aside or
    // deleted under the run, m_id is already set and is written into the new one, so the outbox
    // keeps its identity; the MQTT client id is built on it.
    if (m_id.isEmpty() && query.exec(QStringLiteral("SELECT value FROM about WHERE key = 'id'")) && query.next()) {
        m_id = query.value(0).toString();
    } else {
        if (m_id.isEmpty())
            m_id = QUuid::createUuid().toString(QUuid::Id128).left(12);
        // The key 'target' holds the description meant for people; the target as the sink names it
        // goes under 'address' further down.
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO about (key, value) VALUES ('id', ?), ('target', ?)"));
        query.addBindValue(m_id);
        query.addBindValue(m_description);
        if (!query.exec())
            return QStringLiteral("cannot use the outbox ") + m_path + QStringLiteral(": ") +
                   sqlError(query.lastError());
    }
    // A file at this target's name that records another target (a copy put
    // here by hand) holds that target's readings: never delivered here.
    if (query.exec(QStringLiteral("SELECT key, value FROM about WHERE key IN ('kind', 'address')"))) {
        QString kind, address;
        while (query.next())
            (query.value(0).toString() == QLatin1String("kind") ? kind : address) = query.value(1).toString();
        // A missing kind or address is no contradiction: such a file is accepted as this target's,
        // and the two are written into it below.
        if ((!kind.isEmpty() && kind != m_kind) || (!address.isEmpty() && address != m_address)) {
            // Only the first line of the address goes into the message; whatever follows a line
            // break in it is left out.
            m_foreignAddress = kind + QStringLiteral(" ") + address.section(u'\n', 0, 0);
            return {};
        }
    }
    // What the outbox is for, so that it can be sent there by itself
    // (velmora outbox send): its kind and its target as the sink names it.
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO about (key, value) VALUES ('kind', ?), ('address', ?)"));
    query.addBindValue(m_kind);
    query.addBindValue(m_address);
    if (!query.exec())
        return QStringLiteral("cannot use the outbox ") + m_path + QStringLiteral(": ") + sqlError(query.lastError());
    // Prepared once for every later append. It is bound to this connection, so closeFile() has to
    // drop it before the connection goes.
    m_insert.emplace(m_db);
    m_insert->prepare(QStringLiteral("INSERT INTO readings (payload) VALUES (?)"));
    // Which file this is: one deleted or replaced under the run is noticed.
    struct stat info {
    };
    // Device and inode together identify the file whatever its name; stillLinked() compares them
    // with what the path leads to later.
    if (::stat(QFile::encodeName(m_path).constData(), &info) == 0) {
        m_device = info.st_dev;
        m_inode = info.st_ino;
    }
    return {};
}

// Returns the new path, or an empty string when a rename failed; the database is closed in both
// cases, so the caller has to call openFile() before further use.
QString Outbox::setAside(const QString &mark)
{
    closeFile();
    const QString as = m_path + mark + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // SQLite finds the WAL by the database's name, so the files move under one new name. Left
    // behind, the WAL would be missing from the kept file and would lie beside the next one.
    for (const char *suffix : {"", "-wal", "-shm"})
        if (QFile::exists(m_path + QLatin1String(suffix)) &&
            !QFile::rename(m_path + QLatin1String(suffix), as + QLatin1String(suffix)))
            return {};
    return as;
}

QString readingsText(qint64 count)
{
    return count == 1 ? QStringLiteral("1 reading") : QStringLiteral("%1 readings").arg(count);
}

// The returned text decides whether the run failed. An unreadable outbox makes count() give -1, so
// nothing is reported as waiting and the read error is returned; damage found at the start is
// returned only when there is no such error.
QString Outbox::endOfRun(const QString &server, const std::function<void(const QString &)> &report)
{
    QString error;
    if (const qint64 waiting = count(&error); waiting > 0)
        report(QStringLiteral("%1: %2 wait in %3 for the next run").arg(server, readingsText(waiting), m_path));
    // A damaged outbox found at the start ends the run in failure, after
    // delivering what was salvaged and taken since.
    if (error.isEmpty() && !m_damage.isEmpty())
        error = server + QStringLiteral(": ") + m_damage;
    return error;
}

QString Outbox::failureText(const QString &error)
{
    return error + QStringLiteral("; the next run sets the damaged outbox aside and salvages what it can");
}

QString Outbox::writeFailure(const QSqlError &error) const
{
    return QStringLiteral("cannot write the outbox ") + m_path + QStringLiteral(": ") + sqlError(error);
}

// Either all that `work` does is kept or none of it. `work` returns a default QSqlError for
// success, and it must not open a transaction itself, as SQLite does not nest them.
QString Outbox::inTransaction(const std::function<QSqlError()> &work)
{
    if (!m_db.transaction())
        return writeFailure(m_db.lastError());
    QSqlError error = work();
    if (error.type() == QSqlError::NoError) {
        if (m_db.commit())
            return {};
        // Copied before the rollback, which may replace the connection's last error.
        error = m_db.lastError();
    }
    m_db.rollback();
    return writeFailure(error);
}

// Qt wants no query or handle left on a connection when it is removed, hence the order: the
// prepared insert, the handle, then the name. A second call finds m_db invalid and does nothing.
void Outbox::closeFile()
{
    m_insert.reset();
    if (m_db.isValid()) {
        m_db.close();
        m_db = {};
        QSqlDatabase::removeDatabase(m_connection);
    }
}

// Empty for a sound file, else the first problem found. SQLite answers with the single row "ok" or
// with rows of problems.
QString Outbox::damaged()
{
    QSqlQuery check(m_db);
    if (!check.exec(QStringLiteral("PRAGMA quick_check")))
        return sqlError(check.lastError());
    QStringList problems;
    while (check.next())
        problems << check.value(0).toString();
    // next() also returns false when reading breaks off, so a check that stopped part way is told
    // from one that finished.
    if (check.lastError().type() != QSqlError::NoError)
        return sqlError(check.lastError());
    if (problems == QStringList{QStringLiteral("ok")})
        return {};
    return problems.isEmpty() ? QStringLiteral("no answer to its check") : problems.first().simplified();
}

// Copies rows in order of id, 1000 at a time, under their old ids, and leaps over stretches that
// cannot be read. `unread` is an upper bound: it counts ids, and some of those in a gap may have
// been delivered and deleted long before.
Outbox::Salvage Outbox::salvage(const QString &damagedPath)
{
    Salvage saved;
    const QString connection = QStringLiteral("outbox-salvage:") + damagedPath;
    {
        // The inner block ends the life of every query and handle on this connection before
        // removeDatabase() is called.
        QSqlDatabase from = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        from.setDatabaseName(damagedPath);
        from.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (from.open()) {
            // -1 stands for unknown; then only the step limit bounds the search past the damage.
            qint64 highest = -1; // the highest id ever given, where it can be read
            QSqlQuery query(from);
            if (query.exec(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'readings'")) && query.next())
                highest = query.value(0).toLongLong();
            m_db.transaction();
            QSqlQuery insert(m_db);
            insert.prepare(QStringLiteral("INSERT OR IGNORE INTO readings (id, payload) VALUES (?, ?)"));
            qint64 last = 0;
            for (;;) {
                query.prepare(QStringLiteral("SELECT id, payload FROM readings WHERE id > ? ORDER BY id LIMIT 1000"));
                query.addBindValue(last);
                int got = 0;
                if (query.exec()) {
                    while (query.next()) {
                        const QByteArray payload = query.value(1).toByteArray();
                        // Moved on with each row, before its payload is looked at, so that after a
                        // failure within a batch the search starts behind the last row read.
                        last = query.value(0).toLongLong();
                        ++got;
                        // An empty payload holds no reading to save; it counts neither as read nor
                        // as unread.
                        if (payload.isEmpty())
                            continue;
                        insert.addBindValue(last);
                        insert.addBindValue(payload);
                        if (insert.exec())
                            ++saved.read;
                    }
                }
                if (query.lastError().type() == QSqlError::NoError) {
                    // An empty batch without an error is the end of the table; a short one simply
                    // leads to one more query.
                    if (got == 0)
                        break;
                    continue;
                }
                // Past the damage: the next id that can be read, further and
                // further on; what lies between could not be read.
                bool found = false, end = false;
                // The step doubles, so a long damaged stretch takes few probes. With last at 100
                // and the probes behind 101, 102 and 104 failing, step 8 asks for ids above 108.
                // If it finds 109, unread grows by 8 and last becomes 108, so the next batch
                // starts with 109.
                for (qint64 step = 1; step <= (qint64(1) << 40) && (highest < 0 || last + step <= highest); step *= 2) {
                    QSqlQuery probe(from);
                    probe.prepare(QStringLiteral("SELECT id FROM readings WHERE id > ? ORDER BY id LIMIT 1"));
                    probe.addBindValue(last + step);
                    // A probe that fails is still within the damage, so the next one looks further
                    // on.
                    if (!probe.exec())
                        continue;
                    if (probe.next()) {
                        const qint64 next = probe.value(0).toLongLong();
                        saved.unread += next - last - 1;
                        last = next - 1;
                        found = true;
                        break;
                    }
                    // The probe worked but found no row, so nothing lies beyond last + step; at
                    // most `step` ids were lost.
                    if (probe.lastError().type() == QSqlError::NoError) {
                        saved.unread += step; // nothing readable after it
                        end = true;
                        break;
                    }
                }
                if (!found) {
                    // Neither a row nor the end was found: with last at 100 and a highest id of
                    // 150, the remaining 50 count as unread. Without a known highest id there is
                    // no number to add.
                    if (!end && highest > last)
                        saved.unread += highest - last;
                    break;
                }
            }
            m_db.commit();
        }
        from.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return saved;
}

// A single insert is its own transaction, so the reading is committed when this returns empty.
QString Outbox::append(const QByteArray &payload)
{
    if (const QString error = stillLinked(); !error.isEmpty())
        return error;
    // Used only after stillLinked(), which may have closed the file and prepared a new m_insert.
    m_insert->addBindValue(payload);
    return m_insert->exec() ? QString() : writeFailure(m_insert->lastError());
}

// All payloads are stored or none. One alone goes through append(), which needs no explicit
// transaction.
QString Outbox::appendAll(const QList<QByteArray> &payloads)
{
    if (payloads.size() == 1)
        return append(payloads.first());
    // Done before the transaction begins, because a repair closes the connection and runs a
    // transaction of its own.
    if (const QString error = stillLinked(); !error.isEmpty())
        return error;
    return inTransaction([&] {
        for (const QByteArray &payload : payloads) {
            m_insert->addBindValue(payload);
            if (!m_insert->exec())
                return m_insert->lastError();
        }
        return QSqlError();
    });
}

// Empty when the path still leads to the file that is open, or when the waiting rows have been
// carried over to a new one. It works because a deleted file stays readable through descriptors
// that are already open.
QString Outbox::stillLinked()
{
    struct stat info {
    };
    if (::stat(QFile::encodeName(m_path).constData(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode)
        return {};
    // Deleted or replaced under the run (a cleanup script, an operator): the
    // file open here still holds what waits; it goes into a new file at the
    // outbox's name before anything else, and a file put in its place is
    // set aside, not written into.
    QList<Row> waiting;
    {
        // In a block of its own so that the query is gone before closeFile() removes its
        // connection. All rows are held in memory, as the old file is out of reach once closed.
        QSqlQuery all(m_db);
        all.setForwardOnly(true);
        if (!all.exec(QStringLiteral("SELECT id, payload FROM readings ORDER BY id")))
            return QStringLiteral("cannot read the outbox ") + m_path + QStringLiteral(" (deleted under the run): ") +
                   sqlError(all.lastError());
        while (all.next())
            waiting.append({all.value(0).toLongLong(), all.value(1).toByteArray()});
    }
    // The folder may have been deleted along with the file.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (QFileInfo::exists(m_path)) {
        setAside(QStringLiteral(".replaced-")); // someone's file in its place: kept, under a name that says so
    } else {
        // What is left of the deleted file (its WAL and shared memory) goes
        // with it: its rows are read, and a new file must not start with them.
        closeFile();
        for (const char *suffix : {"-wal", "-shm"})
            QFile::remove(m_path + QLatin1String(suffix));
    }
    if (const QString error = openFile(); !error.isEmpty())
        return error;
    const QString written = inTransaction([&] {
        QSqlQuery insert(m_db);
        // The rows keep their ids, so those a caller still holds, such as a cursor or messages in
        // flight, go on naming the same readings.
        insert.prepare(QStringLiteral("INSERT OR IGNORE INTO readings (id, payload) VALUES (?, ?)"));
        for (const Row &row : std::as_const(waiting)) {
            insert.addBindValue(row.id);
            insert.addBindValue(row.payload);
            if (!insert.exec())
                return insert.lastError();
        }
        return QSqlError();
    });
    if (!written.isEmpty())
        return written;
    // Told only after the rows are committed to the new file, and only if someone has asked for
    // notices.
    if (m_notice)
        m_notice(QStringLiteral("the outbox %1 was deleted or replaced under the run; its %2 waiting are in "
                                "a new file of that name")
                     .arg(m_path, readingsText(waiting.size())));
    return {};
}

// Up to `limit` rows with ids above afterId, in order; nothing is removed. With rows 5, 7 and 9,
// next(5, 2) gives 7 and 9. An empty list can mean the end or a failure, and only `error` tells
// which.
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
    // A step that failed part way (a damaged page) is an error, never a
    // shorter batch taken for a whole one.
    if (query.lastError().type() != QSqlError::NoError) {
        if (error)
            *error =
                QStringLiteral("cannot read the outbox ") + m_path + QStringLiteral(": ") + sqlError(query.lastError());
        rows.clear();
    }
    return rows;
}

// Moves rows out of the delivery queue but keeps them, with the reason. Copy and delete share one
// transaction, so no failure leaves a reading in both tables or in neither.
QString Outbox::setAside(const QList<qint64> &ids, const QString &why)
{
    if (ids.isEmpty())
        return {};
    return inTransaction([&]() -> QSqlError {
        QSqlQuery query(m_db);
        if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS aside (id INTEGER PRIMARY KEY, payload BLOB NOT "
                                       "NULL, why TEXT NOT NULL)")))
            return query.lastError();
        for (const qint64 id : ids) {
            // An id that is no longer in readings selects nothing: no row is copied and no error
            // arises.
            query.prepare(
                QStringLiteral("INSERT OR REPLACE INTO aside SELECT id, payload, ? FROM readings WHERE id = ?"));
            query.addBindValue(why);
            query.addBindValue(id);
            if (!query.exec())
                return query.lastError();
            query.prepare(QStringLiteral("DELETE FROM readings WHERE id = ?"));
            query.addBindValue(id);
            if (!query.exec())
                return query.lastError();
        }
        return {};
    });
}

// Takes single ids, so rows can go in whatever order their deliveries are confirmed. An id already
// gone is no error.
QString Outbox::remove(const QList<qint64> &ids)
{
    if (ids.isEmpty())
        return {};
    return inTransaction([&] {
        QSqlQuery query(m_db);
        query.prepare(QStringLiteral("DELETE FROM readings WHERE id = ?"));
        for (const qint64 id : ids) {
            query.addBindValue(id);
            if (!query.exec())
                return query.lastError();
        }
        return QSqlError();
    });
}

// Includes `id` itself: of rows 3, 4 and 7, removeUpTo(4) leaves 7. It fits only when everything
// up to that id is done with. One statement is atomic without a transaction around it.
QString Outbox::removeUpTo(qint64 id)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("DELETE FROM readings WHERE id <= ?"));
    query.addBindValue(id);
    return query.exec() ? QString() : writeFailure(query.lastError());
}

// The row with the lowest id, that is the first one taken. The date is invalid when nothing waits,
// the row cannot be read, or its payload is no reading.
QDateTime Outbox::oldestTaken()
{
    const QList<Row> first = next(0, 1);
    if (first.isEmpty())
        return {};
    const auto reading = fleetReadingFromJson(first.first().payload);
    return reading ? reading->when : QDateTime();
}

QString Outbox::appendReadings(const QList<FleetReading> &readings)
{
    QList<QByteArray> payloads;
    payloads.reserve(readings.size());
    for (const FleetReading &reading : readings)
        payloads << fleetJson(reading);
    return appendAll(payloads);
}

// An empty return alone does not mean the readings are stored: with *replaced true nothing was
// written, and the caller still has them to store. Qt allows a connection only in the thread that
// opened it, so this and closeWriter() belong on the same one.
QString Outbox::appendOnWriter(const QList<FleetReading> &readings, bool *replaced)
{
    *replaced = false;
    struct stat info {
    };
    const bool present = ::stat(QFile::encodeName(m_path).constData(), &info) == 0;
    // Compared with the identity noted when this connection was opened, not with m_inode, which
    // belongs to the main connection.
    if (!present || (m_writer.db.isOpen() && (info.st_dev != m_writer.device || info.st_ino != m_writer.inode))) {
        closeWriter();
        *replaced = true;
        return {};
    }
    if (!m_writer.db.isOpen()) {
        m_writer.connection = QStringLiteral("outbox-writer:") + m_path;
        m_writer.db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_writer.connection);
        m_writer.db.setDatabaseName(m_path);
        if (!m_writer.db.open())
            return writeFailure(m_writer.db.lastError());
        QSqlQuery pragma(m_writer.db);
        // The syncing mode is set per connection and has to be repeated here; WAL mode is recorded
        // in the file itself.
        pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        m_writer.device = info.st_dev;
        m_writer.inode = info.st_ino;
    }
    // inTransaction() works on m_db, so the writer begins, commits and rolls back by itself.
    if (!m_writer.db.transaction())
        return writeFailure(m_writer.db.lastError());
    QSqlQuery insert(m_writer.db);
    insert.prepare(QStringLiteral("INSERT INTO readings (payload) VALUES (?)"));
    for (const FleetReading &reading : readings) {
        insert.addBindValue(fleetJson(reading));
        if (!insert.exec()) {
            // Copied first, because the rollback may change what the query and the connection
            // report.
            const QSqlError error = insert.lastError();
            m_writer.db.rollback();
            return writeFailure(error);
        }
    }
    if (!m_writer.db.commit()) {
        const QSqlError error = m_writer.db.lastError();
        m_writer.db.rollback();
        return writeFailure(error);
    }
    return {};
}

// Does nothing if the writer was never opened or is closed already; the next appendOnWriter()
// opens it again.
void Outbox::closeWriter()
{
    if (!m_writer.db.isValid())
        return;
    m_writer.db.close();
    m_writer.db = {};
    QSqlDatabase::removeDatabase(m_writer.connection);
}

// `waiting` is -1 when the rows cannot be counted. The WAL is added to the size because recent
// commits may be only there; a missing file adds 0.
DeliveryStatus Outbox::status(const QString &target)
{
    DeliveryStatus status;
    status.target = target;
    status.waiting = count();
    status.oldest = oldestTaken();
    for (const char *suffix : {"", "-wal"})
        status.bytes += QFileInfo(m_path + QLatin1String(suffix)).size();
    return status;
}

// -1 stands for a failure, so that an unreadable outbox is not taken for an empty one.
qint64 Outbox::count(QString *error)
{
    QSqlQuery query(m_db);
    if (query.exec(QStringLiteral("SELECT count(*) FROM readings")) && query.next())
        return query.value(0).toLongLong();
    if (error)
        *error =
            QStringLiteral("cannot read the outbox ") + m_path + QStringLiteral(": ") + sqlError(query.lastError());
    return -1;
}

qint64 Outbox::asideCount(QString *error)
{
    // No table is nothing set aside; a table that cannot be read is an error.
    QSqlQuery query(m_db);
    // The table is made by the first setAside() of rows, so most outboxes may lack it. If this
    // look itself fails, the query below fails or answers in its place.
    if (query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'aside'")) &&
        query.next() && query.value(0).toInt() == 0)
        return 0;
    if (query.exec(QStringLiteral("SELECT count(*) FROM aside")) && query.next())
        return query.value(0).toLongLong();
    if (error)
        *error =
            QStringLiteral("cannot read the outbox ") + m_path + QStringLiteral(": ") + sqlError(query.lastError());
    return -1;
}

// Takes no part in the outbox's lock, so it can describe one that a monitor is using. What goes
// wrong is put into `problem`.
OutboxSummary outboxSummary(const QString &path)
{
    OutboxSummary summary;
    summary.path = QFileInfo(path).absoluteFilePath();
    // A first answer from the file's name, "mqtt" from "mqtt-….outbox"; the kind recorded in the
    // file replaces it below.
    summary.kind = QFileInfo(path).fileName().section(u'-', 0, 0);
    summary.held = lockHeld(summary.path, summary.heldBy);
    const QString connection = QStringLiteral("outbox-look:") + summary.path;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(summary.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!QFileInfo(summary.path).isFile()) {
            summary.problem = QStringLiteral("no such file");
        } else if (!db.open()) {
            summary.problem = sqlError(db.lastError());
        } else {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT count(*) FROM readings")) && query.next())
                summary.waiting = query.value(0).toLongLong();
            else
                summary.problem = sqlError(query.lastError());
            // A payload that is no reading leaves `oldest` as it was and is not counted as a
            // problem.
            if (query.exec(QStringLiteral("SELECT payload FROM readings ORDER BY id LIMIT 1")) && query.next())
                if (const auto reading = fleetReadingFromJson(query.value(0).toByteArray()))
                    summary.oldest = reading->when;
            if (query.exec(QStringLiteral("SELECT key, value FROM about")))
                while (query.next()) {
                    const QString key = query.value(0).toString();
                    if (key == QLatin1String("target"))
                        summary.description = query.value(1).toString();
                    else if (key == QLatin1String("kind"))
                        summary.kind = query.value(1).toString();
                    else if (key == QLatin1String("address"))
                        summary.address = query.value(1).toString();
                }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return summary;
}

// Sorted by name. The patterns for files set aside also match their "-wal" and "-shm" companions,
// which are no outboxes and are left out.
QList<OutboxSummary> outboxesIn(const QString &folder)
{
    QList<OutboxSummary> all;
    const QDir dir(folder);
    // Those set aside too (damaged, or recording another target): what they hold waits as well.
    for (const QString &name : dir.entryList(
             {QStringLiteral("*.outbox"), QStringLiteral("*.outbox.damaged-*"), QStringLiteral("*.outbox.foreign-*")},
             QDir::Files, QDir::Name))
        if (!name.endsWith(QLatin1String("-wal")) && !name.endsWith(QLatin1String("-shm")))
            all << outboxSummary(dir.absoluteFilePath(name));
    return all;
}

// One line for each outbox with readings that this run will not deliver. `inUse` must hold
// absolute paths, as they are compared with the summary's.
QStringList readingsLeftElsewhere(const QString &folder, const QStringList &inUse)
{
    QStringList lines;
    for (const OutboxSummary &outbox : outboxesIn(folder)) {
        if (inUse.contains(outbox.path) || outbox.held || outbox.waiting <= 0)
            continue; // this run's, or another monitor's in use
        // arg() with several strings fills all places in one pass, so a percent sign in the
        // description or path is not taken for a place of its own.
        lines << QStringLiteral("%1 for %2 wait in %3; that target is not in this run, so they stay there "
                                "(velmora outbox send %3 delivers them, velmora outbox discard %3 drops them)")
                     .arg(readingsText(outbox.waiting),
                          outbox.description.isEmpty() ? QStringLiteral("an unknown target") : outbox.description,
                          outbox.path);
    }
    // Spool files of earlier versions did not record their target.
    for (const char *old : {"postgresql.spool", "mqtt.spool"}) {
        const QFileInfo spool(QDir(folder).absoluteFilePath(QLatin1String(old)));
        if (spool.exists() && spool.size() > 0)
            lines << QStringLiteral("%1 holds readings spooled by an earlier version for a server it did not "
                                    "record; they are not sent")
                         .arg(spool.absoluteFilePath());
    }
    return lines;
}
