#pragma once

#include "archive/archive.h"

#include <QStringList>

#include <optional>

// Records from files into the archive: Retrieve All's files, their ISO
// format and the described export, as the meter's clock wrote them. The
// archive's store rule decides the epoch: a store it holds in any epoch is
// topped up there (nothing is filed twice), another store begins an epoch.
struct ImportRequest {
    QStringList files;
    std::optional<qint32> serial;        // none: the files' own "# meter serial:"
    std::optional<qint32> model;         // none: the files', else the archive's
    std::optional<QByteArray> clockZone; // the zone the meter's clock ran in, set for the meter ("" the computer's)
};

struct ImportResult {
    enum Outcome {
        Imported,    // filed (added may be 0: all of it was held)
        NeedsSerial, // no --meter and no file says whose records they are
        Refused,     // the files' content does not fit: nothing filed
        FileProblem, // a file or the archive could not be read or written
    };
    Outcome outcome = Imported;
    QString why;         // for any outcome but Imported
    QStringList leftOut; // lines of what was not filed, and why
    qint64 notFiled = 0; // lines or records that were not filed
    qint32 serial = 0;
    qint64 added = 0;       // records this import filed
    qint64 total = 0;       // the meter's records in the archive now
    bool newEpoch = false;  // a store the archive did not hold
    bool hadEpochs = false; // the archive held records of the meter before
    qint32 epoch = 0;       // the epoch filed into, counted among the meter's from 1
};

ImportResult importRecordFiles(Archive &archive, const ImportRequest &request, const QDateTime &now);
