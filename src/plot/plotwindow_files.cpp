// The plot window's files: the nights' table and its export, the image
// saved, the files chosen to plot, and the site.
#include "plot/plotwindow.h"

#include "plot/nightlegend.h"
#include "plot/plotchart.h"
#include "plot/plotviews.h"
#include "plot/yearpictureview.h"
#include "widgets/nightvision.h"
#include <QStackedWidget>
#include <QValueAxis>

#include "output/outputfile.h"

#include "plot/nightchartview.h"
#include "plot/sitedialog.h"
#include "settings/settings.h"
#include "widgets/filedialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QStandardPaths>
#include <QSvgGenerator>
#include <QTableWidget>

// The table needs a site, but the export needs only a summary, so the nights can be written as CSV
// even while the table is hidden.
void PlotWindow::fillTable()
{
    const bool show = m_site.has_value() && !m_summary.isEmpty();
    m_table->setVisible(show);
    m_exportSummary->setEnabled(!m_summary.isEmpty());
    if (!show)
        return;
    const QStringList headings = summaryHeadings();
    // Clearing takes the headings away as well, so they are set again, after the column count that
    // makes room for them.
    m_table->clear();
    m_table->setColumnCount(int(headings.size()));
    m_table->setHorizontalHeaderLabels(headings);
    m_table->setRowCount(int(m_summary.size()));
    const QList<QStringList> rows = summaryCells(m_summary);
    for (int row = 0; row < rows.size(); ++row) {
        for (int column = 0; column < rows[row].size(); ++column) {
            // Only the night's own cell carries the remark. The match is by text, so the summary's
            // name for a night must be the same as its label.
            const bool uncertain = column == 0 && m_uncertain.contains(m_summary[row].night);
            auto *item = new QTableWidgetItem(rows[row][column] +
                                              (uncertain ? QStringLiteral(" (times uncertain)") : QString()));
            if (uncertain)
                item->setToolTip(QStringLiteral("The meter's clock was set elsewhere between two syncs: the "
                                                "records' times are uncertain."));
            item->setTextAlignment(column == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
            // The table takes ownership of the item and deletes the one it replaces.
            m_table->setItem(row, column, item);
        }
    }
    // Measured once all cells are in, as the remark on an uncertain night widens the first column.
    m_table->resizeColumnsToContents();
}

// Lines that begin with # describe the data, and the CSV itself follows them. Nothing is asked of
// the window's widgets but the status line, so the export works with the table hidden.
bool PlotWindow::exportSummary(const QString &fileName)
{
    // Described: what the nights are of, where, and what the columns mean.
    QByteArray text = "# nights of: " + m_title.toUtf8() + '\n';
    if (m_site) {
        // Written with a point as the decimal sign whatever the computer's language, like the rest
        // of the file.
        text += "# site latitude: " + QByteArray::number(m_site->latitude, 'f', 5) + '\n';
        text += "# site longitude: " + QByteArray::number(m_site->longitude, 'f', 5) + '\n';
    } else {
        text += "# site: none set (no dark median, NELM or Bortle class)\n";
    }
    // The zone the records were laid out in, when there is a clock; the computer's otherwise.
    text += "# site time zone: " + (m_clock ? m_clock->zone() : QTimeZone::systemTimeZone()).id() + '\n';
    text += "# program: " + QCoreApplication::applicationName().toUtf8() + ' ' +
            QCoreApplication::applicationVersion().toUtf8() + '\n';
    // These limits are words only and are not taken from the code that applies them; a change to a
    // limit there must be made here too.
    text += "# columns: a night runs from local noon to noon; mpsas are magnitudes per square arcsecond; "
            "dark readings are those with the sun below -18 degrees and the moon down; nelm and bortle are "
            "estimates from their median; clear_fraction: the share of the dark readings that were clear "
            "(their standard deviation within 15 minutes at most 0.10 mpsas); cloudy: below one half clear; "
            "without_milky_way: the zenith 20 degrees or more from the galactic plane; twilight: the evening sky "
            "with the sun 10 degrees down\n";
    text += summaryCsv(m_summary);
    // An empty answer means written; anything else is the reason, shown after the file's name.
    if (const QString why = writeOutput(fileName, text); !why.isEmpty()) {
        m_status->setText(QStringLiteral("Table not saved: ") + fileName + QStringLiteral(": ") + why);
        return false;
    }
    m_status->setText(QStringLiteral("Table saved: ") + fileName);
    return true;
}

// The dialog is opened and not waited for, so this returns at once and the files arrive by signal.
// No error pointer is passed: openFiles puts a refusal on the status line itself.
void PlotWindow::chooseFile()
{
    QFileDialog *dialog = rememberingFileDialog(this, "PlotOpenDialog", QStringLiteral("Plot Records"), &m_openFolder);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList &names) { openFiles(names); });
    dialog->open();
}

