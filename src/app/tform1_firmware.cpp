// The Firmware page's loader: a file is checked whole before the meter is
// reset into its loader, then sent line by line with the link held from the
// reset to the last line.

#include "tform1.h"

#include "ui_tform1.h"

#include "firmwarefile.h"
#include "flagguard.h"
#include "signalwait.h"
#include "statusprogress.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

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
    connect(SelectFirmwareDialog, &QFileDialog::finished, this, [this](int result) {
        if (result != QDialog::Accepted || SelectFirmwareDialog->selectedFiles().isEmpty())
            return;
        FirmwareFileName = SelectFirmwareDialog->selectedFiles().first();
        ui->FirmwareFile->setText(FirmwareFileName);
        FirmwareFileChange();
        StatusMessage(QStringLiteral("Selected file: ") + ui->FirmwareFile->text(), StatusColor::clBtnFace);
    });
}

void TForm1::SelectFirmwareClick()
{
    SelectFirmwareDialog->open(); // window-modal, no nested event loop; the choice comes through finished()
}

void TForm1::FirmwareFileChange()
{
    ui->LoadFirmware->setEnabled(!ui->FirmwareFile->text().isEmpty() && !m_loadingFirmware);
}

QCoro::Task<> TForm1::LoadFirmwareClick()
{
    const QString name = ui->FirmwareFile->text();
    if (!QFileInfo::exists(name)) {
        StatusMessage(QStringLiteral("File ") + name + QStringLiteral(" does not exist!"), StatusColor::clYellow);
        co_return;
    }
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        StatusMessage(ioErrorText(name), StatusColor::clYellow);
        co_return;
    }
    // The whole file is checked before the meter is reset: a meter reset
    // into its loader for a file it cannot take is left without firmware.
    const FirmwareCheck check = checkFirmwareFile(file);
    if (check.readFailed) {
        StatusMessage(ioErrorText(name), StatusColor::clYellow);
        co_return;
    }
    if (check.badLine) {
        StatusMessage(QStringLiteral("File %1 is not a valid Intel HEX file (line %2).").arg(name).arg(*check.badLine),
                      StatusColor::clYellow);
        co_return;
    }
    ui->LoadFirmwareProgressBar->setMaximum(check.lines);

    const bool held = co_await m_link->hold();
    if (!held) {
        StatusMessage(MeterLink::busyText(QStringLiteral("firmware")), StatusColor::clBtnFace);
        co_return;
    }
    QString stopped;
    {
        FlagGuard loading(m_loadingFirmware);
        ui->LoadFirmware->setEnabled(false);
        ui->SelectFirmware->setEnabled(false);
        m_progress->start(kResetSteps + 1 + check.lines);
        stopped = co_await transferFirmware(file, check.lines);
        m_link->release();
        m_progress->finish();
    }
    ui->SelectFirmware->setEnabled(true);
    FirmwareFileChange();
    if (stopped.isEmpty())
        StatusMessage(QStringLiteral("Firmware loaded."), StatusColor::clBtnFace);
    else
        StatusMessage(stopped, StatusColor::clYellow);
}

QCoro::Task<QString> TForm1::transferFirmware(QFile &file, int lineCount)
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

    const auto noAnswer = [lineCount](int line) {
        return QStringLiteral("Firmware load stopped: no answer from the meter at line %1 of %2.")
            .arg(line)
            .arg(lineCount);
    };
    co_await m_link->openHeld();
    if (!m_link->isLinkUp())
        co_return noAnswer(1);
    if (!file.seek(0))
        co_return ioErrorText(file.fileName());
    FirmwareLines lines(file);
    int sent = 0;
    int silent = 0;
    while (const auto line = lines.next()) {
        ++sent;
        const MeterLink::Exchange reply = co_await m_link->exchange(QString::fromLatin1(*line), true, 1000, true);
        silent = reply.answered ? 0 : silent + 1;
        if (silent == kSilentLinesToStop)
            co_return noAnswer(sent);
        ui->LoadFirmwareProgressBar->setValue(ui->LoadFirmwareProgressBar->value() + 1);
        m_progress->advance(kResetSteps + 1 + sent);
        co_await pauseFor(this, kAfterLineMs);
    }
    if (lines.failed())
        co_return ioErrorText(file.fileName());
    co_return QString();
}
