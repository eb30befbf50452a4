#pragma once

#include "logger/loggerformat.h"
#include "loggerops/retrieval.h"
#include "meter/meterclock.h"

#include <QList>
#include <QString>
#include <QTimeZone>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class MeterLink;

// A stretch of time in which the monitor delivered no reading of a meter:
// from the last reading delivered before it to the first after it, both
// instants of readings delivered (ms since 1970 UTC).
struct ReadingGap {
    qint64 fromMs = 0;
    qint64 untilMs = 0;
};

// A record of a meter's logger made in a gap, at the instant the meter's
// clock gives it.
struct FilledRecord {
    qint32 number = 0; // in the store, from 0
    qint64 utcMs = 0;
    double mpsas = 0;
    double temperatureC = 0;
};

// Which of a store's records (ascending by number) lie in the gaps, each
// read by the meter's clock as measured now (`measured`; none: by the
// zone's rules) with what the store's own times show of the zone's
// changes, as the archive reads a store it syncs for the first time. A
// record lies in a gap when its second is after the second of the reading
// before and before the second of the reading after: a record at the
// second of a reading delivered is that reading's, never delivered twice.
// Gaps are cut to their last `windowMs` (0: whole).
QList<FilledRecord> recordsInGaps(const QList<std::pair<qint32, RecordAnswer>> &records,
                                  const std::optional<ClockMeasurement> &measured, const QTimeZone &zone,
                                  const QList<ReadingGap> &gaps, qint64 windowMs);

// The reading of one meter's logger for its gaps, a few exchanges at a
// time between the meter's slots: the meter's clock, its record count,
// then its records newest first by store number (as the archive's sync
// reads them) until one older than the oldest gap, the window or the
// store's start. Each step holds the link only while it asks.
class LoggerFill
{
public:
    LoggerFill(MeterLink &link, int timeoutMs, QList<ReadingGap> gaps, qint64 windowMs,
               QTimeZone zone = QTimeZone::systemTimeZone());

    // Asks while `room` says another exchange fits before the meter's next
    // slot. True when the fill is done (its records in records()); false
    // when it is to go on at the next step. A meter that stops answering
    // ends the step; after kSilentRecordsToStop records in a row it could
    // not read the fill ends with what it has.
    QCoro::Task<bool> step(std::function<bool()> room);

    const QList<ReadingGap> &gaps() const { return m_gaps; }
    // When done: the records in the gaps, oldest first.
    const QList<FilledRecord> &records() const { return m_filled; }
    // When done: the store held nothing older than the oldest gap's start
    // (erased since, or never logging before it).
    bool storeBeganInGap() const { return m_storeBegan; }
    // Exchanges the meter answered and did not, over the fill.
    int asked() const { return m_asked; }

private:
    // What a record's time reads as at the clock's offset now, ms UTC.
    std::optional<qint64> roughInstant(const RecordAnswer &record) const;
    void finishUp();

    MeterLink &m_link;
    RecordReader m_reader;
    QList<ReadingGap> m_gaps;
    qint64 m_windowMs;
    QTimeZone m_zone;
    bool m_clockRead = false;
    std::optional<ClockMeasurement> m_measured;
    std::optional<qint32> m_count;
    qint32 m_next = -1;  // the next record to ask for
    qint32 m_silent = 0; // records in a row that could not be read
    qint64 m_oldestMs = 0;
    qint64 m_slackMs = 0;        // how far a zone's change between the gaps and now can move a record's time
    qsizetype m_mostRecords = 0; // the most records the gaps can hold
    QList<std::pair<qint32, RecordAnswer>> m_records; // newest first
    QList<FilledRecord> m_filled;
    bool m_storeBegan = false;
    int m_asked = 0;
};
