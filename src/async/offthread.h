#pragma once

#include "async/signalwait.h"

#include <QFutureWatcher>
#include <QtConcurrent>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <type_traits>

namespace offthread_detail {
template <typename Result> QCoro::Task<Result> awaitWatcher(QFutureWatcher<Result> *watcher)
{
    // The watcher reports even a quick finish through the event loop, so
    // connecting here, before the loop runs again, misses nothing.
    SignalWait finished(watcher, &QFutureWatcherBase::finished, kUntilSignalled);
    co_await finished;
    Result result = watcher->result();
    watcher->deleteLater();
    co_return result;
}
} // namespace offthread_detail

// Runs `work` on a pool thread; awaiting the task resumes the caller with
// its result on the calling thread, whose event loop runs on meanwhile.
// `work` must own what it uses (capture by value) and touch no widget. The
// watcher belongs to `owner`: when the owner ends its operations in its
// destructor, the await throws OperationAbandoned instead of resuming into
// a dead object; the work itself still runs to its end on its thread.
//
// Not a coroutine itself: `work` is a parameter of a plain function, so no
// coroutine frame keeps a copy of it (GCC 12 destroys such copies twice).
// Callers pass a named lambda for the same reason.
template <typename Work> QCoro::Task<std::invoke_result_t<Work>> offWindowThread(QObject *owner, const Work &work)
{
    using Result = std::invoke_result_t<Work>;
    auto *watcher = new QFutureWatcher<Result>(owner);
    watcher->setFuture(QtConcurrent::run(work));
    return offthread_detail::awaitWatcher(watcher);
}
