#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"

#include <QJsonArray>

#include <optional>

// One line of the nights' table. The figures that need the sun and the
// moon are there only with a site.
struct NightSummary {
    QString night; // "2026-12-14/15"
    qsizetype records = 0;
    double darkest = 0; // the highest mpsas of the night
    // Readings taken with the sun below -18 degrees and the moon below the horizon.
    qsizetype darkRecords = 0;
    std::optional<double> darkMedian;
    std::optional<double> limitingMagnitude; // naked-eye, from the dark median
    QString bortle;                          // the class the dark median falls in
    double coldest = 0, warmest = 0;         // degrees C
    bool cloudy = false; // dark readings jump by more than 0.3 mpsas more than a quarter of the time
    // By the clear-sky rule (nights/clearsky.h): the share of the dark
    // readings it could judge that were clear, and their median.
    std::optional<double> clearFraction;
    std::optional<double> clearDarkMedian;
    // The dark median of the readings taken while the Milky Way was not
    // overhead (NightSky::milkyWay), which brightens a zenith meter's sky.
    std::optional<double> darkMedianWithoutMilkyWay;
};
// `skies` holds the night sky of each night, in the same order, or nothing without a site.
NightSummary summarizeNight(const QList<NightRecord> &records, const Night &night, const NightSky *sky);
QList<NightSummary> summarizeNights(const QList<NightRecord> &records, const QList<Night> &nights,
                                    const std::optional<Site> &site);

// The table as CSV (a header, then a line a night), as aligned text, and as JSON.
QByteArray summaryCsv(const QList<NightSummary> &nights);
QString summaryTable(const QList<NightSummary> &nights);
QJsonArray summaryJson(const QList<NightSummary> &nights);
inline const QStringList kSummaryColumns = {"night", "records", "darkest_mpsas", "dark_records", "dark_median_mpsas",
                                            "nelm",  "bortle",  "coldest_c",     "warmest_c",    "cloudy"};

// How the table's figures come about, for the window's help and the README.
inline const QString kFiguresExplained = QStringLiteral(
    "A night runs from local noon to the next noon, in the site's time zone.\n\n"
    "Record times: a record carries the time of the meter's clock, which is read in the zone that clock "
    "was set in: the computer's unless another is chosen (Meter clock in Site…; velmora --clock-tz, and "
    "velmora archive clock-zone for a meter's archive). A logger left on UTC shows its nights hours out "
    "until its clock's zone is chosen. A logger's clock does not change for summer time: a time the zone "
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
    "Cloudy?: the dark readings changed by more than 0.3 mpsas from one record to the next more than a "
    "quarter of the time.\n\n"
    "Clear fraction (velmora nights --json): a dark reading is clear when the dark readings within 15 "
    "minutes either side of it, at least 3 of them, have a standard deviation of at most 0.10 mpsas, "
    "and cloudy when they spread more: a clear sky changes slowly, clouds passing make it jump. The "
    "clear fraction is the share of the dark readings so judged that were clear; the clear dark median "
    "the median of those.\n\n"
    "Without the Milky Way (velmora nights --json): the dark median of the readings taken while the "
    "galactic latitude of the zenith was 20 degrees or more from 0: a meter pointed at the zenith sees "
    "the Milky Way brighten its sky by a few tenths when its band passes overhead.\n\n"
    "Twilight is shaded from sunset (the sun's upper edge on the horizon, -0.833 degrees) through civil "
    "(-6), nautical (-12) and astronomical (-18) twilight; the moon's line is its altitude, the legend its "
    "illuminated fraction at midnight. These figures are estimates: clouds, haze, the horizon and the "
    "meter's own calibration all move them.");
