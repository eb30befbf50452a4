// Retrieve All: every record of the meter's store into a file, one line per
// record, with the link held for the whole run.

#include "tform1.h"

#include "ui_tform1.h"

#include "loggerformat.h"
#include "statusprogress.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <cerrno>
#include <unistd.h>

namespace {
const QString kRetrieveAllRequest = QStringLiteral("DLRetrieveAll");

// The numbers of the standard-output line "ERROR! IORESULT: n", one for each
// file operation that can fail.
enum RetrievalError : int {
    CreateFailed = 1,
    WriteFailed = 2,
    SyncFailed = 3,
    CloseFailed = 4,
};

// Pushes what was written to the disk. Files that cannot be synced (a
// device, a pipe) have nothing to push.
bool syncToDisk(QFile &file)
{
    return ::fsync(file.handle()) == 0 || errno == EINVAL || errno == EROFS;
}
} // namespace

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
        DLCue[0] = kRetrieveAllRequest;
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
            DLCue[0] = kRetrieveAllRequest;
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

QCoro::Task<std::optional<RecordAnswer>> TForm1::fetchRecord(qint32 recordNumber)
{
    // A record whose answer is short or whose reading is no number is asked for once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_link->isLinkUp())
            co_await m_link->reopen(); // the meter dropped the connection; try it again
        m_link->discardInput();
        const QString answer = co_await m_link->SendGet(recordRequest(recordNumber), true, 1000, true);
        if (auto record = parseRecordAnswer(answer); record && record->reading)
            co_return record;
    }
    co_return std::nullopt;
}

QCoro::Task<> TForm1::retrieveAll()
{
    const QString name = m_retrievalFile;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        retrievalStopped(CreateFailed, file.errorString(), name);
        co_return;
    }
    const qint32 count = recordCount();
    // No other exchange may land between two records.
    if (!co_await m_link->OpenComm())
        co_return;
    m_progress->start(count);

    qint32 record = 0;
    qint32 notRead = 0;
    QList<qint32> notReadNumbers;
    bool writeFailed = false;
    for (; record < count; ++record) {
        if (DLCancelRetrieve)
            break;
        const auto answer = co_await fetchRecord(record);
        if (!answer) {
            ++notRead;
            if (notReadNumbers.size() < kNotReadListed)
                notReadNumbers << record + 1;
        } else {
            if (m_loggerView.isCurrent(m_tickView))
                showLogLines({retrievalProgressText(record + 1, count)});
            const QByteArray line = retrievalLine(record, *answer).toLatin1() + '\n';
            if (file.write(line) != line.size()) {
                writeFailed = true;
                break;
            }
        }
        m_progress->advance(record + 1);
    }
    m_link->CloseComm();
    m_progress->finish();
    DLCurrentRecord = count > 0 ? std::min(record, count - 1) : 0;

    if (writeFailed) {
        retrievalStopped(WriteFailed, file.errorString(), name);
        co_return;
    }
    if (!syncToDisk(file)) {
        retrievalStopped(SyncFailed, QString::fromLocal8Bit(strerror(errno)), name);
        co_return;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        retrievalStopped(CloseFailed, file.errorString(), name);
        co_return;
    }
    QStringList lines = {DLCancelRetrieve ? kPartiallyRetrieved : kRetrieved, name};
    if (notRead > 0)
        lines << recordsNotReadText(notRead, notReadNumbers);
    if (m_loggerView.isCurrent(m_tickView))
        showLogLines(lines);
    DLCancelRetrieve = false;
}
