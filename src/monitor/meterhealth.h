#pragma once

#include "meter/reading.h"
#include "nights/nightsky.h"

#include <QDateTime>
#include <QString>

#include <optional>

// How a monitored meter is doing, judged slot by slot. A state changes only
// when what the slots show has held for a few of them in a row, so a meter
// that misses one slot in three does not flip back and forth; the first
// slot of a run decides at once, so a meter away from the start is told at
// its first slot.
enum class HealthState {
    Starting,   // no slot yet
    Answering,  // gives readings
    Silent,     // no answer
    Unreadable, // answers that are no reading
    Stuck,      // the same reading, to the last digit, again and again
    Daylight,   // at its bright limit while the sun is up: expected, no fault
};

// "starting", "answering", "silent", "unreadable", "stuck", "daylight".
QString healthName(HealthState state);

struct HealthRules {
    int holdSlots = 3;               // slots in a row that change a state
    int stuckReadings = 10;          // identical readings in a row that make a meter stuck,
    qint64 stuckMs = 15 * 60 * 1000; // and over at least this long (a still night repeats a few)
    double brightLimit = 6.0;        // mpsas: a reading this bright or brighter, with the sun up, is daylight
};

// What one slot of a meter gave.
struct SlotOutcome {
    QDateTime when;
    std::optional<ReadingValues> reading; // when it gave one
    bool answered = false;                // some answer came (a reading or not)
    QString detail;                       // why no answer, or the answer that was no reading
};

class MeterHealth;
// The meter's health as one JSON object, as the broker keeps it:
// {"meter":…,"state":"silent","reason":…,"since":UTC,"last_reading":UTC or null}.
QByteArray healthJson(const QString &meter, const MeterHealth &health);

struct HealthChange {
    HealthState from = HealthState::Starting;
    HealthState to = HealthState::Starting;
    QString reason;  // "no answer (Connection refused)", "not a reading: garbage", ...
    QDateTime since; // the first slot that showed it
};

class MeterHealth
{
public:
    explicit MeterHealth(HealthRules rules = {}, std::optional<Site> site = std::nullopt);

    // Takes one slot; the change it makes, if any.
    std::optional<HealthChange> observe(const SlotOutcome &slot);

    HealthState state() const { return m_state; }
    const QString &reason() const { return m_reason; }
    const QDateTime &since() const { return m_since; }
    // The time of the last reading the meter gave, and the reading.
    const QDateTime &lastReadingAt() const { return m_lastReadingAt; }
    const std::optional<ReadingValues> &lastReading() const { return m_last; }

private:
    struct Verdict {
        HealthState state;
        QString reason;
    };
    Verdict judge(const SlotOutcome &slot);

    HealthRules m_rules;
    std::optional<Site> m_site;
    HealthState m_state = HealthState::Starting;
    QString m_reason;
    QDateTime m_since;
    // What the latest slots show, and since when.
    HealthState m_candidate = HealthState::Starting;
    QString m_candidateReason;
    QDateTime m_candidateSince;
    int m_candidateSlots = 0;
    std::optional<ReadingValues> m_last;
    QDateTime m_lastReadingAt;
    int m_sameReadings = 0; // readings in a row equal to the last one
    QDateTime m_sameSince;  // the first of them
};
