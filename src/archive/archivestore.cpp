// Which epoch of a meter's store records belong to, and what the archive
// already holds of a store: the one rule the sync and the import both use.

#include "archive/archive.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

// Settles which epoch a meter's records belong to by comparing records, and answers counts and
// lookups for an epoch. epochForStore opens the write transaction and hands over to
// storeEpochLocked, which weighs the newest epoch, then a match found by storeEpoch, and last a
// new row from startEpoch. Newest means the highest id, so started_at plays no part in the order.
// Reads that fail go through readFailed and still return a plain empty value, so an empty answer
// alone does not tell "nothing held" from "could not be read".
std::optional<Archive::Epoch> Archive::currentEpoch(qint32 serial)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT id FROM epochs WHERE serial = ? ORDER BY id DESC LIMIT 1"));
    query.addBindValue(serial);
    if (!query.exec() || !query.next()) {
        readFailed(query);
        return std::nullopt;
    }
    Epoch epoch;
    epoch.id = query.value(0).toLongLong();
    QSqlQuery last(m_db);
    last.prepare(QStringLiteral("SELECT number, meter_time, mpsas, temperature_c, voltage_count FROM records "
                                "WHERE epoch = ? ORDER BY number DESC LIMIT 1"));
    last.addBindValue(epoch.id);
    if (last.exec() && last.next())
        epoch.highest = Record{last.value(0).toInt(), last.value(1).toString(), last.value(2).toDouble(),
                               last.value(3).toDouble(), last.value(4).toDouble()};
    readFailed(last);
    return epoch;
}

// Opens no transaction of its own. epochForStore and noteErased both hold one when it runs, so the
// new row goes away again if they roll back.
std::optional<qint64> Archive::startEpoch(qint32 serial, const QDateTime &now)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO epochs (serial, started_at) VALUES (?, ?)"));
    query.addBindValue(serial);
    query.addBindValue(isoWithOffset(now));
    if (!query.exec()) {
        fail(query.lastError().text());
        return std::nullopt;
    }
    return query.lastInsertId().toLongLong();
}

namespace {
// A few records held as rows (a sync's check), as a view.
class MapView : public Archive::StoreView
{
public:
    // QMap::values() lists the records by ascending key, the order that indexOf's binary search
    // needs. Each key must equal its record's number, because numberAt reads the record and the
    // key is dropped here.
    explicit MapView(const QMap<qint32, Archive::Record> &records) : m_records(records.values()) {}
    qsizetype size() const override { return m_records.size(); }
    Archive::Record at(qsizetype i) const override { return m_records[i]; }
    qint32 numberAt(qsizetype i) const override { return m_records[i].number; }

private:
    QList<Archive::Record> m_records;
};
} // namespace

