#include "monitor/deliveredstate.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

DeliveredState::~DeliveredState()
{
    close();
}

QString DeliveredState::key(const QString &meter, qint32 serial)
{
    return meter + u'\n' + QString::number(serial);
}

QString DeliveredState::fileIn(const QString &folder)
{
    return QDir(folder).absoluteFilePath(QStringLiteral("delivered.sqlite"));
}

QString DeliveredState::open(const QString &file)
{
    close();
    m_connection = QStringLiteral("delivered:%1:%2").arg(file).arg(quintptr(this));
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(file);
    if (!m_db.open())
        return QStringLiteral("cannot open ") + file + QStringLiteral(": ") + m_db.lastError().text();
    QSqlQuery query(m_db);
    for (const char *statement :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
          "CREATE TABLE IF NOT EXISTS newest (meter TEXT NOT NULL, serial INTEGER NOT NULL, utc_ms INTEGER NOT NULL, "
          "PRIMARY KEY (meter, serial))"})
        if (!query.exec(QLatin1String(statement)))
            return QStringLiteral("cannot use ") + file + QStringLiteral(": ") + query.lastError().text();
    return {};
}

QHash<QString, qint64> DeliveredState::load(QString *error)
{
    QHash<QString, qint64> newest;
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("SELECT meter, serial, utc_ms FROM newest"))) {
        if (error)
            *error = query.lastError().text();
        return newest;
    }
    while (query.next())
        newest.insert(key(query.value(0).toString(), query.value(1).toInt()), query.value(2).toLongLong());
    return newest;
}

QString DeliveredState::keep(const QHash<QString, qint64> &newest)
{
    if (newest.isEmpty())
        return {};
    if (!m_db.transaction())
        return m_db.lastError().text();
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO newest (meter, serial, utc_ms) VALUES (?, ?, ?) ON CONFLICT (meter, "
                                 "serial) DO UPDATE SET utc_ms = max(utc_ms, excluded.utc_ms)"));
    for (auto it = newest.begin(); it != newest.end(); ++it) {
        query.addBindValue(it.key().section(u'\n', 0, 0));
        query.addBindValue(it.key().section(u'\n', 1).toInt());
        query.addBindValue(it.value());
        if (!query.exec()) {
            const QString error = query.lastError().text();
            m_db.rollback();
            return error;
        }
    }
    if (!m_db.commit()) {
        const QString error = m_db.lastError().text();
        m_db.rollback();
        return error;
    }
    return {};
}

void DeliveredState::close()
{
    if (!m_db.isValid())
        return;
    m_db.close();
    m_db = {};
    QSqlDatabase::removeDatabase(m_connection);
}
