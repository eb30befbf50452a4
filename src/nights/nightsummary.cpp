/*
 * Turns meter records into one summary a night, and the summaries into CSV, aligned text or JSON.
 * summarizeNights works out the sky for each night when there is a site and hands it to
 * summarizeNight, which walks that night's slice of the shared record list for the extremes and
 * the dark readings, then has judgeSky sort the slice into clear or not. CSV and text both take
 * their cells from fields(), so they agree; JSON reads the summary itself and adds the clear-sky
 * and Milky Way figures.
 */
#include "nights/nightsummary.h"

#include "nights/clearsky.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {
// Takes its own copy, so sorting leaves the caller's list in time order. The list must not be
// empty: with no values the even branch would index -1. An even count averages the two middle
// values: 20.1, 20.3, 20.9, 21.1 gives 20.6.
double medianOf(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QString fixed(std::optional<double> value, int decimals)
{
    return value ? QString::number(*value, 'f', decimals) : QString();
}

// The cells stand in the order of kSummaryColumns and of summaryTable's headings; a column added
// here has to be added to both. The cloudy cell stays blank below two dark readings, since a jump
// needs two to compare.
QStringList fields(const NightSummary &n)
{
    return {n.night,
            QString::number(n.records),
            QString::number(n.darkest, 'f', 2),
            QString::number(n.darkRecords),
            fixed(n.darkMedian, 2),
            fixed(n.limitingMagnitude, 2),
            n.bortle,
            QString::number(n.coldest, 'f', 1),
            QString::number(n.warmest, 'f', 1),
            n.darkRecords > 1 ? (n.cloudy ? QStringLiteral("cloudy?") : QStringLiteral("no")) : QString()};
}
} // namespace

NightSummary summarizeNight(const QList<NightRecord> &records, const Night &night, const NightSky *sky)
{
    NightSummary summary;
    summary.night = night.label();
    summary.records = night.count;
    // Leaves before the infinities below are set, so a night without records keeps its zeros.
    if (night.count == 0)
        return summary;
    // Starting from the infinities lets the first record set all three extremes, whatever its
    // values.
    summary.darkest = -std::numeric_limits<double>::infinity();
    summary.coldest = std::numeric_limits<double>::infinity();
    summary.warmest = -summary.coldest;
    QList<double> dark;
    QList<double> darkAway; // dark, and the Milky Way not overhead
    qsizetype pairs = 0, jumps = 0;
    bool previousDark = false;
    double previous = 0;
    for (qsizetype i = night.first; i < night.first + night.count; ++i) {
        const NightRecord &r = records[i];
        summary.darkest = std::max(summary.darkest, double(r.mpsas));
        summary.coldest = std::min(summary.coldest, double(r.temperature));
        summary.warmest = std::max(summary.warmest, double(r.temperature));
        const bool isDark = sky && sky->isDark(r.utc);
        if (isDark) {
            dark << r.mpsas;
            if (!sky->milkyWayOverhead(r.utc))
                darkAway << r.mpsas;
            // A pair counts when the record just before was dark too, so readings on either side
            // of a moonlit stretch are not compared with each other.
            if (previousDark) {
                ++pairs;
                if (std::abs(r.mpsas - previous) > 0.3)
                    ++jumps;
            }
            previous = r.mpsas;
        }
        previousDark = isDark;
    }
    summary.darkRecords = dark.size();
    if (!dark.isEmpty()) {
        const double median = medianOf(dark);
        summary.darkMedian = median;
        summary.limitingMagnitude = nakedEyeLimit(median);
        summary.bortle = bortleClass(median);
    }
    // A quarter in whole numbers: 1 jump in 4 pairs is 4 > 4, not cloudy; 2 in 4 is 8 > 4, cloudy.
    summary.cloudy = pairs > 0 && jumps * 4 > pairs;
    if (!darkAway.isEmpty())
        summary.darkMedianWithoutMilkyWay = medianOf(darkAway);
    if (sky) {
        // The states are counted from the night's first record, hence the night.first offset when
        // a reading is looked up below.
        const QList<SkyState> states = judgeSky(records, night.first, night.count, *sky);
        QList<double> clear;
        qsizetype judged = 0;
        for (qsizetype i = 0; i < states.size(); ++i) {
            // A reading that could not be judged counts neither for nor against: 6 clear, 2 not
            // clear and 4 unknown give 6 / 8 = 0.75.
            if (states[i] == SkyState::Unknown)
                continue;
            ++judged;
            if (states[i] == SkyState::Clear)
                clear << records[night.first + i].mpsas;
        }
        // With nothing judged the fraction stays unset, which keeps "not known" apart from 0,
        // "never clear".
        if (judged > 0)
            summary.clearFraction = double(clear.size()) / double(judged);
        if (!clear.isEmpty())
            summary.clearDarkMedian = medianOf(clear);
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
        // The pointer is to this turn's local sky, which lives just as long as the call; null
        // tells summarizeNight there is no site.
        table << summarizeNight(records, night, sky ? &*sky : nullptr);
    }
    return table;
}

QByteArray summaryCsv(const QList<NightSummary> &nights)
{
    QByteArray text = kSummaryColumns.join(u',').toUtf8() + '\n';
    for (const NightSummary &n : nights)
        text += fields(n).join(u',').toUtf8() + '\n';
    return text;
}

QString summaryTable(const QList<NightSummary> &nights)
{
    const QStringList headings = {"Night", "Records", "Darkest", "Dark",    "Dark median",
                                  "NELM",  "Bortle",  "Coldest", "Warmest", "Cloudy"};
    QList<QStringList> rows{headings};
    for (const NightSummary &n : nights) {
        QStringList row = fields(n);
        // Filled in before the widths are measured; a visible mark keeps blank cells from reading
        // as a shifted column.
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
        // With two decimals 21.4567 becomes 2145.67, then 2146, then 21.46.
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
        // summarizeNight sets the limiting magnitude and the class together with the dark median,
        // so this one test covers all three.
        if (n.darkMedian) {
            o["dark_median_mpsas"] = round(*n.darkMedian, 2);
            o["nelm"] = round(*n.limitingMagnitude, 2);
            // A number for programs (8 for the darkest class's "8–9"), and
            // the class as the table shows it.
            o["bortle"] = n.bortle.left(1).toInt();
            o["bortle_class"] = n.bortle;
        }
        // Figures that are not known leave their key out, so a reader must test for the key.
        if (n.darkRecords > 1)
            o["cloudy"] = n.cloudy;
        if (n.clearFraction)
            o["clear_fraction"] = round(*n.clearFraction, 2);
        if (n.clearDarkMedian)
            o["clear_dark_median_mpsas"] = round(*n.clearDarkMedian, 2);
        if (n.darkMedianWithoutMilkyWay)
            o["dark_median_without_milky_way_mpsas"] = round(*n.darkMedianWithoutMilkyWay, 2);
        list.append(o);
    }
    return list;
}
