#pragma once

#include "logger/loggerformat.h"
#include "meter/meterclock.h"
#include "nights/nightsky.h"
#include "nights/nightsummary.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

// The night archive: one SQLite file per user that keeps every record
// fetched from each meter, by meter (its serial number) and store epoch (the
// meter's store between two erases, in which record numbers mean the same
// records).
class Archive
{
public:
    static constexpr int kSchemaVersion = 9;
    // $XDG_DATA_HOME/velmora/archive.sqlite (~/.local/share/velmora/).
    static QString defaultPath();

    Archive();
    ~Archive();
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    // Opens or creates the file (and its folder), with the tables of the
    // current schema; an older schema is brought up to date. Read only, an
    // existing file is opened as it is, never written (what would be kept,
    // the nights' summaries, is kept for this connection alone).
    enum class Access { ReadWrite, ReadOnly };
    bool open(const QString &file, Access access = Access::ReadWrite);
    const QString &error() const { return m_error; }
    // The file opened, for messages.
    const QString &databaseName() const { return m_path; }
    // Why a read failed since the archive was opened (a damaged file: "the
    // archive is damaged: database disk image is malformed (velmora archive
    // check tells more)"); empty while every read succeeded. A read that
    // failed gives what it read before, never "nothing there" as if all were well.
    const QString &readProblem() const { return m_readProblem; }
    bool readOnly() const { return m_readOnly; }

    // SQLite's own check of the file: nothing when it is sound, else what is wrong.
    QStringList integrityProblems();
    // Of each meter, how many records can still be read, epoch by epoch.
    struct Readable {
        qint32 serial = 0;
        qint64 records = 0;
        QString problem; // why the rest could not be read
    };
    QList<Readable> readableRecords();
    // SQLite's quick check before a step writes: a damaged file is not
    // written to (readProblem says why).
    bool soundForWriting();
    // The file was found sound by another connection just now (the check
    // run off the window's thread): this one does not check it again.
    void checkedSound() { m_checkedSound = true; }
    // A copy of the archive as it is now into `file` (which must not exist),
    // consistent while a sync writes: SQLite's VACUUM INTO.
    bool backupTo(const QString &file);

    struct Record {
        qint32 number = 0;
        QString meterTime; // as the meter gave it: "24-03-15 6 13:45:07"
        double mpsas = 0;
        double temperature = 0;
        double voltageCount = 0;
        // How the archive read its time (records it gives out): the instant,
        // seconds since 1970 UTC, none when the meter's date is no date; the
        // offset its clock had; whether that offset is uncertain.
        std::optional<qint64> utc = std::nullopt;
        int offset = 0;
        bool clockUncertain = false;
        // The same record: as the meter gave it.
        bool operator==(const Record &other) const
        {
            return number == other.number && meterTime == other.meterTime && mpsas == other.mpsas &&
                   temperature == other.temperature && voltageCount == other.voltageCount;
        }
    };
    // A store's records being filed, by number: a view the store rule and
    // the filing read, so that a big file's records need not all be held
    // as the archive's rows at once.
    class StoreView
    {
    public:
        virtual ~StoreView() = default;
        virtual qsizetype size() const = 0;
        bool isEmpty() const { return size() == 0; }
        // The i-th record by number, from 0, and its number.
        virtual Record at(qsizetype i) const = 0;
        virtual qint32 numberAt(qsizetype i) const = 0;
        // Where `number` is or would be.
        qsizetype indexOf(qint32 number) const;
    };
    struct Epoch {
        qint64 id = 0;
        std::optional<Record> highest; // the record of the highest number held
    };
    // The newest epoch of a meter, nothing when the meter has none.
    std::optional<Epoch> currentEpoch(qint32 serial);
    std::optional<qint64> startEpoch(qint32 serial, const QDateTime &now);
    // Which store records belong to, one rule for every path that files
    // them: the newest epoch of the meter whose record under the highest
    // number it shares with `known` is the same record. Nothing when no
    // epoch holds any of these numbers, or holds other records under them.
    std::optional<qint64> storeEpoch(qint32 serial, const QMap<qint32, Record> &known);
    std::optional<qint64> storeEpoch(qint32 serial, const StoreView &known);
    // The epoch records of a store are filed into, decided in one write
    // transaction (BEGIN IMMEDIATE) so that two syncs or imports of one
    // meter at once, in two processes, agree: `checked` is the newest epoch
    // the caller saw when it read `known` (none: it saw none). An epoch begun
    // since (by the other process) is taken as it is, as is one that holds
    // nothing yet (after an erase); otherwise the epoch that holds the store
    // (storeEpoch), else a new one. `started` tells whether this call began it.
    std::optional<qint64> epochForStore(qint32 serial, std::optional<qint64> checked, const QMap<qint32, Record> &known,
                                        const QDateTime &now, bool *started);
    // The same inside a write transaction the caller holds.
    std::optional<qint64> storeEpochLocked(qint32 serial, std::optional<qint64> checked,
                                           const QMap<qint32, Record> &known, const QDateTime &now, bool *started);
    std::optional<qint64> storeEpochLocked(qint32 serial, std::optional<qint64> checked, const StoreView &known,
                                           const QDateTime &now, bool *started);
    // An epoch's place among its meter's, from 1 (what the user is told).
    qint32 epochOrdinal(qint32 serial, qint64 epoch);
    QSet<qint32> numbers(qint64 epoch);
    // Each record's instant (seconds since 1970 UTC) by number, those without one left out.
    QHash<qint32, qint64> instants(qint64 epoch);
    // The record an epoch holds under `number`, nothing when none.
    std::optional<Record> record(qint64 epoch, qint32 number);
    bool noteMeter(qint32 serial, qint32 model, const QDateTime &now);
    // The zone a meter's clock runs in: the one set for it, else the
    // computer's. Records are read as times of that zone.
    QTimeZone clockZone(qint32 serial);
    // The zone set for it by the user (archive clock-zone, --clock-tz), which
    // overrides what the meter's clock was measured to do.
    std::optional<QTimeZone> namedClockZone(qint32 serial);