// A lower bound: the first index whose number is not below the one asked, or size() when all are
// below. With numbers 2, 5, 9, asking for 5 gives 1, 6 gives 2 and 10 gives 3, so a caller must
// still check that the number found is the one it wanted.
qsizetype Archive::StoreView::indexOf(qint32 number) const
{
    qsizetype low = 0, high = size();
    while (low < high) {
        const qsizetype middle = low + (high - low) / 2;
        if (numberAt(middle) < number)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

std::optional<qint64> Archive::storeEpoch(qint32 serial, const QMap<qint32, Record> &known)
{
    return storeEpoch(serial, MapView(known));
}

// Goes from the newest epoch to the oldest and returns the first whose record under the highest
// shared number reads the same. A mismatch there rules the epoch out; lower numbers are not tried.
std::optional<qint64> Archive::storeEpoch(qint32 serial, const StoreView &known)
{
    if (known.isEmpty())
        return std::nullopt;
    QSqlQuery epochs(m_db);
    epochs.prepare(QStringLiteral("SELECT id FROM epochs WHERE serial = ? ORDER BY id DESC"));
    epochs.addBindValue(serial);
    if (!epochs.exec()) {
        readFailed(epochs);
        return std::nullopt;
    }
    QList<qint64> ids;
    while (epochs.next())
        ids << epochs.value(0).toLongLong();
    // The loop above also ends when a step fails. Going on with a list cut short could miss the
    // epoch that matches and let the caller begin a second one.
    if (readFailed(epochs))
        return std::nullopt;
    epochs.finish();
    // The highest number an epoch and the records share decides: a store's
    // records under one number are the same record; another store's differ
    // (their times at least).
    QSqlQuery highest(m_db);
    highest.prepare(QStringLiteral("SELECT MAX(number) FROM records WHERE epoch = ? AND number <= ?"));
    for (const qint64 id : std::as_const(ids)) {
        qint32 ceiling = known.numberAt(known.size() - 1);
        // Steps down until both sides hold the same number. If the epoch holds 0 to 4 and 8, and
        // the records are 3, 6 and 9, the ceiling goes 9 (finds 8), 6 (finds 4), 3 (finds 3), and
        // record 3 is compared. The loop ends because each new ceiling lies below the number just
        // found.
        for (;;) {
            highest.addBindValue(id);
            highest.addBindValue(ceiling);
            // MAX over no rows still returns one row, holding NULL, so the null test is what tells
            // that the epoch has nothing at or below the ceiling.
            if (!highest.exec() || !highest.next() || highest.value(0).isNull()) {
                readFailed(highest);
                break;
            }
            const qint32 number = highest.value(0).toInt();
            highest.finish();
            const qsizetype mine = known.indexOf(number);
            if (mine == known.size() || known.numberAt(mine) != number) {
                // Held by the epoch, not among the records: look lower.
                if (mine == 0)
                    break;
                ceiling = known.numberAt(mine - 1);
                continue;
            }
            const auto kept = record(id, number);
            // sameRecord takes a meter's answer as its second side, hence the conversion. A kept
            // record that cannot be read counts as no match, and the next older epoch is tried.
            if (kept && sameRecord(*kept, recordAnswerOf(known.at(mine))))
                return id;
            break;
        }
        highest.finish();
    }
    return std::nullopt;
}

std::optional<qint64> Archive::epochForStore(qint32 serial, std::optional<qint64> checked,
                                             const QMap<qint32, Record> &known, const QDateTime &now, bool *started)
{
    *started = false;
    if (m_readOnly) {
        fail(kArchiveReadOnly);
        return std::nullopt;
    }
    // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would take it only at the first
    // write, after the epochs had been read, and the choice could then rest on a state that
    // another process has changed.
    if (!exec(QStringLiteral("BEGIN IMMEDIATE")))
        return std::nullopt;
    const std::optional<qint64> epoch = storeEpochLocked(serial, checked, known, now, started);
    // A failed commit is rolled back as well, and `started` is cleared again, so the caller is not
    // told of a new epoch that was not kept.
    if (!epoch || !exec(QStringLiteral("COMMIT"))) {
        exec(QStringLiteral("ROLLBACK"));
        *started = false;
        return std::nullopt;
    }
    return epoch;
}

std::optional<qint64> Archive::storeEpochLocked(qint32 serial, std::optional<qint64> checked,
                                                const QMap<qint32, Record> &known, const QDateTime &now, bool *started)
{
    return storeEpochLocked(serial, checked, MapView(known), now, started);
}

// Expects the caller to hold the write transaction, since it reads first and may insert
// afterwards. If the caller checked epoch 7 and the newest is now 8, it returns 8 without
// comparing any record.
std::optional<qint64> Archive::storeEpochLocked(qint32 serial, std::optional<qint64> checked, const StoreView &known,
                                                const QDateTime &now, bool *started)
{
    *started = false;
    const auto current = currentEpoch(serial);
    // An epoch begun since the caller looked (another sync's), or one that
    // holds nothing yet (begun by an erase), takes the store as it is.
    if (current && (!checked || current->id != *checked))
        return current->id;
    if (const auto held = storeEpoch(serial, known))
        return held;
    // Comes after the record match, so a store seen before returns to its older epoch even when
    // the newest is empty. With no records to compare, an empty newest epoch is used and a filled
    // one leads to a new epoch.
    if (current && !current->highest)
        return current->id;
    const auto begun = startEpoch(serial, now);
    *started = begun.has_value();
    return begun;
}

// The epoch's place among the meter's own, from 1: with ids 3, 8 and 12, epoch 8 is number 2. A
// failed read gives 0.
qint32 Archive::epochOrdinal(qint32 serial, qint64 epoch)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM epochs WHERE serial = ? AND id <= ?"));
    query.addBindValue(serial);
    query.addBindValue(epoch);
    if (!query.exec() || !query.next()) {
        readFailed(query);
        return 0;
    }
    return query.value(0).toInt();
}

QSet<qint32> Archive::numbers(qint64 epoch)
{
    QSet<qint32> held;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT number FROM records WHERE epoch = ?"));
    query.addBindValue(epoch);
    if (query.exec())
        while (query.next())
            held.insert(query.value(0).toInt());
    readFailed(query);
    return held;
}

// Records without a utc are left out, so a number not in the hash may still be held by the epoch.
QHash<qint32, qint64> Archive::instants(qint64 epoch)
{
    QHash<qint32, qint64> found;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT number, utc FROM records WHERE epoch = ? AND utc IS NOT NULL"));
    query.addBindValue(epoch);
    if (query.exec())
        while (query.next())
            found.insert(query.value(0).toInt(), query.value(1).toLongLong());
    readFailed(query);
    return found;
}

std::optional<Archive::Record> Archive::record(qint64 epoch, qint32 number)
{
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral(
        "SELECT number, meter_time, mpsas, temperature_c, voltage_count FROM records WHERE epoch = ? AND number = ?"));
    query.addBindValue(epoch);
    query.addBindValue(number);
    if (!query.exec() || !query.next()) {
        readFailed(query);
        return std::nullopt;
    }
    return Record{query.value(0).toInt(), query.value(1).toString(), query.value(2).toDouble(),
                  query.value(3).toDouble(), query.value(4).toDouble()};
}

