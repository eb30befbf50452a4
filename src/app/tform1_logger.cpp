// The Data Logging page: its controls queue one request in DLCue, and the
// timer's tick carries it out. Formats and rules live in the logger library.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/archiveactions.h"

#include "app/flagguard.h"
#include "app/loggerrequests.h"
#include "async/signalwait.h"
#include "logger/battery.h"
#include "logger/loggerformat.h"
#include "loggerops/loggerops.h"
#include "meter/commands.h"
#include "meter/version.h"
#include "widgets/nightvision.h"

#include <QButtonGroup>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace {} // namespace

void TForm1::connectLoggerPage()
{
    // A mode is sent when the user selects it: by a click, or by the
    // accessibility interface's Toggle action (voice control, switch
    // access), which checks the button without a click. A click on the mode
    // already selected sends it too.
    connect(m_triggerButtons, &QButtonGroup::idToggled, this, &TForm1::triggerToggled);
    connect(m_triggerButtons, &QButtonGroup::idClicked, this, [this](int index) {
        if (std::exchange(m_toggledTrigger, -1) != index)
            TriggerGroupClick(index);
    });
    connect(ui->SetDeviceClock, &QPushButton::clicked, this, &TForm1::SetDeviceClockClick);
    connect(ui->DLTrigSeconds, &QLineEdit::textChanged, this, &TForm1::DLTrigSecondsChange);
    connect(ui->DLTrigMinutes, &QLineEdit::textChanged, this, &TForm1::DLTrigMinutesChange);
    connect(ui->DLThreshold, &QLineEdit::textChanged, this, &TForm1::DLThresholdChange);
    connect(ui->DLTrigSeconds, &QLineEdit::returnPressed, this, &TForm1::DLTrigSecondsKeyPress);
    connect(ui->DLTrigMinutes, &QLineEdit::returnPressed, this, &TForm1::DLTrigMinutesKeyPress);
    connect(ui->DLThreshold, &QLineEdit::returnPressed, this, &TForm1::DLThresholdKeyPress);
    connect(ui->DLLogOneButton, &QPushButton::clicked, this, &TForm1::DLLogOneButtonClick);
    connect(ui->DLEraseAllButton, &QPushButton::clicked, this, [this] { DLEraseAllButtonClick(); });
    connect(ui->LogFirstRecord, &QPushButton::clicked, this, &TForm1::LogFirstRecordClick);
    connect(ui->LogPreviousRecord, &QPushButton::clicked, this, &TForm1::LogPreviousRecordClick);
    connect(ui->LogNextRecord, &QPushButton::clicked, this, &TForm1::LogNextRecordClick);
    connect(ui->LogLastRecord, &QPushButton::clicked, this, &TForm1::LogLastRecordClick);
    connect(ui->DLBatteryCapacityComboBox, &QComboBox::currentTextChanged, this,
            &TForm1::DLBatteryCapacityComboBoxChange);
    connect(ui->DLRetrieveAllButton, &QPushButton::clicked, this, &TForm1::DLRetrieveAllButtonClick);
    connect(ui->DLCancelRetrieveButton, &QPushButton::clicked, this, &TForm1::DLCancelRetrieveButtonClick);
}

TForm1::RequestTarget TForm1::currentTarget() const
{
    return {linkSettings(), m_loggerView.current()};
}

bool TForm1::queueRequest(const QString &request, std::optional<RequestTarget> target)
{
    if (m_link->isHeld()) {
        StatusMessage(busyRequestText(request), StatusColor::clYellow);
        return false;
    }
    if (target && !(*target == currentTarget())) {
        StatusMessage(droppedRequestText(request), StatusColor::clYellow);
        return false;
    }
    DLCue[0] = request;
    m_cueTarget = target.value_or(currentTarget());
    return true;
}

void TForm1::dropQueuedRequest()
{
    // The request the tick is carrying out ends by itself: its exchanges
    // stop once its view is gone.
    if (DLCue[0].isEmpty() || m_requestRunning)
        return;
    const QString request = std::exchange(DLCue[0], QString());
    StatusMessage(droppedRequestText(request), StatusColor::clYellow);
}

void TForm1::SetDeviceClockClick()
{
    queueRequest(kSetClock);
}

void TForm1::triggerToggled(int index, bool checked)
{
    if (!checked || m_settingTrigger)
        return;
    m_toggledTrigger = index;
    // A toggle that a click started is followed by that click at once.
    QTimer::singleShot(0, this, [this] { m_toggledTrigger = -1; });
    TriggerGroupClick(index);
}

