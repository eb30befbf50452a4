// The Data Logging page: its controls queue one request in DLCue, and the
// timer's tick carries it out, Retrieve All among them. Formats and rules
// live in the logger library, the operations in loggerops.

#include "app/loggerpage.h"

#include "app/archiveactions.h"
#include "app/flagguard.h"
#include "app/loggerrequests.h"
#include "app/statusprogress.h"
#include "async/signalwait.h"
#include "logger/battery.h"
#include "logger/loggerformat.h"
#include "loggerops/loggerops.h"
#include "loggerops/retrieval.h"
#include "meter/commands.h"
#include "meter/meterclock.h"
#include "meter/version.h"
#include "widgets/editedmark.h"
#include "widgets/filedialogs.h"
#include "widgets/nightvision.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTimer>

#include <utility>

LoggerPage::LoggerPage(PageHost &host, const Widgets &widgets, ArchiveActions &archive, std::function<bool()> shown,
                       QObject *parent)
    : FormPage(host, parent), ui(widgets), m_archive(archive), m_shown(std::move(shown))
{
    m_triggerButtons = new QButtonGroup(this);
    m_triggerButtons->setObjectName(QStringLiteral("TriggerButtons"));
    for (int i = 0; i < int(ui.TriggerItems.size()); ++i)
        m_triggerButtons->addButton(ui.TriggerItems[i], i);

    // A mode is sent when the user selects it: by a click, or by the
    // accessibility interface's Toggle action (voice control, switch
    // access), which checks the button without a click. A click on the mode
    // already selected sends it too.
    connect(m_triggerButtons, &QButtonGroup::idToggled, this, &LoggerPage::triggerToggled);
    // Tab reaches the mode selected, never another one where a Space would
    // change the mode (Off stopping the logger): the others are one arrow
    // key away, as in any group of radio buttons.
    connect(m_triggerButtons, &QButtonGroup::idToggled, this, [this] {
        const int checked = m_triggerButtons->checkedId();
        for (QAbstractButton *button : m_triggerButtons->buttons())
            button->setFocusPolicy(checked < 0 || m_triggerButtons->id(button) == checked ? Qt::StrongFocus
                                                                                          : Qt::ClickFocus);
    });
    connect(m_triggerButtons, &QButtonGroup::idClicked, this, [this](int index) {
        if (std::exchange(m_toggledTrigger, -1) != index)
            TriggerGroupClick(index);
    });
    connect(ui.SetDeviceClock, &QPushButton::clicked, this, &LoggerPage::SetDeviceClockClick);
    connect(ui.DLTrigSeconds, &QLineEdit::textChanged, this, &LoggerPage::DLTrigSecondsChange);
    connect(ui.DLTrigMinutes, &QLineEdit::textChanged, this, &LoggerPage::DLTrigMinutesChange);
    connect(ui.DLThreshold, &QLineEdit::textChanged, this, &LoggerPage::DLThresholdChange);
    connect(ui.DLTrigSeconds, &QLineEdit::returnPressed, this, &LoggerPage::DLTrigSecondsKeyPress);
    connect(ui.DLTrigMinutes, &QLineEdit::returnPressed, this, &LoggerPage::DLTrigMinutesKeyPress);
    connect(ui.DLThreshold, &QLineEdit::returnPressed, this, &LoggerPage::DLThresholdKeyPress);
    connect(ui.DLLogOneButton, &QPushButton::clicked, this, &LoggerPage::DLLogOneButtonClick);
    connect(ui.DLEraseAllButton, &QPushButton::clicked, this, [this] { DLEraseAllButtonClick(); });
    connect(ui.LogFirstRecord, &QPushButton::clicked, this, &LoggerPage::LogFirstRecordClick);
    connect(ui.LogPreviousRecord, &QPushButton::clicked, this, &LoggerPage::LogPreviousRecordClick);
    connect(ui.LogNextRecord, &QPushButton::clicked, this, &LoggerPage::LogNextRecordClick);
    connect(ui.LogLastRecord, &QPushButton::clicked, this, &LoggerPage::LogLastRecordClick);
    connect(ui.DLBatteryCapacityComboBox, &QComboBox::currentTextChanged, this,
            &LoggerPage::DLBatteryCapacityComboBoxChange);
    connect(ui.DLRetrieveAllButton, &QPushButton::clicked, this, &LoggerPage::DLRetrieveAllButtonClick);
    connect(ui.DLCancelRetrieveButton, &QPushButton::clicked, this, &LoggerPage::DLCancelRetrieveButtonClick);
}

