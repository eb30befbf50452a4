#pragma once

#include "loggerformat.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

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
    qint32 lastRecord = 0; // the counter's last value: count - 1 after a full run, where it stopped otherwise
    bool cancelled = false;
    bool linkBusy = false; // another operation held the link; nothing was asked
    qint32 notRead = 0;
    QList<qint32> notReadNumbers; // the first few, counting from 1
    RetrievalError error = NoRetrievalError;
    QString errorText; // the system's words for it
};

struct RetrievalHooks {
    std::function<bool()> cancelRequested;                        // read before each record
    std::function<void(qint32 record, qint32 count)> lineWritten; // record counting from 1
    std::function<void(qint32 done, qint32 count)> progress;      // after each record, written or not
    // The file's layout: a first line (none when empty) and each record's
    // line without its end (retrievalLine when not set).
    QString header;
    std::function<QString(qint32 record, const RecordAnswer &answer)> line;
};

// Copies records 0 to count - 1 of the meter's store into `fileName`, one
// line each as it is read, holding the link from the first record to the
// last. A record whose answer is short or whose reading is no number is
// asked for once more and, failing again, left out and counted. A dropped
// connection is opened again. The file is synced when the run ends.
QCoro::Task<RetrievalResult> retrieveRecords(MeterLink &link, QString fileName, qint32 count, RetrievalHooks hooks);
