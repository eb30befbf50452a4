// Retrieve All: every record of the meter's store into a file, one line per
// record, with the link held for the whole run.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/loggerrequests.h"
#include "app/statusprogress.h"
#include "logger/loggerformat.h"
#include "loggerops/retrieval.h"
#include "widgets/filedialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

// Saves a meter's whole record store to a file the user picks, in steps joined by signals and the
// logger page's timer. The button opens a save dialog, its answer may lead to an overwrite
// question, and acceptance queues kRetrieveAll for the meter noted at the press. A later tick
// finds that request and runs retrieveAll, which reports through hooks while retrieveRecords
// works. The file name and the cancel flag are members because they must outlast the dialogs and
// reach that tick.
void TForm1::DLRetrieveAllButtonClick()
{
    // Cleared at the press and not when the run starts, so a Cancel given while the request still
    // waits for its tick is seen by the run.
    DLCancelRetrieve = false;
    m_retrieveTarget = currentTarget(); // the file is for this meter's records
    QFileDialog *dialog = rememberingFileDialog(this, "DLSaveDialog", QString(), &m_retrievalFolder);
    // The folder last used, else the user's documents (else home): never the
    // folder the program happened to be started in.
    if (m_retrievalFolder.isEmpty()) {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        dialog->setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
    }
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setOption(QFileDialog::DontConfirmOverwrite); // the window asks its own question
    dialog->selectFile(retrievalFileName(now()));
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        if (result == QDialog::Accepted)
            retrievalFileChosen(dialog->selectedFiles().value(0));
    });
    DLSaveDialog = dialog;
    dialog->open(); // window-modal, no nested event loop; its answer comes through finished()
}

void TForm1::DLCancelRetrieveButtonClick()
{
    DLCancelRetrieve = true;
}

void TForm1::retrievalFileChosen(const QString &name)
{
    if (!QFileInfo::exists(name)) {
        // The name is stored only once the request is accepted; a refusal, for a held link or a
        // changed connection, leaves the earlier name in place.
        if (queueRequest(kRetrieveAll, m_retrieveTarget))
            m_retrievalFile = name;
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("File exists"),
                                QStringLiteral("Overwrite file: ") + name + QStringLiteral(" ?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("FileExistsBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, name](int result) {
        // The meter is compared again here, as the connection may have changed while the question
        // stood open.
        if (result == QMessageBox::Yes && queueRequest(kRetrieveAll, m_retrieveTarget))
            m_retrievalFile = name;
    });
    box->open();
}

void TForm1::retrievalStopped(int errorNumber, const QString &error, const QString &name)
{
    diagnostic(QStringLiteral("ERROR! IORESULT: ") + QString::number(errorNumber));
    const QString text = QStringLiteral("Retrieval stopped: ") + error + QStringLiteral(" (") + name + u')';
    showLogLines({text});
    StatusMessage(text, StatusColor::clYellow);
}

QCoro::Task<> TForm1::retrieveAll()
{
    const QString name = m_retrievalFile;
    TargetLock target(*this); // the meter and the connection stay as they are until the run ends
    RetrievalHooks hooks;
    hooks.cancelRequested = [this] { return DLCancelRetrieve; };
    hooks.countRead = [this](qint32 count) {
        m_progress->start(count);
        // The progress display starts even if the view was cleared meanwhile; only the page's own
        // figures are left alone.
        if (m_loggerView.isCurrent(m_tickView))
            capacityUpdate(count);
    };
    hooks.lineWritten = [this](qint32 record, qint32 total) {
        if (m_loggerView.isCurrent(m_tickView))
            showLogLines({retrievalProgressText(record, total)});
    };
    hooks.progress = [this](qint32 done, qint32) { m_progress->advance(done); };
    const RetrievalResult result = co_await retrieveRecords(*m_link, name, std::move(hooks));
    // Ended before the outcome is examined, so the early returns below cannot leave the progress
    // display running.
    m_progress->finish();
    if (result.linkBusy) {
        StatusMessage(busyRequestText(kRetrieveAll), StatusColor::clYellow);
        co_return;
    }
    if (result.countUnreadable) {
        StatusMessage(kRetrievalNotStarted, StatusColor::clYellow);
        co_return;
    }
    // Set on errors too, as the record buttons step from here: with lastRecord 41, Next asks for
    // 42, which LogRecordGet limits to the store's last record.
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
        StatusMessage(stoppedAnsweringText(*result.stoppedAt), StatusColor::clYellow);
    // The early returns above leave the flag as it is; the next press of Retrieve All clears it.
    DLCancelRetrieve = false;
}
