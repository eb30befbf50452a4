#include "archive/archivesync.h"

#include "link/meterlink.h"

QCoro::Task<SyncResult> syncArchive(MeterLink &link, Archive &archive, RetrievalHooks hooks)
{
    SyncResult result;
    RecordReader reader(link, hooks.timeoutMs);
    const StoreStart start = co_await beginStoreRead(link, reader, hooks, true);
    result.linkBusy = start.linkBusy;
    result.unidentified = start.unidentified;
    result.countUnreadable = start.countUnreadable();
    if (!start.count)
        co_return result;
    const qint32 serial = start.identity->serial;
    const qint32 model = start.identity->model;
    result.serial = serial;
    result.model = model;
    const std::optional<qint32> count = start.count;
    const QDateTime now = QDateTime::currentDateTime();
    // Counted first: a disk that is full may refuse the first write, and
    // the total is what the archive holds whatever comes of the sync.
    const qint64 before = archive.recordCount(serial);
    result.total = before;
    // A damaged file is not written to: what it holds could be lost with it.
    if (!archive.soundForWriting()) {
        link.CloseComm();
        result.archiveError = archive.readProblem();
        co_return result;
    }
    if (!archive.noteMeter(serial, model, now)) {
        link.CloseComm();
        result.archiveError = archive.error();
        co_return result;
    }
    // The clock before the records: they are read by what it does now.
    result.clock = co_await reader.clock();
    if (result.clock && !archive.noteClock(serial, *result.clock)) {
        link.CloseComm();
        result.archiveError = archive.error();
        co_return result;
    }

    // Is the store one the archive holds? Its record under the highest
    // number the newest epoch holds tells (the archive's store rule).
    auto epoch = archive.currentEpoch(serial);
    QMap<qint32, Archive::Record> known;
    if (epoch && epoch->highest && epoch->highest->number < *count) {
        ++result.asked;
        const qint32 number = epoch->highest->number;
        const auto check = co_await reader.record(number);
        if (!check) {
            link.CloseComm();
            result.checkUnreadable = true;
            result.total = before;
            co_return result;
        }
        known.insert(number, archiveRecord(number, *check));
    }
    // Decided and begun in one write transaction: a sync of the same meter
    // in another process at the same moment waits, then files into the same
    // epoch rather than filing the whole store again under a second one.
    bool started = false;
    const auto chosen =
        archive.epochForStore(serial, epoch ? std::optional(epoch->id) : std::nullopt, known, now, &started);
    if (!chosen) {
        link.CloseComm();
        result.archiveError = archive.error();
        co_return result;
    }
    if (!epoch || *chosen != epoch->id)
        epoch = Archive::Epoch{*chosen, std::nullopt};
    result.newEpoch = started;

    const QSet<qint32> kept = archive.numbers(epoch->id);
    QList<qint32> missing;
    for (qint32 n = 0; n < *count; ++n)
        if (!kept.contains(n))
            missing << n;
    result.asked += qint32(missing.size());

    QList<Archive::Record> batch;
    const auto commit = [&] {
        qint64 added = 0;
        if (!archive.addRecords(epoch->id, batch, QDateTime::currentDateTime(), &added)) {
            result.archiveError = archive.error();
            return false;
        }
        // What this sync filed: another filing the same records at the same
        // moment counts them there, not here.
        result.fresh += qint32(added);
        batch.clear();
        return true;
    };
    const auto take = [&](qint32 number, const RecordAnswer &record) {
        batch << archiveRecord(number, record);
        return batch.size() < kArchiveBatch || commit();
    };
    result.read = co_await readRecords(reader, missing, *count, hooks, take);
    link.CloseComm();
    if (result.archiveError.isEmpty())
        commit(); // what came before a stop is kept too
    if (result.archiveError.isEmpty() && result.fresh > 0 && !archive.settleTimes(serial, now))
        result.archiveError = archive.error();
    result.total = result.archiveError.isEmpty() ? archive.recordCount(serial) : before + result.fresh;
    co_return result;
}
