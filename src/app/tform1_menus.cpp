// The menus: File (Quit), View (Plot Records…, Live Readings…, Sky Over the Years…, Night Vision, Site…), Archive (Sync
// Selected Meter, Export Nights…, Open Archive Folder), the window's own
// Help last, and the actions behind View and About.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/loggerpage.h"
#include "widgets/editedmark.h"

#include "app/appidentity.h"
#include "app/archiveactions.h"
#include "app/livewindow.h"
#include "plot/plotwindow.h"
#include "plot/sitedialog.h"
#include "settings/settings.h"
#include "widgets/filedialogs.h"
#include "widgets/nightvision.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

void TForm1::addMenus()
{
    connect(ui->AboutItem, &QAction::triggered, this, &TForm1::AboutItemClick);
    // After the window's own menu: the plot of a retrieved file or of the archive.
    QMenu *view = menuBar()->addMenu(QStringLiteral("&View"));
    view->setObjectName(QStringLiteral("ViewMenu"));
    QAction *plot = view->addAction(QStringLiteral("&Plot Records…"));
    plot->setObjectName(QStringLiteral("PlotRecordsItem"));
    connect(plot, &QAction::triggered, this, &TForm1::PlotRecordsClick);
    QAction *live = view->addAction(QStringLiteral("&Live Readings…"));
    live->setObjectName(QStringLiteral("LiveReadingsItem"));
    live->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
    connect(live, &QAction::triggered, this, &TForm1::LiveReadingsClick);
    QAction *years = view->addAction(QStringLiteral("Sky Over the &Years…"));
    years->setObjectName(QStringLiteral("SkyOverYearsItem"));
    connect(years, &QAction::triggered, this, [this] { m_archive->SkyOverYearsClick(); });
    QAction *night = view->addAction(QStringLiteral("&Night Vision"));
    night->setObjectName(QStringLiteral("NightVisionItem"));
    night->setCheckable(true);
    night->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+N")));
    connect(night, &QAction::toggled, this, [](bool on) { NightVision::instance().setOn(on); });
    // The marks that are colours follow: the status line's warning, edited boxes.
    connect(&NightVision::instance(), &NightVision::changed, this, [this, night](bool on) {
        night->setChecked(on);
        paintStatusLine();
        paintReadOnlyBoxes();
        ui->FindButton->setIcon(findIcon());
        for (QLineEdit *box : findChildren<QLineEdit *>())
            if (box->property("edited").toBool())
                markEdited(box, true);
    });
    QAction *site = view->addAction(QStringLiteral("&Site…"));
    site->setObjectName(QStringLiteral("SiteItem"));
    connect(site, &QAction::triggered, this, &TForm1::SiteClick);
    // The night archive: every record of each meter, fetched once.
    QMenu *archive = menuBar()->addMenu(QStringLiteral("&Archive"));
    archive->setObjectName(QStringLiteral("ArchiveMenu"));
    QAction *sync = archive->addAction(QStringLiteral("&Sync Selected Meter"));
    sync->setObjectName(QStringLiteral("SyncSelectedMeterItem"));
    sync->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    connect(sync, &QAction::triggered, this, [this] { m_archive->SyncSelectedMeterClick(); });
    QAction *exportNights = archive->addAction(QStringLiteral("&Export Nights…"));
    exportNights->setObjectName(QStringLiteral("ExportNightsItem"));
    connect(exportNights, &QAction::triggered, this, [this] { m_archive->ExportNightsClick(); });
    QAction *folder = archive->addAction(QStringLiteral("&Open Archive Folder"));
    folder->setObjectName(QStringLiteral("OpenArchiveFolderItem"));
    connect(folder, &QAction::triggered, m_archive, &ArchiveActions::OpenArchiveFolderClick);
    // In the desktop's usual order: File first, with a way out; Help last.
    auto *file = new QMenu(QStringLiteral("&File"), menuBar());
    file->setObjectName(QStringLiteral("FileMenu"));
    QAction *quit = file->addAction(QStringLiteral("&Quit"));
    quit->setObjectName(QStringLiteral("QuitItem"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, this, &QWidget::close);
    menuBar()->insertMenu(menuBar()->actions().value(0), file);
    menuBar()->removeAction(ui->HelpMenu->menuAction());
    menuBar()->addAction(ui->HelpMenu->menuAction());
}

void TForm1::choosePlotFile()
{
    // The file just retrieved is offered first; any other can be picked.
    QFileDialog *dialog = rememberingFileDialog(this, "PlotFileDialog", QStringLiteral("Plot Records"), &m_plotFolder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (!m_logger->retrievalFile.isEmpty())
        dialog->selectFile(m_logger->retrievalFile);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &file) { openPlot(file); });
    dialog->open();
}

PlotWindow *TForm1::openPlot(const QString &fileName)
{
    auto *plot = new PlotWindow(this); // a window of its own, closed with this one
    plot->setAttribute(Qt::WA_DeleteOnClose);
    plot->openFile(fileName);
    plot->show();
    return plot;
}

LiveWindow *TForm1::LiveReadingsClick()
{
    // The meter the connection pages name now, for as long as the window is open.
    const LinkSettings target = linkSettings();
    const QString name = isSerialKind(target.kind) ? target.usbPort : target.ethernetIP + u':' + target.ethernetPort;
    if (name.isEmpty() || name == QStringLiteral(":")) {
        StatusMessage(QStringLiteral("Live Readings: choose the meter first (its port or its address)."),
                      StatusColor::clYellow);
        return nullptr;
    }
    auto *live = new LiveWindow(*m_link, target, name, this);
    live->setAttribute(Qt::WA_DeleteOnClose);
    live->show();
    return live;
}

void TForm1::SiteClick()
{
    // The site of the plot's twilight, moon and sky-quality table.
    auto *dialog = new SiteDialog(settings::site(), this, settings::meterClockZone());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        settings::setSite(dialog->site());
        settings::setMeterClockZone(dialog->clockZone());
        for (PlotWindow *plot : findChildren<PlotWindow *>())
            plot->setSite(dialog->site());
    });
    dialog->open();
}

void TForm1::AboutItemClick()
{
    // Window-modal and shown without a nested event loop.
    auto *box = new QMessageBox(QMessageBox::NoIcon, kAppTitle,
                                QStringLiteral("Serial Library verion: ") + MeterLink::serialLibraryVersion() +
                                    QStringLiteral("\nVersion: " VELMORA_VERSION),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("AboutBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
