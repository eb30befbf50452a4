#include "archive/archiveimport.h"

#include "nights/nightdata.h"

#include <QFileInfo>
#include <QHash>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace {
// The record as the meter's store held it: its answer's fields, from the
// values the file wrote (the voltage back through the meter's formula).
Archive::Record storeRecord(const NightRecord &r)
{
    const double volts = r.volts > 0 ? r.volts : 2.048;
    return Archive::Record{r.number - 1, meterDateText(QDateTime::fromMSecsSinceEpoch(r.wall, QTimeZone::utc())),
                           std::round(r.mpsas * 100.0) / 100, std::round(r.temperature * 10.0) / 10,
                           double(std::lround((volts - 2.048) * 256 / 3.3))};
}

bool sameStoreRecord(const Archive::Record &a, const Archive::Record &b)
{
    return a.meterTime == b.meterTime && a.mpsas == b.mpsas && a.temperature == b.temperature &&
           a.voltageCount == b.voltageCount;
}
// Why an import stops before it files anything.
struct Stop {
    ImportResult::Outcome outcome;
    QString why;
};

// Each file on its own: whose records, the zone their meter's clock ran
// in, what was left out. Times are kept as the meter's clock wrote them.
struct FileRead {
    QString name;
    NightData data;
    // The meter clock's measurements the file carries (the described
    // export's): its records are read by them, not by its zone.
    std::optional<QList<ClockMeasurement>> measured;
};
struct FilesRead {
    QList<FileRead> files;
    std::optional<qint32> serial;
    std::optional<qint32> model;
};
std::optional<Stop> readFiles(const ImportRequest &request, FilesRead &read, ImportResult &result)
{
    read.serial = request.serial;
    read.model = request.model;
    for (const QString &file : request.files) {
        NightFileResult one = readNightFiles({file}, QTimeZone::utc(), nullptr, nullptr, computerZone(),
                                             NightFileReader::Wall::MeterClock);
        if (!one.error.isEmpty())
            return Stop{ImportResult::FileProblem, one.error};
        if (!one.data.meters.isEmpty())
            return Stop{ImportResult::Refused,
                        file +
                            QStringLiteral(": readings of velmora monitor have no record numbers; nothing imported")};
        const QHash<QString, QString> &about = one.data.described;
        if (about.contains(QStringLiteral("meter serial"))) {
            bool ok = false;
            const qint32 named = about.value(QStringLiteral("meter serial")).toInt(&ok);
            if (!ok || named <= 0)
                return Stop{ImportResult::Refused, file + QStringLiteral(": its meter serial is no number: ") +
                                                       about.value(QStringLiteral("meter serial"))};
            if (read.serial && *read.serial != named)
                return Stop{ImportResult::Refused,
                            QStringLiteral("%1 holds records of meter %2, not of meter %3; nothing imported")
                                .arg(file)
                                .arg(named)
                                .arg(*read.serial)};
            read.serial = named;
        }
        if (!read.model && about.contains(QStringLiteral("meter model"))) {
            bool ok = false;
            if (const qint32 named = about.value(QStringLiteral("meter model")).toInt(&ok); ok && named > 0)
                read.model = named;
        }
        std::optional<QList<ClockMeasurement>> measured;
        if (about.contains(QLatin1String(kMeasuredKey))) {
            measured = measurementsFromText(about.value(QLatin1String(kMeasuredKey)));
            if (!measured)
                return Stop{ImportResult::Refused,
                            file + QStringLiteral(": its meter clock measurements cannot be read (one after another "
                                                  "in time order, as the export writes them); nothing imported")};
        }
        // What velmora nights says of it, file by file (a record read twice is no loss).
        NightData told = one.data;
        told.repeated = 0;
        for (const QString &line : leftOutLines(told))
            result.leftOut << file + QStringLiteral(": ") + line;
        result.notFiled += one.data.badLineCount + one.data.unsetClock;
        read.files << FileRead{file, std::move(one.data), std::move(measured)};
    }
    return std::nullopt;
}