void TForm1::TriggerGroupClick(int index)
{
    if (queueRequest(kChangeTrigger))
        DLCue[1] = QString::number(index);
    EstimateBatteryLife();
}

void TForm1::setEdited(QLineEdit *box, bool edited)
{
    // Fuchsia (dark crimson in night vision): typed, not sent yet. An
    // unmarked box follows the application's palette.
    box->setProperty("edited", edited);
    QPalette palette;
    if (edited)
        palette.setColor(QPalette::Base, NightVision::instance().edited());
    box->setPalette(palette);
    // The mark is a colour; assistive tools get it in words.
    const QString hint = box->toolTip();
    const QString mark = QStringLiteral("Changed, not sent yet.");
    box->setAccessibleDescription(edited ? (hint.isEmpty() ? mark : hint + u' ' + mark) : hint);
}

void TForm1::DLTrigSecondsChange()
{
    setEdited(ui->DLTrigSeconds, true);
}

void TForm1::DLTrigMinutesChange()
{
    setEdited(ui->DLTrigMinutes, true);
}

void TForm1::DLThresholdChange()
{
    setEdited(ui->DLThreshold, true);
}

void TForm1::queueSetting(QLineEdit *box, Setting setting, const QString &request)
{
    // A text that is no setting is not sent as 0: it stays marked, and the user is told.
    if (!settingCommand(setting, box->text())) {
        StatusMessage(notSentText(box->text()), StatusColor::clYellow);
        return;
    }
    if (queueRequest(request))
        setEdited(box, false);
}

void TForm1::DLTrigSecondsKeyPress()
{
    queueSetting(ui->DLTrigSeconds, Setting::TriggerSeconds, kSetTriggerSeconds);
}

void TForm1::DLTrigMinutesKeyPress()
{
    queueSetting(ui->DLTrigMinutes, Setting::TriggerMinutes, kSetTriggerMinutes);
}

void TForm1::DLThresholdKeyPress()
{
    queueSetting(ui->DLThreshold, Setting::Threshold, kSetTriggerThreshold);
}

void TForm1::DLLogOneButtonClick()
{
    queueRequest(kLogOneRecord);
}

QCoro::Task<> TForm1::DLEraseAllButtonClick()
{
    // What the archive holds of the store is told from the meter on the link
    // now: its serial number, count and newest record, read when the button
    // is pressed (the page's count may be old, the connection changed).
    const auto target = currentTarget();
    std::optional<ArchiveActions::ErasedStore> store;
    QString holds;
    if (QFileInfo::exists(m_archive->archiveFile())) {
        if (m_link->isHeld()) {
            StatusMessage(busyRequestText(QStringLiteral("Erase all")), StatusColor::clYellow);
            co_return;
        }
        QPointer<TForm1> self(this);
        store = co_await m_archive->storeOnLink();
        if (!self)
            co_return;
        if (store)
            holds = m_archive->archiveHoldsStore(*store);
    }
    // Window-modal, shown without a nested event loop; only OK queues the erase.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Erase all records"),
                                QStringLiteral("Erase entire database of records?\nAre you sure?\nCancel if not sure."),
                                QMessageBox::Ok | QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("EraseAllBox"));
    box->setDefaultButton(QMessageBox::Cancel); // Enter does not erase
    box->setEscapeButton(QMessageBox::Cancel);
    box->setInformativeText(holds);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The erase is for the meter the question was asked about; its epoch in
    // the archive is that meter's.
    connect(box, &QMessageBox::finished, this, [this, target, store](int result) {
        if (result != QMessageBox::Ok)
            return;
        m_archive->eraseConfirmed(store ? std::optional(store->serial) : std::nullopt);
        queueRequest(kEraseAll, target);
    });
    box->open();
}

void TForm1::LogFirstRecordClick()
{
    DLCurrentRecord = 0;
    queueRequest(kGetRecord);
}

void TForm1::LogPreviousRecordClick()
{
    DLCurrentRecord = DLCurrentRecord - 1;
    queueRequest(kGetRecord);
}

void TForm1::LogNextRecordClick()
{
    DLCurrentRecord = DLCurrentRecord + 1;
    queueRequest(kGetRecord);
}

void TForm1::LogLastRecordClick()
{
    DLCurrentRecord = recordCount() - 1;
    queueRequest(kGetRecord);
}

void TForm1::DLBatteryCapacityComboBoxChange()
{
    EstimateBatteryLife();
}

