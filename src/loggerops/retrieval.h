#pragma once

#include "link/connection.h"
#include "logger/loggerformat.h"
#include "meter/meterclock.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class MeterLink;

// The file operations of a retrieval that can fail, numbered as the
// standard-output line "ERROR! IORESULT: n" reports them.
enum RetrievalError : int {
    NoRetrievalError = 0,
    CreateFailed = 1,
    WriteFailed = 2,
    SyncFailed = 3,
    CloseFailed = 4,
};

struct RetrievalResult {
    qint32 count = 0;             // the record count read when the run started
    bool countUnreadable = false; // no count could be read: nothing was asked and the file is untouched
    qint32 lastRecord = 0;        // the counter's last value: count - 1 after a full run, where it stopped otherwise
    bool cancelled = false;
    bool linkBusy = false; // another operation held the link; nothing was asked
    // Set when the meter stopped answering: the record (counting from 1) at
    // which the run of unanswered requests that ended the retrieval began.
    std::optional<qint32> stoppedAt;
    qint32 notRead = 0;
    QList<qint32> notReadNumbers; // the first few, counting from 1
    RetrievalError error = NoRetrievalError;
    QString errorText; // the system's words for it
};

struct RetrievalHooks {
    std::function<bool()> cancelRequested;                        // read before each record
    std::function<void(qint32 count)> countRead;                  // once, before the first record
    std::function<void(qint32 record, qint32 count)> lineWritten; // record counting from 1
    std::function<void(qint32 done, qint32 count)> progress;      // after each record, written or not
    // The file's layout: a first line (none when empty) and each record's
    // line without its end (retrievalLine when not set).
    QString header;
    std::function<QString(qint32 record, const RecordAnswer &answer)> line;
    // When set, the meter's clock ("Lcx") is read once after the count,
    // before the first record, and told here (nothing when it gave no time):
    // the lines can then carry each record's time at the clock's offset.
    std::function<void(const std::optional<ClockMeasurement> &measured)> clockRead;
    int timeoutMs = kAnswerTimeoutMs; // each wait for an answer
    // An open descriptor (standard output) to write to as it is, instead of
    // creating the file: nothing is truncated, and a torn line is not cut back.
    int descriptor = -1;
};

// So many unreadable records in a row mean the meter stopped answering.
constexpr qint32 kSilentRecordsToStop = 10;

// Asks the meter for its record count and records on a link the caller
// holds, and keeps the answers in step with the requests: a record answer
// does not say which record it is. After any request that got no usable
// answer the link is brought back in step before the next one (a fresh TCP
// connection; a serial line left to fall quiet), and an answer identical to
// the previous record's is asked for again. Only stored records are
// returned (parseStoredRecord); each is asked for twice at most.
class RecordReader
{
public:
    RecordReader(MeterLink &link, int timeoutMs) : m_link(link), m_timeoutMs(timeoutMs) {}

    // The store's size, nothing when no count could be read.
    QCoro::Task<std::optional<qint32>> count();
    QCoro::Task<std::optional<RecordAnswer>> record(qint32 number);
    // The meter's serial number and model from its version answer ("ix",
    // asked twice when the first is no version), nothing when it gave none.
    struct Identity {
        qint32 serial = 0;
        qint32 model = 0;
    };
    QCoro::Task<std::optional<Identity>> identity();
    // The meter's clock ("Lcx") against this computer's at the middle of
    // the exchange; nothing when it gave no time.
    QCoro::Task<std::optional<ClockMeasurement>> clock();

private:
    QCoro::Task<std::optional<QString>> ask(QString command);
    QCoro::Task<> prepare();

    MeterLink &m_link;
    int m_timeoutMs;
    bool m_resyncDue = false;
    QString m_previous;
};

// How a run over the store begins: the link taken (unless another caller
// holds it), then the count read (when it cannot be, the link is let go
// again); the hooks are told the count.
struct StoreStart {
    bool linkBusy = false;
    std::optional<qint32> count;
    // With identify, who answered on the held link, before its count; no
    // count is read when it gave no serial number.
    std::optional<RecordReader::Identity> identity;
    bool unidentified = false;
    bool countUnreadable() const { return !linkBusy && !unidentified && !count; }
};
QCoro::Task<StoreStart> beginStoreRead(MeterLink &link, RecordReader &reader, const RetrievalHooks &hooks,
                                       bool identify = false);

// What reading a list of records came to.
struct RecordsRead {
    qint32 last = 0; // the number in hand when the loop ended
    bool cancelled = false;
    bool stopped = false; // the record taker refused one (a write failed)
    std::optional<qint32> stoppedAt;
    qint32 notRead = 0;
    QList<qint32> notReadNumbers;
};
// Reads `numbers` in order, handing each stored record to `take` (false
// stops the loop); counts the unread ones and stops after
// kSilentRecordsToStop of them in a row. `count` is the store's size, for
// the progress the hooks are told.
QCoro::Task<RecordsRead> readRecords(RecordReader &reader, QList<qint32> numbers, qint32 count,
                                     const RetrievalHooks &hooks,
                                     std::function<bool(qint32 number, const RecordAnswer &record)> take);

// Copies the meter's store into `fileName`, one line per record as it is
// read, holding the link from the count to the last record. The count is
// read first; without one the file is not touched. A record answer that is
// no stored record is asked for once more and, failing again, left out and
// counted. After any request that got no usable answer the link is brought
// back in step before the next one, and an answer identical to the previous
// record's is asked for again, so that no answer is ever filed under
// another record's number. A dropped connection is opened again. A failed
// write leaves the file cut back to its last whole line; the file is synced
// when the run ends.
QCoro::Task<RetrievalResult> retrieveRecords(MeterLink &link, QString fileName, RetrievalHooks hooks);
