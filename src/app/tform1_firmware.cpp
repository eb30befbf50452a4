// The Firmware page's loader: a file is checked whole before the meter is
// reset into its loader, then sent line by line with the link held from the
// reset to the last line.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/flagguard.h"
#include "app/statusprogress.h"
#include "async/signalwait.h"
#include "firmware/firmwarefile.h"
#include "widgets/filedialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace {
constexpr int kResetSteps = 20; // 21 steps of 50 ms, 0 to 20
constexpr int kResetStepMs = 50;
constexpr int kAfterLineMs = 10;
constexpr int kSilentLinesToStop = 3; // a meter that misses this many lines in a row is not loading
const QString kResetByte = QString(QChar(0x19));

QString ioErrorText(const QString &name)
{
    return QStringLiteral("File: ") + name + QStringLiteral(" IOERROR!");
}
} // namespace

void TForm1::connectFirmwarePage()
{
    connect(ui->SelectFirmware, &QPushButton::clicked, this, &TForm1::SelectFirmwareClick);
    connect(ui->FirmwareFile, &QLineEdit::textChanged, this, &TForm1::FirmwareFileChange);
    connect(ui->LoadFirmware, &QPushButton::clicked, this, [this] { LoadFirmwareClick(); });
}

void TForm1::SelectFirmwareClick()
{
    QFileDialog *dialog = rememberingFileDialog(this, "SelectFirmwareDialog", QString(), &m_firmwareFolder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("hex (*.hex)"));
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return;
        FirmwareFileName = dialog->selectedFiles().first();
        ui->FirmwareFile->setText(FirmwareFileName);
        FirmwareFileChange();
        StatusMessage(QStringLiteral("Selected file: ") + ui->FirmwareFile->text(), StatusColor::clBtnFace);
    });
    SelectFirmwareDialog = dialog;
    dialog->open(); // window-modal, no nested event loop; the choice comes through finished()
}

void TForm1::FirmwareFileChange()
{
    ui->LoadFirmware->setEnabled(!ui->FirmwareFile->text().isEmpty() && !m_loadingFirmware);
}

QCoro::Task<> TForm1::LoadFirmwareClick()
{
    const QString name = ui->FirmwareFile->text();
    if (!QFileInfo::exists(name)) {
        ui->ResetForFirmwareProgressBar->setValue(0);
        ui->LoadFirmwareProgressBar->setValue(0);
        StatusMessage(QStringLiteral("File ") + name + QStringLiteral(" does not exist!"), StatusColor::clYellow);
        co_return;
    }
    if (m_loadingFirmware || m_link->isHeld()) {
        StatusMessage(MeterLink::busyText(QStringLiteral("firmware")), StatusColor::clYellow);
        co_return;
    }
    QString stopped;
    {
        FlagGuard loading(m_loadingFirmware);
        TargetLock target(*this); // the meter the load starts on is the one it ends on
        ui->LoadFirmware->setEnabled(false);
        ui->SelectFirmware->setEnabled(false);
        stopped = co_await loadFirmwareFile(name);
    }
    ui->SelectFirmware->setEnabled(true);
    FirmwareFileChange();
    if (stopped.isEmpty())
        StatusMessage(QStringLiteral("Firmware loaded."), StatusColor::clBtnFace);
    else
        StatusMessage(stopped, StatusColor::clYellow);
}

QCoro::Task<QString> TForm1::loadFirmwareFile(QString name)
{
    // The file is read once and checked whole, off the window's thread,
    // before the meter is reset: a meter reset into its loader for a file it
    // cannot take is left without firmware. The lines sent are the ones
    // checked, whatever happens to the file meanwhile.
    auto *reading = new QFutureWatcher<FirmwareCheck>(this);
    reading->setFuture(QtConcurrent::run(readFirmwareFile, name));
    SignalWait read(reading, &QFutureWatcherBase::finished, std::chrono::milliseconds(-1));
    co_await read;
    const FirmwareCheck check = reading->result();
    delete reading;
    if (check.tooLarge || check.readFailed || check.badLine) {
        // A refused file sends nothing: the bars do not stay full from a load before.
        ui->ResetForFirmwareProgressBar->setValue(0);
        ui->LoadFirmwareProgressBar->setValue(0);
    }
    if (check.tooLarge)
        co_return QStringLiteral("File ") + name + QStringLiteral(" is too large for a firmware file.");
    if (check.readFailed)
        co_return ioErrorText(name);
    if (check.badLine)
        co_return QStringLiteral("File %1 is not a valid Intel HEX file (line %2).").arg(name).arg(*check.badLine);
    ui->LoadFirmwareProgressBar->setMaximum(check.lines);

    const bool held = co_await m_link->hold();
    if (!held)
        co_return MeterLink::busyText(QStringLiteral("firmware"));
    m_progress->start(kResetSteps + 1 + check.lines);
    const QString stopped = co_await transferFirmware(check.content);
    m_link->release();
    m_progress->finish();
    co_return stopped;
}

QCoro::Task<QString> TForm1::transferFirmware(QList<QByteArray> lines)
{
    StatusMessage(QStringLiteral("Resetting unit ..."), StatusColor::clBtnFace);
    co_await pauseFor(this, 0);
    // The reset opens and closes its own connection; the meter restarts into its loader.
    co_await m_link->openHeld();
    co_await m_link->exchange(kResetByte, true, 1, false);
    m_link->closeHeld();
    for (int step = 0; step <= kResetSteps; ++step) {
        co_await pauseFor(this, kResetStepMs);
        ui->ResetForFirmwareProgressBar->setValue(step);
        m_progress->advance(step + 1);
    }
    StatusMessage(QStringLiteral("Unit should have been reset ..."), StatusColor::clBtnFace);
    ui->LoadFirmwareProgressBar->setValue(0);
    StatusMessage(QStringLiteral("Loading firmware ..."), StatusColor::clBtnFace);

    const int lineCount = int(lines.size());
    const auto noAnswer = [lineCount](int line) {
        return QStringLiteral("Firmware load stopped: no answer from the meter at line %1 of %2.")
            .arg(line)
            .arg(lineCount);
    };
    co_await m_link->openHeld();
    if (!m_link->isLinkUp())
        co_return noAnswer(1);
    int number = 0;
    int silent = 0;          // non-blank lines in a row without an answer
    int firstSilent = 0;     // where that run began
    int firstUnanswered = 0; // the first line of the load without an answer
    for (const QByteArray &line : lines) {
        ++number;
        // A blank line is no record: nothing goes out and nothing comes back.
        if (!line.isEmpty()) {
            m_link->discardInput(); // an answer that came late is not this line's
            const MeterLink::Exchange reply =
                co_await m_link->exchange(QString::fromLatin1(line), true, kAnswerTimeoutMs, true);
            if (reply.answered) {
                silent = 0;
            } else {
                if (silent++ == 0)
                    firstSilent = number;
                if (firstUnanswered == 0)
                    firstUnanswered = number;
                if (silent == kSilentLinesToStop)
                    co_return noAnswer(firstSilent);
            }
        }
        ui->LoadFirmwareProgressBar->setValue(number);
        m_progress->advance(kResetSteps + 1 + number);
        if (!line.isEmpty())
            co_await pauseFor(this, kAfterLineMs);
    }
    // Loaded means every line reached the meter and was answered.
    if (firstUnanswered != 0)
        co_return QStringLiteral("Firmware not loaded: no answer from the meter at line %1 of %2.")
            .arg(firstUnanswered)
            .arg(lineCount);
    co_return QString();
}
