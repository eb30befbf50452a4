/*
 * Reduces the readings of each night to one row of figures and renders those rows as CSV, aligned
 * text and JSON. summarizeNights computes the sky for a night when a site is given and hands it to
 * summarizeNight, which makes one pass over the records for extremes and dark readings and a
 * second over the clear-sky verdicts. Figures that could not be worked out stay as empty
 * optionals, and each output shows that in its own way. The CSV and the text table share their
 * leading fields through commonFields, so a change of order there must be matched in both sets of
 * headings.
 */
#include "nights/nightsummary.h"

#include "nights/clearsky.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {
double medianOf(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A missing value becomes an empty string, not a zero that could pass for a reading.
QString fixed(std::optional<double> value, int decimals)
{
    return value ? QString::number(*value, 'f', decimals) : QString();
}

QStringList commonFields(const NightSummary &n)
{
    return {n.night,
            QString::number(n.records),
            QString::number(n.darkest, 'f', 2),
            QString::number(n.darkRecords),
            fixed(n.darkMedian, 2),
            fixed(n.limitingMagnitude, 2),
            n.bortle,
            QString::number(n.coldest, 'f', 1),
            QString::number(n.warmest, 'f', 1)};
}

// The fields must follow the order of kSummaryColumns: the nine common ones, then these six. The
// cloudy field stays empty when no reading could be judged, so "no" always rests on a clear
// fraction.
QStringList csvFields(const NightSummary &n)
{
    return commonFields(n) << (n.clearFraction ? (n.cloudy ? QStringLiteral("cloudy?") : QStringLiteral("no"))
                                               : QString())
                           << fixed(n.clearFraction, 2) << fixed(n.clearDarkMedian, 2)
                           << fixed(n.darkMedianWithoutMilkyWay, 2) << fixed(n.clearMedianWithoutMilkyWay, 2)
                           << fixed(n.twilight, 2);
}
} // namespace

NightSummary summarizeNight(const QList<NightRecord> &records, const Night &night, const NightSky *sky)
{
    NightSummary summary;
    summary.night = night.label();
    summary.evening = night.evening;
    summary.records = night.count;
    // An empty night keeps its zero defaults; going on would leave the infinities below in the
    // extremes.
    if (night.count == 0)
        return summary;
    // Starting from infinities lets the first record set all three extremes, also when
    // temperatures are below zero.
    summary.darkest = -std::numeric_limits<double>::infinity();
    summary.coldest = std::numeric_limits<double>::infinity();
    summary.warmest = -summary.coldest;
    QList<double> dark;
    QList<double> darkAway; // dark, and the Milky Way not overhead
    for (qsizetype i = night.first; i < night.first + night.count; ++i) {
        const NightRecord &r = records[i];
        summary.darkest = std::max(summary.darkest, double(r.mpsas));
        summary.coldest = std::min(summary.coldest, double(r.temperature));
        summary.warmest = std::max(summary.warmest, double(r.temperature));
        // Without a sky nothing counts as dark, and the Milky Way test below is reached only when
        // `sky` is not null.
        const bool isDark = sky && sky->isDark(r.utc);
        if (isDark) {
            dark << r.mpsas;
            if (!sky->milkyWayOverhead(r.utc))
                darkAway << r.mpsas;
        }
    }
    summary.darkRecords = dark.size();
    if (!dark.isEmpty()) {
        const double median = medianOf(dark);
        summary.darkMedian = median;
        // Set together with the dark median, and summaryJson relies on that when it reads this
        // figure after testing only the median.
        summary.limitingMagnitude = nakedEyeLimit(median);
        summary.bortle = bortleClass(median);
    }
    if (!darkAway.isEmpty())
        summary.darkMedianWithoutMilkyWay = medianOf(darkAway);
    if (sky) {
        // The verdicts are indexed from the start of the night, so verdict i belongs to
        // records[night.first + i].
        const QList<SkyState> states = judgeSky(records, night.first, night.count, *sky);
        QList<double> clear, clearAway;
        qsizetype judged = 0;
        for (qsizetype i = 0; i < states.size(); ++i) {
            // Readings that could not be judged stay out of the share: 40 clear, 10 cloudy and 30
            // unknown give 40 / 50 = 0.8.
            if (states[i] == SkyState::Unknown)
                continue;
            ++judged;
            if (states[i] == SkyState::Clear) {
                const NightRecord &r = records[night.first + i];
                clear << r.mpsas;
                if (!sky->milkyWayOverhead(r.utc))
                    clearAway << r.mpsas;
            }
        }
        // Avoids dividing by zero, and leaves the fraction empty so that the night is not reported
        // as clear or cloudy.
        if (judged > 0) {
            summary.clearFraction = double(clear.size()) / double(judged);
            // The comparison is strict: a night exactly half clear is not cloudy.
            summary.cloudy = *summary.clearFraction < kCloudyBelowClear;
        }
        if (!clear.isEmpty())
            summary.clearDarkMedian = medianOf(clear);
        if (!clearAway.isEmpty())
            summary.clearMedianWithoutMilkyWay = medianOf(clearAway);
        summary.twilight = eveningTwilight(records, night.first, night.count, *sky);
    }
    return summary;
}

QList<NightSummary> summarizeNights(const QList<NightRecord> &records, const QList<Night> &nights,
                                    const std::optional<Site> &site)
{
    QList<NightSummary> table;
    for (const Night &night : nights) {
        std::optional<NightSky> sky;
        if (site)
            sky = nightSky(*site, night.evening);
        // The pointer refers to this iteration's sky, so it is good only for the duration of the
        // call.
        table << summarizeNight(records, night, sky ? &*sky : nullptr);
    }
    return table;
}

