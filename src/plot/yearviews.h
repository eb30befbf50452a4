#pragma once

#include "nights/nightdata.h"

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
constexpr double kJellyfishLow = 16.0, kJellyfishHigh = 23.0, kJellyfishStep = 0.05;

struct YearGrid {
    YearViewKind kind = YearViewKind::Hourglass;
    int year = 0;
    int columns = 0, rows = 0;
    // Row by row from the top: the hourglass's mean mpsas (NaN: no reading),
    // the jellyfish's count of readings.
    QList<float> values;
    qsizetype records = 0; // of the year, drawn
    float at(int column, int row) const { return values[qsizetype(row) * columns + column]; }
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
YearGrid yearGrid(YearViewKind kind, const QList<NightRecord> &records, int year);
// The years (of the nights' evenings) that have records, oldest first.
QList<int> recordYears(const QList<NightRecord> &records);

// The grid drawn into `area` with its axes and a line of what it shows;
// the keyboard's cursor cell framed when given.
void paintYearGrid(QPainter &painter, const QRect &area, const YearGrid &grid, bool nightVision,
                   const std::optional<QPoint> &cursor = std::nullopt);

class QIODevice;
// Draws a picture of `size` with `draw` into `device`: SVG when `svg`, PNG
// otherwise. False when it could not be drawn or written.
bool writePicture(QIODevice *device, bool svg, QSize size, const QString &title,
                  const std::function<void(QPainter &)> &draw);
