#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <memory>

// Awaits one emission of a signal, or the time-out, whichever comes first
// (a negative time-out waits for the signal alone); true when the signal came.
//
// The first of the two wins and disarms the other, and the coroutine resumes
// from the event loop, never inside the sender's emission. Should the awaiting
// coroutine be destroyed first, the pending resumption goes with its timer.
// Should the sender be destroyed first, the coroutine is never resumed: code
// that awaits its own object's signals cannot run on after that object died.
template <typename Sender, typename Signal> class SignalWait
{
public:
    SignalWait(Sender *sender, Signal signal, std::chrono::milliseconds timeout)
        : m_sender(sender), m_signal(signal), m_timeout(timeout), m_state(std::make_shared<State>())
    {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        State *state = m_state.get();
        state->handle = handle;
        state->connection = QObject::connect(m_sender, m_signal, &state->timer, [state] { state->finish(true); });
        state->senderGone =
            QObject::connect(m_sender, &QObject::destroyed, &state->timer, [state] { state->abandon(); });
        if (m_timeout.count() >= 0) {
            state->timer.setSingleShot(true);
            QObject::connect(&state->timer, &QTimer::timeout, &state->timer, [state] { state->finish(false); });
            state->timer.start(m_timeout);
        }
    }
    bool await_resume() const noexcept { return m_state->signalled; }

private:
    struct State {
        QTimer timer;
        QMetaObject::Connection connection;
        QMetaObject::Connection senderGone;
        std::coroutine_handle<> handle;
        bool finished = false;
        bool signalled = false;

        ~State()
        {
            QObject::disconnect(connection);
            QObject::disconnect(senderGone);
        }
        void finish(bool bySignal)
        {
            if (finished)
                return;
            finished = true;
            signalled = bySignal;
            QObject::disconnect(connection);
            timer.stop();
            QMetaObject::invokeMethod(
                &timer, [resume = handle] { resume.resume(); }, Qt::QueuedConnection);
        }
        void abandon()
        {
            finished = true;
            QObject::disconnect(connection);
            timer.stop();
            QCoreApplication::removePostedEvents(&timer, QEvent::MetaCall);
        }
    };

    Sender *m_sender;
    Signal m_signal;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<State> m_state; // shared: GCC may copy an awaiter
};

// Lets the event loop run for `ms` milliseconds (0: one pass) without
// blocking it. The timer belongs to `owner`: should the owner be destroyed
// meanwhile, the awaiting coroutine is never resumed.
inline QCoro::Task<> pauseFor(QObject *owner, int ms)
{
    auto *timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->start(ms);
    SignalWait timedOut(timer, &QTimer::timeout, std::chrono::milliseconds(-1));
    co_await timedOut;
    delete timer;
}
