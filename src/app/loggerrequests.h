#pragma once

#include <QString>
#include <QStringList>

// The request names in slot 0 of DLCue, in the order the tick tests them.
inline const QString kSetClock = QStringLiteral("SetClock");
inline const QString kLogOneRecord = QStringLiteral("Log one record");
inline const QString kEraseAll = QStringLiteral("DLEraseAll");
inline const QString kGetRecord = QStringLiteral("Get Record");
inline const QString kChangeTrigger = QStringLiteral("Change Trigger");
inline const QString kRetrieveAll = QStringLiteral("DLRetrieveAll");
inline const QString kSetTriggerSeconds = QStringLiteral("Set Trigger Seconds");
inline const QString kSetTriggerMinutes = QStringLiteral("Set Trigger Minutes");
inline const QString kSetTriggerThreshold = QStringLiteral("Set Trigger Threshold");
inline const QStringList kRequests = {kSetClock,          kLogOneRecord,      kEraseAll,
                                      kGetRecord,         kChangeTrigger,     kRetrieveAll,
                                      kSetTriggerSeconds, kSetTriggerMinutes, kSetTriggerThreshold};

// What the user calls a request: the name of the button that made it.
inline QString requestCaption(const QString &request)
{
    if (request == kSetClock)
        return QStringLiteral("Set clock");
    if (request == kEraseAll)
        return QStringLiteral("Erase all");
    if (request == kRetrieveAll)
        return QStringLiteral("Retrieve All");
    return request;
}

// A request that cannot be carried out for the meter it was made for.
inline QString busyRequestText(const QString &request)
{
    return QStringLiteral("Meter busy: ") + requestCaption(request) + QStringLiteral(" not sent.");
}
inline QString droppedRequestText(const QString &request)
{
    return QStringLiteral("Request dropped: ") + requestCaption(request) + QStringLiteral(" was for another meter.");
}
