/*
 * Decides how a path the user named is to be written, and carries the write out. outputTarget
 * sorts the path into standard output, a node written in place, or a file replaced by renaming;
 * outputProblem and OutputFile both build on that answer. A write runs open(), device(), then
 * commit(), and dropping the object earlier cancels it. appendWhole stands apart: it works on a
 * descriptor the caller already holds open.
 */
#include "output/outputfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

OutputTarget outputTarget(const QString &out)
{
    OutputTarget target;
    if (out == QStringLiteral("-")) {
        target.toStdout = true;
        target.direct = true;
        return target;
    }
    // A chain of links, each relative to the folder it is in.
    QString path = out;
    // The limit ends a circle of links. The path is then still a link, and the stat in
    // outputProblem reports the system's error for it.
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo link(path);
        if (!link.isSymLink())
            break;
        path = link.symLinkTarget();
    }
    const QFileInfo info(path);
    // A folder is let through to the renaming branch, where outputProblem refuses it with the
    // system's words for a directory.
    if (info.exists() && !info.isFile() && !info.isDir()) {
        target.direct = true;
        target.written = path;
        return target;
    }
    target.written = path + QStringLiteral(".part");
    target.finalName = path;
    return target;
}

QString outputProblem(const QString &out)
{
    const OutputTarget target = outputTarget(out);
    if (target.toStdout)
        return {};
    const QByteArray path = QFile::encodeName(target.direct ? target.written : target.finalName);
    struct stat info {
    };
    if (::stat(path.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return systemReason(EISDIR);
        // Renaming needs permission on the folder alone, so without this test a write-protected
        // file would be replaced all the same.
        if (::access(path.constData(), W_OK) != 0)
            return systemReason(errno);
        // A node written in place needs no new name, so its folder's permissions do not matter.
        if (target.direct)
            return {};
    } else if (errno != ENOENT) {
        return systemReason(errno);
    }
    // A new file, or one replaced by renaming: its folder takes new names.
    const QString folder = QFileInfo(target.finalName).absolutePath();
    // Creating a name in a folder takes both write and search permission on it.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return folder + QStringLiteral(": ") + systemReason(errno);
    return {};
}

OutputFile::OutputFile(const QString &out) : m_out(out), m_target(outputTarget(out)) {}

OutputFile::~OutputFile()
{
    cancel();
}

bool OutputFile::open()
{
    if (const QString problem = outputProblem(m_out); !problem.isEmpty()) {
        m_error = problem;
        return false;
    }
    if (m_target.toStdout) {
        auto file = std::make_unique<QFile>();
        // DontCloseHandle leaves descriptor 1 open for the rest of the program when this QFile
        // goes away.
        if (!file->open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
            m_error = file->errorString();
            return false;
        }
        m_device = std::move(file);
        return true;
    }
    if (m_target.direct) {
        // Unbuffered: a device that refuses (a full one) says so at the write.
        auto file = std::make_unique<QFile>(m_target.written);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            m_error = file->errorString();
            return false;
        }
        m_device = std::move(file);
        return true;
    }
    // QSaveFile collects the data in a temporary file beside the final name; the old file stays
    // until commit() renames over it.
    auto file = std::make_unique<QSaveFile>(m_target.finalName);
    if (!file->open(QIODevice::WriteOnly)) {
        m_error = file->errorString();
        return false;
    }
    m_device = std::move(file);
    return true;
}

QIODevice *OutputFile::device() const
{
    return m_device.get();
}

// The device is dropped whether this succeeds or not, so a second call returns false. The error
// text is copied to m_error first, because errorString() would otherwise ask a device that is
// gone.
bool OutputFile::commit()
{
    if (!m_device)
        return false;
    bool done = false;
    if (auto *save = dynamic_cast<QSaveFile *>(m_device.get())) {
        done = save->commit();
        if (!done)
            m_error = save->errorString();
    } else {
        auto *file = static_cast<QFile *>(m_device.get());
        done = file->error() == QFileDevice::NoError && file->flush();
        if (!done)
            m_error = file->errorString();
        file->close();
    }
    m_device.reset();
    return done;
}

// Does nothing when no device is open, so the destructor can call it after a commit too. For a
// target written in place, bytes already sent stay sent.
void OutputFile::cancel()
{
    if (auto *save = dynamic_cast<QSaveFile *>(m_device.get()))
        save->cancelWriting();
    m_device.reset();
}

QString OutputFile::errorString() const
{
    if (!m_error.isEmpty())
        return m_error;
    return m_device ? m_device->errorString() : QString();
}

QString writeOutput(const QString &out, const QByteArray &data)
{
    OutputFile file(out);
    if (!file.open())
        return file.errorString();
    // A short write counts as failure. The reason is fetched before cancel(), which drops the
    // device it comes from.
    if (file.device()->write(data) != data.size()) {
        const QString why = file.errorString();
        file.cancel();
        return why;
    }
    return file.commit() ? QString() : file.errorString();
}

QString appendWhole(int fd, const QByteArray &row)
{
    struct stat info {
    };
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // The length before the row, which is where a failed append cuts back to; -1 for anything that
    // cannot be truncated.
    const off_t start = regular ? ::lseek(fd, 0, SEEK_END) : -1;
    qsizetype done = 0;
    // write() may take part of the row: if 60 of 100 bytes go in, the next turn offers the other
    // 40. If that turn fails, the file is cut back to start.
    while (done < row.size()) {
        const ssize_t n = ::write(fd, row.constData() + done, size_t(row.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Kept now because ftruncate may overwrite errno. A write that takes nothing without an
        // error is reported as a full disk, which also keeps the loop from spinning.
        const int error = n < 0 ? errno : ENOSPC;
        // What went in of the row comes out again: the file ends with a whole row.
        if (regular && start >= 0 && done > 0 && ::ftruncate(fd, start) != 0)
            return systemReason(error) + QStringLiteral("; the part of a row written could not be taken back");
        return systemReason(error);
    }
    return {};
}
