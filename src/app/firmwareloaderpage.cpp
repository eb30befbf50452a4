#include "app/firmwareloaderpage.h"

#include "app/flagguard.h"
#include "app/statusprogress.h"
#include "async/offthread.h"
#include "async/signalwait.h"
#include "firmware/firmwarefile.h"
#include "firmware/firmwareload.h"
#include "widgets/filedialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace {
QString ioErrorText(const QString &name)
{
    return QStringLiteral("File: ") + name + QStringLiteral(" IOERROR!");
}
} // namespace

FirmwareLoaderPage::FirmwareLoaderPage(PageHost &host, const Widgets &widgets, QObject *parent)
    : FormPage(host, parent), ui(widgets)
{
    // The two bars have no caption; a screen reader tells them apart by these.
    ui.ResetForFirmwareProgressBar->setAccessibleName(QStringLiteral("Reset wait"));
    ui.LoadFirmwareProgressBar->setAccessibleName(QStringLiteral("Lines sent"));
    connect(ui.SelectFirmware, &QPushButton::clicked, this, &FirmwareLoaderPage::SelectFirmwareClick);
    connect(ui.FirmwareFile, &QLineEdit::textChanged, this, &FirmwareLoaderPage::FirmwareFileChange);
    connect(ui.LoadFirmware, &QPushButton::clicked, this, [this] { LoadFirmwareClick(); });
}

void FirmwareLoaderPage::clear()
{
    clearBars();
}

void FirmwareLoaderPage::clearBars()
{
    ui.ResetForFirmwareProgressBar->setValue(0);
    ui.LoadFirmwareProgressBar->setValue(0);
}

void FirmwareLoaderPage::SelectFirmwareClick()
{
    QFileDialog *dialog =
        rememberingFileDialog(ui.SelectFirmware->window(), "SelectFirmwareDialog", QString(), &folder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("hex (*.hex)"));
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return;
        FirmwareFileName = dialog->selectedFiles().first();
        ui.FirmwareFile->setText(FirmwareFileName);
        FirmwareFileChange();
        m_host.StatusMessage(QStringLiteral("Selected file: ") + ui.FirmwareFile->text(), StatusColor::clBtnFace);
    });
    SelectFirmwareDialog = dialog;
    dialog->open(); // window-modal, no nested event loop; the choice comes through finished()
}

void FirmwareLoaderPage::FirmwareFileChange()
{
    ui.LoadFirmware->setEnabled(!ui.FirmwareFile->text().isEmpty() && !m_loading);
}

QCoro::Task<> FirmwareLoaderPage::LoadFirmwareClick()
{
    const QString name = ui.FirmwareFile->text();
    if (!QFileInfo::exists(name)) {
        clearBars();
        m_host.StatusMessage(QStringLiteral("File ") + name + QStringLiteral(" does not exist!"),
                             StatusColor::clYellow);
        co_return;
    }
    if (m_loading || m_host.link().isHeld()) {
        m_host.StatusMessage(MeterLink::busyText(QStringLiteral("firmware")), StatusColor::clYellow);
        co_return;
    }
    QString stopped;
    {
        FlagGuard loading(m_loading);
        TargetLock target(m_host); // the meter the load starts on is the one it ends on
        ui.LoadFirmware->setEnabled(false);
        ui.SelectFirmware->setEnabled(false);
        stopped = co_await loadFile(name);
    }
    ui.SelectFirmware->setEnabled(true);
    FirmwareFileChange();
    if (stopped.isEmpty())
        m_host.StatusMessage(QStringLiteral("Firmware loaded."), StatusColor::clBtnFace);
    else
        m_host.StatusMessage(stopped, StatusColor::clYellow);
}

QCoro::Task<QString> FirmwareLoaderPage::loadFile(QString name)
{
    // The file is read once and checked whole, off the window's thread,
    // before the meter is reset: a meter reset into its loader for a file it
    // cannot take is left without firmware. The lines sent are the ones
    // checked, whatever happens to the file meanwhile.
    const auto read = [name] { return readFirmwareFile(name); };
    const FirmwareCheck check = co_await offWindowThread(this, read);
    if (check.tooLarge || check.readFailed || check.badLine)
        clearBars(); // a refused file sends nothing: the bars do not stay full from a load before
    if (check.tooLarge)
        co_return QStringLiteral("File ") + name + QStringLiteral(" is too large for a firmware file.");
    if (check.readFailed)
        co_return ioErrorText(name);
    if (check.badLine)
        co_return QStringLiteral("File %1 is not a valid Intel HEX file (line %2).").arg(name).arg(*check.badLine);
    ui.LoadFirmwareProgressBar->setMaximum(check.lines);

    MeterLink &link = m_host.link();
    const bool held = co_await link.hold();
    if (!held)
        co_return MeterLink::busyText(QStringLiteral("firmware"));
    StatusProgress &progress = m_host.progress();
    progress.start(kFirmwareResetSteps + 1 + check.lines);
    FirmwareChannel channel;
    channel.open = [&link]() -> QCoro::Task<bool> {
        co_await link.openHeld();
        co_return link.isLinkUp();
    };
    channel.close = [&link] { link.closeHeld(); };
    channel.discardInput = [&link] { link.discardInput(); };
    channel.send = [&link](QString text, int timeoutMs, bool answer) -> QCoro::Task<bool> {
        const MeterLink::Exchange reply = co_await link.exchange(std::move(text), true, timeoutMs, answer);
        co_return reply.answered;
    };
    channel.pause = [this](int ms) { return pauseFor(this, ms); };
    FirmwareHooks hooks;
    hooks.status = [this](const QString &text) { m_host.StatusMessage(text, StatusColor::clBtnFace); };
    hooks.resetStep = [this, &progress](int step) {
        ui.ResetForFirmwareProgressBar->setValue(step);
        progress.advance(step + 1);
    };
    hooks.lineDone = [this, &progress](int line) {
        ui.LoadFirmwareProgressBar->setValue(line);
        if (line > 0)
            progress.advance(kFirmwareResetSteps + 1 + line);
    };
    const QString stopped = co_await loadFirmware(check.content, std::move(channel), std::move(hooks));
    link.release();
    progress.finish();
    co_return stopped;
}
