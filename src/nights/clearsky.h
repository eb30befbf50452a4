#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"

#include <QList>

#include <optional>

// Clear or cloudy, reading by reading, from the readings alone: a clear
// sky changes slowly, a cloudy one jumps as clouds pass. A dark reading
// (sun below -18 degrees, moon down) is clear when the dark readings within
// kClearHalfWindowMs on either side of it, itself among them, are at least
// kClearLeastReadings and their standard deviation is at most
// kClearSpreadMpsas; cloudy when they are enough and spread more; unknown
// when too few readings surround it, or the sky is not dark.
constexpr qint64 kClearHalfWindowMs = 15 * 60 * 1000;
constexpr int kClearLeastReadings = 3;
constexpr double kClearSpreadMpsas = 0.10;

enum class SkyState { Unknown, Clear, Cloudy };

// The state of each record of [first, first + count) of `records` (in time
// order), judged in the night `sky`.
QList<SkyState> judgeSky(const QList<NightRecord> &records, qsizetype first, qsizetype count, const NightSky &sky);

// Where the sky changes steadily of itself (twilight), steadiness is taken
// about the readings' straight line: the least-squares line of mpsas over
// time, and the standard deviation of the readings about it (n - 2 degrees
// of freedom). Nothing for fewer than kClearLeastReadings readings or
// readings all at one instant.
struct SkyLine {
    qint64 origin = 0;    // UTC milliseconds
    double atOrigin = 0;  // mpsas
    double perMinute = 0; // mpsas a minute
    double spread = 0;    // mpsas
    double at(qint64 utc) const { return atOrigin + perMinute * double(utc - origin) / 60000.0; }
    bool steady() const { return spread <= kClearSpreadMpsas; }
};
std::optional<SkyLine> fitSkyLine(const QList<std::pair<qint64, double>> &readings);

// The evening twilight's brightness, which watches the instrument: at the
// moment the sun reaches kTwilightSunAltitude after sunset, the sun, not
// the town, sets the sky's brightness, so a drift of it over the years is
// the meter's own (its window yellowing, its sensor ageing). Measured on
// the readings within kTwilightHalfWindowMs of that moment, at least
// kClearLeastReadings with some on either side, the moon below the horizon
// then: the value of their line (fitSkyLine) at the moment, when they are
// steady about it. Nothing on a cloudy, moonlit or unread evening.
constexpr qint64 kTwilightHalfWindowMs = 15 * 60 * 1000;
std::optional<double> eveningTwilight(const QList<NightRecord> &records, qsizetype first, qsizetype count,
                                      const NightSky &sky);
