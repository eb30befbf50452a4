/*
 * Gathers the sink kinds into one fixed list, built on first use, and searches it by name for a
 * kind with an outbox.
 */
#include "monitor/sinks/sinks.h"

#include "monitor/csv/csvsink.h"
#include "monitor/mqtt/mqttsink.h"
#include "monitor/postgresql/pgsink.h"
#include "monitor/sqlite/sqlitesink.h"

const QList<const SinkKind *> &sinkKinds()
{
    static const QList<const SinkKind *> kinds = {&postgresqlSinkKind(), &mqttSinkKind(), &sqliteSinkKind(),
                                                  &csvSinkKind()};
    return kinds;
}

const SinkKind *sinkKindOf(const QString &name)
{
    // A kind without fromOutbox, such as sqlite, is passed over even when its name matches.
    for (const SinkKind *kind : sinkKinds())
        if (kind->name == name && kind->fromOutbox)
            return kind;
    return nullptr;
}