RequestTarget LoggerPage::currentTarget() const
{
    return {m_host.linkSettings(), m_loggerView.current()};
}

bool LoggerPage::queueRequest(const QString &request, std::optional<RequestTarget> target)
{
    if (m_host.link().isHeld()) {
        m_host.StatusMessage(busyRequestText(request), StatusColor::clYellow);
        return false;
    }
    if (target && !(*target == currentTarget())) {
        m_host.StatusMessage(droppedRequestText(request), StatusColor::clYellow);
        return false;
    }
    DLCue[0] = request;
    m_cueTarget = target.value_or(currentTarget());
    return true;
}

void LoggerPage::dropQueuedRequest()
{
    // The request the tick is carrying out ends by itself: its exchanges
    // stop once its view is gone.
    if (DLCue[0].isEmpty() || m_requestRunning)
        return;
    const QString request = std::exchange(DLCue[0], QString());
    m_host.StatusMessage(droppedRequestText(request), StatusColor::clYellow);
}

void LoggerPage::SetDeviceClockClick()
{
    queueRequest(kSetClock);
}

void LoggerPage::triggerToggled(int index, bool checked)
{
    if (!checked || m_settingTrigger)
        return;
    m_toggledTrigger = index;
    // A toggle that a click started is followed by that click at once.
    QTimer::singleShot(0, this, [this] { m_toggledTrigger = -1; });
    TriggerGroupClick(index);
}

void LoggerPage::TriggerGroupClick(int index)
{
    if (queueRequest(kChangeTrigger))
        DLCue[1] = QString::number(index);
    EstimateBatteryLife();
}

void LoggerPage::DLTrigSecondsChange()
{
    markEdited(ui.DLTrigSeconds, true);
}

void LoggerPage::DLTrigMinutesChange()
{
    markEdited(ui.DLTrigMinutes, true);
}

void LoggerPage::DLThresholdChange()
{
    markEdited(ui.DLThreshold, true);
}

void LoggerPage::queueSetting(QLineEdit *box, Setting setting, const QString &request)
{
    // A text that is no setting is not sent as 0: it stays marked, and the user is told.
    if (!settingCommand(setting, box->text())) {
        m_host.StatusMessage(notSentText(box->text()), StatusColor::clYellow);
        return;
    }
    if (queueRequest(request))
        markEdited(box, false);
}

void LoggerPage::DLTrigSecondsKeyPress()
{
    queueSetting(ui.DLTrigSeconds, Setting::TriggerSeconds, kSetTriggerSeconds);
}

void LoggerPage::DLTrigMinutesKeyPress()
{
    queueSetting(ui.DLTrigMinutes, Setting::TriggerMinutes, kSetTriggerMinutes);
}

void LoggerPage::DLThresholdKeyPress()
{
    queueSetting(ui.DLThreshold, Setting::Threshold, kSetTriggerThreshold);
}

void LoggerPage::DLLogOneButtonClick()
{
    queueRequest(kLogOneRecord);
}

QCoro::Task<> LoggerPage::DLEraseAllButtonClick()
{
    // What the archive holds of the store is told from the meter on the link
    // now: its serial number, count and newest record, read when the button
    // is pressed (the page's count may be old, the connection changed).
    const auto target = currentTarget();
    std::optional<ArchiveActions::ErasedStore> store;
    QString holds;
    if (QFileInfo::exists(m_archive.archiveFile())) {
        if (m_host.link().isHeld()) {
            m_host.StatusMessage(busyRequestText(QStringLiteral("Erase all")), StatusColor::clYellow);
            co_return;
        }
        QPointer<LoggerPage> self(this);
        store = co_await m_archive.storeOnLink();
        if (!self)
            co_return;
        if (store)
            holds = m_archive.archiveHoldsStore(*store);
    }
    // Window-modal, shown without a nested event loop; only OK queues the erase.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Erase all records"),
                                QStringLiteral("Erase entire database of records?\nAre you sure?\nCancel if not sure."),
                                QMessageBox::Ok | QMessageBox::Cancel, ui.DLEraseAllButton->window());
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
        m_archive.eraseConfirmed(store ? std::optional(store->serial) : std::nullopt);
        queueRequest(kEraseAll, target);
    });
    box->open();
}

