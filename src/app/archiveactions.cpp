// The Archive menu and the archive's part in the window: Sync Selected Meter fetches what the night archive
// lacks of the selected meter's store, with the link held, as Retrieve All
// does; Export Nights… writes a meter's night or dates to a file; Open
// Archive Folder shows where the archive lives. Plot Records… takes the
// archive as a source too.

#include "app/archiveactions.h"

#include "app/yearsdata.h"

#include "app/flagguard.h"
#include "app/loggerrequests.h"
#include "app/nightsdialog.h"
#include "app/statusprogress.h"
#include "archive/archive.h"
#include "archive/archivesync.h"
#include "async/offthread.h"
#include "async/signalwait.h"
#include "meter/version.h"
#include "output/outputfile.h"
#include "plot/plotwindow.h"
#include "plot/yearswindow.h"
#include "settings/settings.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

ArchiveActions::ArchiveActions(PageHost &host, QWidget *window, WindowSteps steps)
    : QObject(window), m_host(host), m_window(window), m_steps(std::move(steps))
{}

void ArchiveActions::archiveProblem(const QString &path, const QString &why)
{
    m_host.StatusMessage(QStringLiteral("Archive: ") + path + QStringLiteral(": ") + why, StatusColor::clYellow);
}

QString ArchiveActions::archiveFile() const
{
    return archivePath.isEmpty() ? Archive::defaultPath() : archivePath;
}

namespace {
// What the window needs of the archive, read on a pool thread: each read
// opens its own connection there and closes it before it returns.
struct MetersRead {
    QList<Archive::MeterSummary> meters;
    QString error; // the archive could not be read
};
MetersRead readMeters(const QString &path)
{
    // Looking is not syncing: an archive that is not there is not made.
    if (!QFileInfo::exists(path))
        return {};
    Archive archive;
    if (!archive.open(path))
        return {{}, archive.error()};
    return {archive.meters(NightsDialog::nightZone()), {}};
}

struct ExportWritten {
    qsizetype records = 0;
    QString problemPath; // with `problem`: what failed and where
    QString problem;
};
ExportWritten writeExport(const QString &archivePath, qint32 serial, const QDateTime &from, const QDateTime &to,
                          ExportFormat format, const QString &file, const std::optional<Site> &site)
{
    Archive archive;
    if (!archive.open(archivePath))
        return {0, archivePath, archive.error()};
    const QList<Archive::Record> records = archive.records(serial, from, to);
    if (records.isEmpty())
        return {};
    const ExportDescription about =
        exportDescription(archive, serial, site, QStringLiteral("velmora-device-manager " VELMORA_VERSION));
    // Written whole or not at all: an existing file is replaced only by a complete export.
    const QByteArray text = exportText(records, format, about);
    if (const QString why = writeOutput(file, text); !why.isEmpty())
        return {0, file, why};
    return {records.size(), {}, {}};
}
} // namespace

QCoro::Task<std::optional<QList<Archive::MeterSummary>>> ArchiveActions::archivedMeters()
{
    const QString path = archiveFile();
    const auto work = [path] { return readMeters(path); };
    const MetersRead read = co_await offWindowThread(this, work);
    if (!read.error.isEmpty()) {
        archiveProblem(path, read.error);
        co_return std::nullopt;
    }
    co_return read.meters;
}

QCoro::Task<std::optional<QList<Archive::MeterSummary>>> ArchiveActions::archivedMetersToChoose()
{
    auto meters = co_await archivedMeters();
    if (meters && meters->isEmpty()) {
        m_host.StatusMessage(kArchiveEmpty, StatusColor::clYellow);
        co_return std::nullopt;
    }
    co_return meters;
}

