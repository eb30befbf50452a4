#pragma once

#include "nights/nightsky.h"

#include <QList>

#include <optional>

// Twilight as a clock. On a clear night without the moon the sky passes
// the same brightness in the evening and in the morning at the same depth
// of the sun, whatever the meter's calibration and the town's light: the
// evening's and the morning's crossing of one brightness, as the meter's
// clock wrote them, fix the instants when the sun stood equally low, and
// the almanac tells when that was. The difference is the clock's offset
// from UTC that night.

// A record as the meter's clock wrote it: its wall-clock time
// (milliseconds as if UTC, wallclock.h) and its reading; `utc` is the
// instant it was read at, used only to find the sun's rough place.
struct SkyRecord {
    qint64 wall = 0;
    qint64 utc = 0;
    float mpsas = 0;
};

// What one night's twilight (or several nights') tells of the clock.
struct SkyClock {
    double offsetS = 0;      // the clock's offset from UTC, seconds (fast and ahead: positive)
    double uncertaintyS = 0; // one standard error, seconds
    int levels = 0;          // brightness levels crossed evening and morning (nights, combined)
};

// The sun between these altitudes sets the sky's brightness, the town's
// light and the stars hardly.
constexpr double kSkyClockHighestSun = -6;
constexpr double kSkyClockLowestSun = -15;

// One night's records, in the order they were logged: nothing where the
// night cannot tell (no clear, moonless twilight both in the evening and
// in the morning, or too few records there).
std::optional<SkyClock> skyClockOffset(const QList<SkyRecord> &night, SiteAlmanac &almanac);

// Nights' offsets taken together, each by its uncertainty; nothing from
// none. Nights that differ from the rest by more than their uncertainty
// allows widen it.
std::optional<SkyClock> combinedSkyClock(const QList<SkyClock> &nights);
