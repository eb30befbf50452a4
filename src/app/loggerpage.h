#pragma once

#include "app/pagehost.h"
#include "app/viewgeneration.h"
#include "archive/archive.h"
#include "logger/loggerformat.h"
#include "loggerops/loggerops.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <optional>

class ArchiveActions;
class QButtonGroup;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// What a queued request was made for: the connection and the logger view of
// the moment. A request whose target is no longer the one shown is dropped.
struct RequestTarget {
    LinkSettings settings;
    quint64 view = 0;
    bool operator==(const RequestTarget &) const = default;
};

// The Data Logging page: its controls queue one request in DLCue for the meter, connection and page of the moment; the
// timer's tick carries it out (Retrieve All among them), reads the page afresh when it is shown, and shows the meter's
// clock otherwise. The page's figures (capacity, the record viewer, the clocks) are of one meter: those of another are
// cleared, never shown as this one's.
class LoggerPage : public FormPage
{
public:
    struct Widgets {
        std::array<QRadioButton *, 8> TriggerItems{};
        QPushButton *SetDeviceClock = nullptr;
        QLabel *PCClock = nullptr;
        QLabel *UnitClock = nullptr;
        QLabel *ClockOffset = nullptr;
        QLabel *ClockWarning = nullptr;
        QLineEdit *DLTrigSeconds = nullptr;
        QLineEdit *DLTrigMinutes = nullptr;
        QLineEdit *DLThreshold = nullptr;
        QLineEdit *DLTrigSecondsCurrent = nullptr;
        QLineEdit *DLTrigMinutesCurrent = nullptr;
        QPushButton *DLLogOneButton = nullptr;
        QPushButton *DLEraseAllButton = nullptr;
        QPushButton *DLRetrieveAllButton = nullptr;
        QPushButton *DLCancelRetrieveButton = nullptr;
        QComboBox *DLBatteryCapacityComboBox = nullptr;
        QLineEdit *DLBatteryDurationTime = nullptr;
        QLineEdit *DLBatteryDurationUntil = nullptr;
        QPlainTextEdit *LogRecordResult = nullptr;
        QPushButton *LogFirstRecord = nullptr;
        QPushButton *LogPreviousRecord = nullptr;
        QPushButton *LogNextRecord = nullptr;
        QPushButton *LogLastRecord = nullptr;
        QProgressBar *DLDBSizeProgressBar = nullptr;
        QLabel *DLDBSizeProgressBarText = nullptr;
    };
    // `shown` tells whether the page is on view for a meter with a logger:
    // the tick reads the page only then.
    LoggerPage(PageHost &host, const Widgets &widgets, ArchiveActions &archive, std::function<bool()> shown,
               QObject *parent);

    RequestTarget currentTarget() const;
    bool queueRequest(const QString &request, std::optional<RequestTarget> target = std::nullopt);
    // A queued request whose meter, connection or page is no longer the one
    // shown goes, with a message.
    void dropQueuedRequest();
    qint32 recordCount() const { return m_recordCount; }
    bool isTicking() const { return m_ticking; }
    // Forgets the figures read from a meter (another meter is behind the connection).
    void clearLoggerFigures();
    void showLogLines(const QStringList &lines);
    void clear() override;

    void Timer1Timer();
    QCoro::Task<> LogRecordGet(qint32 RecordNumber);
    void EstimateBatteryLife();
    void SetDeviceClockClick();
    void TriggerGroupClick(int index);
    void DLTrigSecondsChange();
    void DLTrigMinutesChange();
    void DLThresholdChange();
    void DLTrigSecondsKeyPress();
    void DLTrigMinutesKeyPress();
    void DLThresholdKeyPress();
    void DLLogOneButtonClick();
    QCoro::Task<> DLEraseAllButtonClick();
    void LogFirstRecordClick();
    void LogPreviousRecordClick();
    void LogNextRecordClick();
    void LogLastRecordClick();
    void DLBatteryCapacityComboBoxChange();
    void DLRetrieveAllButtonClick();
    void DLCancelRetrieveButtonClick();

    // Where a retrieval file was last chosen (remembered by the window), and
    // the file of the last retrieval queued (offered first to Plot Records…).
    QString retrievalFolder;
    QString retrievalFile;

    // The one request queued for the tick, in DLCue[0].
    std::array<QString, 11> DLCue;
    // The record the viewer shows, by number from the oldest.
    qint32 DLCurrentRecord = 0;
    // The page was read afresh since it was shown.
    bool DLRefreshed = false;
    // Cancel was asked of the retrieval or sync running.
    bool DLCancelRetrieve = false;
    // Open while the user chooses a retrieval file, and gone once the choice is made.
    QPointer<QFileDialog> DLSaveDialog;

private:
    void triggerToggled(int index, bool checked);
    QCoro::Task<> loggerTick();
    // Reads the page afresh: the trigger settings, the mode, the count and the newest record.
    QCoro::Task<> refreshLoggerPage();
    void showTriggerSettings(const TriggerSettings &settings);
    void showTriggerMode(std::optional<int> index);
    QCoro::Task<> clockDisplay(QDateTime instant);
    QCoro::Task<> setClock(QDateTime instant);
    QCoro::Task<> runLoggerRequest(QString request, QDateTime instant);
    QCoro::Task<> logOneRecord();
    QCoro::Task<> eraseAll();
    QCoro::Task<> sendSetting(QLineEdit *box, Setting setting);
    // An exchange of the tick; nothing when it could not be sent (another
    // caller holds the link) or the page was cleared meanwhile.
    QCoro::Task<std::optional<QString>> loggerSend(QString command);
    // Lets the window run for `ms`; false when the page was cleared meanwhile.
    QCoro::Task<bool> loggerPause(int ms);
    // An exchange of the tick, then one pass of the event loop.
    QCoro::Task<std::optional<QString>> loggerSendThenPause(QString command);
    LoggerChannel loggerChannel();
    void queueSetting(QLineEdit *box, Setting setting, const QString &request);
    void capacityUpdate(qint32 count);
    QCoro::Task<> showNewestRecord();
    void retrievalFileChosen(const QString &name);
    QCoro::Task<> retrieveAll();
    void retrievalStopped(int errorNumber, const QString &error, const QString &name);

    const Widgets ui;
    ArchiveActions &m_archive;
    std::function<bool()> m_shown;
    QButtonGroup *m_triggerButtons = nullptr;
    ViewGeneration m_loggerView;    // the record viewer, clocks and capacity
    quint64 m_tickView = 0;         // the logger view the running tick writes to
    LinkSettings m_tickTarget;      // the connection every exchange of the running tick goes to
    RequestTarget m_cueTarget;      // what the request in DLCue[0] was made for
    RequestTarget m_retrieveTarget; // what Retrieve All was clicked for, while its dialog is open
    bool m_requestRunning = false;
    bool m_settingTrigger = false; // the program, not the user, selects a trigger mode
    int m_toggledTrigger = -1;     // the mode just toggled, so that the click that follows is not sent twice
    bool m_ticking = false;
    qint32 m_recordCount = 1; // as the capacity bar starts
    // The connection and meter the capacity and the record viewer were last
    // read from: the figures of another meter are cleared, not shown as this one's.
    std::optional<LinkSettings> m_loggerFiguresTarget;
};