QCoro::Task<> ArchiveActions::SyncSelectedMeterClick()
{
    if (m_host.link().isHeld()) {
        m_host.StatusMessage(busyRequestText(QStringLiteral("Sync Selected Meter")), StatusColor::clYellow);
        co_return;
    }
    // One sync at a time, its nights' summary on the pool included: a
    // second would wait on this thread for the first one's hold on the file.
    while (m_syncing)
        co_await pauseFor(this, 20); // ends with the window
    FlagGuard syncing(m_syncing);
    const QString path = archiveFile();
    Archive archive;
    if (!archive.open(path)) {
        archiveProblem(path, archive.error());
        co_return;
    }
    // SQLite's check reads the whole file: off this thread, on a connection of its own.
    const auto check = [path] {
        Archive checked;
        if (!checked.open(path, Archive::Access::ReadOnly))
            return checked.error();
        return checked.soundForWriting() ? QString() : checked.readProblem();
    };
    const QString unsound = co_await offWindowThread(this, check);
    if (!unsound.isEmpty()) {
        archiveProblem(path, unsound);
        co_return;
    }
    archive.checkedSound();
    TargetLock target(m_host);
    RetrievalHooks hooks;
    hooks.cancelRequested = [this] { return m_steps.cancelRequested(); };
    hooks.countRead = [this](qint32 count) { m_host.progress().start(count); };
    hooks.progress = [this](qint32 done, qint32) { m_host.progress().advance(done); };
    m_steps.cancelRequested() = false;
    // The store is filed under the serial number the meter on the held link
    // answers, not the one the version list remembers: the connection may
    // have been changed to another meter since.
    const SyncResult result = co_await syncArchive(m_host.link(), archive, std::move(hooks));
    m_host.progress().finish();
    if (result.unidentified) {
        m_host.StatusMessage(kNoSerial, StatusColor::clYellow);
        co_return;
    }
    const qint32 serial = result.serial;
    if (result.linkBusy) {
        m_host.StatusMessage(busyRequestText(QStringLiteral("Sync Selected Meter")), StatusColor::clYellow);
        co_return;
    }
    if (result.countUnreadable || result.checkUnreadable) {
        m_host.StatusMessage(
            QStringLiteral("Archive: nothing fetched; the meter's ") +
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
    const bool whole = result.archiveError.isEmpty() && result.read.notRead == 0 && !result.read.cancelled;
    m_host.StatusResult(text, whole ? StatusColor::clBtnFace : StatusColor::clYellow);
    m_steps.showLogLines({text});
    if (!result.archiveError.isEmpty())
        co_return;
    // The nights that gained records are summarised now, off this thread, so
    // that Sky Over the Years opens at once; their twilight is heard as the
    // clock's witness, and what the store and the sky show of the clock is
    // told on the Data Logging page, what moved in the log.
    const std::optional<Site> site = settings::site();
    const bool fresh = result.fresh > 0;
    const auto summarize = [path, serial, site, fresh] {
        Archive kept;
        QStringList told;
        if (!kept.open(path))
            return told;
        const auto nights = kept.nights(serial, site);
        if (fresh && nights)
            kept.heedTheSky(serial, site);
        const QTimeZone zone = site ? site->zone() : QTimeZone::systemTimeZone();
        QStringList words;
        if (const QString store = kept.storeWords(serial, zone); !store.isEmpty())
            words << store;
        if (const auto after = kept.nights(serial, site))
            if (const QString sky = skyClockText(*after); !sky.isEmpty())
                words << sky;
        told << words.join(QStringLiteral("; "));
        for (const Archive::ClockMove &move : kept.takeMoves())
            told << QStringLiteral("Archive: ") + clockMoveText(move, zone);
        return told;
    };
    const QStringList told = co_await offWindowThread(this, summarize);
    m_clockWitness = told.value(0);
    if (told.size() > 1)
        m_steps.showLogLines(told.mid(1));
}

QCoro::Task<std::optional<ArchiveActions::ErasedStore>> ArchiveActions::storeOnLink()
{
    const RetrievalHooks hooks; // named: GCC 12 mishandles temporaries across a co_await
    RecordReader reader(m_host.link(), hooks.timeoutMs);
    TargetLock target(m_host);
    const StoreStart start = co_await beginStoreRead(m_host.link(), reader, hooks, true);
    if (!start.count)
        co_return std::nullopt;
    ErasedStore store{start.identity->serial, *start.count, std::nullopt};
    if (store.count > 0)
        if (const auto newest = co_await reader.record(store.count - 1))
            store.newest = Archive::SeenRecord{store.count - 1, *newest};
    m_host.link().CloseComm();
    co_return store;
}

QString ArchiveActions::archiveHoldsStore(const ErasedStore &store)
{
    Archive archive;
    if (!archive.open(archiveFile()))
        return {};
    // The newest record tells whether the store is the one archived.
    return archiveHoldsText(store.count, archive.heldOfStore(store.serial, store.count, store.newest));
}

void ArchiveActions::noteStoreErased()
{
    // The erased store's epoch ends; what the meter logs next is a new one.
    // The meter is the one the question was asked of.
    const std::optional<qint32> serial = std::exchange(m_erasedSerial, std::nullopt);
    if (!serial || !QFileInfo::exists(archiveFile()))
        return;
    Archive archive;
    if (!archive.open(archiveFile()) || !archive.noteErased(*serial, m_host.pcTime()))
        archiveProblem(archiveFile(), archive.error());
}

QCoro::Task<> ArchiveActions::noteClockSet(ClockMeasurement set)
{
    const QString path = archiveFile();
    if (!QFileInfo::exists(path))
        co_return;
    const RetrievalHooks hooks; // named: GCC 12 mishandles temporaries across a co_await
    RecordReader reader(m_host.link(), hooks.timeoutMs);
    TargetLock target(m_host);
    // Each await stands alone before its test (GCC 12 mishandles an await
    // inside a condition).
    const bool held = co_await m_host.link().OpenComm();
    if (!held)
        co_return;
    const auto identity = co_await reader.identity();
    if (!identity) {
        m_host.link().CloseComm();
        co_return;
    }
    // The store's count tells the records logged after the set from those before.
    const auto count = co_await reader.count();
    m_host.link().CloseComm();
    const qint32 serial = identity->serial;
    set.records = count.value_or(-1);
    const auto note = [path, serial, set] {
        Archive archive;
        return archive.open(path) && archive.noteClock(serial, set) ? QString() : archive.error();
    };
    const QString why = co_await offWindowThread(this, note);
    if (!why.isEmpty())
        archiveProblem(path, why);
}

QCoro::Task<> ArchiveActions::ExportNightsClick()
{
    const auto meters = co_await archivedMetersToChoose();
    if (!meters)
        co_return;
    auto *choice = new NightsDialog(*meters, NightsDialog::Purpose::Export, m_window);
    choice->setAttribute(Qt::WA_DeleteOnClose);
    connect(choice, &QDialog::accepted, this, [this, choice] {
        const qint32 serial = choice->serial();
        const QDateTime from = choice->from(), to = choice->to();
        const ExportFormat format = choice->format();
        const QString span = choice->span();
        auto *save = new QFileDialog(m_window, QStringLiteral("Export Nights"));
        save->setObjectName(QStringLiteral("ExportNightsFileDialog"));
        save->setAttribute(Qt::WA_DeleteOnClose);
        save->setAcceptMode(QFileDialog::AcceptSave);
        // "meter345-2026-12-14-15.csv", "meter345-2026-12-14-15-to-2026-12-20-21.csv": no blanks.
        QString name = span;
        name.remove(QRegularExpression(QStringLiteral("^nights? ")))
            .replace(QStringLiteral(" to "), QStringLiteral("-to-"))
            .replace(u'/', u'-')
            .replace(u' ', u'-');
        save->selectFile(QStringLiteral("meter%1-%2.csv").arg(serial).arg(name));
        // exportNights takes its arguments by value: it runs on after this
        // dialog and the connection holding these captures are gone.
        connect(save, &QFileDialog::fileSelected, this, [this, serial, from, to, format](const QString &file) {
            exportNights(serial, from, to, format, file);
        });
        save->open();
    });
    choice->open();
}

QCoro::Task<bool> ArchiveActions::exportNights(qint32 serial, QDateTime from, QDateTime to, ExportFormat format,
                                               QString file)
{
    const QString path = archiveFile();
    m_host.StatusMessage(QStringLiteral("Archive: writing the records of meter %1 to: %2").arg(serial).arg(file),
                         StatusColor::clBtnFace);
    const std::optional<Site> site = settings::site(); // the described format's sun and moon
    const auto work = [path, serial, from, to, format, file, site] {
        return writeExport(path, serial, from, to, format, file, site);
    };
    const ExportWritten written = co_await offWindowThread(this, work);
    if (!written.problem.isEmpty()) {
        archiveProblem(written.problemPath, written.problem);
        co_return false;
    }
    if (written.records == 0) {
        m_host.StatusMessage(
            QStringLiteral("Archive: meter %1 has no records in that span; nothing written.").arg(serial),
            StatusColor::clYellow);
        co_return false;
    }
    m_host.StatusResult(
        QStringLiteral("Archive: %1 records of meter %2 written to: %3").arg(written.records).arg(serial).arg(file),
        StatusColor::clBtnFace);
    co_return true;
}

void ArchiveActions::OpenArchiveFolderClick()
{
    const QString folder = QFileInfo(archiveFile()).absolutePath();
    if (!QDir().mkpath(folder) || !QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        m_host.StatusMessage(QStringLiteral("Archive: cannot open the folder ") + folder + u'.', StatusColor::clYellow);
}

QCoro::Task<> ArchiveActions::PlotRecordsClick()
{
    // With meters in the archive, they are offered first; a file can be picked instead.
    const auto meters = co_await archivedMeters();
    if (!meters || meters->isEmpty()) {
        m_steps.choosePlotFile();
        co_return;
    }
    auto *choice = new NightsDialog(*meters, NightsDialog::Purpose::Plot, m_window);
    choice->setAttribute(Qt::WA_DeleteOnClose);
    connect(choice, &QDialog::finished, this, [this, choice](int result) {
        if (result == QDialog::Accepted)
            openArchivePlot(choice->serial(), choice->from(), choice->to(), choice->span());
        else if (choice->fileWanted())
            m_steps.choosePlotFile();
    });
    choice->open();
}

PlotWindow *ArchiveActions::openArchivePlot(qint32 serial, const QDateTime &from, const QDateTime &to,
                                            const QString &span)
{
    // The window opens at once; the archive is read in its loading thread.
    auto *plot = new PlotWindow(m_window);
    plot->setAttribute(Qt::WA_DeleteOnClose);
    const QString path = archiveFile();
    plot->plotProduced(
        [path, serial, from, to](QString *error, QTimeZone *clock) {
            PlotRecords read = archivedPlotRecords(path, serial, from, to);
            if (!read.error.isEmpty())
                *error = QStringLiteral("Archive: ") + path + QStringLiteral(": ") + read.error;
            *clock = read.clock;
            return read.text;
        },
        QStringLiteral("meter %1, %2").arg(serial).arg(span), QStringLiteral("meter %1").arg(serial));
    plot->show();
    return plot;
}

QCoro::Task<> ArchiveActions::SkyOverYearsClick()
{
    const auto meters = co_await archivedMetersToChoose();
    if (!meters)
        co_return;
    if (meters->size() == 1) {
        openYears({meters->first().serial});
        co_return;
    }
    auto *choice = new QInputDialog(m_window);
    choice->setObjectName(QStringLiteral("YearsMeterDialog"));
    choice->setAttribute(Qt::WA_DeleteOnClose);
    choice->setWindowTitle(QStringLiteral("Sky Over the Years"));
    choice->setLabelText(QStringLiteral("Meter:"));
    QStringList items;
    for (const Archive::MeterSummary &meter : *meters)
        items << QStringLiteral("%1 (nights %2 to %3)")
                     .arg(meter.serial)
                     .arg(nightText(meter.firstNight), nightText(meter.lastNight));
    const QList<qint32> serials = [&] {
        QList<qint32> list;
        for (const Archive::MeterSummary &meter : *meters)
            list << meter.serial;
        return list;
    }();
    // A network's sites side by side: every meter in one view.
    const QString all = QStringLiteral("All %1 meters side by side").arg(serials.size());
    choice->setComboBoxItems(items + QStringList{all});
    connect(choice, &QInputDialog::textValueSelected, this, [this, items, serials, all](const QString &text) {
        if (text == all)
            openYears(serials);
        else if (const qsizetype index = items.indexOf(text); index >= 0)
            openYears({serials[index]});
    });
    choice->open();
}

QCoro::Task<YearsWindow *> ArchiveActions::openYears(QList<qint32> serials)
{
    // The window opens at once; the nights are read (and summarised where
    // the archive has none kept yet) off the window's thread, then the
    // records are counted for the histogram and the moon's share.
    QStringList names;
    for (const qint32 serial : serials)
        names << QStringLiteral("meter %1").arg(serial);
    QPointer<YearsWindow> years = new YearsWindow(names.join(QStringLiteral(", ")), m_window);
    years->setAttribute(Qt::WA_DeleteOnClose);
    years->setStatusText(QStringLiteral("Reading the nights of %1 …").arg(names.join(QStringLiteral(", "))));
    connect(years, &YearsWindow::nightChosen, this, [this, serials, years](const QDate &evening) {
        openArchivePlot(serials.value(years ? years->chosenMeter() : 0), nightStart(evening, NightsDialog::nightZone()),
                        nightStart(evening.addDays(1), NightsDialog::nightZone()),
                        QStringLiteral("night ") + nightText(evening.toString(Qt::ISODate)));
    });
    years->show();
    const QString path = archiveFile();
    const std::optional<Site> site = settings::site();
    const auto work = [path, serials, site] { return readYears(path, serials, site); };
    const YearsRead read = co_await offWindowThread(this, work);
    if (!years)
        co_return nullptr;
    if (!read.error.isEmpty()) {
        years->setStatusText(QStringLiteral("Archive: ") + path + QStringLiteral(": ") + read.error);
        co_return years;
    }
    if (serials.size() > 1)
        years->setMeters(read.meters, read.nights);
    else
        years->setNights(read.nights, read.trend);
    if (!site) {
        years->setStatusText(years->statusText() +
                             QStringLiteral("; no site set (View > Site…): no dark medians without one"));
        co_return years;
    }
    const QString said = years->statusText();
    years->setStatusText(said + QStringLiteral("; counting the dark readings …"));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    connect(years, &QObject::destroyed, this, [cancel] { *cancel = true; });
    const auto count = [path, serials, site = *site, cancel] {
        QString error;
        SkyStats stats = readSkyStats(path, serials, site, &error, cancel.get());
        return std::pair{std::move(stats), error};
    };
    const auto [stats, error] = co_await offWindowThread(this, count);
    if (!years)
        co_return nullptr;
    years->setStats(stats);
    years->setStatusText(error.isEmpty() ? said : said + QStringLiteral("; archive: ") + error);
    co_return years;
}
