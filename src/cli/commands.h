#pragma once

// The commands of velmora, each a coroutine over its parsed invocation that
// gives the exit code; runVelmora dispatches a whole command line to them.

#include "archive/archive.h"
#include "cli/invocation.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

namespace cli {

// find, info (findinfo.cpp)
QCoro::Task<int> find(Invocation &call);
QCoro::Task<int> info(Invocation &call);
// monitor (monitorcommand.cpp)
QCoro::Task<int> monitor(Invocation &call);
// logger ... (loggercommands.cpp)
QCoro::Task<int> loggerStatus(Invocation &call);
QCoro::Task<int> loggerRecord(Invocation &call);
QCoro::Task<int> loggerRetrieve(Invocation &call);
QCoro::Task<int> loggerSetClock(Invocation &call);
QCoro::Task<int> loggerSetTrigger(Invocation &call);
QCoro::Task<int> loggerSetThreshold(Invocation &call);
QCoro::Task<int> loggerLogOne(Invocation &call);
QCoro::Task<int> loggerErase(Invocation &call);
// logger sync, archive ... (archivecommands.cpp)
QCoro::Task<int> loggerSync(Invocation &call);
QCoro::Task<int> archiveList(Invocation &call);
QCoro::Task<int> archiveExport(Invocation &call);
QCoro::Task<int> archiveImport(Invocation &call);
QCoro::Task<int> archiveClockZone(Invocation &call);
QCoro::Task<int> archiveCheck(Invocation &call);
QCoro::Task<int> archiveBackup(Invocation &call);
// The archive file a command names with --archive, else the default one.
QString archivePath(const QCommandLineParser &p);
// "N new records (M in all)", "1 new record (M in all)".
QString newRecordsText(qint64 fresh, qint64 total);
// Opens the archive a command names (a reading one read only, never
// writing it): false, having said why (no archive there, or one that
// cannot be read).
bool openArchive(const QString &command, const QString &path, Archive &archive);
// After a reading command's reads: false, having said why, when one failed
// (a damaged archive is never read as holding nothing).
bool readsSucceeded(const QString &command, const QString &path, const Archive &archive);
// What a meter's clock does, as velmora says it: "meter clock: UTC+01:00,
// 42 s slow; this computer: UTC+02:00", and the warning naming velmora
// logger set-clock when it needs setting (empty when not).
struct ClockWords {
    QString text, warning;
};
ClockWords clockWords(const ClockMeasurement &measured);
// outbox ... (outboxcommands.cpp)
QCoro::Task<int> outboxList(Invocation &call);
QCoro::Task<int> outboxSend(Invocation &call);
QCoro::Task<int> outboxDiscard(Invocation &call);
// nights (nightscommand.cpp)
QCoro::Task<int> nightsTable(Invocation &call);
QCoro::Task<int> safety(Invocation &call);

// A whole command line (arguments[0] is the program); the exit code.
QCoro::Task<int> runVelmora(QStringList arguments);
// Flushes the output at the end of a run: a write to standard output that
// failed makes it a failed run, told with the system's reason.
int finishVelmora(int code);

} // namespace cli
