// Archive > Sync Selected Meter: what the night archive lacks of the
// selected meter's store, fetched with the link held, as Retrieve All does.

#include "tform1.h"

#include "ui_tform1.h"

#include "archive.h"
#include "archivesync.h"
#include "loggerrequests.h"
#include "statusprogress.h"
#include "version.h"

// Brings the night archive up to date for the selected meter and reports the outcome on the status
// line. Conditions that need no exchange with the meter are tested first: a known serial number, a
// free link and an archive that opens. The awaited syncArchive then does the work, calling back
// through the hooks for cancellation and progress, and its result is sorted from nothing fetched
// to partly or wholly fetched.
QCoro::Task<> TForm1::SyncSelectedMeterClick()
{
    // The meter is known by the serial number of the version list's answer.
    if (!m_selectedSerial) {
        StatusMessage(kNoSerial, StatusColor::clYellow);
        co_return;
    }
    if (m_link->isHeld()) {
        StatusMessage(busyRequestText(QStringLiteral("Sync Selected Meter")), StatusColor::clYellow);
        co_return;
    }
    // Copied before the wait, so the final text names the meter that was synced even if the
    // selection changes meanwhile.
    const qint32 serial = *m_selectedSerial;
    const QString path = archivePath.isEmpty() ? Archive::defaultPath() : archivePath;
    Archive archive;
    if (!archive.open(path)) {
        StatusMessage(QStringLiteral("Archive: ") + path + QStringLiteral(": ") + archive.error(),
                      StatusColor::clYellow);
        co_return;
    }
    TargetLock target(*this);
    RetrievalHooks hooks;
    hooks.cancelRequested = [this] { return DLCancelRetrieve; };
    hooks.countRead = [this](qint32 count) { m_progress->start(count); };
    hooks.progress = [this](qint32 done, qint32) { m_progress->advance(done); };
    // Cleared before the sync starts, as a flag left set by an earlier cancel would reach the hook
    // and stop this run too.
    DLCancelRetrieve = false;
    const SyncResult result = co_await syncArchive(*m_link, archive, serial, SelectedModel, std::move(hooks));
    m_progress->finish();
    if (result.linkBusy) {
        StatusMessage(busyRequestText(QStringLiteral("Sync Selected Meter")), StatusColor::clYellow);
        co_return;
    }
    if (result.countUnreadable || result.checkUnreadable) {
        StatusMessage(QStringLiteral("Archive: nothing fetched; the meter's ") +
                          (result.countUnreadable ? QStringLiteral("record count") : QStringLiteral("last record")) +
                          QStringLiteral(" could not be read."),
                      StatusColor::clYellow);
        co_return;
    }
    QString text = QStringLiteral("Archive: %1 new records from meter %2 (%3 in all).")
                       .arg(result.fresh)
                       .arg(serial)
                       .arg(result.total);
    if (!result.archiveError.isEmpty())
        text += QStringLiteral(" The archive could not take more: ") + result.archiveError;
    else if (result.read.notRead > 0)
        text += u' ' + recordsNotReadText(result.read.notRead, result.read.notReadNumbers) +
                QStringLiteral("; the next sync asks for them again.");
    // A cancelled run may have no archive error and no unread records; it then adds no sentence to
    // the text, and only the yellow marks it as incomplete.
    const bool whole = result.archiveError.isEmpty() && result.read.notRead == 0 && !result.read.cancelled;
    StatusMessage(text, whole ? StatusColor::clBtnFace : StatusColor::clYellow);
}
