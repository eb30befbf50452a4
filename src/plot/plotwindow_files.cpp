// The plot window's files: the nights' table and its export, the image
// saved, the files chosen to plot, and the site.
#include "plot/plotwindow.h"

#include "plot/yearpictureview.h"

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
            auto *item = new QTableWidgetItem(rows[row][column]);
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
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &name) {
        if (!saveImage(name))
            m_status->setText(QStringLiteral("Image not saved: ") + name);
    });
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

bool PlotWindow::saveImage(const QString &fileName)
{
    // By the rule of every file written: beside it and renamed when whole,
    // a device in place.
    OutputFile file(fileName);
    if (!file.open())
        return false;
    bool drawn = false;
    if (m_views->currentWidget() == m_yearView) {
        // The year's picture in the day's colours, whatever the screen shows.
        const QSize size = m_yearView->size().expandedTo(QSize(800, 400));
        drawn = writePicture(file.device(), fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive), size,
                             windowTitle(), [this, size](QPainter &painter) {
                                 paintYearGrid(painter, QRect(QPoint(0, 0), size), m_yearView->grid(), false);
                             });
    } else if (fileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setOutputDevice(file.device());
        svg.setSize(m_chartView->size());
        svg.setViewBox(m_chartView->rect());
        svg.setTitle(windowTitle());
        QPainter painter;
        if (painter.begin(&svg)) {
            m_chartView->render(&painter);
            drawn = painter.end();
        }
    } else {
        drawn = m_chartView->grab().save(file.device(), "PNG");
    }
    if (!drawn) {
        file.cancel();
        return false;
    }
    return file.commit();
}
