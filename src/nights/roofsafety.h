#pragma once

#include "nights/clearsky.h"
#include "nights/nightsky.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Whether an observatory's roof may open, from one meter's readings, as
// INDI's Weather Safety Proxy reads it. Open only while
// - the sun is below `sunBelow` degrees at the site,
// - the meter answered within the last `answeredSlots` slots,
// - the sky is clear: the readings of the last kClearHalfWindowMs, at
//   least kClearLeastReadings, lie within kClearSpreadMpsas of their
//   straight line (the clear-sky rule, taken about the line so that
//   twilight's steady darkening is not taken for cloud),
// - and, when set, the sky is at least `darkerThan` mpsas.
// The meter's own reading is evidence too: a sky at `brightLimit` or
// brighter (daylight), or brighter than any night can be
// (kBrightestNightMpsas), closes the roof whatever the computed sun says,
// as a wrong longitude, a wrong clock or a floodlight would otherwise open
// it. The sun, daylight and silence close at once. Clouds and a bright sky open or close
// only after `hysteresis` readings in a row agree, so a passing cloud does
// not flap the roof; until then open_ok stays as it was (closed at start).
// No night (the sun below kNightSunBelow), however bright its town or
// moon, reads brighter than this.
constexpr double kBrightestNightMpsas = 12.0;
constexpr double kNightSunBelow = -12.0;

struct SafetyRules {
    double sunBelow = -12;
    double brightLimit = 6.0; // mpsas: at or brighter, the meter sees daylight
    int answeredSlots = 3;
    std::optional<double> darkerThan;
    int hysteresis = 3;
};

struct SafetyVerdict {
    qint64 at = 0; // UTC milliseconds: of the reading judged (of the judgement when there is none)
    bool openOk = false;
    QString reasons; // why not, or what holds the roof as it is; empty when open and all is well
};

class RoofSafety
{
public:
    RoofSafety(const Site &site, const SafetyRules &rules, qint64 slotMs);
    // A slot's outcome: a reading (mpsas), or none when the meter gave none.
    void observe(qint64 utc, std::optional<double> mpsas);
    SafetyVerdict judge(qint64 now) const;
    const SafetyRules &rules() const { return m_rules; }

private:
    // Why the sky, as the latest readings show it, keeps the roof shut; empty when it does not.
    QStringList skyReasons() const;
    // Why the latest reading is too bright for any night, with the sun as
    // computed for `now`; empty when it is not.
    QString daylightReason(qint64 now, double sun) const;

    Site m_site;
    SafetyRules m_rules;
    qint64 m_slotMs;
    QList<std::pair<qint64, double>> m_recent; // the readings of the clear-sky window
    std::optional<qint64> m_lastAnswer;
    bool m_skyOpen = false; // what the sky says, after hysteresis
    int m_streak = 0;       // readings in a row that disagree with m_skyOpen
};

// {"timestamp_utc": "2026-12-18T01:23:45Z", "roof_status": {"open_ok": 1, "reasons": "..."}}
QByteArray safetyJson(const SafetyVerdict &verdict);
