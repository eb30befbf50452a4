#pragma once

#include "nights/nightsky.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QTimeZone>

#include <optional>

// What a simulated meter is.
struct MeterOptions {
    int model = 6; // 1, 3, 4, 5, 6, 7 or 8; 6 and 7 carry a data logger
    int protocol = 2;
    int feature = 12;
    int serial = 345;
    bool locked = false;
    // A clock of the meter's own: a wall clock at this offset from UTC
    // (seconds), with no summer time, gaining `clockDriftPerDay` seconds a
    // day (negative: losing) from `clockRightAt` (ms since 1970 UTC; 0: the
    // oldest record prefilled, else the first moment asked). None: the
    // computer's local time, summer time and all, as set by LC.
    std::optional<int> clockOffset = std::nullopt;
    // Or a clock of its own that follows this zone's summer time, as one
    // whose owner sets it after each change does (the drift as above).
    std::optional<QByteArray> clockFollows = std::nullopt;
    double clockDriftPerDay = 0;
    qint64 clockRightAt = 0;
    // A demonstration sky over this site: the sun's twilight and the moon
    // at their places, nights darker or lighter than each other, a cloudy
    // spell and a night cut short. None: the fixed sky of skyAt(), the
    // same every night, which tests rely on.
    std::optional<Site> sky = std::nullopt;
    // Over the years of that sky (from 2020): the sky's own change and the
    // meter's ageing (its sensitivity falling, so every reading, twilight's
    // too, comes out darker), in mpsas a year. A brightening sky is negative.
    double skyTrend = 0;
    double ageing = 0;
    // The live readings (rx, a record logged now) see the sky this many
    // milliseconds later than now: a demonstration by day shows the night,
    // while the meter's clock and its stored nights keep their true times.
    qint64 skyShiftMs = 0;
};

// One logged reading.
struct LogRecord {
    QDateTime when;
    double reading = 0;     // mpsas
    double temperature = 0; // degrees Celsius
    int voltageCount = 0;   // battery voltage as a raw count: count * 3.3 / 256 + 2.048 volts
};

// The sky at a moment of simulated time: bright twilight, about 21.5 mpsas
// at midnight, bright again at dawn.
struct Sky {
    double mpsas = 0;
    double temperature = 0;
    double frequencyHz = 0;
    double periodS = 0;
    qint64 counts = 0;
};
Sky skyAt(const QDateTime &when);
// The demonstration sky at `site`, at a moment of the site's nights: the
// Milky Way brightens it by up to a quarter of a magnitude as it passes
// overhead; clouds (demoClouds) make it brighter and unsteady.
Sky demoSkyAt(const QDateTime &when, const Site &site, double skyTrend = 0, double ageing = 0);
// Whether clouds cover the demonstration sky at a moment: three whole
// nights a fortnight, and on one more from 23:00 to 01:30.
bool demoClouds(const QDateTime &when);
// Where the demonstration sky's years count from.
constexpr qint64 kDemoSkyYearZero = 1577836800000; // 2020-01-01 00:00 UTC, in milliseconds
// Whether the demonstration store leaves this moment out: the logger of a
// night cut short.
bool demoGap(const QDateTime &when);

// The meter's date text: "yy-mm-dd w hh:nn:ss", w the weekday digit from 1
// for Sunday to 7 for Saturday.
QByteArray meterDate(const QDateTime &when);

// The protocol of one meter as plain functions of the command and the time:
// no I/O, no timers. A command it does not know gets no answer.
class MeterModel
{
public:
    static constexpr int kCapacity = 32768;

    explicit MeterModel(MeterOptions options = {}) : m_options(options) {}

    std::optional<QByteArray> respond(const QByteArray &command, const QDateTime &now);

    // Fills the store with `count` records of the nights before `now`.
    void prefill(int count, const QDateTime &now);
    void erase() { m_records.clear(); }
    // Logs `count` records more, a minute apart after the newest, as a
    // logging meter does while it is read.
    void logMore(int count);
    // Replaces a stored record, for a record the meter garbles on demand.
    void setRecord(int index, const LogRecord &record) { m_records[index] = record; }
    bool hasLogger() const { return m_options.model == 6 || m_options.model == 7; }

    const MeterOptions &options() const { return m_options; }
    const QList<LogRecord> &records() const { return m_records; }
    // The meter's clock at `now`: its date and time are the wall-clock time
    // it shows (meterDate writes them).
    QDateTime clock(const QDateTime &now) const;
    // Logs a record now as the trigger would: read at `instant`, dated by
    // the meter's clock.
    void logAt(const QDateTime &instant);

    // Whether the trigger logs a record at `now`, its last at `last` (ms
    // since 1970; none yet: 0): every triggerSeconds (mode 1), every
    // triggerMinutes (mode 2), or on the 1/12, 1/6, 1/4, 1/2 hour or the
    // hour (modes 3 to 7, by the UTC clock's minutes).
    bool logDue(qint64 last, qint64 now) const;

    int triggerMode = 0;
    int triggerSeconds = 30;
    int triggerMinutes = 5;
    double threshold = 18.5;

private:
    std::optional<QByteArray> loggerAnswer(const QByteArray &command, const QDateTime &now);
    LogRecord recordAt(const QDateTime &when) const;
    // The sky the meter sees: the demo's site sky, or the fixed one.
    Sky skyOf(const QDateTime &when) const
    {
        return m_options.sky ? demoSkyAt(when, *m_options.sky, m_options.skyTrend, m_options.ageing) : skyAt(when);
    }

    MeterOptions m_options;
    QList<LogRecord> m_records;
    qint64 m_clockOffsetS = 0;
    // A clock of its own (clockOffset or clockFollows), and its offset at `utc`, seconds.
    bool ownClock() const { return m_options.clockOffset || m_options.clockFollows; }
    int ownOffset(qint64 utc) const;
    mutable std::optional<QTimeZone> m_followed; // clockFollows, made once
    // The clock of its own: wall = utc + base + drift since `right`.
    qint64 m_clockBaseMs = 0;
    mutable qint64 m_clockRightAt = 0;
};