    // The meter's clock as measured at each sync and set (meterclock.h), in
    // time order; a set's store count only for the records of `epoch` (the
    // store it was counted in).
    QList<ClockMeasurement> clockMeasurements(qint32 serial, qint64 epoch = 0);
    // Keeps a measurement (a set's with the meter's newest epoch, its store;
    // none of a clock at no offset a zone has),
    // and reads anew in one transaction the records it tells more of: those
    // logged since the measurement before it (all of the meter's at its
    // first), their nights summarised again.
    bool noteClock(qint32 serial, const ClockMeasurement &measured);
    // The same of several inside a write transaction the caller holds, the
    // sets' store counts with `epoch` (a file's, read by the import).
    bool noteClocksLocked(qint32 serial, const QList<ClockMeasurement> &measured, std::optional<qint64> epoch);
    // How the records of a meter's epoch are read: by the zone named for its
    // clock, else by its measurements, else by the computer's zone.
    // What the store's own times show of the zone's changes is read with
    // them (storeEvidence), the records being filed (`adding`) among them.
    // `adding`: the numbers and wall-clock times (ms) of records being filed, in order.
    MeterClockReader clockReader(qint32 serial, qint64 epoch, const QList<std::pair<qint32, qint64>> &adding = {});
    // What the newest store of the meter shows of the zone's changes.
    QList<ZoneChange> clockEvidence(qint32 serial);
    // The night sky as the clock's witness where nothing measured it: where
    // a night before the meter's first measurement (any, without one) shows
    // its clock more than five minutes from the offset its records were read
    // at, every night before it that two more within a week bear out is kept
    // as the sky's measurement (their middle offset; a drift under a minute
    // taken for the sky's scatter) and the records read again by them (what
    // moved is told; a clock set elsewhere between two such nights makes
    // the span between them uncertain). After a measurement, a night that
    // disagrees is only told as uncertain (skyDisagreements).
    bool heedTheSky(qint32 serial, const std::optional<Site> &site);
    // Reads every record of the meter anew once a filing is done: what the
    // store shows of its clock at a change of the zone may rest on records
    // filed after those around it. Records filed from `filedFrom` on (this
    // filing's) are not told as moved.
    bool settleTimes(qint32 serial, const QDateTime &filedFrom);
    // The same inside a write transaction the caller holds.
    bool settleLocked(qint32 serial, const QDateTime &filedFrom);
    // Every record of the meter read anew, in a write transaction the caller holds.
    bool rereadLocked(qint32 serial, const QDateTime &filedFrom);