void TForm1::EstimateBatteryLife()
{
    const auto estimate =
        estimateBatteryLife(ui->DLBatteryCapacityComboBox->currentText(), m_triggerButtons->checkedId(),
                            ui->DLTrigSeconds->text(), ui->DLTrigMinutes->text(), now());
    if (!estimate)
        return;
    ui->DLBatteryDurationTime->setText(estimate->duration);
    ui->DLBatteryDurationUntil->setText(estimate->until);
}

void TForm1::Timer1Timer()
{
    // A tick that finds the last one still running is dropped, never queued.
    if (!m_ticking)
        loggerTick();
}

QCoro::Task<> TForm1::loggerTick()
{
    FlagGuard ticking(m_ticking);
    const QDateTime instant = now();
    if (m_dataPages->currentIndex() != DataLoggingPage || !hasDataLogger(SelectedModel)) {
        DLRefreshed = false;
        co_return;
    }
    if (m_link->isHeld())
        co_return; // another operation holds the link: nothing may go out now
    m_tickView = m_loggerView.current();
    m_tickTarget = linkSettings();
    if (m_loggerFiguresTarget && !(*m_loggerFiguresTarget == m_tickTarget)) {
        // Another connection: the count and records shown are another
        // meter's, and the page is read afresh from this one.
        clearLoggerFigures();
        DLRefreshed = false;
    }
    m_loggerFiguresTarget = m_tickTarget;
    if (!DLRefreshed) {
        co_await refreshLoggerPage();
        if (m_loggerView.isCurrent(m_tickView))
            DLRefreshed = true;
        co_return;
    }
    if (kRequests.contains(DLCue[0])) {
        if (!(m_cueTarget == currentTarget())) {
            dropQueuedRequest();
            co_return;
        }
        FlagGuard running(m_requestRunning);
        co_await runLoggerRequest(DLCue[0], instant);
        DLCue[0].clear(); // consumed, whatever came of it
        co_return;
    }
    co_await clockDisplay(instant);
}

QCoro::Task<std::optional<QString>> TForm1::loggerSend(QString command)
{
    // Nothing goes out for a view that was cleared (another meter chosen),
    // and what goes out reaches the meter the tick started for.
    if (!m_loggerView.isCurrent(m_tickView))
        co_return std::nullopt;
    const MeterLink::Exchange reply = co_await m_link->exchangeWith(m_tickTarget, std::move(command), kAnswerTimeoutMs);
    if (reply.kind < 0 || !m_loggerView.isCurrent(m_tickView))
        co_return std::nullopt;
    co_return reply.answer;
}

QCoro::Task<bool> TForm1::loggerPause(int ms)
{
    co_await pauseFor(this, ms);
    co_return m_loggerView.isCurrent(m_tickView);
}

QCoro::Task<> TForm1::refreshLoggerPage()
{
    const auto limits = co_await loggerSend(MeterCommand::TriggerSettings);
    if (!limits)
        co_return;
    const TriggerSettings settings = parseTriggerSettings(*limits);
    ui->DLTrigSeconds->setText(QString::number(settings.seconds));
    ui->DLTrigMinutes->setText(QString::number(settings.minutes));
    ui->DLTrigSecondsCurrent->setText(QString::number(settings.secondsCurrent));
    ui->DLTrigMinutesCurrent->setText(QString::number(settings.minutesCurrent));
    ui->DLThreshold->setText(thresholdText(settings.threshold));
    for (QLineEdit *box : {ui->DLTrigSeconds, ui->DLTrigMinutes, ui->DLThreshold})
        setEdited(box, false); // the boxes show the meter's values now

    const auto mode = co_await loggerSend(MeterCommand::TriggerMode);
    if (!mode)
        co_return;
    // A mode that could not be read leaves the selection, and the meter, alone.
    if (const auto index = parseTriggerMode(*mode); index && *index != m_triggerButtons->checkedId()) {
        {
            FlagGuard program(m_settingTrigger);
            m_triggerButtons->button(*index)->setChecked(true);
        }
        TriggerGroupClick(*index);
    }

    const auto count = co_await loggerSend(MeterCommand::RecordCount);
    if (!count)
        co_return;
    capacityUpdate(parseRecordCount(*count).value_or(0));
    co_await showNewestRecord();
}

void TForm1::capacityUpdate(qint32 count)
{
    // The bar cannot hold a count outside its range; the count is kept beside it.
    m_recordCount = count;
    auto *bar = ui->DLDBSizeProgressBar;
    bar->setValue(std::clamp(count, bar->minimum(), bar->maximum()));
    ui->DLDBSizeProgressBarText->setText(capacityText(count, bar->maximum()));
}

