#include "retrieval.h"

#include "loggerformat.h"
#include "meterlink.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
// Pushes what was written to the disk. Files that cannot be synced (a
// device, a pipe) have nothing to push.
bool syncToDisk(QFile &file)
{
    return ::fsync(file.handle()) == 0 || errno == EINVAL || errno == EROFS;
}

QCoro::Task<std::optional<RecordAnswer>> fetchRecord(MeterLink &link, qint32 recordNumber)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!link.isLinkUp())
            co_await link.reopen(); // the meter dropped the connection; try it again
        link.discardInput();        // a late answer must not pass for this record's
        const QString answer = co_await link.SendGet(recordRequest(recordNumber), true, 1000, true);
        if (auto record = parseRecordAnswer(answer); record && record->reading)
            co_return record;
    }
    co_return std::nullopt;
}
} // namespace

QCoro::Task<RetrievalResult> retrieveRecords(MeterLink &link, QString fileName, qint32 count, RetrievalHooks hooks)
{
    RetrievalResult result;
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        result.error = CreateFailed;
        result.errorText = file.errorString();
        co_return result;
    }
    if (!hooks.header.isEmpty()) {
        const QByteArray header = hooks.header.toLatin1() + '\n';
        if (file.write(header) != header.size()) {
            result.error = WriteFailed;
            result.errorText = file.errorString();
            co_return result;
        }
    }
    const bool held = co_await link.OpenComm();
    if (!held) {
        result.linkBusy = true;
        co_return result;
    }

    qint32 record = 0;
    for (; record < count; ++record) {
        if (hooks.cancelRequested && hooks.cancelRequested()) {
            result.cancelled = true;
            break;
        }
        if (const auto answer = co_await fetchRecord(link, record)) {
            const QByteArray line =
                (hooks.line ? hooks.line(record, *answer) : retrievalLine(record, *answer)).toLatin1() + '\n';
            if (file.write(line) != line.size()) {
                result.error = WriteFailed;
                result.errorText = file.errorString();
                break;
            }
            if (hooks.lineWritten)
                hooks.lineWritten(record + 1, count);
        } else {
            ++result.notRead;
            if (result.notReadNumbers.size() < kNotReadListed)
                result.notReadNumbers << record + 1;
        }
        if (hooks.progress)
            hooks.progress(record + 1, count);
    }
    link.CloseComm();
    result.lastRecord = count > 0 ? std::min(record, count - 1) : 0;
    if (result.error != NoRetrievalError)
        co_return result;

    if (!syncToDisk(file)) {
        result.error = SyncFailed;
        result.errorText = QString::fromLocal8Bit(std::strerror(errno));
        co_return result;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        result.error = CloseFailed;
        result.errorText = file.errorString();
    }
    co_return result;
}
