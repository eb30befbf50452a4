// The meter's clock in the archive: its measurements, and every record's
// time read by them (meterclock.h), whichever path filed the record.
#include "archive/archive.h"

#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {
// Division truncates toward zero, so a negative remainder takes one more off: -1500 ms gives -1 -
// 1 = -2 s, while -2000 ms stays -2. Times before 1970 thus round the same way as later ones.
qint64 floorSeconds(qint64 ms)
{
    return ms / 1000 - (ms % 1000 < 0);
}
} // namespace

// An invalid time gives a typed null rather than 0, so the column is bound as NULL and the record
// isn't mistaken for one logged at the start of 1970.
QVariant RecordTime::utcValue() const
{
    return valid ? QVariant(floorSeconds(reading.utc)) : QVariant(QMetaType::fromType<qint64>());
}

QDateTime RecordTime::instant() const
{
    return valid ? QDateTime::fromSecsSinceEpoch(floorSeconds(reading.utc), Qt::OffsetFromUTC, reading.offset)
                 : QDateTime();
}

int isoOffset(const QString &time)
{
    // "…+01:00": the sign, hours and minutes of its last six characters.
    if (time.size() < 6 || (time[time.size() - 6] != u'+' && time[time.size() - 6] != u'-'))
        return 0;
    // For "…-03:30" this is 3 * 60 + 30 = 210 minutes, which the next line turns into -12600
    // seconds.
    const int minutes = time.mid(time.size() - 5, 2).toInt() * 60 + time.right(2).toInt();
    return (time[time.size() - 6] == u'-' ? -60 : 60) * minutes;
}

// The reader carries state from one record to the next, so an epoch's records are to be passed in
// ascending number. A date that yields no wall time returns an empty RecordTime before the reader
// is asked, and so leaves its state as it was.
RecordTime readRecordTime(const QString &date, MeterClockReader &clock, qint32 number)
{
    const auto wall = recordWallTime(date);
    if (!wall)
        return {};
    const qint64 wallMs = wallMsOf(wall->first, wall->second);
    const ClockReading reading = clock.read(wallMs, number);
    // The wall time is written out as the meter gave it, with the offset the reader chose beside
    // it; the same offset goes with the UTC instant in the reading.
    return {
        true,
        reading,
        isoWithOffset(QDateTime(wall->first, wall->second, Qt::OffsetFromUTC, reading.offset)),
    };
}

// Gives nothing for an unknown serial, a NULL zone, a name QTimeZone does not accept, or a failed
// query. Callers then go by the measurements and the computer's zone, so a mistyped zone behaves
// like none.
std::optional<QTimeZone> Archive::namedClockZone(qint32 serial)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT clock_zone FROM meters WHERE serial = ?"));
    query.addBindValue(serial);
    if (query.exec() && query.next() && !query.value(0).isNull()) {
        const QTimeZone zone(query.value(0).toString().toUtf8());
        if (zone.isValid())
            return zone;
    }
    readFailed(query);
    return std::nullopt;
}

// Measurements come oldest first, which noteClocksLocked needs to find the one before a given
// instant. A record count belongs to the numbering of one epoch, so it reads as -1 when the row
// was noted for another epoch or without a count.
QList<ClockMeasurement> Archive::clockMeasurements(qint32 serial, qint64 epoch)
{
    QList<ClockMeasurement> found;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT utc_ms, wall_ms, set_by_program, CASE WHEN epoch = ? AND records IS NOT "
                                 "NULL THEN records ELSE -1 END, by_sky FROM clock_readings WHERE serial = ? "
                                 "ORDER BY utc_ms"));
    // The epoch's placeholder stands in the SELECT list, ahead of the one in WHERE, so it must be
    // bound before the serial.
    query.addBindValue(epoch);
    query.addBindValue(serial);
    if (query.exec())
        while (query.next())
            found << ClockMeasurement{query.value(0).toLongLong(), query.value(1).toLongLong(), query.value(2).toBool(),
                                      query.value(3).toInt(), query.value(4).toBool()};
    readFailed(query);
    return found;
}