    // Records filed before whose instants a step changed: how many, the
    // first and last instant they had, by how much, and why. Every step
    // that moves records keeps them (clock_history), and tells them.
    struct ClockMove {
        qint32 serial = 0;
        qint64 records = 0;
        qint64 from = 0, to = 0; // seconds since 1970 UTC, before the move
        qint64 shift = 0;        // seconds (the new instant less the old)
        QString why;
        QString at; // when, ISO 8601
    };
    // The moves of the steps since the last call, oldest first.
    QList<ClockMove> takeMoves();
    // The stretches of a meter's records read at one offset by one source
    // (their first and last record's instants, seconds), oldest first.
    struct ClockSpan {
        qint64 from = 0, to = 0;
        int offset = 0;
        ClockSource source = ClockSource::Zone;
        bool uncertain = false;
    };
    QList<ClockSpan> clockSpans(qint32 serial);
    // What the newest store shows of the clock at the zone's changes, in
    // words (dates in `zone`): "clock followed summer time until 2026-10-25
    // (the store shows it)"; empty when it shows nothing.
    QString storeWords(qint32 serial, const QTimeZone &zone);
    // The meter's kept moves, newest first, at most `limit`.
    QList<ClockMove> clockHistory(qint32 serial, int limit = 20);
    // The spans between two measurements where the clock's offset changed
    // with no set through the program: their records' times are uncertain.
    QList<UncertainSpan> uncertainSpans(qint32 serial);
    // The evenings of the nights (noon to noon in `nights`) that hold a
    // record whose time is uncertain.
    QSet<QDate> uncertainNights(qint32 serial, const QTimeZone &nights);
    // Sets it (an empty id: the computer's again), with every archived
    // record's time and the nights read anew in one transaction.
    bool setClockZone(qint32 serial, const QByteArray &zoneId);
    // The same inside a write transaction the caller holds.
    bool setClockZoneLocked(qint32 serial, const QByteArray &zoneId);
    // Adds records to an epoch in one transaction: all of them or none. A
    // number the epoch holds already keeps its record; `added` counts the
    // records this call filed.
    bool addRecords(qint64 epoch, const QList<Record> &records, const QDateTime &fetched, qint64 *added = nullptr);
    // The same inside a transaction the caller holds.
    bool insertRecords(qint64 epoch, const QList<Record> &records, const QDateTime &fetched, qint64 *added);
    bool insertRecords(qint64 epoch, const StoreView &records, const QDateTime &fetched, qint64 *added);
    // Runs `work` in one write transaction (BEGIN IMMEDIATE): committed when
    // it returns true, else rolled back. False when it failed (error()).
    bool inWriteTransaction(const std::function<bool()> &work);
    qint64 recordCount(qint32 serial);

    struct MeterSummary {
        qint32 serial = 0;
        qint32 model = 0;
        QString firstSeen, lastSeen;
        qint32 epochs = 0;
        qint64 records = 0;
        QString firstNight, lastNight; // the evenings of the first and last record's nights (noon to noon)
        QString lastTime;              // local time of the last record, "2026-12-15T05:42:10"
    };
    // The meters, their nights and times in the zone `nights` (the site's).
    QList<MeterSummary> meters(const QTimeZone &nights = QTimeZone::systemTimeZone());
    // A meter's records, oldest epoch first and by number, of the nights
    // from the evening of `from` to the morning after `to` (noon to noon in
    // `nights`, the site's zone, whatever zone the meter's clock ran in;
    // either open when invalid).
    QList<Record> records(qint32 serial, const QDate &from, const QDate &to,
                          const QTimeZone &nights = QTimeZone::systemTimeZone());
    // The same by the instant each was logged, from `from` up to but not
    // including `to` (either open when invalid).
    QList<Record> records(qint32 serial, const QDateTime &from, const QDateTime &to);

    // A meter's nights, a summary each (as velmora nights makes it of the
    // same records) with the moon's illuminated fraction at midnight, from
    // the evening of `from` to that of `to` (either open when invalid), for
    // `site` (none: no dark median). Each night is summarised once and kept
    // here; the nights that gained records since, and all of them when the
    // site changed, are summarised again first. Nothing on an error.
    struct Night {
        QDate evening;
        NightSummary summary;
        double moonFraction = 0;
    };
    std::optional<QList<Night>> nights(qint32 serial, const std::optional<Site> &site, const QDate &from = {},
                                       const QDate &to = {});

