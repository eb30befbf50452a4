#include "monitor/journal.h"

#include <QByteArray>

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

bool stderrIsJournal()
{
    // "DEVICE:INODE" of the stream systemd connected, compared with what
    // standard error is now (a redirection elsewhere is not the journal).
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    if (colon <= 0)
        return false;
    bool deviceOk = false, inodeOk = false;
    const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
    struct stat info {
    };
    return deviceOk && inodeOk && ::fstat(STDERR_FILENO, &info) == 0 && qulonglong(info.st_dev) == device &&
           qulonglong(info.st_ino) == inode;
}

namespace {
void writeLine(LinePriority priority, const QByteArray &line, const QString &meter)
{
    static const bool journal = stderrIsJournal();
    // The native protocol drops a message silently when the journal's
    // socket is not there: only used when it is.
    static const bool native = journal && ::access("/run/systemd/journal/socket", W_OK) == 0;
    if (native && !meter.isEmpty() &&
        sd_journal_send("MESSAGE=%s", line.constData(), "PRIORITY=%d", int(priority), "METER=%s",
                        meter.toUtf8().constData(), "SYSLOG_IDENTIFIER=velmora", nullptr) >= 0)
        return;
    const QByteArray out = (journal ? '<' + QByteArray::number(int(priority)) + '>' : QByteArray()) + line + '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, out.constData(), size_t(out.size()));
}
} // namespace

void monitorLine(LinePriority priority, const QString &text, const QString &meter)
{
    writeLine(priority, "velmora monitor: " + text.toUtf8(), meter);
}

void monitorPlainLine(LinePriority priority, const QString &text)
{
    writeLine(priority, text.toUtf8(), {});
}