void LoggerPage::LogFirstRecordClick()
{
    DLCurrentRecord = 0;
    queueRequest(kGetRecord);
}

void LoggerPage::LogPreviousRecordClick()
{
    DLCurrentRecord = DLCurrentRecord - 1;
    queueRequest(kGetRecord);
}

void LoggerPage::LogNextRecordClick()
{
    DLCurrentRecord = DLCurrentRecord + 1;
    queueRequest(kGetRecord);
}

void LoggerPage::LogLastRecordClick()
{
    DLCurrentRecord = recordCount() - 1;
    queueRequest(kGetRecord);
}

void LoggerPage::DLBatteryCapacityComboBoxChange()
{
    EstimateBatteryLife();
}

void LoggerPage::EstimateBatteryLife()
{
    const auto estimate =
        estimateBatteryLife(ui.DLBatteryCapacityComboBox->currentText(), m_triggerButtons->checkedId(),
                            ui.DLTrigSeconds->text(), ui.DLTrigMinutes->text(), m_host.pcTime());
    if (!estimate)
        return;
    ui.DLBatteryDurationTime->setText(estimate->duration);
    ui.DLBatteryDurationUntil->setText(estimate->until);
}

void LoggerPage::Timer1Timer()
{
    // A tick that finds the last one still running is dropped, never queued.
    if (!m_ticking)
        loggerTick();
}

