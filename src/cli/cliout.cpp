/*
 * Carries the program's text to standard output and standard error, escaping control characters on
 * the way. Text collects in the streams of out() and err() until a flush or a full buffer, then
 * passes through writeData, which makes control characters visible and repeats write() until the
 * descriptor has it all. The first failure stays in m_error and stops later writes while callers
 * still see success, so failure() has to be asked after the last flush. progressLine goes round
 * this path.
 */
#include "cli/cliout.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {
bool g_endOnBrokenPipe = true;

bool isControl(uchar byte)
{
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f;
}

QByteArray hexEscape(uint code)
{
    // Padded to two digits: 7 gives \x07, not \x7.
    return QByteArray("\\x") + QByteArray::number(code, 16).rightJustified(2, '0');
}
} // namespace

CliOutput::CliOutput(int fd) : m_fd(fd)
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

QString CliOutput::failure() const
{
    return m_error ? QString::fromLocal8Bit(std::strerror(m_error)) : QString();
}

qint64 CliOutput::writeData(const char *data, qint64 size)
{
    // The stream hands over UTF-8: C1 controls arrive as C2 80 to C2 9F.
    QByteArray safe;
    safe.reserve(size);
    for (qint64 i = 0; i < size; ++i) {
        const uchar byte = uchar(data[i]);
        if (isControl(byte)) {
            safe += hexEscape(byte);
        } else if (byte == 0xc2 && i + 1 < size && uchar(data[i + 1]) >= 0x80 && uchar(data[i + 1]) <= 0x9f) {
            safe += hexEscape(uchar(data[i + 1]));
            ++i;
        } else {
            safe += char(byte);
        }
    }
    qsizetype done = 0;
    while (m_error == 0 && done < safe.size()) {
        const ssize_t n = ::write(m_fd, safe.constData() + done, size_t(safe.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EPIPE && g_endOnBrokenPipe) {
            // Nobody reads any more: end as a command-line tool does, quietly.
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
            // Reached only when SIGPIPE is blocked; 141 is what a shell reports for that signal.
            std::_Exit(128 + SIGPIPE);
        } else {
            // A write of 0 bytes counts as a full disk, or the loop would never end.
            m_error = n < 0 ? errno : ENOSPC;
        }
    }
    return size; // a failure is kept and told once, at the end
}

void CliOutput::keepRunningOnBrokenPipe()
{
    g_endOnBrokenPipe = false;
    std::signal(SIGPIPE, SIG_IGN);
}

QTextStream &out()
{
    static CliOutput device(STDOUT_FILENO);
    // Built after the device and so destroyed before it: the stream's last flush at exit still
    // finds the device.
    static QTextStream stream(&device);
    return stream;
}

QTextStream &err()
{
    static CliOutput device(STDERR_FILENO);
    static QTextStream stream(&device);
    return stream;
}

void progressLine(const QByteArray &text)
{
    err().flush();
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.constData(), size_t(text.size()));
}

int usageError(const QString &command, const QString &message)
{
    err() << "velmora " << command << ": " << message << "\n"
          << "Try: velmora " << command << " --help\n"
          << Qt::flush;
    return 1;
}
