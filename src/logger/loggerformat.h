#pragma once

#include "meter/meterclock.h"
#include "meter/wallclock.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <optional>

// The data logger's commands and answers: what goes on the wire, what is
// read from fixed character positions, and the texts shown for it. Numbers
// are read and written with a full stop whatever the desktop's locale.

// The store's capacity for display.
constexpr qint32 kStoreCapacity = 32768;

// The meter's date text with a weekday digit (1 Sunday to 7 Saturday) at
// character 10 becomes the date with the English day name there, "???" for
// any other character: "24-03-15 6 13:45:07" -> "24-03-15 Fri 13:45:07".
QString FixDate(const QString &Incoming);

// Source raised to Minimum, then, when Source itself is above Maximum,
// lowered to it: the upper bound wins when the bounds cross.
qint32 LimitInteger(qint32 Source, qint32 Minimum, qint32 Maximum);

// "L4" + the record number in at least ten digits with leading zeros + "x"
// (a minus sign stays in front of the zeros).
QString recordRequest(qint32 recordNumber);

// A record answer of exactly 40 characters.
struct RecordAnswer {
    QString meterDate;   // characters 4 to 22 as the meter sent them
    QString date;        // FixDate of them
    QString readingText; // characters 24 to 28, trimmed
    std::optional<double> reading;
    double temperature = 0;  // characters 30 to 34, 0 when not a number
    double voltageCount = 0; // characters 38 to 40, 0 when not a number
    double volts() const { return voltageCount * 3.3 / 256 + 2.048; }
};
std::optional<RecordAnswer> parseRecordAnswer(const QString &answer);
// A record answer that is a stored record, as a retrieval files it: besides
// its 40 characters, characters 4 to 22 have the clock's shape
// ("yy-mm-dd w hh:nn:ss", digits and separators in place) and the reading
// is a number. Anything else is no record, whatever its length.
std::optional<RecordAnswer> parseStoredRecord(const QString &answer);
// Whether a date text has the clock's shape "yy-mm-dd w hh:nn:ss".
bool hasClockShape(const QString &date);

// The five lines of the record viewer for record `recordNumber` (zero-based).
QStringList recordViewerLines(qint32 recordNumber, const RecordAnswer &record);

// The trigger settings of the "LIx" answer; fields that are not numbers are 0.
struct TriggerSettings {
    qint32 seconds = 0;
    qint32 minutes = 0;
    qint32 secondsCurrent = 0;
    qint32 minutesCurrent = 0;
    double threshold = 0;
};
TriggerSettings parseTriggerSettings(const QString &answer);
// The same, nothing unless every field is a number: for a report that must
// not show a made-up 0.
std::optional<TriggerSettings> readTriggerSettings(const QString &answer);
// The threshold as the page shows it: the shortest form, up to 15 digits.
QString thresholdText(double threshold);

// The trigger mode of the "Lmx" answer: character 4, a digit 0 to 7.
std::optional<int> parseTriggerMode(const QString &answer);

// The record count of the "L1x" answer: characters 4 to 9.
std::optional<qint32> parseRecordCount(const QString &answer);
// The same, for work that goes through the whole store: a negative count is
// no count either.
std::optional<qint32> parseStoreSize(const QString &answer);

// The meter's clock from the "Lcx" answer, "unknown" when it is too short.
QString unitClockText(const QString &answer);
// The same as a measurement of the clock, read at `utc` (the middle of the
// exchange): the clock shows whole seconds, so its time is taken as the
// middle of the second it shows. Nothing when the answer holds no time.
std::optional<ClockMeasurement> clockMeasurement(const QString &answer, qint64 utc);
// What the meter repeats at the start of its answer when it took a setting
// command: its letters ("LC", "LM", "LT", "L3"; "LPS" and "LPM" for the periods).
QString settingEcho(const QString &command);
// The PC's clock as the page shows it: "yy-mm-dd ddd hh:nn:ss".
QString pcClockText(const QDateTime &instant);

// "N from [1 - max] (p%)" with the share in two decimals.
QString capacityText(qint32 count, qint32 maximum = kStoreCapacity);

// The setting commands.
QString clockCommand(const QDateTime &instant);  // LC24-03-15 6 13:45:07x
QString triggerModeCommand(const QString &mode); // LM7x
QString triggerSecondsCommand(qint32 seconds);   // LPS + the seconds right-aligned in ten + x
QString triggerMinutesCommand(qint32 minutes);   // LPM + the minutes right-aligned in ten + x
QString thresholdCommand(double threshold);      // LT + the threshold, two decimals, right-aligned in 11 + x