// The zone the meter's clock ran in: the one asked for, else the one the
// archive keeps for the meter; a meter new to the archive takes the one
// its files were written with. Records are matched and filed by the time
// the meter wrote, so a file read in another zone than the archive's
// would file every record again, hours apart: it is refused. `setZone`
// is the zone to keep for the meter, when one is to be kept.
std::optional<Stop> clockZoneOf(Archive &archive, const ImportRequest &request, FilesRead &read,
                                std::optional<QByteArray> &setZone)
{
    const qint32 serial = *read.serial;
    bool meterKnown = false;
    for (const Archive::MeterSummary &meter : archive.meters())
        if (meter.serial == serial) {
            meterKnown = meter.records > 0;
            if (!read.model)
                read.model = meter.model;
        }
    setZone = request.clockZone;
    QTimeZone zone = request.clockZone ? (request.clockZone->isEmpty() ? computerZone() : QTimeZone(*request.clockZone))
                                       : archive.clockZone(serial);
    for (const FileRead &file : std::as_const(read.files)) {
        // A file whose records are read by the measurements it carries
        // names the zone of the computer it was written on: no clock's.
        const QString named = file.data.described.value(QStringLiteral("meter clock time zone"));
        if (named.isEmpty() || file.measured)
            continue;
        if (!request.clockZone && !meterKnown && !setZone && QTimeZone(named.toUtf8()).isValid()) {
            zone = QTimeZone(named.toUtf8());
            setZone = named.toUtf8();
            continue;
        }
        if (named.toUtf8() != zone.id())
            return Stop{ImportResult::Refused,
                        QStringLiteral("%1 was written with meter %2's clock in %3, the archive reads it in %4; "
                                       "nothing imported (velmora archive clock-zone --meter %2 %3 first, or "
                                       "--clock-tz %3)")
                            .arg(file.name)
                            .arg(serial)
                            .arg(named, QString::fromUtf8(zone.id()))};
    }
    return std::nullopt;
}

// The records once each, by the number the meter's store gave them, kept
// as the files gave them (a million take 32 MB), made the archive's rows one
// at a time as they are filed.
class FileStore : public Archive::StoreView
{
public:
    QList<NightRecord> records; // by number, once each
    qsizetype size() const override { return records.size(); }
    Archive::Record at(qsizetype i) const override { return storeRecord(records[i]); }
    qint32 numberAt(qsizetype i) const override { return records[i].number - 1; }
};

// One number with two different records is two stores: which belongs where
// cannot be told, so nothing is filed.
std::optional<Stop> storeOf(const ImportRequest &request, QList<FileRead> &files, FileStore &known)
{
    for (qsizetype f = 0; f < files.size(); ++f) {
        for (NightRecord r : std::as_const(files[f].data.records)) {
            r.meter = quint16(f); // the file it came from, for the message
            known.records << r;
        }
        // A file's own records are not needed again, but where they give instants.
        if (!files[f].data.utcColumn)
            files[f].data.records = {};
    }
    std::stable_sort(known.records.begin(), known.records.end(),
                     [](const NightRecord &a, const NightRecord &b) { return a.number < b.number; });
    qsizetype kept = 0;
    for (qsizetype i = 0; i < known.records.size(); ++i) {
        if (kept > 0 && known.records[kept - 1].number == known.records[i].number) {
            const NightRecord &first = known.records[kept - 1], &again = known.records[i];
            if (sameStoreRecord(storeRecord(first), storeRecord(again)))
                continue;
            const QString one = files[first.meter].name, other = files[again.meter].name;
            return Stop{
                ImportResult::Refused,
                (one == other ? one + QStringLiteral(" holds")
                              : one + QStringLiteral(" and ") + other + QStringLiteral(" hold")) +
                    QStringLiteral(" two stores (record %1 differs); import them one at a time").arg(again.number)};
        }
        known.records[kept++] = known.records[i];
    }
    known.records.resize(kept);
    if (known.isEmpty())
        return Stop{ImportResult::Refused, QStringLiteral("no records in ") + request.files.join(QStringLiteral(", ")) +
                                               QStringLiteral("; nothing imported")};
    return std::nullopt;
}

} // namespace

