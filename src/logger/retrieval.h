#pragma once

#include "loggerformat.h"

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
    int timeoutMs = 1000; // each wait for an answer
};

// So many unreadable records in a row mean the meter stopped answering.
constexpr qint32 kSilentRecordsToStop = 10;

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
