#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"

#include <QJsonArray>

#include <optional>

// One line of the nights' table. The figures that need the sun and the
// moon are there only with a site.
struct NightSummary {
    QString night; // "2026-12-14/15"
    QDate evening; // the date of its noon
    qsizetype records = 0;
    double darkest = 0; // the highest mpsas of the night
    // Readings taken with the sun below -18 degrees and the moon below the horizon.
    qsizetype darkRecords = 0;
    std::optional<double> darkMedian;
    std::optional<double> limitingMagnitude; // naked-eye, from the dark median
    QString bortle;                          // the class the dark median falls in
    double coldest = 0, warmest = 0;         // degrees C
    // By the clear-sky rule (nights/clearsky.h): the share of the dark
    // readings it could judge that were clear, and their median; a night
    // is cloudy when less than half of them were clear.
    std::optional<double> clearFraction;
    std::optional<double> clearDarkMedian;
    bool cloudy = false;
    // The dark median of the readings taken while the Milky Way was not
    // overhead (NightSky::milkyWay), which brightens a zenith meter's sky;
    // and the median of the clear ones among them, the sky's own
    // brightness that trends are made of.
    std::optional<double> darkMedianWithoutMilkyWay;
    std::optional<double> clearMedianWithoutMilkyWay;
    // The evening twilight's brightness at a fixed sun altitude, which
    // watches the instrument (eveningTwilight in nights/clearsky.h).
    std::optional<double> twilight;
    // The meter clock's offset from UTC that the night's twilight shows
    // (nights/skyclock.h), and its uncertainty, seconds; none where the
    // night cannot tell or the meter clock's times are not known.
    std::optional<double> skyClockOffset, skyClockUncertainty;
    // The offset the night's records were read at (their middle), seconds.
    std::optional<double> readClockOffset;
};
// Where the sky's offset and the one the records were read at differ by
// more than this, seconds, the night's times are uncertain.
constexpr double kSkyDisagreesS = 300;
constexpr double kCloudyBelowClear = 0.5;
// `skies` holds the night sky of each night, in the same order, or nothing without a site.
NightSummary summarizeNight(const QList<NightRecord> &records, const Night &night, const NightSky *sky);
QList<NightSummary> summarizeNights(const QList<NightRecord> &records, const QList<Night> &nights,
                                    const std::optional<Site> &site);

// The table as CSV (a header, then a line a night), as aligned text, and as JSON.
QByteArray summaryCsv(const QList<NightSummary> &nights);
QString summaryTable(const QList<NightSummary> &nights);
QJsonArray summaryJson(const QList<NightSummary> &nights);
inline const QStringList kSummaryColumns = {"night",
                                            "records",
                                            "darkest_mpsas",
                                            "dark_records",
                                            "dark_median_mpsas",
                                            "nelm",
                                            "bortle",
                                            "coldest_c",
                                            "warmest_c",
                                            "cloudy",
                                            "clear_fraction",
                                            "clear_dark_median_mpsas",
                                            "dark_median_without_milky_way_mpsas",
                                            "clear_median_without_milky_way_mpsas",
                                            "twilight_mpsas"};
// The table as it is shown (the window's, and velmora nights' text): its
// headings, and a row of cells a night, empty where a figure is missing.
QStringList summaryHeadings();
QList<QStringList> summaryCells(const QList<NightSummary> &nights);
// "no (92% clear)", "yes (12% clear)"; empty without a clear fraction.
QString cloudyText(const NightSummary &night);