ImportResult importRecordFiles(Archive &archive, const ImportRequest &request, const QDateTime &now)
{
    ImportResult result;
    const auto stop = [&result](const Stop &why) {
        result.outcome = why.outcome;
        result.why = why.why;
        return result;
    };
    FilesRead read;
    if (const auto problem = readFiles(request, read, result))
        return stop(*problem);
    if (!read.serial)
        return stop({ImportResult::NeedsSerial, QStringLiteral("the files do not say whose records they are: name "
                                                               "the meter with --meter SERIAL")});
    const qint32 serial = *read.serial;
    result.serial = serial;
    std::optional<QByteArray> setZone;
    if (const auto problem = clockZoneOf(archive, request, read, setZone))
        return stop(*problem);
    FileStore known;
    if (const auto problem = storeOf(request, read.files, known))
        return stop(*problem);

    result.total = archive.recordCount(serial);

    // Decided and filed in one write transaction: another import or sync of
    // the meter at the same moment waits, then finds these records held.
    // An import that files nothing changes nothing.
    qint64 epoch = 0;
    std::optional<Stop> refused;
    bool nothingFiled = false;
    const bool filed = archive.inWriteTransaction([&] {
        if (!archive.noteMeter(serial, read.model.value_or(0), now) ||
            (setZone && QString::fromUtf8(*setZone) != QString::fromUtf8(archive.clockZone(serial).id()) &&
             !archive.setClockZoneLocked(serial, *setZone)))
            return false;
        const auto current = archive.currentEpoch(serial);
        result.hadEpochs = current && current->highest;
        bool started = false;
        const auto chosen =
            archive.storeEpochLocked(serial, current ? std::optional(current->id) : std::nullopt, known, now, &started);
        if (!chosen)
            return false;
        epoch = *chosen;
        result.newEpoch = started;
        // The clock as the files' archive measured it, before the records
        // are read by it: what the archive measured itself is not overruled.
        const QList<ClockMeasurement> held = archive.clockMeasurements(serial, epoch);
        QList<ClockMeasurement> measured;
        for (const FileRead &file : std::as_const(read.files))
            if (file.measured)
                for (const ClockMeasurement &m : *file.measured) {
                    if (held.contains(m))
                        continue;
                    if (measurementsDisagree(held, m)) {
                        refused = Stop{ImportResult::Refused,
                                       file.name + QStringLiteral(": its clock measurements disagree with the "
                                                                  "archive's: nothing imported")};
                        return false;
                    }
                    measured << m;
                }
        // A file that gives each record's instant is held to it below.
        const bool instantsGiven =
            std::any_of(read.files.begin(), read.files.end(), [](const FileRead &file) { return file.data.utcColumn; });
        const QSet<qint32> before = instantsGiven ? archive.numbers(epoch) : QSet<qint32>();
        if (!archive.noteClocksLocked(serial, measured, epoch) ||
            !archive.insertRecords(epoch, known, now, &result.added))
            return false;
        if (result.added == 0 && !started) {
            nothingFiled = true;
            return false;
        }
        known.records = {}; // filed: what is read from here on is the archive's

        if (!archive.settleLocked(serial, now))
            return false;
        // A file that gives each record's instant is read to the same instants.
        const QHash<qint32, qint64> instants = instantsGiven ? archive.instants(epoch) : QHash<qint32, qint64>();
        for (const FileRead &file : std::as_const(read.files)) {
            if (!file.data.utcColumn)
                continue;
            for (const NightRecord &r : file.data.records) {
                const qint32 number = r.number - 1;
                const auto at = instants.constFind(number);
                if (before.contains(number) || at == instants.constEnd() || std::llabs(*at - r.utc / 1000) <= 1)
                    continue;
                const auto iso = [](qint64 s) {
                    return QDateTime::fromSecsSinceEpoch(s, QTimeZone::utc()).toString(Qt::ISODate);
                };
                refused = Stop{ImportResult::Refused,
                               QStringLiteral("%1: its utc column disagrees with its meter times as the archive reads "
                                              "them (record %2: %3 in the file, %4 as read); nothing imported")
                                   .arg(file.name)
                                   .arg(r.number)
                                   .arg(iso(r.utc / 1000), iso(*at))};
                return false;
            }
        }
        return true;
    });
    if (refused || nothingFiled) {
        archive.takeMoves(); // rolled back: nothing moved
        result.added = 0;
        result.newEpoch = false;
        if (refused)
            return stop(*refused);
        if (const auto current = archive.storeEpoch(serial, known))
            epoch = *current;
    } else if (!filed) {
        result.added = 0;
        result.newEpoch = false;
        return stop({ImportResult::FileProblem, archive.databaseName() + QStringLiteral(": ") + archive.error()});
    }
    result.epoch = archive.epochOrdinal(serial, epoch);
    result.total = archive.recordCount(serial);
    return result;
}
