/*
 * Copies a meter's stored records to a file or an open descriptor while holding the link for the
 * whole read. retrieveRecords gets the link and the count from beginStoreRead, opens the output,
 * then has readRecords fetch each record through a RecordReader and pass it to a callback that
 * writes its line. RecordReader sends commands without taking the link, so the link must be held
 * before its first request. Its resync flag and last accepted answer carry over between requests.
 * After a successful beginStoreRead the caller must close the link itself.
 */
#include "loggerops/retrieval.h"

#include "async/offthread.h"
#include "link/meterlink.h"
#include "logger/loggerformat.h"
#include "meter/commands.h"
#include "meter/version.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Pushes what was written to the disk and tells the system's error (0 when
// done). Files that cannot be synced (a device, a pipe) have nothing to
// push. The sync runs on a pool thread, on a descriptor of its own: a disk
// busy with other writes can hold it for a second, and the event loop runs
// on meanwhile.
QCoro::Task<int> syncToDisk(QObject *owner, const QFile &file)
{
    // The duplicate refers to the same open file, so syncing it covers what was written through
    // the original, and closing it leaves the QFile's handle usable.
    const int fd = ::dup(file.handle());
    if (fd < 0)
        co_return errno;
    const auto sync = [fd] {
        // The error is saved before close, which may overwrite errno.
        const int error = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return error == EINVAL || error == EROFS ? 0 : error;
    };
    co_return co_await offWindowThread(owner, sync);
}

// Writes all of `bytes`, or tells the system's error (0 when all went out).
int writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take only part: if 25 of 40 bytes go out, the next pass offers the 15 from
        // offset 25.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno and could repeat forever, so it is reported as a full
        // disk.
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += n;
    }
    return 0;
}

void countNotRead(RecordsRead &read, qint32 record)
{
    // The total goes on counting after the list of numbers has reached its limit.
    ++read.notRead;
    if (read.notReadNumbers.size() < kNotReadListed)
        read.notReadNumbers << record + 1;
}
} // namespace

QCoro::Task<std::optional<QString>> RecordReader::ask(QString command)
{
    co_await prepare();
    // Input left over from an earlier request is dropped after the link is back in step, so it
    // cannot pass for the answer to this command.
    m_link.discardInput();
    const MeterLink::Exchange reply = co_await m_link.exchange(command, true, m_timeoutMs, true);
    // Only silence is noticed here; a caller that cannot parse the answer must set the flag
    // itself.
    if (!reply.answered)
        m_resyncDue = true;
    co_return reply.answered ? std::optional<QString>(reply.answer) : std::nullopt;
}

QCoro::Task<std::optional<qint32>> RecordReader::count()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto answer = co_await ask(MeterCommand::RecordCount);
        if (const auto count = parseStoreSize(answer.value_or(QString())))
            co_return count;
        m_resyncDue = true;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<RecordAnswer>> RecordReader::record(qint32 number)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Must be read before ask, because prepare reopens a dropped link and clears the flag.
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
            // Two neighbouring records may really be equal. If record 7 answers exactly like
            // record 6, the first attempt ends here, and the second, made after a resync, accepts
            // the same text. Equal records thus cost one extra request but are not lost.
            m_resyncDue = true;
            continue;
        }
        // Only accepted answers are remembered, so after an unread record the comparison is still
        // with the last one that was returned.
        m_previous = *answer;
        co_return record;
    }
    co_return std::nullopt;
}

QCoro::Task<> RecordReader::prepare()
{
    if (!m_link.isLinkUp())
        co_await m_link.reopen(); // the meter dropped the connection; a new one starts in step
    else if (m_resyncDue)
        co_await m_link.resync(m_timeoutMs);
    m_resyncDue = false;
}

QCoro::Task<RecordsRead> readRecords(RecordReader &reader, QList<qint32> numbers, qint32 count,
                                     const RetrievalHooks &hooks,
                                     std::function<bool(qint32 number, const RecordAnswer &record)> take)
{
    RecordsRead read;
    qint32 silent = 0; // unreadable records in a row
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        const qint32 number = numbers[i];
        // Set before the cancel check, so a cancelled run reports the record it was about to ask
        // for.
        read.last = number;
        if (hooks.cancelRequested && hooks.cancelRequested()) {
            read.cancelled = true;
            break;
        }
        const std::optional<RecordAnswer> answer = co_await reader.record(number);
        if (answer) {
            silent = 0;
            if (!take(number, *answer)) {
                read.stopped = true;
                break;
            }
        } else {
            countNotRead(read, number);
            if (++silent == kSilentRecordsToStop) {
                // Looked up in the list because its numbers need not be consecutive. With a limit
                // of 10 and a list counting from 0, the tenth silence at i = 14 gives numbers[5] +
                // 1, so record 6.
                read.stoppedAt = numbers[i - kSilentRecordsToStop + 1] + 1;
                // The records never asked for count as not read too, so the total covers the whole
                // list.
                for (qsizetype rest = i + 1; rest < numbers.size(); ++rest)
                    countNotRead(read, numbers[rest]);
                if (hooks.progress)
                    hooks.progress(count, count);
                break;
            }
        }
        // Progress follows the record's number in the store, not its position in the list.
        if (hooks.progress)
            hooks.progress(number + 1, count);
    }
    co_return read;
}