// The nights lie in time order, so the first and the last give the span for the name; without
// nights the dates stay empty.
QString PlotWindow::proposedName(const QString &suffix) const
{
    if (m_nights.isEmpty())
        return proposedFileName(m_title, {}, {}, suffix);
    return proposedFileName(m_title, m_nights.first().evening, m_nights.last().evening, suffix);
}

// Proposes a name from what is shown now; the picture itself is drawn only when a name is chosen,
// and so shows the plot as it stands then.
void PlotWindow::chooseImage()
{
    QFileDialog *dialog =
        savingFileDialog(this, "SaveImageDialog", QStringLiteral("Save Image"), QStringLiteral("image"),
                         QStandardPaths::PicturesLocation, proposedName(QStringLiteral("png")));
    dialog->setNameFilters({QStringLiteral("PNG image (*.png)"), QStringLiteral("SVG image (*.svg)")});
    // The format follows the ending of the name, so a name typed without one becomes a PNG.
    dialog->setDefaultSuffix(QStringLiteral("png"));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &name) { saveImage(name); });
    dialog->open();
}

void PlotWindow::chooseSummaryFile()
{
    QFileDialog *dialog =
        savingFileDialog(this, "ExportTableDialog", QStringLiteral("Export Table"), QStringLiteral("table"),
                         QStandardPaths::DocumentsLocation, proposedName(QStringLiteral("csv")));
    dialog->setNameFilter(QStringLiteral("CSV (*.csv)"));
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &name) { exportSummary(name); });
    dialog->open();
}

void PlotWindow::chooseSite()
{
    auto *dialog = new SiteDialog(m_site, this, settings::meterClockZone());
    // The dialog deletes itself once closed. Its answers can still be read in the slot below, as
    // the deletion waits for the event loop.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        settings::setSite(dialog->site());
        // Compared before the setting is overwritten; afterwards the two would be equal.
        const bool clockChanged = dialog->clockZone() != settings::meterClockZone();
        settings::setMeterClockZone(dialog->clockZone());
        if (clockChanged && !m_files.isEmpty())
            openFiles(m_files); // the files' times read again in the clock's zone
        setSite(dialog->site());
    });
    dialog->open();
}

// Begins with a space so that it can be put straight after a subject, and is empty without a site.
// A site named Hilltop gives " at Hilltop 47.500, 8.250"; one without a name gives " at 47.500,
// 8.250".
QString PlotWindow::siteWords() const
{
    if (!m_site)
        return {};
    return QStringLiteral(" at %1%2, %3")
        .arg(m_site->name.isEmpty() ? QString() : m_site->name + u' ')
        .arg(m_site->latitude, 0, 'f', 3)
        .arg(m_site->longitude, 0, 'f', 3);
}

QString PlotWindow::pictureHeading() const
{
    // The nights are added only when there are some: one is named alone, several by the first and
    // the last.
    QString heading = m_subject + siteWords();
    if (!m_nights.isEmpty())
        heading += m_nights.size() == 1
                       ? QStringLiteral(", night of %1").arg(m_nights.first().label())
                       : QStringLiteral(", nights %1 to %2").arg(m_nights.first().label(), m_nights.last().label());
    return heading;
}

