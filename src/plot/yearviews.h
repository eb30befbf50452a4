#pragma once

#include "nights/nightdata.h"

#include <QDate>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

class QPainter;

// A year of records at once, over the night from 16:00 to 08:00 local time
// in ten-minute steps. The hourglass lays the year's nights across (a
// column a night, by its evening) and the night's hours down, each cell
// coloured by its mean brightness: the dark hours' shape narrows in
// summer and widens in winter, an hourglass. The jellyfish lays the
// night's hours across and brightness up, each cell coloured by how many
// readings fell in it: clear nights gather in a dark band, overcast ones
// in a bright one, the tentacles the twilights.
enum class YearViewKind { Hourglass, Jellyfish };
constexpr int kYearNightStartHour = 16;
constexpr int kYearNightSlots = 96; // ten-minute steps from 16:00 to 08:00

// The clock the hours are read on. Local time jumps an hour at each
// summer-time change; standard time (the zone's offset without summer
// time) and UTC do not. In UTC the night shown is still the site's:
// from 16:00 to 08:00 of its standard time, labelled in UTC.
enum class YearHours { Local, Standard, Utc };
// Which nights make a year: January to December, or July to June (a
// whole northern winter, and a southern summer, in one picture).
enum class YearSeason { Calendar, JulyToJune };
struct YearGridOptions {
    YearHours hours = YearHours::Local;
    YearSeason season = YearSeason::Calendar;
    // The zone's standard offset, for standard time and UTC.
    int standardOffsetSeconds = 0;
};
// "Local time", "Standard time (UTC+01:00)", "UTC".
QString yearHoursWords(const YearGridOptions &options);

struct YearGrid {
    YearViewKind kind = YearViewKind::Hourglass;
    int year = 0; // the year, or the season's first (July to June)
    YearGridOptions options;
    QDate first; // the evening of the first column of the hourglass
    int columns = 0, rows = 0;
    // Row by row from the top: the hourglass's mean mpsas (NaN: no reading),
    // the jellyfish's count of readings.
    QList<float> values;
    qsizetype records = 0; // of the year, drawn
    // The jellyfish's brightness range, top row down: chosen from the
    // year's readings so that the twilights show; readings beyond it
    // are counted in the edge row and said.
    double high = 23.0, step = 0.05;
    qsizetype clippedBright = 0, clippedDark = 0;
    double low() const { return high - step * rows; }
    // The colour bar's ends: the hourglass's darkest and brightest mean,
    // the jellyfish's fewest and most readings in a cell (NaN: empty).
    double valueLow = std::numeric_limits<double>::quiet_NaN();
    double valueHigh = std::numeric_limits<double>::quiet_NaN();
    // The hourglass's colours from its low end to its high one go as
    // ((v - low) / (high - low)) ^ gamma: the colour bar shows the same.
    double gamma = 1.0;
    float at(int column, int row) const { return values[qsizetype(row) * columns + column]; }
    // "2025" or "2025/26".
    QString yearWords() const;
    // What the cell holds in words: "2025-03-14 23:40: 21.32 mpsas",
    // "23:40, 21.30 to 21.35 mpsas: 42 readings".
    QString cellText(int column, int row) const;
    // Whether the cell holds anything: a mean, a count above 0.
    bool filled(int column, int row) const;
    // Where a cursor starts: on the year's last night with readings, in its
    // fullest cell (the jellyfish) or the one nearest the middle (the
    // hourglass); nothing when the year holds none.
    std::optional<QPoint> lastNight() const;
};
YearGrid yearGrid(YearViewKind kind, const QList<NightRecord> &records, int year, const YearGridOptions &options = {});
// The years (of the nights' evenings; the season's first year) that have
// records, oldest first.
QList<int> recordYears(const QList<NightRecord> &records, YearSeason season = YearSeason::Calendar);
// The colour bar's labels, low end first, as drawn.
std::pair<QString, QString> colourBarLabels(const YearGrid &grid);

// The grid drawn into `area` with its axes and a line of what it shows;
// the keyboard's cursor cell framed when given.
void paintYearGrid(QPainter &painter, const QRect &area, const YearGrid &grid, bool nightVision,
                   const std::optional<QPoint> &cursor = std::nullopt);

struct MoonSky;
// The moon's share of the sky: the median brightness by the moon's phase
// (across) and altitude (up, the moon down at the bottom), each cell's
// median written in it where it fits, and a colour bar from the darkest
// median to the brightest.
void paintMoonSky(QPainter &painter, const QRect &area, const MoonSky &moon, bool nightVision);

class QIODevice;
// Draws a picture of `size` with `draw` into `device`: SVG when `svg`, PNG
// otherwise. False when it could not be drawn or written.
bool writePicture(QIODevice *device, bool svg, QSize size, const QString &title,
                  const std::function<void(QPainter &)> &draw);
