/*
 * Supplies a default finish that completes at once and reports no error.
 */
#include "readingsink.h"

QCoro::Task<QString> ReadingSink::finish(QDeadlineTimer)
{
    co_return QString();
}
