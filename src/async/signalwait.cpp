#include "async/signalwait.h"

#include "async/schedule.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>
#include <vector>

namespace signalwait_detail {
namespace {
// The awaits suspended on this thread, oldest first: a list through the
// awaits themselves, so that one leaves it at once however many wait.
struct Suspended {
    State *first = nullptr, *last = nullptr;
    int count = 0;
};
Suspended &suspended()
{
    thread_local Suspended states;
    return states;
}
} // namespace

State *State::oldest()
{
    return suspended().first;
}

int State::suspendedCount()
{
    return suspended().count;
}

void State::remember()
{
    Suspended &list = suspended();
    m_previous = list.last;
    m_next = nullptr;
    (list.last ? list.last->m_next : list.first) = this;
    list.last = this;
    ++list.count;
}

void State::forget()
{
    Suspended &list = suspended();
    (m_previous ? m_previous->m_next : list.first) = m_next;
    (m_next ? m_next->m_previous : list.last) = m_previous;
    m_previous = m_next = nullptr;
    --list.count;
}

// The time-out and the resumption wait on the thread's schedule, one timer
// for every await: while the await is suspended its time-out finishes it;
// once finished, the coroutine is resumed from the event loop's next look
// at its timers. A zero timer costs the event loop no wake-up of its own,
// where a posted event writes the loop's wake-up descriptor and reads it
// back: three system calls a record in a retrieval.
State::State() = default;

State::~State()
{
    QObject::disconnect(connection);
    QObject::disconnect(m_senderGone);
    if (m_schedule) {
        m_schedule->cancel(m_timeout);
        m_schedule->cancel(m_resume);
    }
    if (m_suspended)
        forget();
}

void State::suspend(QObject *sender, std::coroutine_handle<> handle, std::chrono::milliseconds timeout)
{
    m_sender = sender;
    m_handle = handle;
    m_suspended = true;
    remember();
    m_senderGone = QObject::connect(sender, &QObject::destroyed, &context, [this] { senderDestroyed(); });
    m_schedule = &Schedule::thisThread();
    if (timeout.count() >= 0)
        m_timeout = m_schedule->after(timeout, [this] {
            m_timeout = 0;
            finish(false);
        });
}

void State::finish(bool bySignal)
{
    if (m_finished)
        return;
    m_finished = true;
    m_signalled = bySignal;
    disarm();
    // The resumption, from the event loop.
    m_resume = m_schedule->after(std::chrono::milliseconds(0), [this] {
        m_resume = 0;
        m_suspended = false;
        forget();
        m_handle.resume();
    });
}

void State::end()
{
    if (!m_suspended)
        return;
    m_finished = true;
    m_ended = true;
    disarm(); // a resumption pending goes with the timer stopped
    m_suspended = false;
    forget();
    m_handle.resume(); // throws out of await_resume; `this` may be gone after it
}

void State::senderDestroyed()
{
    m_finished = true;
    disarm(); // and with it a resumption pending: the coroutine is never resumed
}

void State::disarm()
{
    QObject::disconnect(connection);
    if (m_schedule) {
        m_schedule->cancel(std::exchange(m_timeout, 0));
        m_schedule->cancel(std::exchange(m_resume, 0));
    }
}

bool State::belongsTo(const QObject *owner) const
{
    for (const QObject *object = m_sender.data(); object; object = object->parent())
        if (object == owner)
            return true;
    return false;
}

bool State::result() const
{
    if (m_ended)
        throw OperationAbandoned();
    return m_signalled;
}
} // namespace signalwait_detail

void endSuspendedOperations(QObject *owner)
{
    using signalwait_detail::State;
    // Ending one await can end others (a coroutine unwinding gives up its
    // place in a queue, an awaiting coroutine unwinds in turn) or start
    // none; look again from the oldest after each.
    for (;;) {
        State *found = State::oldest();
        while (found && !found->belongsTo(owner))
            found = found->newer();
        if (!found)
            return;
        found->end();
    }
}

int suspendedOperationCount()
{
    return signalwait_detail::State::suspendedCount();
}
