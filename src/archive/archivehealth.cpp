// Whether the archive's file is whole, what of it can still be read, and
// a copy of it made while it is open.

#include "archive/archive.h"

#include <QSqlQuery>
#include <QVariant>

#include <QFileInfo>
#include <QSqlError>

// Asks SQLite itself about the open database, then reads the tables row by row to find how far
// they go. The two checks differ in depth: this one collects up to 100 findings and returns an
// empty list for a whole file, while soundForWriting stops at the first. readableRecords carries
// on past a failure and notes it beside the count, and backupTo has SQLite write the copy.
QStringList Archive::integrityProblems()
{
    QStringList problems;
    QSqlQuery check(m_db);
    check.setForwardOnly(true);
    if (check.exec(QStringLiteral("PRAGMA integrity_check(100)")))
        while (check.next())
            if (const QString line = check.value(0).toString(); line != QLatin1String("ok"))
                problems << line;
    if (check.lastError().isValid())
        problems << (check.lastError().databaseText().isEmpty() ? check.lastError().text()
                                                                : check.lastError().databaseText());
    return problems;
}

bool Archive::soundForWriting()
{
    if (m_checkedSound)
        return true;
    QSqlQuery check(m_db);
    if (check.exec(QStringLiteral("PRAGMA quick_check(1)")) && check.next() &&
        check.value(0).toString() == QLatin1String("ok"))
        return true;
    // A finding arrives as an ordinary row, not as a query error, so its text has to be put into
    // the message here.
    if (!readFailed(check)) {
        m_readProblem = kArchiveDamaged.arg(check.value(0).toString());
        m_error = m_readProblem;
    }
    return false;
}

QList<Archive::Readable> Archive::readableRecords()
{
    QList<Readable> found;
    QSqlQuery meters(m_db);
    if (!meters.exec(QStringLiteral("SELECT serial FROM meters ORDER BY serial")) && readFailed(meters))
        return found;
    while (meters.next())
        found << Readable{meters.value(0).toInt(), 0, {}};
    const auto why = [](const QSqlQuery &query) {
        return query.lastError().databaseText().isEmpty() ? query.lastError().text() : query.lastError().databaseText();
    };
    // Serial 0 marks an entry about the list itself; meters read before the break stay and are
    // still counted.
    if (meters.lastError().isValid())
        found << Readable{0, 0, QStringLiteral("the list of meters ends early: ") + why(meters)};
    for (Readable &meter : found) {
        if (meter.serial == 0)
            continue;
        // Record by record in each epoch, as far as the file lets them be read.
        QSqlQuery epochs(m_db);
        epochs.prepare(QStringLiteral("SELECT id FROM epochs WHERE serial = ? ORDER BY id"));
        epochs.addBindValue(meter.serial);
        QList<qint64> ids;
        if (epochs.exec())
            while (epochs.next())
                ids << epochs.value(0).toLongLong();
        if (epochs.lastError().isValid())
            meter.problem = QStringLiteral("its epochs: ") + why(epochs);
        // Ids read before a failure are still tried, and one broken epoch does not stop the next.
        for (const qint64 id : std::as_const(ids)) {
            QSqlQuery rows(m_db);
            rows.setForwardOnly(true);
            // Fetching the columns makes SQLite read the rows themselves, where a count(*) could
            // be answered from an index. If the 301st row fails, 300 are counted.
            rows.prepare(QStringLiteral("SELECT number, meter_time, mpsas, utc FROM records WHERE epoch = ? "
                                        "ORDER BY number"));
            rows.addBindValue(id);
            if (rows.exec())
                while (rows.next())
                    ++meter.records;
            // The first problem found is the one kept.
            if (rows.lastError().isValid() && meter.problem.isEmpty())
                meter.problem = QStringLiteral("epoch %1: ").arg(epochOrdinal(meter.serial, id)) + why(rows);
        }
    }
    return found;
}

bool Archive::backupTo(const QString &file)
{
    if (QFileInfo::exists(file))
        return fail(QStringLiteral("%1 exists already").arg(file));
    QSqlQuery copy(m_db);
    // SQLite refuses VACUUM inside an open transaction.
    copy.prepare(QStringLiteral("VACUUM INTO ?"));
    copy.addBindValue(QFileInfo(file).absoluteFilePath());
    if (!copy.exec()) {
        readFailed(copy);
        return fail(m_readProblem.isEmpty() ? copy.lastError().text() : m_readProblem);
    }
    return true;
}
