#include "tform1.h"

#include "ui_tform1.h"

#include "appidentity.h"
#include "filedialogs.h"
#include "flagguard.h"
#include "nightvision.h"
#include "plotwindow.h"
#include "settings.h"
#include "signalwait.h"
#include "sitedialog.h"
#include "statusline.h"
#include "statusprogress.h"
#include "timescale.h"

#include "lock.h"
#include "reading.h"
#include "version.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QTextStream>
#include <QTimer>

namespace {
const QString kNoDevices = QStringLiteral("No devices were found");
const QString kStillFinding = QStringLiteral("Still finding or selecting a device; try again when it is done.");

// The busy cursor for the whole screen, for the length of a scope.
class BusyCursor
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};
} // namespace

TForm1::TForm1(DiscoveryTarget discovery, QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()), m_discovery(std::move(discovery))
{
    ui->setupUi(this);
    setWindowIcon(applicationIcon());

    m_dataPages = std::make_unique<PageTabs>(ui->DataNoteBook);
    m_commPages = std::make_unique<PageTabs>(ui->CommNotebook);

    m_statusPanel = new StatusLine(this);
    m_statusPanel->setObjectName(QStringLiteral("StatusPanel"));
    ui->StatusBar1->addWidget(m_statusPanel, 1);
    m_progress = new StatusProgress(this);
    ui->StatusBar1->addPermanentWidget(m_progress);
    ui->StatusBar1->setAutoFillBackground(true);

    ui->FindButton->setIcon(findIcon());
    ui->FindButton->setIconSize(QSize(16, 16));

    m_triggerButtons = new QButtonGroup(this);
    m_triggerButtons->setObjectName(QStringLiteral("TriggerButtons"));
    const QList<QRadioButton *> items = {ui->TriggerItem0, ui->TriggerItem1, ui->TriggerItem2, ui->TriggerItem3,
                                         ui->TriggerItem4, ui->TriggerItem5, ui->TriggerItem6, ui->TriggerItem7};
    for (int i = 0; i < items.size(); ++i)
        m_triggerButtons->addButton(items[i], i);

    // The firmware page's two bars have no caption; a screen reader tells them apart by these.
    ui->ResetForFirmwareProgressBar->setAccessibleName(QStringLiteral("Reset wait"));
    ui->LoadFirmwareProgressBar->setAccessibleName(QStringLiteral("Lines sent"));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(scaledMs(1000));
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer1->start();

    connect(ui->AboutItem, &QAction::triggered, this, &TForm1::AboutItemClick);
    // After the window's own menu: the plot of a retrieved file or of the archive.
    QMenu *view = menuBar()->addMenu(QStringLiteral("&View"));
    view->setObjectName(QStringLiteral("ViewMenu"));
    QAction *plot = view->addAction(QStringLiteral("&Plot Records…"));
    plot->setObjectName(QStringLiteral("PlotRecordsItem"));
    connect(plot, &QAction::triggered, this, &TForm1::PlotRecordsClick);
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
                setEdited(box, true);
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
    connect(sync, &QAction::triggered, this, [this] { SyncSelectedMeterClick(); });
    QAction *exportNights = archive->addAction(QStringLiteral("&Export Nights…"));
    exportNights->setObjectName(QStringLiteral("ExportNightsItem"));
    connect(exportNights, &QAction::triggered, this, &TForm1::ExportNightsClick);
    QAction *folder = archive->addAction(QStringLiteral("&Open Archive Folder"));
    folder->setObjectName(QStringLiteral("OpenArchiveFolderItem"));
    connect(folder, &QAction::triggered, this, &TForm1::OpenArchiveFolderClick);
    connect(ui->FindButton, &QPushButton::clicked, this, &TForm1::FindButtonClick);
    // Keys for the buttons used most: F5 finds, Ctrl+I reads the version, Ctrl+R a reading.
    ui->FindButton->setShortcut(QKeySequence(Qt::Key_F5));
    ui->VersionButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+I")));
    ui->RequestButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    // The user's selection, by mouse or keyboard, applies the meter; a click
    // on the line already selected changes no selection and applies it too.
    connect(ui->FoundDevices, &QListWidget::itemSelectionChanged, this, &TForm1::foundDevicesSelectionChanged);
    connect(ui->FoundDevices, &QListWidget::clicked, this, [this](const QModelIndex &index) {
        if (index.row() == m_rowAtPress)
            FoundDevicesClick();
    });
    ui->FoundDevices->viewport()->installEventFilter(this);
    // Editing is done on Enter and whenever the box loses focus, changed or not.
    connect(ui->EthernetIP, &QLineEdit::returnPressed, this, &TForm1::EthernetIPEditingDone);
    ui->EthernetIP->installEventFilter(this);
    connect(ui->VersionButton, &QPushButton::clicked, this, &TForm1::VersionButtonClick);
    connect(ui->RequestButton, &QPushButton::clicked, this, &TForm1::RequestButtonClick);
    connect(ui->CheckLock, &QPushButton::clicked, this, [this] { CheckLockClick(); });
    connectFirmwarePage();
    connectLoggerPage();
    // A queued logger request is for the meter, connection and page it was
    // made on; changing any of them drops it.
    connect(ui->DataNoteBook, &QTabWidget::currentChanged, this, [this] {
        if (m_dataPages && m_dataPages->currentIndex() != DataLoggingPage)
            dropQueuedRequest();
    });
    // So does the reading shown: it was the previous meter's, and one on its
    // way from that meter is not shown when it comes.
    const auto otherMeter = [this] {
        dropQueuedRequest();
        ui->ReadingListBox->clear();
        m_readingView.next();
    };
    connect(ui->CommNotebook, &QTabWidget::currentChanged, this, otherMeter);
    for (QLineEdit *box : {ui->USBPort, ui->EthernetIP, ui->EthernetPort, ui->RS232Port, ui->RS232Baud})
        connect(box, &QLineEdit::textChanged, this, otherMeter);

    setFixedPitch();
    StatusMessage(QString(), StatusColor::clBtnFace);
    // Fixed size: the client area below the menu bar is 895 by 526 pixels.
    setFixedSize(895, menuBar()->sizeHint().height() + 526);

    FormCreate();
}

