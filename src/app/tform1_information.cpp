// The Information page: the meter's version, a reading, and the
// calibration lock.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/loggerpage.h"

#include "link/meterask.h"
#include "meter/commands.h"
#include "meter/lock.h"
#include "meter/reading.h"
#include "meter/version.h"

// Asks the meter for its version, a reading and its calibration lock, and shows the answers. Each
// query takes a number from its own view before waiting, and its answer is shown only while that
// number is current, so a newer request displaces an older one. The version answer also sets
// SelectedModel, which decides the visible tabs, the lock check and the layout of a reading.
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
    MeterLink::Exchange reply;
    // Only the text goes back to askVersion; reply keeps the whole exchange, whose connection kind
    // is needed below. Both outlive the awaited call because they are locals of this coroutine.
    const std::function<QCoro::Task<QString>()> ask = [this, &reply]() -> QCoro::Task<QString> {
        reply = co_await m_link->exchange(MeterCommand::Version, false, kAnswerTimeoutMs, true);
        co_return reply.answer;
    };
    const std::function<bool()> askAgain = [this, query] { return m_versionView.isCurrent(query); };
    const VersionAnswer version = co_await askVersion(ask, askAgain);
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
    // A first identification or the same serial number keeps the logger figures.
    if (m_identifiedSerial && *m_identifiedSerial != version.serial)
        m_logger->clearLoggerFigures(); // another meter behind the same connection
    m_identifiedSerial = version.serial;
    m_dataPages->setShown(DataLoggingPage, hasDataLogger(SelectedModel));
    m_dataPages->setShown(GPSPage, hasGps(SelectedModel));
    ui->CheckLockResult->clear();
    // A lock check still waiting is made stale, or its answer would refill the field just cleared.
    m_lockView.next();
    const bool lockCheck = lockCheckApplies(SelectedModel, reply.kind);
    ui->CheckLock->setEnabled(lockCheck);
    ui->CheckLockResult->setEnabled(lockCheck);
}

QCoro::Task<> TForm1::GetReading()
{
    ui->ReadingListBox->clear();
    const quint64 query = m_readingView.next();
    // Zero means no model is identified yet; if the version query fails too, the reading is still
    // requested with model 0.
    if (SelectedModel == 0)
        co_await GetVersion();
    const qint32 model = SelectedModel; // the layout follows the model as identified here
    const QString answer = co_await SendGet(MeterCommand::Reading, false, kAnswerTimeoutMs, true);
    if (m_readingView.isCurrent(query))
        ui->ReadingListBox->addItems(readingLines(answer, model));
}

QCoro::Task<> TForm1::CheckLockClick()
{
    const quint64 query = m_lockView.next();
    const QString answer = co_await SendGet(MeterCommand::CalibrationLock, false, kAnswerTimeoutMs, true);
    // Tested before either output, so a stale answer leaves the status line alone as well.
    if (!m_lockView.isCurrent(query))
        co_return;
    StatusMessage(answer, StatusColor::clBtnFace);
    ui->CheckLockResult->setText(lockState(answer));
}
