#pragma once

#include "app/pagehost.h"
#include "app/pagetabs.h"
#include "app/statusline.h"
#include "app/viewgeneration.h"
#include "archive/archive.h"
#include "discovery/founddevice.h"
#include "discoveryops/ethdiscovery.h"
#include "discoveryops/usbports.h"
#include "link/meterlink.h"
#include "logger/loggerformat.h"
#include "loggerops/loggerops.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QFileDialog;
class PlotWindow;
class YearsWindow;
class LiveWindow;
class QLineEdit;
class StatusLine;
class StatusProgress;
class QTimer;
class QButtonGroup;
class FirmwareLoaderPage;
class ArchiveActions;
class LoggerPage;
class DeviceFinder;

namespace Ui {
class TForm1;
}

// The pages of DataNoteBook by their fixed index, whichever tabs show.
enum DataPage : int {
    InformationPage = 0,
    CalibrationPage = 1,
    ReportIntervalPage = 2,
    FirmwarePage = 3,
    DataLoggingPage = 4,
    ConfigurationPage = 5,
    GPSPage = 6,
    TroubleshootingPage = 7,
};

// The main window: the form, the handlers, and the glue that puts results
// into widgets. The meter work itself lives in the link and the subsystems;
// each page is a class of its own, lent the window as its host.
class TForm1 : public QMainWindow, public PageHost
{
    Q_OBJECT

    // Built first: the pages hold the fields that the window names below.
    std::unique_ptr<Ui::TForm1> ui;
    std::unique_ptr<PageTabs> m_dataPages;
    std::unique_ptr<PageTabs> m_commPages;
    ArchiveActions *m_archive = nullptr;
    FirmwareLoaderPage *m_firmware = nullptr;
    LoggerPage *m_logger = nullptr;
    DeviceFinder *m_finder = nullptr;

public:
    // `discovery` is where the start-up search and the Find button look for
    // meters; tests point it at loopback.
    explicit TForm1(DiscoveryTarget discovery = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    // Status line: text and background, nothing else.
    void StatusResult(const QString &text, StatusColor color) override;
    void StatusMessage(const QString &MString, StatusColor BackColor) override;
    QString statusText() const;
    StatusColor statusColor() const { return m_statusColor; }

    void ClearResults();

    // The link, with the connection kind read from the selected connection page.
    QCoro::Task<QString> SendGet(QString Command, bool LeaveOpen, int Timeout, bool GetAlso);
    QCoro::Task<bool> OpenComm();
    bool CloseComm();
    const QString &PortName() const { return m_link->PortName(); }
    MeterLink &link() override { return *m_link; }
    LinkSettings linkSettings() const override;

    qint32 SelectedModel = 0;
    // The pages' own fields, by the window's names.
    std::array<QString, 11> &DLCue;
    qint32 &DLCurrentRecord;
    bool &DLRefreshed;
    bool &DLCancelRetrieve;
    QString &FirmwareFileName;
    QList<FoundDevice> &FoundDevicesArray;
    // Open while the user chooses a file, and gone once the choice is made.
    QPointer<QFileDialog> &SelectFirmwareDialog;
    QPointer<QFileDialog> &DLSaveDialog;
    // Where the night archive is (the user's data folder when empty); tests point it elsewhere.
    QString &archivePath;
    // The system's serial ports, listed by Find; replaceable for tests.
    std::function<QList<SerialPortEntry>()> &serialPorts;

    // Finding meters: a search asked for while one is running is refused
    // with a message, so the device list and FoundDevicesArray always
    // describe the same search.
    QCoro::Task<> FindDevices();
    bool isFindingDevices() const;

    // Version, reading and lock check of the selected meter.
    QCoro::Task<> GetVersion();
    QCoro::Task<> GetReading();
    QCoro::Task<> CheckLockClick();

    // The record count, as the capacity bar shows it.
    qint32 recordCount() const;
    bool isTicking() const;

    // Whether the window remembers its connection, folders, position and
    // night vision between runs (the program does; tests do not).
    static inline bool rememberSettings = false;
    // The PC's clock; tests pin it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    QDateTime pcTime() const override { return now(); }

    // A diagnostic line on standard output.
    void diagnostic(const QString &line) override;

    // The data and connection pages by fixed index; hidden tabs are out of
    // the tab widgets while hidden.
    PageTabs &dataPages() { return *m_dataPages; }
    PageTabs &commPages() { return *m_commPages; }

    QTimer *Timer1 = nullptr;
    // Plot Records… from a file chosen in a dialog.
    void choosePlotFile();
    // The status bar's progress of a long operation.
    StatusProgress &progress() override { return *m_progress; }

signals:
    void diagnosticPrinted(const QString &line);
    // Every text the status line is given, as it is given.
    void statusShown(const QString &text, StatusColor color);

public slots:
    void AboutItemClick();
    QCoro::Task<> PlotRecordsClick();
    void SiteClick();
    // Opens the plot window on a file in the retrieval format.
    PlotWindow *openPlot(const QString &fileName);
    void FindButtonClick();
    void EthernetIPEditingDone();
    void VersionButtonClick();
    void RequestButtonClick();
    void Timer1Timer();

    void SetDeviceClockClick();
    void DLLogOneButtonClick();
    QCoro::Task<> DLEraseAllButtonClick();
    void LogLastRecordClick();
    QCoro::Task<> LoadFirmwareClick();
    // Writes a meter's archived records from `from` up to `to` to `file`;
    // false, with the reason on the status line, when nothing was written.
    // The archive is read and the file written off the window's thread; the
    // arguments are taken by value, as the dialogs that gave them may close.
    QCoro::Task<bool> exportNights(qint32 serial, QDateTime from, QDateTime to, ExportFormat format, QString file);
    PlotWindow *openArchivePlot(qint32 serial, const QDateTime &from, const QDateTime &to, const QString &span);
    // View > Live Readings: the selected meter's readings as they come.
    LiveWindow *LiveReadingsClick();
    QCoro::Task<YearsWindow *> openYears(QList<qint32> serials);
    bool isLoadingFirmware() const;
    void DLRetrieveAllButtonClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The pages, each given its widgets (tform1_pages.cpp).
    ArchiveActions *makeArchiveActions();
    FirmwareLoaderPage *makeFirmwarePage();
    LoggerPage *makeLoggerPage();
    DeviceFinder *makeDeviceFinder(DiscoveryTarget discovery);

    void FormCreate();
    // The View and Archive menus, after the window's own.
    void addMenus();
    void restoreSettings();
    void saveSettings();
    void lockTarget(int change) override;
    void linkStatus(const QString &text, const LinkNote &note);
    void paintStatusLine();
    void paintReadOnlyBoxes();

    void setFixedPitch();
    QIcon findIcon() const;

    MeterLink *m_link = nullptr;
    StatusLine *m_statusPanel = nullptr;
    StatusColor m_statusColor = StatusColor::clBtnFace;
    ViewGeneration m_versionView;
    ViewGeneration m_readingView;
    ViewGeneration m_lockView;
    int m_targetLocks = 0;
    QDeadlineTimer m_warningHeld;             // a warning or a result is not overwritten by the clock tick until then
    std::optional<qint32> m_identifiedSerial; // of the meter the last version answer named
    QString m_plotFolder;                     // where a file to plot was last picked
    StatusProgress *m_progress = nullptr;
};