TForm1::~TForm1()
{
    saveSettings();
    // A tick, a discovery, a retrieval or a firmware load still running ends
    // here: its coroutines unwind while the window and the link are whole,
    // and a retrieval's file is closed with the lines written so far.
    endSuspendedOperations(this);
}

void TForm1::FormCreate()
{
    m_link = new MeterLink([this] { return linkSettings(); }, this);
    connect(m_link, &MeterLink::statusMessage, this, &TForm1::linkStatus);
    connect(m_link, &MeterLink::diagnosticLine, this, &TForm1::diagnosticPrinted);

    SelectedModel = 0;
    DLCue[0].clear();
    DLRefreshed = false;
    DLCancelRetrieve = false;

    for (int hidden :
         {DataLoggingPage, GPSPage, CalibrationPage, ReportIntervalPage, ConfigurationPage, TroubleshootingPage})
        m_dataPages->setShown(hidden, false);
    m_commPages->setShown(ConnectionRS232, false);

    m_dataPages->setCurrentIndex(InformationPage);
    m_commPages->setCurrentIndex(ConnectionUSB);

    for (QWidget *pane : std::initializer_list<QWidget *>{
             ui->FoundDevices, ui->VersionListBox, ui->ReadingListBox, ui->USBSerialNumber, ui->USBPort,
             ui->EthernetMAC, ui->EthernetIP, ui->EthernetPort, ui->RS232Port, ui->RS232Baud, ui->LogRecordResult,
             ui->DLTrigSeconds, ui->DLTrigMinutes, ui->DLThreshold}) {
        QFont font = pane->font();
        font.setFamily(QStringLiteral("Monospace"));
        pane->setFont(font);
    }

    restoreSettings();
    // The window shows while the search runs.
    FindDevices();
}

void TForm1::restoreSettings()
{
    // Filled in, never acted on: a meter found now still wins over the
    // remembered address, and the remembered serial port is only opened
    // when the user asks.
    if (!rememberSettings)
        return;
    const settings::MainWindowState state = settings::mainWindow();
    if (!state.geometry.isEmpty())
        restoreGeometry(state.geometry);
    const int page = state.connectionPage.value_or(ConnectionUSB);
    if (page == ConnectionUSB || page == ConnectionEthernet)
        m_commPages->setCurrentIndex(page);
    const auto restore = [](QLineEdit *box, const std::optional<QString> &text) {
        if (text)
            box->setText(*text);
    };
    restore(ui->EthernetIP, state.ethernetIP);
    restore(ui->EthernetPort, state.ethernetPort);
    restore(ui->USBPort, state.serialPort);
    m_retrievalFolder = state.retrievalFolder;
    m_firmwareFolder = state.firmwareFolder;
    m_plotFolder = state.plotFolder;
    NightVision::instance().setOn(settings::nightVision());
}