static std::optional<qint64> recordWallMs(const QString &meterTime)
{
    const auto wall = recordWallTime(FixDate(meterTime));
    return wall ? std::optional(wallMsOf(wall->first, wall->second)) : std::nullopt;
}

void Archive::holdWalls(qint64 epoch)
{
    // The epoch's times by number, kept from one batch of a sync to the next
    // while nobody else filed into it (its count and highest number tell).
    QSqlQuery shape(m_db);
    shape.prepare(QStringLiteral("SELECT count(*), max(number) FROM records WHERE epoch = ?"));
    shape.addBindValue(epoch);
    const bool shaped = shape.exec() && shape.next();
    readFailed(shape);
    // A failed look at the epoch is kept as count -1. That matches no cache, so the times are
    // loaded again, and noteFiled later drops what was loaded instead of adding to it.
    const qint64 count = shaped ? shape.value(0).toLongLong() : -1;
    const qint64 highest = shaped && !shape.value(1).isNull() ? shape.value(1).toLongLong() : -1;
    shape.finish();
    // Records whose date cannot be read are counted by the query but missing from `held`, so
    // compare the stored count here and not held.size().
    if (m_walls.epoch == epoch && m_walls.count == count && m_walls.highest == highest && count >= 0)
        return;
    m_walls = WallCache{epoch, count, highest, {}, {}};
    QSqlQuery rows(m_db);
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT number, meter_time FROM records WHERE epoch = ? ORDER BY number"));
    rows.addBindValue(epoch);
    if (rows.exec())
        while (rows.next())
            if (const auto wall = recordWallMs(rows.value(1).toString()))
                m_walls.held.append({rows.value(0).toInt(), *wall});
    // A list cut short by an error would pass for the whole epoch at the next call, so the cache
    // is emptied.
    if (readFailed(rows))
        m_walls = {};
}

