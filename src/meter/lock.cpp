#include "meter/lock.h"

QString lockState(const QString &answer)
{
    if (answer.contains(u'L'))
        return QStringLiteral("Locked");
    if (answer.contains(u'U'))
        return QStringLiteral("Unlocked");
    return QStringLiteral("Unknown");
}
