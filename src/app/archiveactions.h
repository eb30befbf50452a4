#pragma once

#include "app/pagehost.h"
#include "archive/archive.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class PlotWindow;
class YearsWindow;

// The window's night archive: the Archive menu (Sync Selected Meter, Export
// Nights…, Open Archive Folder), the archive's meters offered to Plot
// Records… and Sky Over the Years, and what the logger page's erase asks of
// it. The archive is read and written off the window's thread.
class ArchiveActions : public QObject
{
public:
    // What else of the window the archive's actions use: the logger page's
    // record box and its Cancel, and the file dialog of Plot Records….
    struct WindowSteps {
        std::function<void(const QStringList &)> showLogLines;
        std::function<bool &()> cancelRequested;
        std::function<void()> choosePlotFile;
    };
    // Dialogs and plots open over `window`.
    ArchiveActions(PageHost &host, QWidget *window, WindowSteps steps);

    // Where the night archive is (the user's data folder when empty); tests point it elsewhere.
    QString archivePath;
    // The archive's file: archivePath, else the user's data folder.
    QString archiveFile() const;

    QCoro::Task<> SyncSelectedMeterClick();
    QCoro::Task<> ExportNightsClick();
    void OpenArchiveFolderClick();
    QCoro::Task<> PlotRecordsClick();
    QCoro::Task<> SkyOverYearsClick();
    QCoro::Task<bool> exportNights(qint32 serial, QDateTime from, QDateTime to, ExportFormat format, QString file);
    PlotWindow *openArchivePlot(qint32 serial, const QDateTime &from, const QDateTime &to, const QString &span);
    QCoro::Task<YearsWindow *> openYears(QList<qint32> serials);

    // For the erase question: the store of the meter on the link (its
    // serial number, record count and newest record, read with the link
    // held), and what the archive holds of it.
    struct ErasedStore {
        qint32 serial = 0;
        qint32 count = 0;
        std::optional<Archive::SeenRecord> newest;
    };
    QCoro::Task<std::optional<ErasedStore>> storeOnLink();
    QString archiveHoldsStore(const ErasedStore &store);
    // The erase was confirmed for this meter (none: not known); once the
    // meter says it is done, noteStoreErased ends the store's epoch.
    void eraseConfirmed(std::optional<qint32> serial) { m_erasedSerial = serial; }
    void noteStoreErased();
    // The meter on the link had its clock set: with an archive, the meter
    // is asked who it is and its record count, and the set kept as a
    // measurement of its clock.
    QCoro::Task<> noteClockSet(ClockMeasurement set);
    // What the archive's store and sky showed of the clock of the meter
    // synced last ("clock followed summer time until 2026-10-25 (the store
    // shows it)"), for the Data Logging page until another meter is chosen;
    // empty when nothing.
    const QString &clockWitness() const { return m_clockWitness; }
    void forgetClockWitness() { m_clockWitness.clear(); }

private:
    QString m_clockWitness;
    // "Archive: <file>: <why>" in yellow.
    void archiveProblem(const QString &path, const QString &why);
    // The archive's meters, read off the window's thread; nothing, with the
    // reason shown, when it cannot be read; none when there is no archive yet.
    QCoro::Task<std::optional<QList<Archive::MeterSummary>>> archivedMeters();
    // The same, saying so on the status line and giving nothing when the archive holds no meter.
    QCoro::Task<std::optional<QList<Archive::MeterSummary>>> archivedMetersToChoose();

    PageHost &m_host;
    QWidget *const m_window;
    const WindowSteps m_steps;
    std::optional<qint32> m_erasedSerial; // of the meter an erase was confirmed for
    bool m_syncing = false;               // a sync runs, its summary included
};