void TForm1::saveSettings()
{
    if (!rememberSettings)
        return;
    settings::setMainWindow({saveGeometry(), m_commPages->currentIndex(), ui->EthernetIP->text(),
                             ui->EthernetPort->text(), ui->USBPort->text(), m_retrievalFolder, m_firmwareFolder,
                             m_plotFolder});
    settings::setNightVision(NightVision::instance().isOn());
}

void TForm1::setFixedPitch()
{
    // Face, pitch and size as laid out; start-up sets the face again.
    QFont font(QStringLiteral("Monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(12);
    for (QWidget *pane : std::initializer_list<QWidget *>{
             ui->FoundDevices,    ui->VersionListBox, ui->ReadingListBox, ui->USBSerialNumber, ui->USBPort,
             ui->EthernetMAC,     ui->EthernetIP,     ui->EthernetPort,   ui->RS232Port,       ui->RS232Baud,
             ui->LogRecordResult, ui->UnitClock,      ui->PCClock,        ui->DLTrigSeconds,   ui->DLTrigMinutes,
             ui->DLThreshold,     ui->Edit8,          ui->Edit9,          ui->Edit10,          ui->Edit11,
             ui->Edit12,          ui->Edit13,         ui->Edit14,         ui->Edit15,          ui->Edit16,
             ui->Edit17,          ui->Edit18,         ui->Edit19})
        pane->setFont(font);

    paintReadOnlyBoxes();
}

void TForm1::paintReadOnlyBoxes()
{
    // Read-only display boxes use the tooltip background, of the palette in force.
    const QPalette application = QApplication::palette();
    for (QLineEdit *box : {ui->USBSerialNumber, ui->EthernetMAC, ui->DLTrigSecondsCurrent, ui->DLTrigMinutesCurrent,
                           ui->DLBatteryDurationTime, ui->DLBatteryDurationUntil}) {
        QPalette palette;
        palette.setColor(QPalette::Base, application.color(QPalette::ToolTipBase));
        palette.setColor(QPalette::Text, application.color(QPalette::ToolTipText));
        box->setPalette(palette);
    }
}

QIcon TForm1::findIcon() const
{
    // A small magnifying glass for the Find button.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = QApplication::palette().color(QPalette::ButtonText);
    painter.setPen(QPen(ink, 2));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
    painter.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(10, 10), QPointF(14, 14));
    return QIcon(pixmap);
}

int TForm1::connectionKind() const
{
    return m_commPages->currentIndex();
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->EthernetIP && event->type() == QEvent::FocusOut &&
        static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
        EthernetIPEditingDone();
    else if (watched == ui->FoundDevices->viewport() && event->type() == QEvent::MouseButtonPress) {
        const QList<QListWidgetItem *> selected = ui->FoundDevices->selectedItems();
        m_rowAtPress = selected.isEmpty() ? -1 : ui->FoundDevices->row(selected.first());
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::diagnostic(const QString &line)
{
    QTextStream(stdout) << line << Qt::endl;
    emit diagnosticPrinted(line);
}

LinkSettings TForm1::linkSettings() const
{
    return LinkSettings{connectionKind(),         ui->USBPort->text(),   ui->EthernetIP->text(),
                        ui->EthernetPort->text(), ui->RS232Port->text(), ui->RS232Baud->text()};
}

void TForm1::linkStatus(const QString &text, StatusColor color)
{
    // The clock tick's exchange, once a second, would hide a warning or a
    // result before it can be read; it leaves such a line alone for a few
    // seconds.
    static const QString clockExchange = QStringLiteral("Sent: Lcx   To: ");
    if (!m_warningHeld.hasExpired() && text.startsWith(clockExchange))
        return;
    StatusMessage(text, color);
}

void TForm1::lockTarget(int change)
{
    m_targetLocks += change;
    const bool free = m_targetLocks == 0;
    ui->FoundDevices->setEnabled(free);
    ui->FindButton->setEnabled(free);
    ui->CommNotebook->setEnabled(free);
}

void TForm1::StatusResult(const QString &text, StatusColor color)
{
    StatusMessage(text, color);
    m_warningHeld.setRemainingTime(scaledMs(5000));
}

void TForm1::StatusMessage(const QString &MString, StatusColor BackColor)
{
    if (BackColor == StatusColor::clYellow)
        m_warningHeld.setRemainingTime(scaledMs(5000));
    else
        m_warningHeld = QDeadlineTimer(); // a plain line holds nothing back
    m_statusPanel->setStatus(MString);
    m_statusColor = BackColor;
    paintStatusLine();
    emit statusShown(MString, BackColor);
}

void TForm1::paintStatusLine()
{
    // Yellow for a warning (dark amber in night vision), else the palette's button face.
    QPalette palette;
    palette.setColor(QPalette::Window, m_statusColor == StatusColor::clYellow ? NightVision::instance().warning()
                                                                              : palette.color(QPalette::Button));
    ui->StatusBar1->setPalette(palette);
}

QString TForm1::statusText() const
{
    return m_statusPanel->status();
}

void TForm1::ClearResults()
{
    ui->VersionListBox->clear();
    ui->ReadingListBox->clear();
    m_versionView.next();
    m_readingView.next();
    m_loggerView.next();
    SelectedModel = 0;
    m_shownRecord.reset();
    ui->ResetForFirmwareProgressBar->setValue(0);
    ui->LoadFirmwareProgressBar->setValue(0);
    StatusMessage(QString(), StatusColor::clBtnFace);
    DLRefreshed = false;
    ui->LogRecordResult->clear();
    ui->UnitClock->clear();
    ui->PCClock->clear();
    dropQueuedRequest();
}

QCoro::Task<QString> TForm1::SendGet(QString Command, bool LeaveOpen, int Timeout, bool GetAlso)
{
    return m_link->SendGet(std::move(Command), LeaveOpen, Timeout, GetAlso);
}

QCoro::Task<bool> TForm1::OpenComm()
{
    return m_link->OpenComm();
}

bool TForm1::CloseComm()
{
    return m_link->CloseComm();
}

void TForm1::choosePlotFile()
{
    // The file just retrieved is offered first; any other can be picked.
    QFileDialog *dialog = rememberingFileDialog(this, "PlotFileDialog", QStringLiteral("Plot Records"), &m_plotFolder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (!m_retrievalFile.isEmpty())
        dialog->selectFile(m_retrievalFile);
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

void TForm1::SiteClick()
{
    // The site of the plot's twilight, moon and sky-quality table.
    auto *dialog = new SiteDialog(settings::site(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        settings::setSite(dialog->site());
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

void TForm1::VersionButtonClick()
{
    GetVersion();
}

void TForm1::RequestButtonClick()
{
    GetReading();
}

QCoro::Task<> TForm1::GetVersion()
{
    ui->VersionListBox->clear();
    const quint64 query = m_versionView.next();
    MeterLink::Exchange reply = co_await m_link->exchange(QStringLiteral("ix"), false, 1000, true);
    VersionAnswer version = parseVersion(reply.answer);
    if (!version.valid && m_versionView.isCurrent(query)) {
        reply = co_await m_link->exchange(QStringLiteral("ix"), false, 1000, true);
        version = parseVersion(reply.answer);
    }
    if (!m_versionView.isCurrent(query))
        co_return; // the list was emptied or asked again meanwhile
    if (!version.valid) {
        diagnostic(kOtherSoftware);
        ui->VersionListBox->addItem(kOtherSoftware);
        co_return;
    }
    // The model name and the lock check follow the connection the answer came over.
    ui->VersionListBox->addItems(versionLines(version, reply.kind));
    SelectedModel = version.model;
    m_dataPages->setShown(DataLoggingPage, hasDataLogger(SelectedModel));
    m_dataPages->setShown(GPSPage, hasGps(SelectedModel));
    ui->CheckLockResult->clear();
    m_lockView.next();
    const bool lockCheck = lockCheckApplies(SelectedModel, reply.kind);
    ui->CheckLock->setEnabled(lockCheck);
    ui->CheckLockResult->setEnabled(lockCheck);
}

QCoro::Task<> TForm1::GetReading()
{
    ui->ReadingListBox->clear();
    const quint64 query = m_readingView.next();
    if (SelectedModel == 0)
        co_await GetVersion();
    const qint32 model = SelectedModel; // the layout follows the model as identified here
    const QString answer = co_await SendGet(QStringLiteral("rx"), false, 1000, true);
    if (m_readingView.isCurrent(query))
        ui->ReadingListBox->addItems(readingLines(answer, model));
}

QCoro::Task<> TForm1::CheckLockClick()
{
    const quint64 query = m_lockView.next();
    const QString answer = co_await SendGet(QStringLiteral("zcalDx"), false, 1000, true);
    if (!m_lockView.isCurrent(query))
        co_return;
    StatusMessage(answer, StatusColor::clBtnFace);
    ui->CheckLockResult->setText(lockState(answer));
}

bool TForm1::refuseWhileFindingDevices()
{
    if (m_findingDevices)
        StatusMessage(kStillFinding, StatusColor::clBtnFace);
    return m_findingDevices;
}

void TForm1::FindButtonClick()
{
    FindDevices();
}

void TForm1::FoundDevicesClick()
{
    if (refuseWhileFindingDevices())
        return;
    [](TForm1 *form) -> QCoro::Task<> {
        FlagGuard busy(form->m_findingDevices);
        co_await form->SelectDevice();
    }(this);
}

void TForm1::foundDevicesSelectionChanged()
{
    if (m_selectingDevice || ui->FoundDevices->selectedItems().isEmpty())
        return;
    FoundDevicesClick();
}

void TForm1::selectDeviceRow(int row)
{
    FlagGuard programmatic(m_selectingDevice);
    ui->FoundDevices->setCurrentRow(row);
}

void TForm1::EthernetIPEditingDone()
{
    diagnostic(QStringLiteral("TForm1.EthernetIPEditingDone"));
}

QCoro::Task<> TForm1::FindDevices()
{
    if (refuseWhileFindingDevices())
        co_return;
    FlagGuard busy(m_findingDevices);
    ClearResults();
    selectDeviceRow(-1);
    ui->FoundDevices->clear();
    BusyCursor cursor;
    co_await pauseFor(this, 0); // the emptied lists and the cursor are drawn

    FoundDevicesArray = {FoundDevice{}}; // the spare entry
    co_await FindEth();
    const qsizetype ethernetMeters = FoundDevicesArray.size() - 1;
    FindUSB();
    if (FoundDevicesArray.size() == 1)
        StatusMessage(kNoDevices, StatusColor::clYellow);
    else
        for (qsizetype i = 0; i + 1 < FoundDevicesArray.size(); ++i)
            ui->FoundDevices->addItem(deviceListLine(FoundDevicesArray[i]));

    // A single Ethernet meter is selected; a USB adapter never is, as what
    // is behind it is unknown until it answers.
    if (ethernetMeters == 1) {
        selectDeviceRow(0);
        co_await SelectDevice();
        co_await GetReading();
    }
}

QCoro::Task<> TForm1::FindEth()
{
    StatusMessage(QStringLiteral("Looking for Ethernet devices."), StatusColor::clBtnFace);
    for (const FoundDevice &device : co_await discoverEthernet(this, m_discovery)) {
        FoundDevicesArray.back() = device;
        FoundDevicesArray.append(FoundDevice{});
    }
    StatusMessage(QStringLiteral("Finished looking for Ethernet devices."), StatusColor::clBtnFace);
}

void TForm1::FindUSB()
{
    for (const FoundDevice &device : usbMeterAdapters(serialPorts())) {
        FoundDevicesArray.back() = device;
        FoundDevicesArray.append(FoundDevice{});
    }
}

QCoro::Task<> TForm1::SelectDevice()
{
    const QList<QListWidgetItem *> selected = ui->FoundDevices->selectedItems();
    const int ItemSelected = selected.isEmpty() ? -1 : ui->FoundDevices->row(selected.first());
    if (ItemSelected < 0 || ItemSelected + 1 >= FoundDevicesArray.size())
        co_return;
    ClearResults();
    const FoundDevice device = FoundDevicesArray[ItemSelected];
    if (device.Hardware == kEthernetHardware) {
        ui->EthernetMAC->setText(device.SerialNumber);
        ui->EthernetIP->setText(device.Connection);
        ui->EthernetPort->setText(QStringLiteral("10001"));
        m_commPages->setCurrentIndex(ConnectionEthernet);
    } else if (device.Hardware == kUsbHardware) {
        ui->USBSerialNumber->setText(device.SerialNumber);
        ui->USBPort->setText(device.Connection);
        m_commPages->setCurrentIndex(ConnectionUSB);
    }
    co_await GetVersion();
    selectDeviceRow(ItemSelected);
}
