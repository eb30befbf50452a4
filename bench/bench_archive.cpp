// The night archive's speed and size against the simulated meter (in this
// process, over TCP): a first sync of a full store beside Retrieve All of
// the same store, a second sync after 100 new records (with the number of
// record requests it made), the archive's size per record, and an export of
// a year of records.

#include "archive/archive.h"
#include "archive/archivesync.h"
#include "link/meterlink.h"
#include "loggerops/retrieval.h"
#include "simmeter.h"
#include "yeararchive.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>

#include <qcoro/qcorotask.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int records = argc > 1 ? QString(argv[1]).toInt() : MeterModel::kCapacity;
    QTemporaryDir dir;

    // The store holds all but 100 records; the second sync finds them new.
    SimMeter::Options options;
    options.records = records - 100;
    options.keepLog = false;
    SimMeter meter(options);
    int requests = 0;
    QObject::connect(&meter, &SimMeter::commandHandled, [&requests](const QByteArray &command) {
        if (command.startsWith("L4"))
            ++requests;
    });
    if (!meter.listenTcp(QHostAddress::LocalHost, 0))
        return 1;
    const LinkSettings settings{ConnectionEthernet, {}, "127.0.0.1", QString::number(meter.tcpPort()), {}, {}};
    MeterLink link([settings] { return settings; });
    link.setDiagnosticsOnStdout(false);

    QElapsedTimer clock;
    clock.start();
    const RetrievalResult retrieved = QCoro::waitFor(retrieveRecords(link, dir.filePath("store.txt"), {}));
    const qint64 retrieveMs = clock.elapsed();

    auto archive = std::make_unique<Archive>();
    if (!archive->open(dir.filePath("archive.sqlite"))) {
        out << "archive: " << archive->error() << Qt::endl;
        return 1;
    }
    clock.restart();
    const SyncResult first = QCoro::waitFor(syncArchive(link, *archive, {}));
    const qint64 firstMs = clock.elapsed();
    out << retrieved.count << " records: Retrieve All " << retrieveMs << " ms (" << retrieved.notRead
        << " not read), first sync " << firstMs << " ms (" << first.fresh << " new), ratio "
        << QString::number(double(firstMs) / retrieveMs, 'f', 3) << Qt::endl;

    meter.model().logMore(100);
    requests = 0;
    clock.restart();
    const SyncResult second = QCoro::waitFor(syncArchive(link, *archive, {}));
    out << "second sync after 100 new records: " << clock.elapsed() << " ms, " << second.fresh << " new, " << requests
        << " record requests" << Qt::endl;

    // Closed, the write-ahead log is folded into the file.
    archive.reset();
    const qint64 bytes =
        QFileInfo(dir.filePath("archive.sqlite")).size() + QFileInfo(dir.filePath("archive.sqlite-wal")).size();
    out << "archive: " << bytes << " bytes for " << second.total << " records, "
        << QString::number(double(bytes) / second.total, 'f', 1) << " bytes a record" << Qt::endl;

    // A year of records, five minutes apart through twelve hours a night.
    Archive yearArchive;
    if (!yearArchive.open(dir.filePath("year.sqlite")))
        return 1;
    const qsizetype yearRecords = fillYearArchive(yearArchive);
    if (yearRecords < 0) {
        out << "year: " << yearArchive.error() << Qt::endl;
        return 1;
    }
    clock.restart();
    const qint64 exportedBytes = exportText(yearArchive.records(9, QDate(), QDate()), ExportFormat::Retrieval).size();
    out << "export of " << yearRecords << " records: " << clock.elapsed() << " ms (" << exportedBytes << " bytes)"
        << Qt::endl;
    return 0;
}