// An empty list still yields the header line.
QByteArray summaryCsv(const QList<NightSummary> &nights)
{
    QByteArray text = kSummaryColumns.join(u',').toUtf8() + '\n';
    for (const NightSummary &n : nights)
        text += csvFields(n).join(u',').toUtf8() + '\n';
    return text;
}

// The word comes from the unrounded fraction and the percentage is rounded, so 0.496 reads "yes
// (50% clear)".
QString cloudyText(const NightSummary &night)
{
    if (!night.clearFraction)
        return QString();
    return QStringLiteral("%1 (%2% clear)")
        .arg(night.cloudy ? QStringLiteral("yes") : QStringLiteral("no"))
        .arg(std::lround(*night.clearFraction * 100));
}

QStringList summaryHeadings()
{
    return {QStringLiteral("Night"),          QStringLiteral("Records"),      QStringLiteral("Darkest"),
            QStringLiteral("Dark readings"),  QStringLiteral("Dark median"),  QStringLiteral("NELM (est.)"),
            QStringLiteral("Bortle (est.)"),  QStringLiteral("Coldest °C"),   QStringLiteral("Warmest °C"),
            QStringLiteral("Cloudy?"),        QStringLiteral("Clear median"), QStringLiteral("Without Milky Way"),
            QStringLiteral("Twilight (-10°)")};
}

// The cells must match summaryHeadings in number and order. The clear median without the Milky Way
// is not among them; the CSV and the JSON carry it.
QList<QStringList> summaryCells(const QList<NightSummary> &nights)
{
    QList<QStringList> rows;
    for (const NightSummary &n : nights)
        rows << (commonFields(n) << cloudyText(n) << fixed(n.clearDarkMedian, 2)
                                 << fixed(n.darkMedianWithoutMilkyWay, 2) << fixed(n.twilight, 2));
    return rows;
}

QString summaryTable(const QList<NightSummary> &nights)
{
    const QStringList headings = summaryHeadings();
    QList<QStringList> rows{headings};
    // Each row is a copy, so the dashes put into empty cells stay within this text.
    for (QStringList row : summaryCells(nights)) {
        for (QString &cell : row)
            if (cell.isEmpty())
                cell = QStringLiteral("-");
        rows << row;
    }
    // Sized by the headings, so no row may have more cells than there are headings.
    QList<qsizetype> widths(headings.size(), 0);
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    QString text;
    for (const QStringList &row : rows) {
        QStringList cells;
        // Nights align on the left, the other columns on the right, which lines up the decimals of
        // figures with equal precision.
        for (qsizetype i = 0; i < row.size(); ++i)
            cells << (i == 0 ? row[i].leftJustified(widths[i]) : row[i].rightJustified(widths[i]));
        text += cells.join(QStringLiteral("  ")) + u'\n';
    }
    return text;
}

QJsonArray summaryJson(const QList<NightSummary> &nights)
{
    // As the table prints them: two decimals of mpsas, one of degrees.
    const auto round = [](double value, int decimals) {
        // For example, 21.456 to two decimals is scaled to 2145.6, rounded to 2146 and returned as
        // 21.46.
        const double scale = std::pow(10.0, decimals);
        return std::round(value * scale) / scale;
    };
    QJsonArray list;
    for (const NightSummary &n : nights) {
        QJsonObject o{{"night", n.night},
                      {"records", n.records},
                      {"darkest_mpsas", round(n.darkest, 2)},
                      {"dark_records", n.darkRecords},
                      {"coldest_c", round(n.coldest, 1)},
                      {"warmest_c", round(n.warmest, 1)}};
        // Keys of missing figures are left out from here on, except for the sky clock pair at the
        // end.
        if (n.darkMedian) {
            o["dark_median_mpsas"] = round(*n.darkMedian, 2);
            o["nelm"] = round(*n.limitingMagnitude, 2);
            // A number for programs (8 for the darkest class's "8–9"), and
            // the class as the table shows it.
            o["bortle"] = n.bortle.left(1).toInt();
            o["bortle_class"] = n.bortle;
        }
        if (n.clearFraction)
            o["cloudy"] = n.cloudy;
        if (n.clearFraction)
            o["clear_fraction"] = round(*n.clearFraction, 2);
        if (n.clearDarkMedian)
            o["clear_dark_median_mpsas"] = round(*n.clearDarkMedian, 2);
        if (n.darkMedianWithoutMilkyWay)
            o["dark_median_without_milky_way_mpsas"] = round(*n.darkMedianWithoutMilkyWay, 2);
        if (n.clearMedianWithoutMilkyWay)
            o["clear_median_without_milky_way_mpsas"] = round(*n.clearMedianWithoutMilkyWay, 2);
        if (n.twilight)
            o["twilight_mpsas"] = round(*n.twilight, 2);
        // Both sky clock keys are always present, null when there is no value; summarizeNight does
        // not fill them in.
        o["sky_clock_offset_s"] = n.skyClockOffset ? QJsonValue(std::round(*n.skyClockOffset)) : QJsonValue();
        o["sky_clock_offset_uncertainty_s"] =
            n.skyClockUncertainty ? QJsonValue(std::round(*n.skyClockUncertainty)) : QJsonValue();
        list.append(o);
    }
    return list;
}