// How the table's figures come about, for the window's help and the README.
inline const QString kFiguresExplained = QStringLiteral(
    "A night runs from local noon to the next noon, in the site's time zone.\n\n"
    "Record times: a record carries the time of the meter's clock, which knows no zone and no summer "
    "time, and drifts. The archive measures that clock at every sync and set: its offset from UTC, to the "
    "nearest quarter hour, and its drift. Its store is evidence too: times that skip the hour the zone "
    "skips and repeat the hour it repeats, exactly at the zone's changes, come from a clock set after each "
    "change (its offset follows the zone's there); times inside a skipped hour from one left alone. So is "
    "the sky: on a clear night the evening's and the morning's twilight pass one brightness with the sun "
    "equally low, and the almanac tells when that was, so each night's twilight gives the clock's offset "
    "that night (the table's sky clock offset). Each archived record is read at the offset its clock had: "
    "before the first measurement at its offset (by what the store and the sky show), its drift then "
    "unknown; between two of one offset at it, the drift corrected "
    "linearly from 5 s on; up to a set through the program at the offset before it, after it at the "
    "offset it set; between two whose offsets differ with no set through the program, at the earlier "
    "offset up to the first record whose time fits only the later one, and then all of that span is "
    "uncertain (the table marks its nights \"times uncertain\", as it does a night whose twilight shows "
    "its clock more than 5 minutes from the offset its records were read at). A step that moves filed "
    "records says what it moved, and the archive keeps it. A described export carries the measurements, and an "
    "import reads its records by them; "
    "velmora logger retrieve --format iso reads the clock first and gives each record at its offset. "
    "Retrieve All's files, and archives with no measurement, are read in the zone the clock was set in: "
    "the computer's unless another is chosen (Meter clock in Site…; velmora --clock-tz, and velmora "
    "archive clock-zone for a meter's archive, which overrides its measurements). There a time the zone "
    "skips is read with the offset in force before the change, and an hour the zone has twice keeps its "
    "records in their order, each with its offset.\n\n"
    "Darkest: the highest reading of the night, in magnitudes per square arcsecond (mpsas; a darker sky "
    "is a larger number).\n\n"
    "Dark median: the median of the readings taken while the sun was more than 18 degrees below the "
    "horizon (astronomical darkness) and the moon below it, from the sun's and the moon's positions "
    "(libnova) at the site.\n\n"
    "NELM (estimate): the naked-eye limiting magnitude from the dark median, "
    "NELM = 7.93 - 5 log10(10^(4.316 - mpsas/5) + 1).\n\n"
    "Bortle (estimate): the class the dark median falls in: 21.99 and above 1, 21.89 to 21.99 class 2, "
    "21.69 to 21.89 class 3, 20.49 to 21.69 class 4, 19.50 to 20.49 class 5, 18.94 to 19.50 class 6, "
    "18.38 to 18.94 class 7, below 18.38 class 8-9.\n\n"
    "Clear and cloudy: a dark reading is clear when the dark readings within 15 minutes either side of "
    "it, at least 3 of them, have a standard deviation of at most 0.10 mpsas, and cloudy when they "
    "spread more: a clear sky changes slowly, clouds passing make it jump (the steadiness method of the "
    "sky-quality networks, which agrees with satellite cloud products 94 to 97 times in 100). Cloudy? "
    "gives the clear fraction, the share of the dark readings so judged that were clear, and calls the "
    "night cloudy below one half; the clear dark median is the median of the clear readings.\n\n"
    "Without the Milky Way: the dark median of the readings taken while the galactic latitude of the "
    "zenith was 20 degrees or more from 0 (from the zenith's right ascension and declination with "
    "libnova's galactic coordinates): a meter pointed at the zenith sees the Milky Way brighten its sky "
    "by a few tenths when its band passes overhead. The plot shades those hours.\n\n"
    "Twilight (-10 degrees): the evening sky at the moment the sun is 10 degrees below the horizon, from "
    "the readings within 15 minutes of it (at least 3, some on either side, the moon down) when they lie "
    "within 0.10 mpsas (standard deviation) of their straight line; the value of that line at the "
    "moment. The sun, not the town, makes that sky, so a drift of it over the years is the meter's own "
    "(the twilight method).\n\n"
    "Trend (velmora nights --trend, Sky Over the Years): the slope of each night's clear median without "
    "the Milky Way (the moon down) over the years, as the median of the slopes between every two nights "
    "(Theil and Sen), which a few odd nights do not move; its 95 % interval from the ranks of those "
    "slopes (Sen 1968). The same of the twilight figure is the ageing check: when its interval leaves "
    "out 0 and it is 0.005 mpsas a year or more, the meter's sensitivity drifts, and the sky's trend less the "
    "twilight's is the sky's own. "
    "In percent a year, a brighter sky is a positive figure.\n\n"
    "Hourglass and Jellyfish (the plot's views, and --report --year): a year's readings from 16:00 to "
    "08:00 in ten-minute steps, on local time, standard time or UTC (in UTC the night of the site's standard "
    "time), January to December or July to June; the hourglass's cells the mean brightness of each night and "
    "step, its colour bar from the year's brightest mean to its darkest, the colours spread so that the median "
    "mean falls half way; the jellyfish's the number of readings of each step and 0.05 mpsas of brightness "
    "(coarser where the range is wide), its range from the thousandth brightest reading to the thousandth "
    "darkest in whole mpsas, readings beyond it counted on the edge rows.\n\n"
    "Dark readings (Sky Over the Years, and --report --years): the readings with the sun below -18 degrees and "
    "the moon down, counted in steps of 0.1 mpsas from 15 to 23 (beyond: the end steps), as a share of the "
    "year's or the meter's. Brightness and the moon: the median of the readings with the sun below -18 "
    "degrees by the moon's illuminated fraction at the night's midnight (steps of 10 %) and its altitude "
    "(the moon down, then steps of 9 degrees).\n\n"
    "Roof safety (velmora safety, and velmora monitor's /safety/NAME, as INDI's Weather Safety Proxy "
    "reads it): open only while the sun is below -12 degrees (or as set), the meter answered within its "
    "last 3 slots, the readings of the last 15 minutes (at least 3) lie within 0.10 mpsas of their "
    "straight line, and, when set, the sky is at least so dark; clouds and brightness change it after 3 "
    "readings in a row, the sun and a silent meter at once.\n\n"
    "Twilight is shaded from sunset (the sun's upper edge on the horizon, -0.833 degrees) through civil "
    "(-6), nautical (-12) and astronomical (-18) twilight; the moon's line is its altitude, the legend its "
    "illuminated fraction at midnight. These figures are estimates: clouds, haze, the horizon and the "
    "meter's own calibration all move them.");
