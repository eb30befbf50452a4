#pragma once

#include "meter/reading.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// One reading of one meter of a monitored network.
struct FleetReading {
    QString meter;                // the name it was given
    std::optional<qint32> serial; // from its version answer, when it gave one
    QDateTime when;               // when it was asked for (local time)
    ReadingValues values;
};

// The CSV columns, and a reading as a row of them (with its line end).
extern const char *const kFleetCsvHeader;
QByteArray fleetCsvRow(const FleetReading &reading);
// The reading as one JSON object, as MQTT carries it and an outbox keeps it.
QByteArray fleetJson(const FleetReading &reading);
std::optional<FleetReading> fleetReadingFromJson(const QByteArray &json);
