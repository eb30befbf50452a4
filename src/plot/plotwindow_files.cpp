// The plot window's files: the nights' table and its export, the image
// saved, the files chosen to plot, and the site.
#include "plot/plotwindow.h"

#include "plot/nightlegend.h"
#include "plot/plotchart.h"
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

void PlotWindow::fillTable()
{
    const bool show = m_site.has_value() && !m_summary.isEmpty();
    m_table->setVisible(show);
    m_exportSummary->setEnabled(!m_summary.isEmpty());
    if (!show)
        return;
    const QStringList headings = summaryHeadings();
    m_table->clear();
    m_table->setColumnCount(int(headings.size()));
    m_table->setHorizontalHeaderLabels(headings);
    m_table->setRowCount(int(m_summary.size()));
    const QList<QStringList> rows = summaryCells(m_summary);
    for (int row = 0; row < rows.size(); ++row) {
        for (int column = 0; column < rows[row].size(); ++column) {
            const bool uncertain = column == 0 && m_uncertain.contains(m_summary[row].night);
            auto *item = new QTableWidgetItem(rows[row][column] +
                                              (uncertain ? QStringLiteral(" (times uncertain)") : QString()));
            if (uncertain)
                item->setToolTip(QStringLiteral("The meter's clock was set elsewhere between two syncs: the "
                                                "records' times are uncertain."));
            item->setTextAlignment(column == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
            m_table->setItem(row, column, item);
        }
    }
    m_table->resizeColumnsToContents();
}

bool PlotWindow::exportSummary(const QString &fileName)
{
    // Described: what the nights are of, where, and what the columns mean.
    QByteArray text = "# nights of: " + m_title.toUtf8() + '\n';
    if (m_site) {
        text += "# site latitude: " + QByteArray::number(m_site->latitude, 'f', 5) + '\n';
        text += "# site longitude: " + QByteArray::number(m_site->longitude, 'f', 5) + '\n';
    } else {
        text += "# site: none set (no dark median, NELM or Bortle class)\n";
    }
    text += "# site time zone: " + (m_clock ? m_clock->zone() : QTimeZone::systemTimeZone()).id() + '\n';
    text += "# program: " + QCoreApplication::applicationName().toUtf8() + ' ' +
            QCoreApplication::applicationVersion().toUtf8() + '\n';
    text += "# columns: a night runs from local noon to noon; mpsas are magnitudes per square arcsecond; "
            "dark readings are those with the sun below -18 degrees and the moon down; nelm and bortle are "
            "estimates from their median; clear_fraction: the share of the dark readings that were clear "
            "(their standard deviation within 15 minutes at most 0.10 mpsas); cloudy: below one half clear; "
            "without_milky_way: the zenith 20 degrees or more from the galactic plane; twilight: the evening sky "
            "with the sun 10 degrees down\n";
    text += summaryCsv(m_summary);
    if (const QString why = writeOutput(fileName, text); !why.isEmpty()) {
        m_status->setText(QStringLiteral("Table not saved: ") + fileName + QStringLiteral(": ") + why);
        return false;
    }
    m_status->setText(QStringLiteral("Table saved: ") + fileName);
    return true;
}

void PlotWindow::chooseFile()
{
    QFileDialog *dialog = rememberingFileDialog(this, "PlotOpenDialog", QStringLiteral("Plot Records"), &m_openFolder);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList &names) { openFiles(names); });
    dialog->open();
}

QString PlotWindow::proposedName(const QString &suffix) const
{
    if (m_nights.isEmpty())
        return proposedFileName(m_title, {}, {}, suffix);
    return proposedFileName(m_title, m_nights.first().evening, m_nights.last().evening, suffix);
}

