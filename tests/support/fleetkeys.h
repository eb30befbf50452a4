#pragma once

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <algorithm>

// A monitored reading as every sink can tell it (meter, UTC time to the
// millisecond when the sink keeps it, mpsas, counter), for comparing what the
// sinks of `velmora monitor` hold.
namespace fleetkeys {

using Key = QString;

inline Key key(const QString &meter, const QDateTime &utc, double mpsas, qint64 counter)
{
    return meter + u'|' + utc.toUTC().toString(Qt::ISODate) + u'|' + QString::number(mpsas, 'f', 2) + u'|' +
           QString::number(counter);
}

inline QList<Key> csvKeys(const QString &file)
{
    QList<Key> keys;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return keys;
    in.readLine(); // the header
    while (!in.atEnd()) {
        const QStringList f = QString::fromUtf8(in.readLine().trimmed()).split(u',');
        if (f.size() == 10 && f[0] != QStringLiteral("utc"))
            keys << key(f[7], QDateTime::fromString(f[0], Qt::ISODate), f[2].toDouble(), f[4].toLongLong());
    }
    return keys;
}

inline QList<Key> sqlKeys(QSqlDatabase db, const QString &select)
{
    QList<Key> keys;
    QSqlQuery query(select, db);
    while (query.next())
        keys << key(query.value(0).toString(), query.value(1).toDateTime(), query.value(2).toDouble(),
                    query.value(3).toLongLong());
    return keys;
}

// The readings the broker brought, each message once: QoS 1 delivers at
// least once, and a message in flight when the broker stops (or the monitor
// is killed) can come again, the same message to the byte (its reading's
// time in milliseconds included). `repeats` counts those; `topics`, when
// given, gets each reading's topic prefix (what comes before the meter).
inline QList<Key> mqttKeys(const QByteArray &messages, QStringList *statuses = nullptr, int *repeats = nullptr,
                           QHash<Key, QString> *prefixes = nullptr)
{
    QList<Key> keys;
    QSet<QByteArray> seen;
    for (const QByteArray &line : messages.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        const QByteArray topic = line.left(space);
        if (topic.endsWith("/status") && statuses)
            *statuses << QString::fromUtf8(line);
        if (!topic.endsWith("/reading"))
            continue;
        if (seen.contains(line)) {
            if (repeats)
                ++*repeats;
            continue;
        }
        seen.insert(line);
        const QJsonObject o = QJsonDocument::fromJson(line.mid(space + 1)).object();
        const Key k = key(o["meter"].toString(), QDateTime::fromString(o["utc"].toString(), Qt::ISODate),
                          o["mpsas"].toDouble(), o["counter"].toInteger());
        keys << k;
        if (prefixes) {
            const QByteArray tail = o["meter"].toString().toUtf8() + "/reading";
            prefixes->insert(k, QString::fromUtf8(topic.chopped(tail.size())));
        }
    }
    return keys;
}

inline QStringList sorted(QList<Key> keys)
{
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace fleetkeys
