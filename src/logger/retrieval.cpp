#include "retrieval.h"

#include "loggerformat.h"
#include "meterlink.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Pushes what was written to the disk. Files that cannot be synced (a
// device, a pipe) have nothing to push.
bool syncToDisk(QFile &file)
{
    return ::fsync(file.handle()) == 0 || errno == EINVAL || errno == EROFS;
}

// Writes all of `bytes`, or tells the system's error (0 when all went out).
int writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += n;
    }
    return 0;
}

// Asks the meter for records on the held link and keeps its answers in step
// with the requests: a record answer does not say which record it is.
class RecordReader
{
public:
    RecordReader(MeterLink &link, int timeoutMs) : m_link(link), m_timeoutMs(timeoutMs) {}

    // Any answer line to `command`, or nothing; the link is resynchronised
    // first when the previous request went wrong.
    QCoro::Task<std::optional<QString>> ask(QString command)
    {
        co_await prepare();
        m_link.discardInput();
        const MeterLink::Exchange reply = co_await m_link.exchange(command, true, m_timeoutMs, true);
        if (!reply.answered)
            m_resyncDue = true;
        co_return reply.answered ? std::optional<QString>(reply.answer) : std::nullopt;
    }

    QCoro::Task<std::optional<qint32>> count()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto answer = co_await ask(QStringLiteral("L1x"));
            if (const auto count = parseStoreSize(answer.value_or(QString())))
                co_return count;
            m_resyncDue = true;
        }
        co_return std::nullopt;
    }

    QCoro::Task<std::optional<RecordAnswer>> record(qint32 number)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool afterResync = m_resyncDue || !m_link.isLinkUp();
            const auto answer = co_await ask(recordRequest(number));
            const auto record = parseStoredRecord(answer.value_or(QString()));
            if (!record) {
                m_resyncDue = true;
                continue;
            }
            // The previous record's answer again may be that answer arriving
            // late; once the link is back in step, it is taken as it comes.
            if (*answer == m_previous && !afterResync) {
                m_resyncDue = true;
                continue;
            }
            m_previous = *answer;
            co_return record;
        }
        co_return std::nullopt;
    }

private:
    QCoro::Task<> prepare()
    {
        if (!m_link.isLinkUp())
            co_await m_link.reopen(); // the meter dropped the connection; a new one starts in step
        else if (m_resyncDue)
            co_await m_link.resync(m_timeoutMs);
        m_resyncDue = false;
    }

    MeterLink &m_link;
    int m_timeoutMs;
    bool m_resyncDue = false;
    QString m_previous;
};

void countNotRead(RetrievalResult &result, qint32 record)
{
    ++result.notRead;
    if (result.notReadNumbers.size() < kNotReadListed)
        result.notReadNumbers << record + 1;
}
} // namespace

QCoro::Task<RetrievalResult> retrieveRecords(MeterLink &link, QString fileName, RetrievalHooks hooks)
{
    RetrievalResult result;
    const bool held = co_await link.OpenComm();
    if (!held) {
        result.linkBusy = true;
        co_return result;
    }
    RecordReader reader(link, hooks.timeoutMs);
    const auto count = co_await reader.count();
    if (!count) {
        link.CloseComm();
        result.countUnreadable = true;
        co_return result;
    }
    result.count = *count;
    if (hooks.countRead)
        hooks.countRead(*count);

    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        link.CloseComm();
        result.error = CreateFailed;
        result.errorText = file.errorString();
        co_return result;
    }
    qint64 whole = 0; // bytes of whole lines in the file
    const auto append = [&](const QByteArray &line) {
        if (const int error = writeAll(file.handle(), line)) {
            result.error = WriteFailed;
            result.errorText = systemError(error);
            // A torn line is no record: the file ends at its last whole line.
            if (::ftruncate(file.handle(), whole) != 0 && errno != EINVAL)
                result.errorText += QStringLiteral("; the last line could not be cut back: ") + systemError(errno);
            return false;
        }
        whole += line.size();
        return true;
    };
    if (!hooks.header.isEmpty() && !append(hooks.header.toLatin1() + '\n')) {
        link.CloseComm();
        co_return result;
    }

    qint32 record = 0;
    qint32 silent = 0; // unreadable records in a row
    for (; record < result.count; ++record) {
        if (hooks.cancelRequested && hooks.cancelRequested()) {
            result.cancelled = true;
            break;
        }
        if (const auto answer = co_await reader.record(record)) {
            silent = 0;
            const QByteArray line =
                (hooks.line ? hooks.line(record, *answer) : retrievalLine(record, *answer)).toLatin1() + '\n';
            if (!append(line))
                break;
            if (hooks.lineWritten)
                hooks.lineWritten(record + 1, result.count);
        } else {
            countNotRead(result, record);
            if (++silent == kSilentRecordsToStop) {
                result.stoppedAt = record - kSilentRecordsToStop + 2;
                for (qint32 rest = record + 1; rest < result.count; ++rest)
                    countNotRead(result, rest);
                if (hooks.progress)
                    hooks.progress(result.count, result.count);
                break;
            }
        }
        if (hooks.progress)
            hooks.progress(record + 1, result.count);
    }
    link.CloseComm();
    result.lastRecord = result.count > 0 ? std::min(record, result.count - 1) : 0;
    if (result.error != NoRetrievalError)
        co_return result;

    if (!syncToDisk(file)) {
        result.error = SyncFailed;
        result.errorText = systemError(errno);
        co_return result;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        result.error = CloseFailed;
        result.errorText = file.errorString();
    }
    co_return result;
}
