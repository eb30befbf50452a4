#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/appidentity.h"
#include "app/archiveactions.h"
#include "app/devicefinder.h"
#include "app/firmwareloaderpage.h"
#include "app/flagguard.h"
#include "app/loggerpage.h"
#include "app/statusline.h"
#include "app/statusprogress.h"
#include "async/signalwait.h"
#include "async/timescale.h"
#include "meter/commands.h"
#include "widgets/nightvision.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFocusEvent>
#include <QMenuBar>
#include <QTimer>

namespace {
std::unique_ptr<Ui::TForm1> setUpForm(QMainWindow *window)
{
    auto ui = std::make_unique<Ui::TForm1>();
    ui->setupUi(window);
    return ui;
}
} // namespace

TForm1::TForm1(DiscoveryTarget discovery, QWidget *parent)
    : QMainWindow(parent), ui(setUpForm(this)), m_dataPages(std::make_unique<PageTabs>(ui->DataNoteBook)),
      m_commPages(std::make_unique<PageTabs>(ui->CommNotebook)), m_archive(makeArchiveActions()),
      m_firmware(makeFirmwarePage()), m_logger(makeLoggerPage()), m_finder(makeDeviceFinder(std::move(discovery))),
      DLCue(m_logger->DLCue), DLCurrentRecord(m_logger->DLCurrentRecord), DLRefreshed(m_logger->DLRefreshed),
      DLCancelRetrieve(m_logger->DLCancelRetrieve), FirmwareFileName(m_firmware->FirmwareFileName),
      FoundDevicesArray(m_finder->FoundDevicesArray), SelectFirmwareDialog(m_firmware->SelectFirmwareDialog),
      DLSaveDialog(m_logger->DLSaveDialog), archivePath(m_archive->archivePath), serialPorts(m_finder->serialPorts)
{
    setWindowIcon(applicationIcon());

    m_statusPanel = new StatusLine(this);
    m_statusPanel->setObjectName(QStringLiteral("StatusPanel"));
    ui->StatusBar1->addWidget(m_statusPanel, 1);
    m_progress = new StatusProgress(this);
    ui->StatusBar1->addPermanentWidget(m_progress);
    ui->StatusBar1->setAutoFillBackground(true);

    ui->FindButton->setIcon(findIcon());
    ui->FindButton->setIconSize(QSize(16, 16));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(scaledMs(1000));
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer1->start();

    addMenus();
    connect(ui->FindButton, &QPushButton::clicked, this, &TForm1::FindButtonClick);
    // Keys for the buttons used most: F5 finds, Ctrl+I reads the version, Ctrl+R a reading.
    ui->FindButton->setShortcut(QKeySequence(Qt::Key_F5));
    ui->VersionButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+I")));
    ui->RequestButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    // Editing is done on Enter and whenever the box loses focus, changed or not.
    connect(ui->EthernetIP, &QLineEdit::returnPressed, this, &TForm1::EthernetIPEditingDone);
    ui->EthernetIP->installEventFilter(this);
    connect(ui->VersionButton, &QPushButton::clicked, this, &TForm1::VersionButtonClick);
    connect(ui->RequestButton, &QPushButton::clicked, this, &TForm1::RequestButtonClick);
    connect(ui->CheckLock, &QPushButton::clicked, this, [this] { CheckLockClick(); });
    // A queued logger request is for the meter, connection and page it was
    // made on; changing any of them drops it.
    connect(ui->DataNoteBook, &QTabWidget::currentChanged, this, [this] {
        if (m_dataPages && m_dataPages->currentIndex() != DataLoggingPage)
            m_logger->dropQueuedRequest();
    });
    // So does the reading shown: it was the previous meter's, and one on its
    // way from that meter is not shown when it comes.
    const auto otherMeter = [this] {
        m_logger->dropQueuedRequest();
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

// The work is done in the body because the form and the page lists are members, freed as soon as
// it ends, and the child objects go after them in the base class.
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

// Opening a popup, such as the box's context menu, also takes the focus, but the user has not left
// the box, so that reason is passed over. The event itself goes on to the base class in either
// case.
bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->EthernetIP && event->type() == QEvent::FocusOut &&
        static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
        EthernetIPEditingDone();
    return QMainWindow::eventFilter(watched, event);
}

// Qt::endl flushes, so a reader on a pipe gets each line at once. The link's own lines do not pass
// here: FormCreate() connects them straight to diagnosticPrinted.
void TForm1::diagnostic(const QString &line)
{
    QTextStream(stdout) << line << Qt::endl;
    emit diagnosticPrinted(line);
}

LinkSettings TForm1::linkSettings() const
{
    return LinkSettings{m_commPages->currentIndex(), ui->USBPort->text(),   ui->EthernetIP->text(),
                        ui->EthernetPort->text(),    ui->RS232Port->text(), ui->RS232Baud->text()};
}

void TForm1::linkStatus(const QString &text, const LinkNote &note)
{
    // The clock tick's exchange, once a second, and the exchanges of a
    // retrieval or a firmware load, several a second, would hide a warning
    // or a result before it can be read; they leave such a line alone for
    // a few seconds.
    const bool clockTick = note.kind == LinkNote::Sent && note.command == MeterCommand::MeterClock;
    // A line is dropped only while the hold runs and the exchange is a tick or the target is
    // locked. Unscaled, a warning shown at 0 s outlasts a tick at 3 s, but with no lock another
    // exchange at 3 s replaces it and ends the hold.
    if (!m_warningHeld.hasExpired() && (clockTick || m_targetLocks > 0))
        return;
    StatusMessage(text, StatusColor::clBtnFace);
}

// Counts locks, so operations may overlap: going 0, 1, 2, 1 keeps the controls disabled until the
// last one lets go. Each +1 needs its -1, as only a count of exactly 0 enables them.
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
    // Has to follow StatusMessage(), which clears the hold for a line that is not yellow.
    m_warningHeld.setRemainingTime(scaledMs(5000));
}

