#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "async/timescale.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>

// Thrown out of an await whose owner is being destroyed: the suspended
// coroutine unwinds (its locals are destroyed, files closed, places in the
// link's queue given up) and every coroutine awaiting it unwinds in turn, so
// no frame is left behind. A coroutine started and not awaited by anyone
// simply ends; nothing catches this.
struct OperationAbandoned : std::exception {
    const char *what() const noexcept override { return "operation abandoned: its owner was destroyed"; }
};

// Ends every coroutine suspended on a signal of `owner` or of one of its
// descendants, by resuming it with OperationAbandoned. An owner whose
// coroutines await its own signals or its own timers calls this first thing
// in its destructor, while its members are still alive for the unwinding.
void endSuspendedOperations(QObject *owner);
// How many awaits are suspended on this thread now.
int suspendedOperationCount();

namespace signalwait_detail {
// What one suspended await needs, apart from the signal's type.
class State
{
public:
    State();
    ~State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // Suspends `handle` until finish() or abandonment; a negative time-out
    // waits for finish() alone.
    void suspend(QObject *sender, std::coroutine_handle<> handle, std::chrono::milliseconds timeout);
    void finish(bool bySignal);
    // Resumes the coroutine at once, to throw OperationAbandoned.
    void end();
    bool belongsTo(const QObject *owner) const;
    bool result() const;
    // The awaits suspended on this thread, oldest first.
    static State *oldest();
    State *newer() const { return m_next; }
    static int suspendedCount();

    QObject context; // of the signal's connection: it goes with the await
    QMetaObject::Connection connection;

private:
    void disarm();
    void senderDestroyed();
    void remember();
    void forget();
    State *m_previous = nullptr, *m_next = nullptr; // of the suspended

    // The time-out, then the resumption, on this thread's schedule.
    class Schedule *m_schedule = nullptr;
    quint64 m_timeout = 0, m_resume = 0;
    QPointer<QObject> m_sender;
    QMetaObject::Connection m_senderGone;
    std::coroutine_handle<> m_handle;
    bool m_suspended = false; // registered and not yet resumed
    bool m_finished = false;
    bool m_signalled = false;
    bool m_ended = false;
};
} // namespace signalwait_detail

// A time-out that never comes: a wait for the signal alone.
inline constexpr std::chrono::milliseconds kUntilSignalled{-1};

// Awaits one emission of a signal, or the time-out, whichever comes first
// (kUntilSignalled, or any negative time-out, waits for the signal alone);
// true when the signal came.
//
// The first of the two wins and disarms the other, and the coroutine resumes
// from the event loop, never inside the sender's emission. Should the awaiting
// coroutine be destroyed first, the pending resumption goes with it.
// When the sender's owner ends its operations (endSuspendedOperations) the
// await throws OperationAbandoned. Should the sender be destroyed without
// that, the coroutine is never resumed: code that awaits its own object's
// signals cannot run on after that object died.
template <typename Sender, typename Signal> class SignalWait
{
public:
    SignalWait(Sender *sender, Signal signal, std::chrono::milliseconds timeout)
        : m_sender(sender), m_signal(signal), m_timeout(timeout), m_state(std::make_shared<signalwait_detail::State>())
    {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        signalwait_detail::State *state = m_state.get();
        state->connection = QObject::connect(m_sender, m_signal, &state->context, [state] { state->finish(true); });
        state->suspend(m_sender, handle, m_timeout);
    }
    bool await_resume() const { return m_state->result(); }

private:
    Sender *m_sender;
    Signal m_signal;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<signalwait_detail::State> m_state; // shared: GCC may copy an awaiter
};

// Lets the event loop run for `ms` milliseconds (0: one pass; scaled as
// every pause is) without blocking it. The timer belongs to `owner`, and ending the owner's
// operations ends the pause too.
inline QCoro::Task<> pauseFor(QObject *owner, int ms)
{
    auto *timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->start(scaledMs(ms));
    SignalWait timedOut(timer, &QTimer::timeout, kUntilSignalled);
    co_await timedOut;
    delete timer;
}
