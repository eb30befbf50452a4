// Retrieve All: every record of the meter's store into a file, one line per
// record, with the link held for the whole run.

#include "tform1.h"

#include "ui_tform1.h"

#include "loggerformat.h"
#include "loggerrequests.h"
#include "retrieval.h"
#include "statusprogress.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

void TForm1::DLRetrieveAllButtonClick()
{
    DLCancelRetrieve = false;
    DLSaveDialog->selectFile(retrievalFileName(now()));
    DLSaveDialog->open(); // window-modal, no nested event loop; its answer comes through finished()
}

void TForm1::DLCancelRetrieveButtonClick()
{
    DLCancelRetrieve = true;
}

void TForm1::retrievalFileChosen(const QString &name)
{
    if (!QFileInfo::exists(name)) {
        m_retrievalFile = name;
        DLCue[0] = kRetrieveAll;
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("File exists"),
                                QStringLiteral("Overwrite file: ") + name + QStringLiteral(" ?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("FileExistsBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, name](int result) {
        if (result == QMessageBox::Yes) {
            m_retrievalFile = name;
            DLCue[0] = kRetrieveAll;
        }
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
    const qint32 count = recordCount();
    m_progress->start(count);
    RetrievalHooks hooks;
    hooks.cancelRequested = [this] { return DLCancelRetrieve; };
    hooks.lineWritten = [this](qint32 record, qint32 total) {
        if (m_loggerView.isCurrent(m_tickView))
            showLogLines({retrievalProgressText(record, total)});
    };
    hooks.progress = [this](qint32 done, qint32) { m_progress->advance(done); };
    const RetrievalResult result = co_await retrieveRecords(*m_link, name, count, std::move(hooks));
    m_progress->finish();
    if (result.linkBusy)
        co_return;
    DLCurrentRecord = result.lastRecord;
    if (result.error != NoRetrievalError) {
        retrievalStopped(result.error, result.errorText, name);
        co_return;
    }
    QStringList lines = {result.cancelled ? kPartiallyRetrieved : kRetrieved, name};
    if (result.notRead > 0)
        lines << recordsNotReadText(result.notRead, result.notReadNumbers);
    if (m_loggerView.isCurrent(m_tickView))
        showLogLines(lines);
    DLCancelRetrieve = false;
}
