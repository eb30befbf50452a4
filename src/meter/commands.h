#pragma once

#include <QString>

// The commands the meter takes as they are, each named once. Commands with
// a value in them (the record to read, the clock to set, a trigger) are
// made by functions of logger/loggerformat.h.
// How long a meter has to answer a command, unless the user gives another.
constexpr int kAnswerTimeoutMs = 1000;

namespace MeterCommand {
inline const QString Version = QStringLiteral("ix");             // protocol, model, feature, serial
inline const QString Reading = QStringLiteral("rx");             // brightness, frequency, period, temperature
inline const QString CalibrationLock = QStringLiteral("zcalDx"); // whether the calibration is locked
inline const QString TriggerSettings = QStringLiteral("LIx");    // the logger's trigger intervals and threshold
inline const QString TriggerMode = QStringLiteral("Lmx");        // the logger's trigger mode
inline const QString RecordCount = QStringLiteral("L1x");        // records in the store
inline const QString EraseStore = QStringLiteral("L2x");         // erase every record
inline const QString LogOneRecord = QStringLiteral("L3x");       // log one record now
inline const QString MeterClock = QStringLiteral("Lcx");         // the meter's clock
inline const QString RecordRequest = QStringLiteral("L4");       // + a record's number + "x": one stored record
} // namespace MeterCommand
