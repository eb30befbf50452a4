#pragma once

#include "meter/meterclock.h"

#include "logger/loggerformat.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The logger's multi-step operations, the same for every front end. A front
// end supplies how one command is exchanged and how a pause is taken; either
// may end the operation early (a window whose page moved on), in which case
// the operation returns nothing and does no more.
struct LoggerChannel {
    // The answer line (empty when none came), or nothing to stop here.
    std::function<QCoro::Task<std::optional<QString>>(QString command)> send;
    // Waits `ms` milliseconds; false to stop here.
    std::function<QCoro::Task<bool>(int ms)> pause;
};

// How long the meter is left alone to erase its store.
constexpr int kErasePauseMs = 2000;

struct EraseResult {
    std::optional<qint32> count; // records left, when the meter said
    QString message;             // kErased, kNotErased or kEraseNotConfirmed
};
// "L2x", the erase pause, then "L1x": the erase is only reported done when
// the meter says how many records are left, and none are.
QCoro::Task<std::optional<EraseResult>> eraseStore(LoggerChannel channel);

// "L3x" (log one record now), then "L1x": the record count the meter
// answered after it, or nothing when the exchange was stopped.
struct LogOneResult {
    std::optional<qint32> count; // empty when the count could not be read
};
QCoro::Task<std::optional<LogOneResult>> logOneRecord(LoggerChannel channel);

// What the logger page shows of a meter: trigger settings ("LIx"), trigger
// mode ("Lmx"), record count ("L1x"), the meter's clock ("Lcx"), each empty
// when its answer could not be read.
struct LoggerStatus {
    std::optional<TriggerSettings> settings;
    std::optional<int> mode;
    std::optional<qint32> count;
    std::optional<QString> clock;
    // The clock against this computer's as its answer came.
    std::optional<ClockMeasurement> measured;
};
QCoro::Task<std::optional<LoggerStatus>> readLoggerStatus(LoggerChannel channel);
// The reads behind it, in their order: "LIx", "Lmx", "L1x", and with
// `clock` "Lcx". Each answer goes to `answered` with its command as it
// comes, so a page can show it at once; false when the channel stopped
// the reads.
QCoro::Task<bool> readLoggerPage(LoggerChannel channel, bool clock,
                                 std::function<void(const QString &command, const QString &answer)> answered);