qint64 Archive::heldOfStore(qint32 serial, qint32 count, const std::optional<SeenRecord> &seen)
{
    if (count <= 0)
        return 0;
    // The store's epoch by the one store rule (the record seen, in any
    // epoch). A record no epoch holds yet (logged since) tells nothing: the
    // newest epoch, unless it holds another record under that number.
    std::optional<qint64> epoch;
    // With a single record to go by, storeEpoch compares that number in each epoch and cannot look
    // lower.
    if (seen)
        epoch = storeEpoch(serial, {{seen->first, archiveRecord(seen->first, seen->second)}});
    if (const auto current = currentEpoch(serial); !epoch && current && !(seen && record(current->id, seen->first)))
        epoch = current->id;
    if (!epoch)
        return 0;
    QSqlQuery query(m_db);
    // Numbers start at 0, so a store of 3 records has 0, 1 and 2, and the bound is strict.
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM records WHERE epoch = ? AND number < ?"));
    query.addBindValue(*epoch);
    query.addBindValue(count);
    if (!query.exec() || !query.next()) {
        readFailed(query);
        return 0;
    }
    return query.value(0).toLongLong();
}

// The highest number that the newest epoch holds and a store of `count` records can still have. If
// the epoch holds 0 to 9 and 20, a count of 15 gives 9.
std::optional<qint32> Archive::probeNumber(qint32 serial, qint32 count)
{
    const auto epoch = currentEpoch(serial);
    if (!epoch)
        return std::nullopt;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT MAX(number) FROM records WHERE epoch = ? AND number < ?"));
    query.addBindValue(epoch->id);
    query.addBindValue(count);
    if (!query.exec() || !query.next() || query.value(0).isNull()) {
        readFailed(query);
        return std::nullopt;
    }
    return query.value(0).toInt();
}

bool Archive::noteErased(qint32 serial, const QDateTime &now)
{
    const auto epoch = currentEpoch(serial);
    if (!epoch)
        return true;
    // Cleared so that any text found in m_error after a failure below comes from this call.
    m_error.clear();
    if (m_readOnly)
        return fail(kArchiveReadOnly);
    if (!m_db.transaction())
        return fail(m_db.lastError().text());
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("UPDATE epochs SET erased_at = ? WHERE id = ?"));
    query.addBindValue(isoWithOffset(now));
    query.addBindValue(epoch->id);
    // The order matters: the new epoch is begun only once the old one is marked, and the commit
    // comes only when both have worked. An erase is thus noted whole or not at all.
    if (!query.exec() || !startEpoch(serial, now) || !m_db.commit()) {
        // Fetched before the rollback, which is itself a database call and may replace the
        // connection's last error.
        const QString why = m_error.isEmpty() ? m_db.lastError().text() : m_error;
        m_db.rollback();
        return fail(why.isEmpty() ? query.lastError().text() : why);
    }
    return true;
}

QString archiveHoldsText(qint32 count, qint64 held)
{
    if (count <= 0)
        return {};
    if (held >= count)
        return QStringLiteral("All %1 records are in the archive.").arg(count);
    return QStringLiteral("%1 records are not in the archive yet.").arg(count - held);
}