    // Of the `count` records the meter's store holds now, how many the
    // archive holds. `seen` is a record of the store as the meter gave it
    // now, when known: the store is the epoch the store rule finds for it
    // (none: the archive holds none of it); unknown, the newest epoch.
    using SeenRecord = std::pair<qint32, RecordAnswer>;
    qint64 heldOfStore(qint32 serial, qint32 count, const std::optional<SeenRecord> &seen);
    // The number of the record worth reading for `seen`: the highest below
    // `count` that the current epoch holds.
    std::optional<qint32> probeNumber(qint32 serial, qint32 count);
    // The store of a meter the archive knows was erased: its epoch ends and
    // the next records go to a new one. A meter the archive does not know
    // is left out.
    bool noteErased(qint32 serial, const QDateTime &now);

private:
    // Reads the times of the meter's records anew, each epoch from its first
    // record at or after `fromUtc` (ms) on, in a transaction the caller holds;
    // the nights are summarised again when a time changed.
    // `why`: what made the step; records filed from `filedFrom` (seconds) on are not told.
    // `storeTells`: what the store shows of the clock is the reason given, where it shows something.
    bool rereadTimes(qint32 serial, qint64 fromUtc, const QString &why,
                     qint64 filedFrom = std::numeric_limits<qint64>::max(), bool storeTells = true);
    // The wall-clock times of an epoch's records by number, with those of `adding`.
    QList<qint64> storeWalls(qint64 epoch, const QList<std::pair<qint32, qint64>> &adding = {});
    // The records storeWalls was given last are filed (`added` of them, up to `highest`).
    void noteFiled(qint64 epoch, qint64 added, qint32 highest);
    template <typename Ordered>
    bool insertOrdered(qint64 epoch, const Ordered &ordered, const QDateTime &fetched, qint64 *added);
    // Sets `reader` to go on after the epoch's record before `number`.
    void resumeReader(MeterClockReader &reader, qint64 epoch, qint32 number);
    bool dropSummaries(qint32 serial);
    bool rereadEveryMeter();
    bool summarizeNights(qint32 serial, const std::optional<Site> &site, const QDateTime &from, const QDateTime &to,
                         const QDate &firstKept, const QDate &lastKept);
    bool exec(const QString &statement);
    // Tells whether a read query failed (before or after its rows), and keeps why.
    bool readFailed(const QSqlQuery &query);
    bool keepSummariesHere();
    bool useWal();
    bool fail(const QString &what);

    QString m_connection;
    QSqlDatabase m_db;
    QString m_error;
    QString m_readProblem;
    QString m_path;
    bool m_readOnly = false;
    bool m_checkedSound = false;
    QList<ClockMove> m_moves;
    // An epoch's wall-clock times by number, as its count and highest number were.
    struct WallCache {
        qint64 epoch = -1, count = -1, highest = -1;
        QList<std::pair<qint32, qint64>> held, adding;
    };
    WallCache m_walls;
    // Brings m_walls up to the epoch as the archive holds it.
    void holdWalls(qint64 epoch);
    // A filing's epoch, what its store showed of the clock at the last
    // batch, and whether that changed since the filing began.
    struct Filing {
        qint64 epoch = -1;
        QList<ZoneChange> last;
        bool varied = false;
        qint64 count = -1;      // the epoch's records when `last` was worked out, after its batch
        QList<qint64> measured; // the measurements' instants it covered
    };
    Filing m_filing;
};

// "meter 2747: 48 records re-read, 2026-03-29 to 2026-10-25, by −1 h: the
// store shows the clock followed summer time" (dates in `zone`).
QString clockMoveText(const Archive::ClockMove &move, const QTimeZone &zone = QTimeZone::systemTimeZone());
// "−1 h", "+30 min", "+1 h 30 min", "+8 s".
QString shiftText(qint64 seconds);

// What the erase question says of a store of `count` records of which the
// archive holds `held`: "All 1234 records are in the archive." or "56
// records are not in the archive yet."; nothing for an empty store.
QString archiveHoldsText(qint32 count, qint64 held);