QCoro::Task<> LoggerPage::loggerTick()
{
    FlagGuard ticking(m_ticking);
    const QDateTime instant = m_host.pcTime();
    if (!m_shown()) {
        DLRefreshed = false;
        co_return;
    }
    if (m_host.link().isHeld())
        co_return; // another operation holds the link: nothing may go out now
    m_tickView = m_loggerView.current();
    m_tickTarget = m_host.linkSettings();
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

QCoro::Task<std::optional<QString>> LoggerPage::loggerSend(QString command)
{
    // Nothing goes out for a view that was cleared (another meter chosen),
    // and what goes out reaches the meter the tick started for.
    if (!m_loggerView.isCurrent(m_tickView))
        co_return std::nullopt;
    const MeterLink::Exchange reply =
        co_await m_host.link().exchangeWith(m_tickTarget, std::move(command), kAnswerTimeoutMs);
    if (reply.kind < 0 || !m_loggerView.isCurrent(m_tickView))
        co_return std::nullopt;
    co_return reply.answer;
}

QCoro::Task<bool> LoggerPage::loggerPause(int ms)
{
    co_await pauseFor(this, ms);
    co_return m_loggerView.isCurrent(m_tickView);
}

QCoro::Task<> LoggerPage::refreshLoggerPage()
{
    // Each answer is shown as it comes: a read that stops leaves what came before it shown.
    const LoggerChannel channel{[this](QString command) { return loggerSend(std::move(command)); },
                                [this](int ms) { return loggerPause(ms); }};
    const std::function<void(const QString &, const QString &)> show = [this](const QString &command,
                                                                              const QString &answer) {
        if (command == MeterCommand::TriggerSettings)
            showTriggerSettings(parseTriggerSettings(answer));
        else if (command == MeterCommand::TriggerMode)
            showTriggerMode(parseTriggerMode(answer));
        else if (command == MeterCommand::RecordCount)
            capacityUpdate(parseRecordCount(answer).value_or(0));
    };
    const bool read = co_await readLoggerPage(channel, false, show);
    if (read)
        co_await showNewestRecord();
}

void LoggerPage::showTriggerSettings(const TriggerSettings &settings)
{
    ui.DLTrigSeconds->setText(QString::number(settings.seconds));
    ui.DLTrigMinutes->setText(QString::number(settings.minutes));
    ui.DLTrigSecondsCurrent->setText(QString::number(settings.secondsCurrent));
    ui.DLTrigMinutesCurrent->setText(QString::number(settings.minutesCurrent));
    ui.DLThreshold->setText(thresholdText(settings.threshold));
    for (QLineEdit *box : {ui.DLTrigSeconds, ui.DLTrigMinutes, ui.DLThreshold})
        markEdited(box, false); // the boxes show the meter's values now
}

void LoggerPage::showTriggerMode(std::optional<int> index)
{
    // A mode that could not be read leaves the selection, and the meter, alone.
    if (!index || *index == m_triggerButtons->checkedId())
        return;
    {
        FlagGuard program(m_settingTrigger);
        m_triggerButtons->button(*index)->setChecked(true);
    }
    TriggerGroupClick(*index);
}

void LoggerPage::capacityUpdate(qint32 count)
{
    // The bar cannot hold a count outside its range; the count is kept beside it.
    m_recordCount = count;
    auto *bar = ui.DLDBSizeProgressBar;
    bar->setValue(std::clamp(count, bar->minimum(), bar->maximum()));
    ui.DLDBSizeProgressBarText->setText(capacityText(count, bar->maximum()));
}

void LoggerPage::clearLoggerFigures()
{
    m_recordCount = 1;
    ui.DLDBSizeProgressBar->setValue(ui.DLDBSizeProgressBar->minimum());
    ui.DLDBSizeProgressBarText->clear();
    ui.LogRecordResult->clear();
}

QCoro::Task<> LoggerPage::showNewestRecord()
{
    if (recordCount() <= 0)
        co_return;
    DLCurrentRecord = recordCount() - 1;
    co_await LogRecordGet(DLCurrentRecord);
}

void LoggerPage::showLogLines(const QStringList &lines)
{
    ui.LogRecordResult->setPlainText(lines.join(u'\n'));
}

QCoro::Task<> LoggerPage::LogRecordGet(qint32 RecordNumber)
{
    RecordNumber = LimitInteger(RecordNumber, 0, recordCount() - 1);
    const auto answer = co_await loggerSend(recordRequest(RecordNumber));
    if (!answer)
        co_return;
    if (const auto record = parseRecordAnswer(*answer))
        showLogLines(recordViewerLines(RecordNumber, *record));
}

QCoro::Task<> LoggerPage::runLoggerRequest(QString request, QDateTime instant)
{
    if (request == kSetClock)
        co_await setClock(instant);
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
        co_await sendSetting(ui.DLTrigSeconds, Setting::TriggerSeconds);
    else if (request == kSetTriggerMinutes)
        co_await sendSetting(ui.DLTrigMinutes, Setting::TriggerMinutes);
    else if (request == kSetTriggerThreshold)
        co_await sendSetting(ui.DLThreshold, Setting::Threshold);
}

QCoro::Task<> LoggerPage::sendSetting(QLineEdit *box, Setting setting)
{
    // The box is read now, not when Enter was pressed; it may have changed since.
    const auto command = settingCommand(setting, box->text());
    if (!command) {
        m_host.StatusMessage(notSentText(box->text()), StatusColor::clYellow);
        markEdited(box, true);
        co_return;
    }
    co_await loggerSend(*command);
}

QCoro::Task<std::optional<QString>> LoggerPage::loggerSendThenPause(QString command)
{
    // Each await stands alone: GCC 12 mishandles co_await inside a condition.
    const auto answer = co_await loggerSend(std::move(command));
    if (!answer)
        co_return std::nullopt;
    const bool current = co_await loggerPause(0);
    co_return current ? answer : std::nullopt;
}

LoggerChannel LoggerPage::loggerChannel()
{
    // Every command of these operations is followed by one pass of the event loop.
    return {[this](QString command) { return loggerSendThenPause(std::move(command)); },
            [this](int ms) { return loggerPause(ms); }};
}

QCoro::Task<> LoggerPage::logOneRecord()
{
    const auto logged = co_await ::logOneRecord(loggerChannel());
    if (!logged)
        co_return;
    capacityUpdate(logged->count.value_or(0));
    co_await showNewestRecord();
}

QCoro::Task<> LoggerPage::eraseAll()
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
        m_archive.noteStoreErased();
}

