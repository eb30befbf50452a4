// The plot window's one-night report: the chart as the Nights view draws
// it, with a heading, the legend and the night's summary below, into a PNG
// or SVG file. It needs no screen: the report mode of the program draws it
// on the offscreen platform.
#include "plot/plotwindow.h"

#include "plot/yearviews.h"

#include "async/signalwait.h"
#include "output/outputfile.h"
#include "plot/nightchartview.h"
#include "plot/nightlegend.h"
#include "plot/plotchart.h"

#include <QApplication>
#include <QChart>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QSvgGenerator>
#include <QValueAxis>

namespace {
// Draws one night or one year as a picture and writes it to a file as PNG or SVG. Both writers
// return an empty string on success and otherwise the words of the error, and both follow the same
// path: check that there is something to draw, open the OutputFile, paint, then commit it or
// cancel it. The night report borrows the window's own chart view, resizes it and waits for its
// layout, so it is a coroutine. The year report paints straight from the records and runs in one
// go. A night is passed about as its index in m_nights, which also indexes m_summary and m_skies.
constexpr int kHeading = 56; // pixels above the chart
// The legend row starts 10 pixels into the footer and the summary 34 below that, at 28 a line.
// Four lines start at 44, 72, 100 and 128; a fifth would start at 156, past the bottom, so a new
// line needs a larger footer.
constexpr int kFooter = 150; // below it: the legend and the summary

// A dash keeps a figure that could not be made apart from a real zero.
QString optionalFigure(const std::optional<double> &value, int decimals)
{
    return value ? QString::number(*value, 'f', decimals) : QStringLiteral("-");
}
} // namespace

// Matches the evening's date exactly and returns -1 when no night has it, so a caller must test
// the result before using it as an index.
qsizetype PlotWindow::nightIndex(const QDate &evening) const
{
    for (qsizetype i = 0; i < m_nights.size(); ++i)
        if (m_nights[i].evening == evening)
            return i;
    return -1;
}

// Gives no lines for a night past the end of m_summary. Only that upper end is checked, so the
// index must not be negative; writeNightReport() has turned -1 away before it gets here.
QStringList PlotWindow::reportSummary(qsizetype night) const
{
    QStringList lines;
    const NightSummary *s = night < m_summary.size() ? &m_summary[night] : nullptr;
    if (!s)
        return lines;
    lines << QStringLiteral("%1 records; darkest %2 mpsas; %3 dark readings (sun below -18°, moon down)")
                 .arg(s->records)
                 .arg(s->darkest, 0, 'f', 2)
                 .arg(s->darkRecords);
    // The four texts go in with one arg() call, which fills %1 to %4 together and leaves %5 for
    // the moon. The moon's fraction becomes a whole percentage: 0.426 is written as 43.
    lines << QStringLiteral("Dark median %1 mpsas   NELM (est.) %2   Bortle (est.) %3   Cloudy: %4   Moon %5%")
                 .arg(optionalFigure(s->darkMedian, 2), optionalFigure(s->limitingMagnitude, 1),
                      s->bortle.isEmpty() ? QStringLiteral("-") : s->bortle,
                      s->clearFraction ? cloudyText(*s) : QStringLiteral("-"))
                 .arg(night < m_skies.size() ? qRound(m_skies[night].moonFraction * 100) : 0);
    lines << QStringLiteral("Clear median %1 mpsas   Without the Milky Way %2 mpsas   Twilight (sun -10°) %3 mpsas")
                 .arg(optionalFigure(s->clearDarkMedian, 2), optionalFigure(s->darkMedianWithoutMilkyWay, 2),
                      optionalFigure(s->twilight, 2));
    lines << QStringLiteral("Temperature %1 to %2 °C").arg(s->coldest, 0, 'f', 1).arg(s->warmest, 0, 'f', 1);
    return lines;
}