void TForm1::clearLoggerFigures()
{
    m_recordCount = 1;
    ui->DLDBSizeProgressBar->setValue(ui->DLDBSizeProgressBar->minimum());
    ui->DLDBSizeProgressBarText->clear();
    ui->LogRecordResult->clear();
    m_shownRecord.reset();
}

QCoro::Task<> TForm1::showNewestRecord()
{
    if (recordCount() <= 0)
        co_return;
    DLCurrentRecord = recordCount() - 1;
    co_await LogRecordGet(DLCurrentRecord);
}

void TForm1::showLogLines(const QStringList &lines)
{
    ui->LogRecordResult->setPlainText(lines.join(u'\n'));
}

QCoro::Task<> TForm1::LogRecordGet(qint32 RecordNumber)
{
    RecordNumber = LimitInteger(RecordNumber, 0, recordCount() - 1);
    const auto answer = co_await loggerSend(recordRequest(RecordNumber));
    if (!answer)
        co_return;
    if (const auto record = parseRecordAnswer(*answer))
        showLogLines(recordViewerLines(RecordNumber, *record));
    if (const auto record = parseStoredRecord(*answer))
        m_shownRecord = {RecordNumber, *record};
    else
        m_shownRecord.reset();
}

QCoro::Task<> TForm1::clockDisplay(QDateTime instant)
{
    const auto clock = co_await loggerSend(MeterCommand::MeterClock);
    if (!clock)
        co_return;
    ui->UnitClock->setText(unitClockText(*clock));
    ui->PCClock->setText(pcClockText(instant));
}

QCoro::Task<> TForm1::runLoggerRequest(QString request, QDateTime instant)
{
    if (request == kSetClock)
        co_await loggerSend(clockCommand(instant));
    else if (request == kLogOneRecord)
        co_await logOneRecord();
    else if (request == kEraseAll)
        co_await eraseAll();
    else if (request == kGetRecord) {
        // An empty store has no record to ask for.
        if (recordCount() <= 0)
            showLogLines({kNoRecordsStored});
        else
            co_await LogRecordGet(DLCurrentRecord);
    } else if (request == kRetrieveAll)
        co_await retrieveAll();
    else if (request == kChangeTrigger)
        co_await loggerSend(triggerModeCommand(DLCue[1]));
    else if (request == kSetTriggerSeconds)
        co_await sendSetting(ui->DLTrigSeconds, Setting::TriggerSeconds);
    else if (request == kSetTriggerMinutes)
        co_await sendSetting(ui->DLTrigMinutes, Setting::TriggerMinutes);
    else if (request == kSetTriggerThreshold)
        co_await sendSetting(ui->DLThreshold, Setting::Threshold);
}

QCoro::Task<> TForm1::sendSetting(QLineEdit *box, Setting setting)
{
    // The box is read now, not when Enter was pressed; it may have changed since.
    const auto command = settingCommand(setting, box->text());
    if (!command) {
        StatusMessage(notSentText(box->text()), StatusColor::clYellow);
        setEdited(box, true);
        co_return;
    }
    co_await loggerSend(*command);
}

QCoro::Task<std::optional<QString>> TForm1::loggerSendThenPause(QString command)
{
    // Each await stands alone: GCC 12 mishandles co_await inside a condition.
    const auto answer = co_await loggerSend(std::move(command));
    if (!answer)
        co_return std::nullopt;
    const bool current = co_await loggerPause(0);
    co_return current ? answer : std::nullopt;
}

LoggerChannel TForm1::loggerChannel()
{
    // Every command of these operations is followed by one pass of the event loop.
    return {[this](QString command) { return loggerSendThenPause(std::move(command)); },
            [this](int ms) { return loggerPause(ms); }};
}

QCoro::Task<> TForm1::logOneRecord()
{
    const auto logged = co_await ::logOneRecord(loggerChannel());
    if (!logged)
        co_return;
    capacityUpdate(logged->count.value_or(0));
    co_await showNewestRecord();
}

QCoro::Task<> TForm1::eraseAll()
{
    showLogLines({kErasing});
    const bool current = co_await loggerPause(0);
    if (!current)
        co_return;
    const auto result = co_await eraseStore(loggerChannel());
    if (!result)
        co_return;
    if (result->count)
        capacityUpdate(*result->count);
    showLogLines({result->message});
    if (result->message == kErased)
        m_archive->noteStoreErased();
}