void TForm1::StatusMessage(const QString &MString, StatusColor BackColor)
{
    if (BackColor == StatusColor::clYellow)
        m_warningHeld.setRemainingTime(scaledMs(5000));
    else
        m_warningHeld = QDeadlineTimer(); // a plain line holds nothing back
    // The panel keeps a capped text, while the signal below carries the whole: of 400 characters
    // the panel has 299 and an ellipsis.
    m_statusPanel->setStatus(MString);
    // Stored before painting, since paintStatusLine() takes the colour from here.
    m_statusColor = BackColor;
    paintStatusLine();
    emit statusShown(MString, BackColor);
}

// Needs no message, only the stored colour, so it can be called again when the palette or night
// vision changes.
void TForm1::paintStatusLine()
{
    // Yellow for a warning (dark amber in night vision), else the palette's button face.
    QPalette palette;
    palette.setColor(QPalette::Window, m_statusColor == StatusColor::clYellow ? NightVision::instance().warning()
                                                                              : palette.color(QPalette::Button));
    ui->StatusBar1->setPalette(palette);
}

// The capped text with its control characters as they came, not the pictures drawn in their place.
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
    SelectedModel = 0;
    m_firmware->clear();
    // An empty plain line also ends the hold of a warning about the previous meter.
    StatusMessage(QString(), StatusColor::clBtnFace);
    m_logger->clear();
}

// Not a coroutine itself: it hands on the link's task, and the caller awaits that.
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

bool TForm1::isLoadingFirmware() const
{
    return m_firmware->isLoading();
}

QCoro::Task<> TForm1::LoadFirmwareClick()
{
    return m_firmware->LoadFirmwareClick();
}

QCoro::Task<> TForm1::PlotRecordsClick()
{
    return m_archive->PlotRecordsClick();
}

// The dates and the file name are taken by value and moved on, so the caller's own objects may go
// while the task is suspended.
QCoro::Task<bool> TForm1::exportNights(qint32 serial, QDateTime from, QDateTime to, ExportFormat format, QString file)
{
    return m_archive->exportNights(serial, std::move(from), std::move(to), format, std::move(file));
}

PlotWindow *TForm1::openArchivePlot(qint32 serial, const QDateTime &from, const QDateTime &to, const QString &span)
{
    return m_archive->openArchivePlot(serial, from, to, span);
}

QCoro::Task<YearsWindow *> TForm1::openYears(QList<qint32> serials)
{
    return m_archive->openYears(std::move(serials));
}

qint32 TForm1::recordCount() const
{
    return m_logger->recordCount();
}

bool TForm1::isTicking() const
{
    return m_logger->isTicking();
}

// Driven by Timer1, which the constructor starts before any meter has been found.
void TForm1::Timer1Timer()
{
    m_logger->Timer1Timer();
}

void TForm1::SetDeviceClockClick()
{
    m_logger->SetDeviceClockClick();
}

void TForm1::DLLogOneButtonClick()
{
    m_logger->DLLogOneButtonClick();
}

QCoro::Task<> TForm1::DLEraseAllButtonClick()
{
    return m_logger->DLEraseAllButtonClick();
}

void TForm1::LogLastRecordClick()
{
    m_logger->LogLastRecordClick();
}

// Gives the caller nothing to await, unlike DLEraseAllButtonClick(), so its return does not tell
// that the retrieval has ended.
void TForm1::DLRetrieveAllButtonClick()
{
    m_logger->DLRetrieveAllButtonClick();
}

// Prints a line and takes no value: linkSettings() reads the box when asked. Enter and then
// leaving the box prints it twice.
void TForm1::EthernetIPEditingDone()
{
    diagnostic(QStringLiteral("TForm1.EthernetIPEditingDone"));
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle.
void TForm1::FindButtonClick()
{
    m_finder->FindDevices();
}

// The same search as the button's, but with the task handed back, so a caller can wait for its
// end.
QCoro::Task<> TForm1::FindDevices()
{
    return m_finder->FindDevices();
}

bool TForm1::isFindingDevices() const
{
    return m_finder->isFinding();
}