// Besides returning the wall times in number order, this leaves the batch in m_walls.adding, where
// noteFiled picks it up once the records are filed. Both lists must ascend by number, since the
// quick path compares just the first of one with the last of the other.
QList<qint64> Archive::storeWalls(qint64 epoch, const QList<std::pair<qint32, qint64>> &adding)
{
    holdWalls(epoch);
    m_walls.adding = adding;
    // The epoch's times and those being filed, by number, once each (what
    // the epoch holds already is kept).
    const QList<std::pair<qint32, qint64>> &held = m_walls.held;
    QList<qint64> walls;
    walls.reserve(held.size() + adding.size());
    if (adding.isEmpty() || held.isEmpty() || adding.first().first > held.last().first) {
        for (const auto &[number, wall] : held)
            walls << wall;
        for (const auto &[number, wall] : adding)
            walls << wall;
        return walls;
    }
    QList<std::pair<qint32, qint64>> byNumber = held + adding;
    // The sort must be stable: with the held records first in the joined list, a number in both
    // keeps its held time in front, and the loop below takes the first. Held 7, 8 and adding 8, 9
    // give 7, the held 8, then 9.
    std::stable_sort(byNumber.begin(), byNumber.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    for (qsizetype i = 0; i < byNumber.size(); ++i)
        if (i == 0 || byNumber[i].first != byNumber[i - 1].first)
            walls << byNumber[i].second;
    return walls;
}

// Carries the cache over a batch just filed, so that the next holdWalls finds the count and
// highest number it expects and need not load the epoch again. `added` must be the number of rows
// really inserted; with another figure the next comparison fails and the epoch is reloaded.
void Archive::noteFiled(qint64 epoch, qint64 added, qint32 highest)
{
    // The cache is of another epoch or was never counted, so the batch cannot be added to it; an
    // empty one makes the next holdWalls load from the database.
    if (m_walls.epoch != epoch || m_walls.count < 0) {
        m_walls = {};
        return;
    }
    QList<std::pair<qint32, qint64>> &held = m_walls.held;
    // Taking the batch out of the cache keeps a second call from merging it twice.
    const QList<std::pair<qint32, qint64>> adding = std::exchange(m_walls.adding, {});
    if (held.isEmpty() || adding.isEmpty() || adding.first().first > held.last().first) {
        held += adding;
    } else {
        QList<std::pair<qint32, qint64>> byNumber = held + adding;
        std::stable_sort(byNumber.begin(), byNumber.end(),
                         [](const auto &x, const auto &y) { return x.first < y.first; });
        held.clear();
        for (qsizetype i = 0; i < byNumber.size(); ++i)
            if (i == 0 || byNumber[i].first != byNumber[i - 1].first)
                held << byNumber[i];
    }
    m_walls.count += added;
    m_walls.highest = std::max<qint64>(m_walls.highest, highest);
    // clockReader reuses the last evidence while this count equals the cache's, so the two must
    // move together; otherwise the next batch would have the evidence worked out afresh.
    if (m_filing.epoch == epoch)
        m_filing.count = m_walls.count;
}

// Builds the reader for one epoch from three sources: the zone, the measurements and what the
// stored times show at the zone's changes. With a batch in `adding` it also keeps m_filing up to
// date, which settleLocked uses to decide whether older records must be read again; without one it
// leaves m_filing alone.
MeterClockReader Archive::clockReader(qint32 serial, qint64 epoch, const QList<std::pair<qint32, qint64>> &adding)
{
    const auto named = namedClockZone(serial);
    const QTimeZone zone = named.value_or(computerZone());
    // A zone named for the meter overrules the measurements: they are not even loaded, and the
    // evidence below is worked out with no measured instants.
    const QList<ClockMeasurement> measured = named ? QList<ClockMeasurement>() : clockMeasurements(serial, epoch);
    QList<qint64> at;
    for (const ClockMeasurement &m : measured)
        at << m.utc;
    // A batch far from every change of the zone shows nothing new of them:
    // what the epoch's own times showed holds (worked out once a filing).
    QList<ZoneChange> changes;
    // The wall times are taken as if they were UTC. A zone's offset is at most 14 hours, so two
    // days on either side more than cover the difference. The batch must not be empty here, as the
    // results of minmax_element are dereferenced; the caller checks that first.
    const auto farFromChanges = [&] {
        constexpr qint64 kReachMs = 2 * 24 * 3600 * 1000LL;
        const auto [low, high] = std::minmax_element(adding.begin(), adding.end(),
                                                     [](const auto &x, const auto &y) { return x.second < y.second; });
        const auto from = QDateTime::fromMSecsSinceEpoch(low->second - kReachMs, QTimeZone::utc());
        const auto to = QDateTime::fromMSecsSinceEpoch(high->second + kReachMs, QTimeZone::utc());
        return from.isValid() && to.isValid() && zone.transitions(from, to).isEmpty();
    };
    bool known = false;
    if (!adding.isEmpty() && m_filing.epoch == epoch && m_filing.measured == at && farFromChanges()) {
        holdWalls(epoch);
        // The evidence holds only if the epoch has just the records it was worked out from. If
        // somebody else filed into it, holdWalls has loaded another count and the full path is
        // taken.
        if (m_filing.count == m_walls.count && m_walls.count >= 0) {
            // storeWalls is skipped on this path, so the batch has to be left for noteFiled here.
            m_walls.adding = adding;
            changes = m_filing.last;
            known = true;
        }
    }
    if (!known)
        changes = storeEvidence(storeWalls(epoch, adding), zone, at);
    if (!adding.isEmpty()) {
        // What the store showed before this filing, and whether what it
        // shows changed from one batch to the next: only then must the
        // records filed before be read again (settleTimes).
        if (m_filing.epoch != epoch) {
            QList<qint64> held;
            held.reserve(m_walls.held.size());
            for (const auto &[number, wall] : std::as_const(m_walls.held))
                held << wall;
            // The baseline is worked out from the held times without the batch, so that a first
            // batch which itself changes the evidence counts as a change on the line after this
            // block.
            m_filing = Filing{epoch, storeEvidence(held, zone, at), false, m_walls.count, at};
        }
        // Once set, this stays set for the filing: evidence that changes and then changes back has
        // still had some batch read by the other version.
        m_filing.varied = m_filing.varied || changes != m_filing.last;
        m_filing.last = changes;
        m_filing.measured = at;
    }
    return named ? MeterClockReader({}, *named, changes) : MeterClockReader(measured, zone, changes);
}

QList<ZoneChange> Archive::clockEvidence(qint32 serial)
{
    const auto epoch = currentEpoch(serial);
    if (!epoch)
        return {};
    QList<qint64> at;
    for (const ClockMeasurement &m : clockMeasurements(serial))
        at << m.utc;
    // Just the current epoch is looked at; a meter without one has no evidence to give.
    return byHabit(storeEvidence(storeWalls(epoch->id), clockZone(serial), at));
}

bool Archive::noteClock(qint32 serial, const ClockMeasurement &measured)
{
    return inWriteTransaction([&] {
        const auto epoch = currentEpoch(serial);
        return noteClocksLocked(serial, {measured}, epoch ? std::optional(epoch->id) : std::nullopt);
    });
}

// Stores the measurements, then reads again the records they bear on. It opens no transaction
// itself: noteClock and heedTheSky call it inside one, so the measurements and the times read by
// them are written together.
bool Archive::noteClocksLocked(qint32 serial, const QList<ClockMeasurement> &measured, std::optional<qint64> epoch)
{
    // Read before the inserts, so `before` below is found among earlier measurements and not among
    // others of the same batch.
    const QList<ClockMeasurement> held = clockMeasurements(serial);
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO clock_readings (serial, utc_ms, wall_ms, set_by_program, "
                                 "records, epoch, by_sky) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    const QVariant none(QMetaType::fromType<qint64>());
    // The earliest record one of them tells more of: those logged since the
    // measurement before it; at the first, every one (read by the zone
    // until now). A day before it: a record's time read at another offset
    // lies within 14 hours of its instant.
    qint64 from = std::numeric_limits<qint64>::max();
    for (const ClockMeasurement &m : measured) {
        // A clock at no offset a zone has (never set, or reset) says nothing
        // of how its records are to be read.
        if (!m.atAnOffset())
            continue;
        qint64 before = std::numeric_limits<qint64>::min();
        for (const ClockMeasurement &h : held)
            if (h.utc < m.utc)
                before = h.utc;
        // With measurements held at day 10 and day 20, a new one at day 25 gives from = day 19,
        // and one at day 5 gives the minimum, which means the whole archive. The minimum is passed
        // on untouched because subtracting a day from it would overflow.
        from = std::min(from, before == std::numeric_limits<qint64>::min() ? before : before - 24 * 3600 * 1000LL);
        for (const QVariant &value : {QVariant(serial), QVariant(m.utc), QVariant(m.wall), QVariant(int(m.set)),
                                      m.records >= 0 ? QVariant(m.records) : none,
                                      m.records >= 0 && epoch ? QVariant(*epoch) : none, QVariant(int(m.sky))})
            query.addBindValue(value);
        if (!query.exec())
            return fail(query.lastError().text());
    }
    // `from` is still at its maximum when the list was empty or no measurement lay at an offset,
    // so there is nothing to read again. With a named zone the measurements are stored but do not
    // change how records are read.
    if (from == std::numeric_limits<qint64>::max() || namedClockZone(serial))
        return true;
    const bool bySky = std::all_of(measured.begin(), measured.end(), [](const ClockMeasurement &m) { return m.sky; });
    // The sky's reason is passed with storeTells off, so that rereadTimes keeps this wording in
    // the history even where the store shows something of the clock as well.
    return bySky ? rereadTimes(serial, from,
                               QStringLiteral("the night sky's twilight shows the clock at %1")
                                   .arg(utcOffsetText(measured.last().offset())),
                               std::numeric_limits<qint64>::max(), false)
                 : rereadTimes(serial, from, QStringLiteral("its clock measured"));
}

// Reading from the middle of an epoch would leave the reader without the record before. This hands
// it the nearest earlier one that has a time, with its stored UTC seconds turned back into
// milliseconds. Where there is none, the reader starts fresh.
void Archive::resumeReader(MeterClockReader &reader, qint64 epoch, qint32 number)
{
    QSqlQuery before(m_db);
    before.prepare(QStringLiteral("SELECT meter_time, utc FROM records WHERE epoch = ? AND number < ? "
                                  "AND utc IS NOT NULL ORDER BY number DESC LIMIT 1"));
    before.addBindValue(epoch);
    before.addBindValue(number);
    if (!before.exec() || !before.next())
        return;
    if (const auto wall = recordWallTime(FixDate(before.value(0).toString())))
        reader.after(wallMsOf(wall->first, wall->second), before.value(1).toLongLong() * 1000);
}

// Reads the meter's records again, epoch by epoch, and rewrites those whose time, text or
// uncertainty differs. `fromUtc` is in milliseconds, `filedFrom` in seconds like fetched_at. Moves
// are gathered by shift and written to clock_history. It relies on the caller for the write
// transaction, since records, history and summaries change together.
bool Archive::rereadTimes(qint32 serial, qint64 fromUtc, const QString &why, qint64 filedFrom, bool storeTells)
{
    QMap<qint64, ClockMove> moved; // by shift
    QSet<ZoneChange::Verdict> shown;
    QSqlQuery epochs(m_db);
    epochs.prepare(QStringLiteral("SELECT id FROM epochs WHERE serial = ? ORDER BY id"));
    epochs.addBindValue(serial);
    if (!epochs.exec())
        return fail(epochs.lastError().text());
    QList<qint64> ids;
    while (epochs.next())
        ids << epochs.value(0).toLongLong();
    QSqlQuery update(m_db);
    update.prepare(QStringLiteral(
        "UPDATE records SET local_time = ?, utc = ?, clock_uncertain = ? WHERE epoch = ? AND number = ?"));
    bool changed = false;
    for (const qint64 epoch : std::as_const(ids)) {
        // From the epoch's first record at or after `fromUtc` (or with no
        // time: a date the meter wrote that is no date stays without one).
        QSqlQuery first(m_db);
        first.prepare(QStringLiteral("SELECT MIN(number) FROM records WHERE epoch = ? AND (utc >= ? OR ?)"));
        first.addBindValue(epoch);
        // The minimum stands for everything: the flag bound next makes the condition true for each
        // row, those with a NULL utc included, so the 0 bound here has no effect.
        first.addBindValue(floorSeconds(fromUtc == std::numeric_limits<qint64>::min() ? 0 : fromUtc));
        first.addBindValue(int(fromUtc == std::numeric_limits<qint64>::min()));
        // MIN over no rows is NULL: this epoch has nothing at or after the start and is left as it
        // is.
        if (!first.exec() || !first.next() || first.value(0).isNull())
            continue;
        const qint32 number = first.value(0).toInt();
        first.finish();
        MeterClockReader clock = clockReader(serial, epoch);
        for (const ZoneChange &c : clock.changes())
            shown.insert(c.verdict);
        // This must come before the first read below, and after the reader is built, so that
        // record `number` is read in the light of the one before it.
        resumeReader(clock, epoch, number);
        QSqlQuery rows(m_db);
        rows.setForwardOnly(true);
        rows.prepare(QStringLiteral("SELECT number, meter_time, utc, local_time, clock_uncertain, fetched_at "
                                    "FROM records WHERE epoch = ? AND number >= ? ORDER BY number"));
        rows.addBindValue(epoch);
        rows.addBindValue(number);
        if (!rows.exec())
            return fail(rows.lastError().text());
        while (rows.next()) {
            const RecordTime time = readRecordTime(FixDate(rows.value(1).toString()), clock, rows.value(0).toInt());
            if (time.utcValue() == rows.value(2) && time.localTime == rows.value(3).toString() &&
                time.reading.uncertain == rows.value(4).toBool())
                continue;
            changed = true;
            // A move needs a time both before and after, and a record fetched before `filedFrom`:
            // records just filed had no time that anyone had seen yet. A change of text or
            // uncertainty alone is written but is no move.
            if (!rows.value(2).isNull() && !time.utcValue().isNull() && rows.value(5).toLongLong() < filedFrom &&
                time.utcValue().toLongLong() != rows.value(2).toLongLong()) {
                const qint64 was = rows.value(2).toLongLong(), shift = time.utcValue().toLongLong() - was;
                // A record moved from 1000000 to 1003600 goes under shift 3600, and one moved back
                // an hour under -3600, so opposite corrections do not cancel out. `from` and `to`
                // span the old times, not the new ones.
                ClockMove &move = moved[shift];
                move.from = move.records == 0 ? was : std::min(move.from, was);
                move.to = move.records == 0 ? was : std::max(move.to, was);
                move.shift = shift;
                ++move.records;
            }
            for (const QVariant &value : {QVariant(time.localTime), time.utcValue(),
                                          QVariant(int(time.reading.uncertain)), QVariant(epoch), rows.value(0)})
                update.addBindValue(value);
            if (!update.exec())
                return fail(update.lastError().text());
        }
        if (readFailed(rows))
            return false;
    }
    if (!moved.isEmpty()) {
        // Why, with what the store shows of the clock.
        QString because = why;
        // The verdicts are pooled over the epochs read again. If both kinds were shown, following
        // summer time is the one named.
        if (storeTells && shown.contains(ZoneChange::Followed))
            because = QStringLiteral("the store shows the clock followed summer time");
        else if (storeTells && shown.contains(ZoneChange::Kept))
            because = QStringLiteral("the store shows the clock kept its time through the zone's changes");
        const QString at = isoWithOffset(QDateTime::currentDateTime());
        QSqlQuery keep(m_db);
        keep.prepare(QStringLiteral("INSERT INTO clock_history (serial, at, records, first_utc, last_utc, shift_s, "
                                    "why) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        for (ClockMove move : std::as_const(moved)) {
            move.serial = serial;
            move.why = because;
            move.at = at;
            for (const QVariant &value : {QVariant(serial), QVariant(at), QVariant(move.records), QVariant(move.from),
                                          QVariant(move.to), QVariant(move.shift), QVariant(because)})
                keep.addBindValue(value);
            if (!keep.exec())
                return fail(keep.lastError().text());
            m_moves << move;
        }
    }
    // Night summaries are worked out from the records' times, so they go as soon as one row was
    // rewritten, even if no move was noted. An unchanged archive keeps them.
    return !changed || dropSummaries(serial);
}

// Hands over the moves gathered since the last call and empties the list, so a move is reported
// once.
QList<Archive::ClockMove> Archive::takeMoves()
{
    return std::exchange(m_moves, {});
}

QList<Archive::ClockMove> Archive::clockHistory(qint32 serial, int limit)
{
    QList<ClockMove> found;
    QSqlQuery query(m_db);
    // Newest first by rowid, so the limit drops the oldest entries.
    query.prepare(QStringLiteral("SELECT records, first_utc, last_utc, shift_s, why, at FROM clock_history "
                                 "WHERE serial = ? ORDER BY rowid DESC LIMIT ?"));
    query.addBindValue(serial);
    query.addBindValue(limit);
    if (query.exec())
        while (query.next())
            found << ClockMove{serial,
                               query.value(0).toLongLong(),
                               query.value(1).toLongLong(),
                               query.value(2).toLongLong(),
                               query.value(3).toLongLong(),
                               query.value(4).toString(),
                               query.value(5).toString()};
    readFailed(query);
    return found;
}

bool Archive::settleTimes(qint32 serial, const QDateTime &filedFrom)
{
    return inWriteTransaction([&] { return settleLocked(serial, filedFrom); });
}

bool Archive::settleLocked(qint32 serial, const QDateTime &filedFrom)
{
    // What the store shows of the clock did not change with the records
    // filed: each was read by what it shows now.
    const Filing filing = std::exchange(m_filing, {});
    if (filing.epoch >= 0 && !filing.varied) {
        QSqlQuery owner(m_db);
        owner.prepare(QStringLiteral("SELECT serial FROM epochs WHERE id = ?"));
        owner.addBindValue(filing.epoch);
        // The filing's epoch must belong to this meter; a filing for another says nothing of its
        // records, and they are then read again in full.
        if (owner.exec() && owner.next() && owner.value(0).toInt() == serial)
            return true;
    }
    return rereadLocked(serial, filedFrom);
}

// Starts at the minimum, so the whole archive of the meter is read. Without a valid `filedFrom`
// the limit is the maximum, and older and newly filed records alike can count as moved.
bool Archive::rereadLocked(qint32 serial, const QDateTime &filedFrom)
{
    return rereadTimes(serial, std::numeric_limits<qint64>::min(), QStringLiteral("read with the records filed"),
                       filedFrom.isValid() ? filedFrom.toSecsSinceEpoch() : std::numeric_limits<qint64>::max());
}

bool Archive::dropSummaries(qint32 serial)
{
    for (const char *table : {"night_summaries", "night_summary_state"}) {
        QSqlQuery drop(m_db);
        // A table name cannot be bound as a value, so it is put into the text; it comes from the
        // fixed list above.
        drop.prepare(QStringLiteral("DELETE FROM %1 WHERE serial = ?").arg(QLatin1String(table)));
        drop.addBindValue(serial);
        if (!drop.exec())
            return fail(drop.lastError().text());
    }
    return true;
}

QList<UncertainSpan> Archive::uncertainSpans(qint32 serial)
{
    if (namedClockZone(serial))
        return {};
    // The leading colons reach the free function; without them the name would find this method,
    // which takes just a serial.
    return ::uncertainSpans(clockMeasurements(serial), clockEvidence(serial));
}

QSet<QDate> Archive::uncertainNights(qint32 serial, const QTimeZone &nights)
{
    QSet<QDate> evenings;
    QSqlQuery query(m_db);
    // Integer division brings the records down to distinct hours, so a long archive gives few
    // rows.
    query.prepare(QStringLiteral("SELECT DISTINCT r.utc / 3600 FROM records r JOIN epochs e ON r.epoch = e.id "
                                 "WHERE e.serial = ? AND r.clock_uncertain AND r.utc IS NOT NULL"));
    query.addBindValue(serial);
    if (query.exec())
        while (query.next())
            evenings.insert(
                QDateTime::fromSecsSinceEpoch(query.value(0).toLongLong() * 3600, nights).addSecs(-12 * 3600).date());
    readFailed(query);
    return evenings;
}

// Joins neighbouring records read with the same offset, source and certainty into spans, in UTC
// seconds. If a query fails, the spans found so far are returned unsorted.
QList<Archive::ClockSpan> Archive::clockSpans(qint32 serial)
{
    QList<ClockSpan> spans;
    QSqlQuery epochs(m_db);
    epochs.prepare(QStringLiteral("SELECT id FROM epochs WHERE serial = ? ORDER BY id"));
    epochs.addBindValue(serial);
    QList<qint64> ids;
    if (epochs.exec())
        while (epochs.next())
            ids << epochs.value(0).toLongLong();
    if (readFailed(epochs))
        return spans;
    for (const qint64 epoch : std::as_const(ids)) {
        MeterClockReader clock = clockReader(serial, epoch);
        QSqlQuery rows(m_db);
        rows.setForwardOnly(true);
        rows.prepare(QStringLiteral("SELECT number, meter_time FROM records WHERE epoch = ? ORDER BY number"));
        rows.addBindValue(epoch);
        if (rows.exec())
            while (rows.next()) {
                const RecordTime time = readRecordTime(FixDate(rows.value(1).toString()), clock, rows.value(0).toInt());
                if (!time.valid)
                    continue;
                const qint64 at = time.utcValue().toLongLong();
                const ClockReading &r = time.reading;
                // A record earlier than the span's end starts a new span even if the rest agrees:
                // 100, 200, 150 gives 100 to 200 and 150 to 150. The list runs on across epochs,
                // so a new epoch can extend the last span of the one before.
                if (!spans.isEmpty() && spans.last().offset == r.offset && spans.last().source == r.source &&
                    spans.last().uncertain == r.uncertain && at >= spans.last().to)
                    spans.last().to = at;
                else
                    spans << ClockSpan{at, at, r.offset, r.source, r.uncertain};
            }
        if (readFailed(rows))
            return spans;
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const ClockSpan &a, const ClockSpan &b) { return a.from < b.from; });
    return spans;
}

QString Archive::storeWords(qint32 serial, const QTimeZone &zone)
{
    const auto epoch = currentEpoch(serial);
    if (!epoch)
        return {};
    const QList<ZoneChange> changes = storeEvidence(storeWalls(epoch->id), clockZone(serial));
    const auto day = [&zone](qint64 utc) {
        return QDateTime::fromMSecsSinceEpoch(utc, zone).date().toString(Qt::ISODate);
    };
    std::optional<qint64> followed, kept;
    // Later entries overwrite earlier ones, so the last change of each kind in the list is the one
    // put into words.
    for (const ZoneChange &c : changes) {
        if (c.verdict == ZoneChange::Followed)
            followed = c.utc;
        if (c.verdict == ZoneChange::Kept)
            kept = c.utc;
    }
    QStringList words;
    if (followed)
        words << QStringLiteral("clock followed summer time until %1 (the store shows it)").arg(day(*followed));
    if (kept)
        words << QStringLiteral("clock kept its time through the change of %1 (the store shows it)").arg(day(*kept));
    return words.join(QStringLiteral("; "));
}

// Turns what the night sky shows of the clock into measurements and files them. Having nothing to
// do counts as success; false means that the nights could not be read or the filing failed.
bool Archive::heedTheSky(qint32 serial, const std::optional<Site> &site)
{
    if (!site || m_readOnly || namedClockZone(serial))
        return true;
    const auto nights = this->nights(serial, site);
    if (!nights)
        return false;
    const QList<ClockMeasurement> held = clockMeasurements(serial);
    // Earlier sky measurements are passed over, so they do not shorten the stretch in which the
    // sky may speak. With none of another kind the maximum stays and the whole archive is open to
    // it.
    qint64 firstMeasured = std::numeric_limits<qint64>::max();
    for (const ClockMeasurement &m : held)
        if (!m.sky)
            firstMeasured = std::min(firstMeasured, m.utc);
    // Each night that tells, at its midnight.
    struct Told {
        qint64 utc;
        double offset, read;
    };
    QList<Told> told;
    for (const Night &night : *nights)
        if (night.summary.skyClockOffset && night.summary.readClockOffset)
            told << Told{nightStart(night.evening, site->zone()).addSecs(12 * 3600).toMSecsSinceEpoch(),
                         *night.summary.skyClockOffset, *night.summary.readClockOffset};
    constexpr qint64 kWeekMs = 7 * 24 * 3600 * 1000LL;
    // Where one night disagrees, every night before the first measurement
    // that two more within a week bear out speaks (so that the sky decides
    // there, each span between two of its nights); its offset is the
    // middle of theirs, and a drift under a minute is taken for the sky's
    // own scatter.
    const bool disagrees = std::any_of(told.begin(), told.end(), [&](const Told &night) {
        return night.utc < firstMeasured && std::abs(night.offset - night.read) > kSkyDisagreesS;
    });
    QList<ClockMeasurement> seen;
    for (const Told &night : std::as_const(told)) {
        // Leaving the loop at the first measured night relies on the nights coming in order of
        // time.
        if (!disagrees || night.utc >= firstMeasured)
            break;
        QList<double> agreeing;
        for (const Told &other : std::as_const(told))
            if (std::llabs(other.utc - night.utc) <= kWeekMs && std::abs(other.offset - night.offset) <= kSkyDisagreesS)
                agreeing << other.offset;
        // The night finds itself in the count, so three means itself and two more. A night whose
        // instant already has a measurement is passed over, which keeps a later run from filing
        // the same one again.
        if (agreeing.size() < 3 ||
            std::any_of(held.begin(), held.end(), [&](const ClockMeasurement &m) { return m.utc == night.utc; }))
            continue;
        std::sort(agreeing.begin(), agreeing.end());
        const double offset = agreeing[agreeing.size() / 2];
        // The offset is split into the nearest quarter hour and a rest. 3640 s gives 3600 and a
        // rest of 40, which is dropped; 3700 s gives 3600 and 100, which is kept, so the clock is
        // taken as 3700 s ahead.
        const double quarter = std::round(offset / 900) * 900;
        const double drift = std::abs(offset - quarter) < 60 ? 0 : offset - quarter;
        ClockMeasurement m{night.utc, night.utc + std::llround((quarter + drift) * 1000), false};
        m.sky = true;
        seen << m;
    }
    if (seen.isEmpty())
        return true;
    return inWriteTransaction([&] { return noteClocksLocked(serial, seen, std::nullopt); });
}