QCoro::Task<std::optional<RecordReader::Identity>> RecordReader::identity()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto answer = co_await ask(MeterCommand::Version);
        const VersionAnswer version = parseVersion(answer.value_or(QString()));
        if (version.valid) {
            // A valid version without a serial number ends the attempts at once; only an answer
            // that is no version is asked for again.
            if (const auto serial = versionSerial(*answer))
                co_return Identity{*serial, version.model};
            co_return std::nullopt;
        }
        m_resyncDue = true;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<ClockMeasurement>> RecordReader::clock()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const qint64 asked = computerUtcMs();
        const auto answer = co_await ask(MeterCommand::MeterClock);
        const qint64 answered = computerUtcMs();
        // Compares with the midpoint of the two readings: asked at 10000 and answered at 10200
        // gives 10100. Both are taken anew on each attempt.
        if (const auto measured = clockMeasurement(answer.value_or(QString()), asked + (answered - asked) / 2))
            co_return measured;
        m_resyncDue = true;
    }
    co_return std::nullopt;
}

QCoro::Task<StoreStart> beginStoreRead(MeterLink &link, RecordReader &reader, const RetrievalHooks &hooks,
                                       bool identify)
{
    StoreStart start;
    const bool held = co_await link.OpenComm();
    if (!held) {
        start.linkBusy = true;
        co_return start;
    }
    if (identify) {
        start.identity = co_await reader.identity();
        if (!start.identity) {
            start.unidentified = true;
            link.CloseComm();
            co_return start;
        }
    }
    start.count = co_await reader.count();
    // From here the link is released only on failure; a returned count means it is still held.
    if (!start.count) {
        link.CloseComm();
        co_return start;
    }
    if (hooks.countRead)
        hooks.countRead(*start.count);
    co_return start;
}

QCoro::Task<RetrievalResult> retrieveRecords(MeterLink &link, QString fileName, RetrievalHooks hooks)
{
    RetrievalResult result;
    RecordReader reader(link, hooks.timeoutMs);
    const StoreStart start = co_await beginStoreRead(link, reader, hooks);
    result.linkBusy = start.linkBusy;
    result.countUnreadable = start.countUnreadable();
    if (!start.count)
        co_return result;
    result.count = *start.count;
    // Read before the output is opened, so the measurement is known before any line is formatted.
    if (hooks.clockRead) {
        const std::optional<ClockMeasurement> measured = co_await reader.clock();
        hooks.clockRead(measured);
    }

    QFile file(fileName);
    // The file is truncated only now that a count is known. Lines go straight to the descriptor
    // through writeAll, hence no QFile buffer, and a descriptor handed over stays open after
    // close.
    const bool opened =
        hooks.descriptor >= 0
            ? file.open(hooks.descriptor, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)
            : file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    if (!opened) {
        link.CloseComm();
        result.error = CreateFailed;
        result.errorText = file.errorString();
        co_return result;
    }
    // The length to cut back to: after three lines of 50 bytes it is 150, so a fourth line torn
    // after 20 bytes is cut from 170 to 150.
    qint64 whole = 0; // bytes of whole lines in the file
    const auto append = [&](const QByteArray &line) {
        if (const int error = writeAll(file.handle(), line)) {
            result.error = WriteFailed;
            result.errorText = systemError(error);
            // A torn line is no record: the file ends at its last whole line
            // (one that was handed over open holds more than this run's lines).
            if (hooks.descriptor < 0 && ::ftruncate(file.handle(), whole) != 0 && errno != EINVAL)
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

    QList<qint32> numbers;
    numbers.reserve(result.count);
    for (qint32 n = 0; n < result.count; ++n)
        numbers << n;
    const auto take = [&](qint32 number, const RecordAnswer &answer) {
        const QByteArray line =
            (hooks.line ? hooks.line(number, answer) : retrievalLine(number, answer)).toLatin1() + '\n';
        // append has already put the error into result; returning false only makes readRecords
        // stop.
        if (!append(line))
            return false;
        if (hooks.lineWritten)
            hooks.lineWritten(number + 1, result.count);
        return true;
    };
    const RecordsRead read = co_await readRecords(reader, numbers, result.count, hooks, take);
    result.cancelled = read.cancelled;
    result.stoppedAt = read.stoppedAt;
    result.notRead = read.notRead;
    result.notReadNumbers = read.notReadNumbers;
    const qint32 record = read.cancelled || read.stopped || read.stoppedAt ? read.last : result.count;
    // Released before the sync, so a slow disk does not keep the link from other operations.
    link.CloseComm();
    // A full run of 100 records gives min(100, 99) = 99, a run cancelled before number 40 gives
    // 40, and an empty store gives 0.
    result.lastRecord = result.count > 0 ? std::min(record, result.count - 1) : 0;
    // A failed write ends here without a sync, while a cancelled run or one stopped by silence
    // still syncs the lines it wrote.
    if (result.error != NoRetrievalError)
        co_return result;

    const int error = co_await syncToDisk(&link, file);
    if (error) {
        result.error = SyncFailed;
        result.errorText = systemError(error);
        co_return result;
    }
    file.close();
    // QFile's close returns nothing, so a failure has to be read from error().
    if (file.error() != QFileDevice::NoError) {
        result.error = CloseFailed;
        result.errorText = file.errorString();
    }
    co_return result;
}