// What the setting boxes accept: a whole number 0 or more for the periods,
// a decimal number 0 to 99.99 with at most two decimals for the threshold
// (what the meter's field holds); nothing for anything else.
std::optional<qint32> periodSetting(const QString &text);
std::optional<double> thresholdSetting(const QString &text);
inline const QString kThresholdRule = QStringLiteral("a threshold is 0 to 99.99 mpsas, with at most two decimals");
// "Not sent: <text> is not a valid value.", or "Not sent: the box is empty.".
QString notSentText(const QString &text);

// The command a setting box's text makes, nothing when the text is no valid value.
enum class Setting { TriggerSeconds, TriggerMinutes, Threshold };
std::optional<QString> settingCommand(Setting setting, const QString &text);

// Retrieval into a file: the preset file name ("yyyymmdd-hhnnss.txt"), one
// comma-separated line per record (without its line end), and the texts.
QString retrievalFileName(const QDateTime &instant);
QString retrievalLine(qint32 recordNumber, const RecordAnswer &record);
QString retrievalProgressText(qint32 done, qint32 count); // "Retrieved record: %d / %d"
// The computer's zone, made once: a zone object rather than Qt's plain
// local time, which asks the C library again for every date, many times
// slower for a full store.
const QTimeZone &computerZone();
// Tests put another in its place (a computer in Sydney); none: the system's again.
void setComputerZone(const QTimeZone &zone);
// The same records with ISO 8601 times: the record's date and time as a
// time of the meter clock's zone with the offset it was read at ("" when the
// meter's date is unreadable). Every date the meter can write is a time: one
// that the zone skips keeps the offset before the change (wallclock.h).
// Records of a run are read through one WallClock, in their order.
inline const QString kRetrievalIsoHeader = QStringLiteral("record,local_time,mpsas,temperature_c,battery_v");
QString recordIsoTime(const QString &date, WallClock &clock);
// The meter's own date text for a wall-clock time, its weekday a digit (1
// Sunday to 7 Saturday): "26-03-29 1 02:30:00", as the clock is set and records carry it.
QString meterDateText(const QDateTime &wall);
QString recordIsoTime(const QString &date, const QTimeZone &clock = computerZone());
// The date and time of a record's date text, "24-03-15 Fri 13:45:07" (the
// day's name is not read); nothing when the text is not such a date.
std::optional<std::pair<QDate, QTime>> recordWallTime(const QString &date);
// The same as an instant of the meter clock's zone, keeping the time the
// meter wrote; invalid when the text is not such a date.
QDateTime recordDateTime(const QString &date, WallClock &clock);
QDateTime recordDateTime(const QString &date, const QTimeZone &clock = computerZone());
// ISO 8601 with the instant's own offset written out: "2024-03-15T13:45:07+01:00".
QString isoWithOffset(const QDateTime &when);
QString retrievalIsoLine(qint32 recordNumber, const RecordAnswer &record, WallClock &clock);
// The same with the record's instant already read (invalid: no time).
QString retrievalIsoLine(qint32 recordNumber, const RecordAnswer &record, const QDateTime &when);
// "Records not read: N (a, b, ...)": the first ten numbers, counting from 1.
QString recordsNotReadText(qint32 count, const QList<qint32> &firstNumbers);
constexpr qsizetype kNotReadListed = 10;

inline const QString kRetrieved = QStringLiteral("Retrieved records written to:");
inline const QString kRetrievalNotStarted =
    QStringLiteral("Retrieval not started: the record count could not be read.");
// "Retrieval stopped: the meter stopped answering at record N."
QString stoppedAnsweringText(qint32 record);
inline const QString kPartiallyRetrieved = QStringLiteral("Partially retrieved records written to:");

inline const QString kNoRecordsStored = QStringLiteral("No records stored.");
inline const QString kErasing = QStringLiteral("Database being erased, please wait a few seconds ...");
inline const QString kErased = QStringLiteral("Database successfully erased.");
inline const QString kNotErased = QStringLiteral("Database NOT erased!  Please try again.");
inline const QString kEraseNotConfirmed =
    QStringLiteral("Database erase not confirmed: the record count could not be read.");
