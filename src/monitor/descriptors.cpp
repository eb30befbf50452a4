#include "monitor/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace {
constexpr qint64 kReserve = 64; // standard streams, the state folder, SQLite's journals, the notify socket
constexpr qint64 kPerSink = 4;
} // namespace

DescriptorBudget descriptorBudget(int meters, int sinks, int mostClients)
{
    DescriptorBudget budget;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        budget.limit = 1024;
    } else {
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
        budget.limit = limit.rlim_cur == RLIM_INFINITY ? qint64(1) << 30 : qint64(limit.rlim_cur);
    }
    budget.needed = meters + kPerSink * sinks + kReserve;
    const qint64 left = budget.limit - budget.needed;
    budget.forClients = int(std::clamp<qint64>(left, 0, mostClients));
    if (left < 0) {
        const qint64 fit = std::max<qint64>(0, budget.limit - kPerSink * sinks - kReserve);
        budget.shortfall = QStringLiteral("%1 meters need about %2 open files, and this process may have %3 "
                                          "(LimitNOFILE= in the unit, ulimit -n in a shell): at most %4 meters fit")
                               .arg(meters)
                               .arg(budget.needed)
                               .arg(budget.limit)
                               .arg(fit);
    }
    return budget;
}