// Goes in four steps: open the output, switch to the day's colours if need be, draw one of two
// layouts, then commit or cancel. The colours are put back before the result is looked at, so a
// failed drawing does not leave the screen in the day's colours.
bool PlotWindow::saveImage(const QString &fileName)
{
    // By the rule of every file written: beside it and renamed when whole,
    // a device in place.
    OutputFile file(fileName);
    // Tried before anything is drawn, so a name that cannot be written costs no redrawing.
    if (!file.open()) {
        m_status->setText(QStringLiteral("Image not saved: ") + fileName + QStringLiteral(": ") + file.errorString());
        return false;
    }
    const bool svg = fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive);
    bool drawn = false;
    {
        // In the day's colours whatever the screen shows: the chart is
        // drawn again in them for the picture, its zoom kept, and back.
        const bool night = NightVision::instance().isOn();
        // Only value axes have a range of numbers to keep. They are listed in the chart's order,
        // with nothing to say which is which, so restoring relies on meeting them in the same
        // order.
        const auto ranges = [this] {
            QList<std::pair<double, double>> kept;
            for (QAbstractAxis *axis : m_chart->chart()->axes())
                if (auto *values = qobject_cast<QValueAxis *>(axis))
                    kept << std::pair{values->min(), values->max()};
            return kept;
        };
        const auto restore = [this](const QList<std::pair<double, double>> &kept) {
            qsizetype i = 0;
            for (QAbstractAxis *axis : m_chart->chart()->axes())
                if (auto *values = qobject_cast<QValueAxis *>(axis); values && i < kept.size()) {
                    values->setRange(kept[i].first, kept[i].second);
                    // Counts value axes only, in step with the list made above; another kind of
                    // axis uses up no entry.
                    ++i;
                }
        };
        // The ranges are read first because a build may set them anew, and are put back before the
        // refresh, which thins the lines to what is visible. The refresh is called directly: the
        // timer would fire only after the picture had been drawn.
        const auto redraw = [&] {
            const auto kept = ranges();
            m_chart->applyTheme();
            if (m_clock && m_views->currentWidget() == m_chartView)
                build();
            restore(kept);
            refresh();
        };
        // An optional, so that the day's colours can be ended by hand before the last redraw and
        // not merely at the end of the block.
        std::optional<NightVision::DayColours> day;
        if (night) {
            day.emplace();
            redraw();
        }
        // A heading that names the meter, the site and what is drawn,
        // wrapped to the picture's width: never cut.
        QFont headingFont = font();
        headingFont.setBold(true);
        headingFont.setPixelSize(16);
        // Measures with the same font, wrapping and width less 20 as drawHeading uses; if the two
        // differed, a long heading could be cut. The extra 14 is the space around it: text 19
        // pixels high gives a strip of 33, of which the drawing leaves the top 4 free.
        const auto headingHeight = [&headingFont](const QString &text, int width) {
            return QFontMetrics(headingFont)
                       .boundingRect(QRect(0, 0, width - 20, 1000), Qt::TextWordWrap | Qt::AlignLeft, text)
                       .height() +
                   14;
        };
        const auto drawHeading = [&headingFont](QPainter &painter, const QString &text, int width, int height) {
            painter.setFont(headingFont);
            painter.setPen(NightVision::instance().text());
            painter.drawText(QRect(10, 4, width - 20, height - 4), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter,
                             text);
        };
        // The page shown decides the layout, so a year picture is saved without the chart's
        // legend.
        if (m_views->currentWidget() == m_yearView) {
            // The year's picture under its heading.
            const YearGrid &grid = m_yearView->grid();
            const QString heading = QStringLiteral("%1: %2").arg(m_subject, grid.yearWords()) + siteWords();
            // A small window still gives a picture of at least 800 by 400 below the heading; a
            // larger one gives its own size.
            const int width = std::max(800, m_yearView->width());
            const int top = headingHeight(heading, width);
            const QSize size(width, top + std::max(400, m_yearView->height()));
            // The painting captures local variables by reference, which holds because writePicture
            // has finished with it by the time it returns its result.
            drawn = writePicture(file.device(), svg, size, heading, [&](QPainter &painter) {
                painter.fillRect(QRect(QPoint(0, 0), size), QColor(250, 250, 250));
                drawHeading(painter, heading, size.width(), top);
                // drawHeading leaves its bold font in the painter, so the window's own is set
                // again for the grid.
                painter.setFont(font());
                paintYearGrid(painter, QRect(0, top, size.width(), size.height() - top), grid, false);
            });
        } else {
            // The chart under its heading, and beside it the legend: every
            // night shown as the legend names it (its moon), then the
            // Milky Way's band and the moon's line.
            const QList<LegendEntry> entries = m_legend->entries();
            const QStringList texts = m_legend->texts();
            struct Row {
                QString text;
                QColor colour;
                int kind; // 0 a night's line, 1 the Milky Way's hatching, 2 the moon's dashes
            };
            QList<Row> rows;
            // Hidden nights are left out, and so is an entry whose night is not among those
            // loaded. A missing text falls back to the night's plain label.
            for (qsizetype i = 0; i < entries.size(); ++i)
                if (entries[i].shown && entries[i].night >= 0 && entries[i].night < m_nights.size())
                    rows << Row{texts.value(i, m_nights[entries[i].night].label()), entries[i].colour, 0};
            // These two follow from a site, and without a single night shown there is nothing for
            // them to explain.
            if (m_site && !rows.isEmpty()) {
                rows << Row{QStringLiteral("Milky Way overhead"),
                            NightVision::instance().isOn() ? QColor(150, 20, 20) : QColor(150, 120, 40), 1};
                rows << Row{QStringLiteral("Moon altitude (dashed, right axis)"), moonColour(), 2};
            }
            QFont legendFont = font();
            legendFont.setPixelSize(13);
            const QFontMetrics legendMetrics(legendFont);
            int legendWidth = 0;
            for (const Row &row : std::as_const(rows))
                legendWidth = std::max(legendWidth, 40 + legendMetrics.horizontalAdvance(row.text) + 16);
            const int kRow = std::max(20, legendMetrics.height() + 4);
            const QSize chart = m_chartView->size();
            const QString heading = pictureHeading();
            // The heading runs over the chart and the legend, so the legend's width must be known
            // before its height can be.
            const int top = headingHeight(heading, chart.width() + legendWidth);
            // The taller side decides: 30 rows of 20 and the margin of 10 make 610, which
            // lengthens the picture beside a chart 480 high, so no row is cut off.
            const QSize size(chart.width() + legendWidth, top + std::max(chart.height(), int(rows.size()) * kRow + 10));
            drawn = writePicture(file.device(), svg, size, heading, [&](QPainter &painter) {
                painter.fillRect(QRect(QPoint(0, 0), size), NightVision::instance().plotBackground());
                drawHeading(painter, heading, size.width(), top);
                // The view paints through the painter given and not from a copy of the screen, so
                // lines can stay lines in an SVG.
                m_chartView->render(&painter, QRectF(QPointF(0, top), QSizeF(chart)), m_chartView->viewport()->rect());
                painter.setFont(legendFont);
                int y = top + 10;
                for (const Row &row : std::as_const(rows)) {
                    // Set 5 below the row's top and 10 high, the swatch is centred in a row of 20.
                    const QRect swatch(chart.width() + 8, y + 5, 24, 10);
                    if (row.kind == 1) {
                        painter.fillRect(swatch, QBrush(row.colour, Qt::Dense5Pattern));
                    } else if (row.kind == 2) {
                        QPen dashes(row.colour, 2);
                        dashes.setStyle(Qt::DashLine);
                        painter.setPen(dashes);
                        painter.drawLine(swatch.left(), swatch.center().y(), swatch.right(), swatch.center().y());
                    } else {
                        painter.fillRect(swatch, row.colour);
                    }
                    // Set for each row, because the moon's row leaves its dashed, coloured pen
                    // behind.
                    painter.setPen(NightVision::instance().text());
                    painter.drawText(QRect(chart.width() + 40, y, legendWidth - 40, kRow),
                                     Qt::AlignVCenter | Qt::AlignLeft, row.text);
                    y += kRow;
                }
            });
        }
        // The day's colours end before the redraw; the other way round the chart would be built in
        // them once more and stay so on the screen.
        if (night) {
            day.reset();
            redraw();
        }
    }
    if (!drawn) {
        // Gives up what was written so far instead of committing a picture that is not whole.
        file.cancel();
        m_status->setText(QStringLiteral("Image not saved: ") + fileName);
        return false;
    }
    // Drawing can succeed and the file still fail here, so success is reported only after this.
    if (!file.commit()) {
        m_status->setText(QStringLiteral("Image not saved: ") + fileName + QStringLiteral(": ") + file.errorString());
        return false;
    }
    m_status->setText(QStringLiteral("Image saved: ") + fileName);
    return true;
}