void LoggerPage::DLRetrieveAllButtonClick()
{
    DLCancelRetrieve = false;
    m_retrieveTarget = currentTarget(); // the file is for this meter's records
    QFileDialog *dialog =
        rememberingFileDialog(ui.DLRetrieveAllButton->window(), "DLSaveDialog", QString(), &retrievalFolder);
    // The folder last used, else the user's documents (else home): never the
    // folder the program happened to be started in.
    if (retrievalFolder.isEmpty()) {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        dialog->setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
    }
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setOption(QFileDialog::DontConfirmOverwrite); // the window asks its own question
    dialog->selectFile(retrievalFileName(m_host.pcTime()));
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        if (result == QDialog::Accepted)
            retrievalFileChosen(dialog->selectedFiles().value(0));
    });
    DLSaveDialog = dialog;
    dialog->open(); // window-modal, no nested event loop; its answer comes through finished()
}

void LoggerPage::DLCancelRetrieveButtonClick()
{
    DLCancelRetrieve = true;
}

void LoggerPage::retrievalFileChosen(const QString &name)
{
    if (!QFileInfo::exists(name)) {
        if (queueRequest(kRetrieveAll, m_retrieveTarget))
            retrievalFile = name;
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("File exists"),
                                QStringLiteral("Overwrite file: ") + name + QStringLiteral(" ?"),
                                QMessageBox::Yes | QMessageBox::No, ui.DLRetrieveAllButton->window());
    box->setObjectName(QStringLiteral("FileExistsBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, name](int result) {
        if (result == QMessageBox::Yes && queueRequest(kRetrieveAll, m_retrieveTarget))
            retrievalFile = name;
    });
    box->open();
}

void LoggerPage::retrievalStopped(int errorNumber, const QString &error, const QString &name)
{
    m_host.diagnostic(QStringLiteral("ERROR! IORESULT: ") + QString::number(errorNumber));
    const QString text = QStringLiteral("Retrieval stopped: ") + error + QStringLiteral(" (") + name + u')';
    showLogLines({text});
    m_host.StatusMessage(text, StatusColor::clYellow);
}

QCoro::Task<> LoggerPage::retrieveAll()
{
    const QString name = retrievalFile;
    TargetLock target(m_host); // the meter and the connection stay as they are until the run ends
    RetrievalHooks hooks;
    hooks.cancelRequested = [this] { return DLCancelRetrieve; };
    hooks.countRead = [this](qint32 count) {
        m_host.progress().start(count);
        if (m_loggerView.isCurrent(m_tickView))
            capacityUpdate(count);
    };
    hooks.lineWritten = [this](qint32 record, qint32 total) {
        if (m_loggerView.isCurrent(m_tickView))
            showLogLines({retrievalProgressText(record, total)});
    };
    hooks.progress = [this](qint32 done, qint32) { m_host.progress().advance(done); };
    const RetrievalResult result = co_await retrieveRecords(m_host.link(), name, std::move(hooks));
    m_host.progress().finish();
    if (result.linkBusy) {
        m_host.StatusMessage(busyRequestText(kRetrieveAll), StatusColor::clYellow);
        co_return;
    }
    if (result.countUnreadable) {
        m_host.StatusMessage(kRetrievalNotStarted, StatusColor::clYellow);
        co_return;
    }
    DLCurrentRecord = result.lastRecord;
    if (result.error != NoRetrievalError) {
        retrievalStopped(result.error, result.errorText, name);
        co_return;
    }
    const bool partial = result.cancelled || result.stoppedAt;
    QStringList lines = {partial ? kPartiallyRetrieved : kRetrieved, name};
    if (result.notRead > 0)
        lines << recordsNotReadText(result.notRead, result.notReadNumbers);
    if (m_loggerView.isCurrent(m_tickView))
        showLogLines(lines);
    if (result.stoppedAt)
        m_host.StatusMessage(stoppedAnsweringText(*result.stoppedAt), StatusColor::clYellow);
    DLCancelRetrieve = false;
}

void LoggerPage::clear()
{
    m_loggerView.next();
    DLRefreshed = false;
    ui.LogRecordResult->clear();
    ui.UnitClock->clear();
    ui.ClockOffset->clear();
    ui.ClockWarning->clear();
    ui.PCClock->clear();
    m_archive.forgetClockWitness();
    dropQueuedRequest();
}