// The parameters are taken by value because the coroutine is suspended at its co_awaits, when a
// caller's temporaries may be gone. The result is the error's words, or empty when the file is in
// place.
QCoro::Task<QString> PlotWindow::writeNightReport(QDate evening, QString fileName, bool svg, QSize size)
{
    const qsizetype night = nightIndex(evening);
    if (night < 0)
        co_return QStringLiteral("no records of the night of %1").arg(evening.toString(Qt::ISODate));
    // The night and the two before it, as the Nights view overlays them.
    setView(View::Nights);
    // Chosen by date and not by position: for 10 March these are the nights of 8, 9 and 10 March,
    // and one without an entry is left out rather than replaced by an older night.
    QList<qsizetype> shown;
    for (qsizetype i = 0; i < m_nights.size(); ++i)
        if (m_nights[i].evening >= evening.addDays(-2) && m_nights[i].evening <= evening)
            shown << i;
    // The texts and the legend's entries are read with the same index when the legend is drawn, so
    // both must stay in the same order.
    const QStringList texts = fillLegend(*m_scene, shown);
    const QList<LegendEntry> &entries = m_legend->entries();

    // The chart at the report's size; the window's layout takes it back afterwards.
    const QSize chartSize(size.width(), size.height() - kHeading - kFooter);
    // A window never shown is laid out when first drawn; the chart view
    // takes the report's size after that, and then when drawn again.
    m_chartView->grab(QRect(0, 0, 1, 1));
    // A report of 1200 by 900 leaves 1200 by 694 for the chart, after 56 for the heading and 150
    // for the footer.
    m_chartView->resize(chartSize);
    m_chartView->grab(QRect(0, 0, 1, 1));
    co_await pauseFor(this, 0);
    updateTwilight();
    refresh();
    co_await pauseFor(this, 0); // the axes lay out their new labels

    // Shared by the PNG and SVG branches, in the report's own pixels from its top left corner. It
    // captures locals by reference, which holds because it is called only inside this coroutine,
    // after the last wait.
    const auto draw = [&](QPainter &painter) {
        // The whole area is filled first, as a new QImage holds undefined pixels. The text takes
        // the axis labels' colour, so it goes with the chart's background.
        painter.fillRect(QRect(QPoint(0, 0), size), m_chart->chart()->backgroundBrush());
        const QColor ink = m_chart->skyAxis()->labelsColor();
        painter.setPen(ink);
        QFont font = painter.font();
        font.setPixelSize(20);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(QRect(16, 0, size.width() - 32, kHeading), Qt::AlignVCenter | Qt::AlignLeft,
                         QStringLiteral("Night of %1: %2").arg(m_nights[night].label(), m_title) + siteWords());
        m_chartView->render(&painter, QRectF(QPointF(0, kHeading), QSizeF(chartSize)), m_chartView->viewport()->rect());

        font.setBold(false);
        font.setPixelSize(15);
        painter.setFont(font);
        int y = kHeading + chartSize.height() + 10;
        int x = 16;
        // The entries stand in one row that does not wrap. Each takes 36 pixels for its colour bar
        // and gap, its text's width and 32 more: after a text 100 wide, x goes from 16 to 184.
        for (qsizetype i = 0; i < entries.size(); ++i) {
            painter.fillRect(QRect(x, y + 4, 28, 10), entries[i].colour);
            painter.setPen(ink);
            const QRect box(x + 36, y, 300, 20);
            painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft, texts[i]);
            x += 36 + painter.fontMetrics().horizontalAdvance(texts[i]) + 32;
        }
        y += 34;
        font.setPixelSize(16);
        painter.setFont(font);
        for (const QString &line : reportSummary(night)) {
            painter.drawText(QRect(16, y, size.width() - 32, 24), Qt::AlignVCenter | Qt::AlignLeft, line);
            y += 28;
        }
    };

    // Written beside the file, then put in its place: never a file half
    // written; a device is written where it is.
    OutputFile file(fileName);
    if (!file.open())
        co_return file.errorString();
    bool drawn = false;
    if (svg) {
        QSvgGenerator generator;
        generator.setOutputDevice(file.device());
        generator.setSize(size);
        generator.setViewBox(QRect(QPoint(0, 0), size));
        generator.setTitle(QStringLiteral("Night of %1").arg(m_nights[night].label()));
        QPainter painter;
        // begin() is called on its own, not through the constructor, so that its failure can be
        // seen and leaves drawn false. end() finishes the SVG, so it must come before the commit.
        if (painter.begin(&generator)) {
            draw(painter);
            drawn = painter.end();
        }
    } else {
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        draw(painter);
        // The painter has to let go of the image before the image is saved.
        painter.end();
        drawn = image.save(file.device(), "PNG");
    }
    // Lays the splitter out again, which undoes the resize above. It stands before the test of
    // drawn, so a failed drawing gives the size back too.
    if (auto *splitter = qobject_cast<QSplitter *>(m_views->parentWidget()); splitter && isVisible())
        splitter->refresh();
    if (!drawn) {
        // "Unknown error" is what a QIODevice says when no error was set, which tells the user
        // nothing, so it gets the report's own words.
        const QString why = file.errorString();
        file.cancel();
        co_return why.isEmpty() || why == QLatin1String("Unknown error") ? QStringLiteral("the image was not drawn")
                                                                         : why;
    }
    if (!file.commit())
        co_return file.errorString();
    co_return {};
}

// The year is looked up under the season in use, so whether it has records depends on m_yearSeason
// as well as on the number.
QString PlotWindow::writeYearReport(int year, const QString &fileName, bool svg, QSize size)
{
    if (!recordYears(m_data.records, m_yearSeason).contains(year))
        return QStringLiteral("no records of %1").arg(year);
    OutputFile file(fileName);
    if (!file.open())
        return file.errorString();
    const bool drawn =
        writePicture(file.device(), svg, size, QStringLiteral("%1, %2").arg(m_title).arg(year), [&](QPainter &painter) {
            painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
            QFont heading = painter.font();
            heading.setPointSizeF(heading.pointSizeF() * 1.4);
            heading.setBold(true);
            painter.setFont(heading);
            painter.setPen(Qt::black);
            const int headingHeight = painter.fontMetrics().height() + 12;
            // This grid is made without records, just to get the year's words for the heading.
            painter.drawText(QRect(0, 4, size.width(), headingHeight), Qt::AlignCenter,
                             QStringLiteral("%1: %2").arg(
                                 m_title, yearGrid(YearViewKind::Hourglass, {}, year, yearOptions(year)).yearWords()) +
                                 siteWords());
            // Back to the default font, or the grids would start out with the large bold one of
            // the heading.
            painter.setFont(QFont());
            const int half = size.width() / 2;
            // Hourglass on the left, Jellyfish on the right, each half the width: 600 of 1200.
            // With an odd width the division drops a pixel, and the last column stays white.
            for (const auto &[kind, left] :
                 {std::pair{YearViewKind::Hourglass, 0}, std::pair{YearViewKind::Jellyfish, half}})
                paintYearGrid(painter, QRect(left, headingHeight, half, size.height() - headingHeight),
                              yearGrid(kind, m_data.records, year, yearOptions(year)), false);
        });
    if (!drawn) {
        file.cancel();
        return QStringLiteral("cannot draw or write the picture");
    }
    return file.commit() ? QString() : file.errorString();
}
