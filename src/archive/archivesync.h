#pragma once

#include "archive/archive.h"
#include "loggerops/retrieval.h"

#include <qcoro/qcorotask.h>

class MeterLink;

// Records go into the archive in transactions of this many.
constexpr int kArchiveBatch = 500;

struct SyncResult {
    bool linkBusy = false;
    bool unidentified = false; // the meter on the link gave no serial number: nothing archived
    qint32 serial = 0;         // of the meter that answered on the held link
    qint32 model = 0;
    bool countUnreadable = false;
    bool checkUnreadable = false; // the last archived record could not be read back: nothing fetched
    bool newEpoch = false;
    qint32 fresh = 0; // records added by this sync
    qint64 total = 0; // the meter's records in the archive now
    qint32 asked = 0; // records asked of the meter, the check included
    RecordsRead read;
    QString archiveError; // the archive could not be written; what was committed before stays
    // The meter's clock as read at the start (kept in the archive), none
    // when it gave no time.
    std::optional<ClockMeasurement> clock;
};

// Fetches what the archive lacks of the store of the meter on the link,
// after reading its clock ("Lcx") and keeping what it read (noteClock), so
// that the records come in read at the offset their clock had. With
// the link held, the meter is asked who it is ("ix"), and its store is filed
// under the serial number it answers, never one remembered from before (the
// link's settings may have changed since); then the count is read; when the last record of the meter's current epoch
// still reads the same, only the numbers the epoch does not hold are fetched (new records, and any left unread before);
// otherwise the store was erased or is another one, and a new epoch takes all of it. Records come through the
// retrieval's reader, with its rules, and are committed in batches as they
// come: a sync cut short leaves the archive whole, and the next one goes on
// where it stopped.
QCoro::Task<SyncResult> syncArchive(MeterLink &link, Archive &archive, RetrievalHooks hooks);