void PlotWindow::chooseImage()
{
    QFileDialog *dialog =
        savingFileDialog(this, "SaveImageDialog", QStringLiteral("Save Image"), QStringLiteral("image"),
                         QStandardPaths::PicturesLocation, proposedName(QStringLiteral("png")));
    dialog->setNameFilters({QStringLiteral("PNG image (*.png)"), QStringLiteral("SVG image (*.svg)")});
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
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        settings::setSite(dialog->site());
        const bool clockChanged = dialog->clockZone() != settings::meterClockZone();
        settings::setMeterClockZone(dialog->clockZone());
        if (clockChanged && !m_files.isEmpty())
            openFiles(m_files); // the files' times read again in the clock's zone
        setSite(dialog->site());
    });
    dialog->open();
}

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
    QString heading = m_title + siteWords();
    if (!m_nights.isEmpty())
        heading += m_nights.size() == 1
                       ? QStringLiteral(", night of %1").arg(m_nights.first().label())
                       : QStringLiteral(", nights %1 to %2").arg(m_nights.first().label(), m_nights.last().label());
    return heading;
}

bool PlotWindow::saveImage(const QString &fileName)
{
    // By the rule of every file written: beside it and renamed when whole,
    // a device in place.
    OutputFile file(fileName);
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
                    ++i;
                }
        };
        const auto redraw = [&] {
            const auto kept = ranges();
            m_chart->applyTheme();
            if (m_clock && m_views->currentWidget() == m_chartView)
                build();
            restore(kept);
            refresh();
        };
        std::optional<NightVision::DayColours> day;
        if (night) {
            day.emplace();
            redraw();
        }
        if (m_views->currentWidget() == m_yearView) {
            // The year's picture.
            const QSize size = m_yearView->size().expandedTo(QSize(800, 400));
            drawn = writePicture(file.device(), svg, size, windowTitle(), [this, size](QPainter &painter) {
                paintYearGrid(painter, QRect(QPoint(0, 0), size), m_yearView->grid(), false);
            });
        } else {
            // The chart under a heading that names the meter, the site and
            // the nights, and the legend's nights beside it.
            const QList<LegendEntry> entries = m_legend->entries();
            constexpr int kHeadingHeight = 36, kLegendWidth = 230, kRow = 20;
            const QSize chart = m_chartView->size();
            const int legendRows =
                int(std::count_if(entries.begin(), entries.end(), [](const LegendEntry &e) { return e.shown; }));
            const QSize size(chart.width() + (entries.isEmpty() ? 0 : kLegendWidth),
                             kHeadingHeight + std::max(chart.height(), legendRows * kRow + 10));
            drawn = writePicture(file.device(), svg, size, pictureHeading(), [&](QPainter &painter) {
                painter.fillRect(QRect(QPoint(0, 0), size), NightVision::instance().plotBackground());
                painter.setPen(NightVision::instance().text());
                QFont font = painter.font();
                font.setBold(true);
                font.setPixelSize(16);
                painter.setFont(font);
                painter.drawText(QRect(10, 0, size.width() - 20, kHeadingHeight), Qt::AlignVCenter | Qt::AlignLeft,
                                 pictureHeading());
                m_chartView->render(&painter, QRectF(QPointF(0, kHeadingHeight), QSizeF(chart)),
                                    m_chartView->viewport()->rect());
                font.setBold(false);
                font.setPixelSize(13);
                painter.setFont(font);
                int y = kHeadingHeight + 10;
                for (const LegendEntry &entry : entries) {
                    if (!entry.shown || entry.night < 0 || entry.night >= m_nights.size())
                        continue;
                    painter.fillRect(QRect(chart.width() + 8, y + 5, 24, 10), entry.colour);
                    painter.drawText(QRect(chart.width() + 40, y, kLegendWidth - 44, kRow),
                                     Qt::AlignVCenter | Qt::AlignLeft, m_nights[entry.night].label());
                    y += kRow;
                }
            });
        }
        if (night) {
            day.reset();
            redraw();
        }
    }
    if (!drawn) {
        file.cancel();
        m_status->setText(QStringLiteral("Image not saved: ") + fileName);
        return false;
    }
    if (!file.commit()) {
        m_status->setText(QStringLiteral("Image not saved: ") + fileName + QStringLiteral(": ") + file.errorString());
        return false;
    }
    m_status->setText(QStringLiteral("Image saved: ") + fileName);
    return true;
}
