#include "plot/yearviews.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QSvgGenerator>

#include <algorithm>

namespace {
constexpr qint64 kMinuteMs = 60000;
constexpr qint64 kNightStartMs = kYearNightStartHour * 60 * kMinuteMs;
constexpr qint64 kSlotMs = 10 * kMinuteMs;

// The day number (days since 1970) of a record's night, by its evening,
// and the ten-minute step of the night it falls in (-1: outside 16:00 to 08:00).
std::pair<qint64, int> nightSlot(qint64 wall)
{
    const qint64 fromNoon = wall - kDayMs / 2;
    const qint64 day = fromNoon / kDayMs - (fromNoon % kDayMs < 0 ? 1 : 0);
    const qint64 since = wall - day * kDayMs - kNightStartMs;
    const int slot = since >= 0 && since < kYearNightSlots * kSlotMs ? int(since / kSlotMs) : -1;
    return {day, slot};
}

const QDate kEpochDay(1970, 1, 1);

QString slotTime(int slot)
{
    const int minutes = (kYearNightStartHour * 60 + slot * 10) % (24 * 60);
    return QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

int jellyfishRows()
{
    return int(std::lround((kJellyfishHigh - kJellyfishLow) / kJellyfishStep));
}

// Brightness as colour: a bright sky pale yellow, a dark one deep blue to
// black; in night vision, dim reds only.
QRgb skyColour(double mpsas, bool night)
{
    const double t = std::clamp((mpsas - 16.0) / (22.0 - 16.0), 0.0, 1.0); // 0 bright, 1 dark
    if (night)
        return qRgb(int(200 * (1 - t) + 20), 0, 0);
    const double r = 255 * std::pow(1 - t, 1.2), g = 235 * std::pow(1 - t, 1.6), b = 90 + 90 * std::sin(t * M_PI);
    return qRgb(int(r), int(g), int(std::min(255.0, b * (1 - t * 0.6))));
}

// How many readings as colour: none the background, more brighter.
QRgb densityColour(float count, float most, bool night)
{
    const double t = std::log1p(count) / std::log1p(std::max(1.0f, most));
    if (night)
        return qRgb(int(40 + 200 * t), 0, 0);
    return qRgb(int(255 * std::min(1.0, t * 1.6)), int(255 * std::clamp(t * 1.6 - 0.5, 0.0, 1.0)),
                int(120 * (1 - t) + 60));
}
} // namespace

QString YearGrid::cellText(int column, int row) const
{
    if (kind == YearViewKind::Hourglass) {
        const QDate evening = QDate(year, 1, 1).addDays(column);
        const float v = at(column, row);
        return QStringLiteral("%1 %2: %3")
            .arg(evening.toString(Qt::ISODate), slotTime(row),
                 std::isnan(v) ? QStringLiteral("no reading") : QStringLiteral("%1 mpsas").arg(double(v), 0, 'f', 2));
    }
    const double high = kJellyfishHigh - kJellyfishStep * row;
    return QStringLiteral("%1, %2 to %3 mpsas: %4 readings")
        .arg(slotTime(column))
        .arg(high - kJellyfishStep, 0, 'f', 2)
        .arg(high, 0, 'f', 2)
        .arg(qint64(at(column, row)));
}

bool YearGrid::filled(int column, int row) const
{
    const float value = at(column, row);
    return kind == YearViewKind::Hourglass ? !std::isnan(value) : value > 0;
}

std::optional<QPoint> YearGrid::lastNight() const
{
    for (int column = columns - 1; column >= 0; --column) {
        std::optional<int> best;
        for (int row = 0; row < rows; ++row) {
            if (!filled(column, row))
                continue;
            const bool better =
                !best || (kind == YearViewKind::Jellyfish ? at(column, row) > at(column, *best)
                                                          : std::abs(row - rows / 2) < std::abs(*best - rows / 2));
            if (better)
                best = row;
        }
        if (best)
            return QPoint(column, *best);
    }
    return std::nullopt;
}

YearGrid yearGrid(YearViewKind kind, const QList<NightRecord> &records, int year)
{
    YearGrid grid;
    grid.kind = kind;
    grid.year = year;
    const qint64 first = kEpochDay.daysTo(QDate(year, 1, 1));
    const qint64 days = QDate(year, 1, 1).daysInYear();
    const bool hourglass = kind == YearViewKind::Hourglass;
    grid.columns = hourglass ? int(days) : kYearNightSlots;
    grid.rows = hourglass ? kYearNightSlots : jellyfishRows();
    grid.values.fill(0.0f, qsizetype(grid.columns) * grid.rows);
    QList<int> counts(hourglass ? grid.values.size() : 0, 0);
    // Records are in time order: the year's lie together.
    const auto from = std::lower_bound(records.begin(), records.end(), first * kDayMs + kDayMs / 2,
                                       [](const NightRecord &r, qint64 wall) { return r.wall < wall; });
    for (auto r = from; r != records.end(); ++r) {
        const auto [day, slot] = nightSlot(r->wall);
        if (day - first >= days)
            break;
        if (slot < 0 || day < first)
            continue;
        ++grid.records;
        if (hourglass) {
            const qsizetype cell = qsizetype(slot) * grid.columns + (day - first);
            grid.values[cell] += r->mpsas;
            ++counts[cell];
        } else {
            const int row = int(std::floor((kJellyfishHigh - double(r->mpsas)) / kJellyfishStep));
            grid.values[qsizetype(std::clamp(row, 0, grid.rows - 1)) * grid.columns + slot] += 1;
        }
    }
    if (hourglass)
        for (qsizetype i = 0; i < grid.values.size(); ++i)
            grid.values[i] = counts[i] ? grid.values[i] / float(counts[i]) : std::numeric_limits<float>::quiet_NaN();
    return grid;
}

QList<int> recordYears(const QList<NightRecord> &records)
{
    QList<int> years;
    if (records.isEmpty())
        return years;
    const int firstYear = kEpochDay.addDays(nightSlot(records.first().wall).first).year();
    const int lastYear = kEpochDay.addDays(nightSlot(records.last().wall).first).year();
    for (int year = firstYear; year <= lastYear; ++year) {
        const qint64 start = kEpochDay.daysTo(QDate(year, 1, 1)) * kDayMs + kDayMs / 2;
        const auto at = std::lower_bound(records.begin(), records.end(), start,
                                         [](const NightRecord &r, qint64 wall) { return r.wall < wall; });
        if (at != records.end() && kEpochDay.addDays(nightSlot(at->wall).first).year() == year)
            years << year;
    }
    return years;
}

void paintYearGrid(QPainter &painter, const QRect &area, const YearGrid &grid, bool nightVision,
                   const std::optional<QPoint> &cursor)
{
    const QColor text = nightVision ? QColor(190, 40, 40) : QColor(30, 30, 30);
    const QColor background = nightVision ? QColor(0, 0, 0) : QColor(250, 250, 250);
    painter.fillRect(area, background);
    painter.setPen(text);
    const QFontMetrics metrics = painter.fontMetrics();
    const int line = metrics.height();
    const QRect plot =
        area.adjusted(metrics.horizontalAdvance(QStringLiteral("00:00")) + 14, line + 8, -10, -(line * 2 + 10));
    if (grid.columns == 0 || plot.width() < 10 || plot.height() < 10)
        return;
    const bool hourglass = grid.kind == YearViewKind::Hourglass;
    painter.drawText(QRect(area.left(), area.top() + 2, area.width(), line), Qt::AlignCenter,
                     hourglass ? QStringLiteral("Hourglass of %1: mean brightness, the nights across, the hours down "
                                                "(brighter pale, darker deep)")
                                     .arg(grid.year)
                               : QStringLiteral("Jellyfish of %1: readings by hour and brightness (more of them "
                                                "brighter; darker sky higher)")
                                     .arg(grid.year));
    QImage image(grid.columns, grid.rows, QImage::Format_RGB32);
    float most = 1;
    if (!hourglass)
        for (float v : grid.values)
            most = std::max(most, v);
    for (int row = 0; row < grid.rows; ++row) {
        auto *pixels = reinterpret_cast<QRgb *>(image.scanLine(row));
        for (int column = 0; column < grid.columns; ++column) {
            const float v = grid.at(column, row);
            pixels[column] = hourglass ? (std::isnan(v) ? background.rgb() : skyColour(v, nightVision))
                                       : (v > 0 ? densityColour(v, most, nightVision) : background.rgb());
        }
    }
    painter.drawImage(plot, image);
    painter.setPen(text);
    painter.drawRect(plot.adjusted(0, 0, -1, -1));
    // The hours: down the hourglass, across the jellyfish.
    const auto hourAt = [&](int slot) {
        return hourglass ? plot.top() + plot.height() * slot / kYearNightSlots
                         : plot.left() + plot.width() * slot / kYearNightSlots;
    };
    for (int slot = 0; slot <= kYearNightSlots; slot += 12) {
        const int at = hourAt(slot);
        const QString label = slotTime(slot);
        if (hourglass)
            painter.drawText(QRect(area.left(), at - line / 2, plot.left() - area.left() - 6, line),
                             Qt::AlignRight | Qt::AlignVCenter, label);
        else
            painter.drawText(QRect(at - 30, plot.bottom() + 4, 60, line), Qt::AlignCenter, label);
    }
    if (hourglass) {
        for (int month = 1; month <= 12; ++month) {
            const int x =
                plot.left() + int(double(plot.width()) * QDate(grid.year, 1, 1).daysTo(QDate(grid.year, month, 1)) /
                                  double(grid.columns));
            painter.drawLine(x, plot.bottom(), x, plot.bottom() + 4);
            painter.drawText(QRect(x, plot.bottom() + 4, plot.width() / 12, line), Qt::AlignCenter,
                             QLocale::c().monthName(month, QLocale::ShortFormat));
        }
    } else {
        for (double mpsas = kJellyfishLow; mpsas <= kJellyfishHigh + 1e-9; mpsas += 1.0) {
            const int y = plot.top() + int(plot.height() * (kJellyfishHigh - mpsas) / (kJellyfishHigh - kJellyfishLow));
            painter.drawText(QRect(area.left(), y - line / 2, plot.left() - area.left() - 6, line),
                             Qt::AlignRight | Qt::AlignVCenter, QString::number(mpsas, 'f', 0));
        }
    }
    painter.drawText(QRect(area.left(), area.bottom() - line, area.width(), line), Qt::AlignCenter,
                     QStringLiteral("%1 readings; %2")
                         .arg(grid.records)
                         .arg(hourglass ? QStringLiteral("local time down, months across")
                                        : QStringLiteral("local time across, mpsas up")));
    if (cursor) {
        const double cw = double(plot.width()) / grid.columns, ch = double(plot.height()) / grid.rows;
        const QRectF cell(plot.left() + cursor->x() * cw, plot.top() + cursor->y() * ch, std::max(cw, 3.0),
                          std::max(ch, 3.0));
        painter.setPen(QPen(nightVision ? QColor(255, 80, 80) : QColor(0, 160, 255), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(cell.adjusted(-2, -2, 2, 2));
    }
}

bool writePicture(QIODevice *device, bool svg, QSize size, const QString &title,
                  const std::function<void(QPainter &)> &draw)
{
    QSvgGenerator generator;
    QImage image(size, QImage::Format_RGB32);
    if (svg) {
        generator.setOutputDevice(device);
        generator.setSize(size);
        generator.setViewBox(QRect(QPoint(0, 0), size));
        generator.setTitle(title);
    }
    QPainter painter;
    if (!(svg ? painter.begin(&generator) : painter.begin(&image)))
        return false;
    draw(painter);
    return painter.end() && (svg || image.save(device, "PNG"));
}
