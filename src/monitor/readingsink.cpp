/*
 * Default sink behaviour: finishing has nothing to wait for, and batches go through add singly.
 */
#include "monitor/readingsink.h"

QCoro::Task<QString> ReadingSink::finish(QDeadlineTimer)
{
    co_return QString();
}

QString ReadingSink::addAll(const QList<FleetReading> &readings)
{
    // The first error ends the batch without undoing earlier adds.
    for (const FleetReading &reading : readings)
        if (const QString error = add(reading); !error.isEmpty())
            return error;
    return {};
}
