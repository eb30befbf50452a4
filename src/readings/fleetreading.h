#pragma once

#include "meter/reading.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// Where a reading of a monitored meter comes from: read by the monitor at
// its slot, or filled afterwards from the meter's own logger (a record it
// made while the monitor could not read it). A logger record carries the
// brightness and the temperature only.
enum class ReadingSource { Reading, Logger };
// "reading", "logger".
QString readingSourceName(ReadingSource source);

// One reading of one meter of a monitored network.
struct FleetReading {
    QString meter;                // the name it was given
    std::optional<qint32> serial; // from its version answer, when it gave one
    QDateTime when;               // when it was asked for (local time)
    ReadingValues values;
    ReadingSource source = ReadingSource::Reading;
};

// The CSV columns, and a reading as a row of them (with its line end); a
// logger record leaves the columns it does not carry empty. Files begun
// before the source column keep their columns (`withSource` false).
extern const char *const kFleetCsvHeader;
extern const char *const kFleetCsvHeaderWithoutSource;
// An instant as the system zone's local time with its offset
// ("2026-12-14T21:00:00+01:00"), the zone's offset asked once an hour.
QString fleetLocalIso(const QDateTime &when);
QByteArray fleetCsvRow(const FleetReading &reading, bool withSource = true);
// The reading as one JSON object, as MQTT carries it and an outbox keeps it.
QByteArray fleetJson(const FleetReading &reading);
std::optional<FleetReading> fleetReadingFromJson(const QByteArray &json);
