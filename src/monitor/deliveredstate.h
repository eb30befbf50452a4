#pragma once

#include <QHash>
#include <QSqlDatabase>
#include <QString>

#include <optional>

// What the monitor remembers between runs, in its state folder beside the
// outboxes: for each meter (by its name and serial number), when the newest
// reading delivered of it was taken, with no gap before it left to fill.
// A run that starts again fills from there. Several monitors may share the
// folder: each keeps the newest it knows.
class DeliveredState
{
public:
    DeliveredState() = default;
    ~DeliveredState();
    DeliveredState(const DeliveredState &) = delete;
    DeliveredState &operator=(const DeliveredState &) = delete;

    static QString key(const QString &meter, qint32 serial);
    static QString fileIn(const QString &folder);

    // Opens (makes) the file on the calling thread, which is the one to use it.
    QString open(const QString &file);
    bool isOpen() const { return m_db.isOpen(); }
    // Every meter's newest, ms since 1970 UTC, by key.
    QHash<QString, qint64> load(QString *error = nullptr);
    // Keeps these (by key) where they are newer; one transaction.
    QString keep(const QHash<QString, qint64> &newest);
    void close();

private:
    QString m_connection;
    QSqlDatabase m_db;
};
