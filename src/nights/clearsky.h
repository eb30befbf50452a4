#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"

#include <QList>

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