// What the nights' twilight tells of the meter's clock, over the newest
// nights that tell it (up to 30): "clock 7 min fast by the sky, 12 nights
// (UTC+01:00)"; empty when none does.
QString skyClockText(const QList<Archive::Night> &nights);
// The nights whose twilight disagrees with the offset their records were
// read at by more than kSkyDisagreesS, and in words: "2026-03-28/29: the
// sky says UTC+01:30, the records were read at UTC+01:00".
QList<std::pair<QDate, QString>> skyDisagreements(const QList<Archive::Night> &nights);

// What a damaged archive is told with.
inline const QString kArchiveDamaged = QStringLiteral("the archive is damaged: %1 (velmora archive check tells more)");
inline const QString kArchiveReadOnly = QStringLiteral("the archive is read-only");

inline const QString kArchiveEmpty =
    QStringLiteral("Archive: nothing archived yet; Archive > Sync Selected Meter fills it.");

// A night, as the archive and the plot mean it: from noon of its first date
// to noon of the next, in the site's zone.
QDateTime nightStart(const QDate &evening, const QTimeZone &zone = QTimeZone::systemTimeZone());
// A night by its two dates: "2026-12-13/14".
QString nightText(const QString &evening);

// Records as Retrieve All writes them, or described: "# key: value" lines
// saying whose records they are, where and how (`about`), a header naming
// the columns, and a line a record with its time in UTC and at the site,
// and the sun and the moon at that time.
enum class ExportFormat { Retrieval, Iso };
struct ExportDescription {
    qint32 serial = 0;
    qint32 model = 0;
    std::optional<Site> site;         // none: no sun or moon altitude
    QString program;                  // "velmora 0.1.0"
    QTimeZone clock = computerZone(); // the zone the meter's clock ran in
    // How the meter's clock ran, as measured (none where a zone is named for
    // it): the described export carries them, and an import reads its
    // records by them as the archive did.
    QList<ClockMeasurement> clockMeasured = {};
};
// A meter's description as the archive knows it: its model, the zone its
// clock runs in and the clock's measurements.
ExportDescription exportDescription(Archive &archive, qint32 serial, const std::optional<Site> &site,
                                    const QString &program);
QByteArray exportText(const QList<Archive::Record> &records, ExportFormat format, const ExportDescription &about = {});
inline const QString kDescribedHeader =
    QStringLiteral("record,utc,local_time,mpsas,temperature_c,battery_v,sun_altitude_deg,moon_altitude_deg,"
                   "moon_illumination,meter_time");

// A meter's records from `from` up to `to` in the retrieval format, as a
// plot reads them, with the zone its clock ran in. Opens the archive at
// `path` itself (a plot reads it on its loading thread); on failure `error`
// says why, without the path.
struct PlotRecords {
    QByteArray text;
    QTimeZone clock;
    QString error;
};
PlotRecords archivedPlotRecords(const QString &path, qint32 serial, const QDateTime &from, const QDateTime &to);

// A record's time as the archive reads it (`date` as FixDate gives it): the
// instant and the offset its clock had, and the time the meter's clock
// wrote with that offset ("2026-07-01T22:00:00+01:00"); not valid, with ""
// for the time, when the meter's date is no date.
struct RecordTime {
    bool valid = false;
    ClockReading reading;
    QString localTime;
    QVariant utcValue() const; // seconds since 1970 UTC, or NULL
    // The instant to the second at the offset its clock had, as the archive
    // keeps it (archivedInstant); invalid when the date is no date.
    QDateTime instant() const;
};
RecordTime readRecordTime(const QString &date, MeterClockReader &clock, qint32 number);
// A record's instant as the archive read it, at the offset its clock had;
// invalid for a record that carries none.
QDateTime archivedInstant(const Archive::Record &record);
// The offset, seconds, that an ISO 8601 time ends with ("+01:00"); 0 when none.
int isoOffset(const QString &time);

// What a record becomes on the way into the archive and back out.
Archive::Record archiveRecord(qint32 number, const RecordAnswer &answer);
// Whether the meter's answer is the record the archive keeps.
bool sameRecord(const Archive::Record &kept, const RecordAnswer &read);
RecordAnswer recordAnswerOf(const Archive::Record &record);
