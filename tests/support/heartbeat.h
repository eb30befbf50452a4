#pragma once

#include <QElapsedTimer>
#include <QTimer>

// Proves that the event loop stayed live: a 5 ms timer that records the
// longest gap between its ticks.
//
// A wait that blocks the event loop blocks it for as long as what it waits
// on, so a test asserts that the longest gap stays under a quarter of the
// wait in force (a time-out of 1000 ms or more): a blocking wait fails it,
// a machine busy with other work does not. The tighter goals (20 and 50 ms)
// are figures of bench/bench_responsiveness.
class Heartbeat
{
public:
    Heartbeat()
    {
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_clock.isValid())
                m_longestGapMs = std::max(m_longestGapMs, m_clock.restart());
            else
                m_clock.start();
            ++m_ticks;
        });
        m_timer.start();
    }
    qint64 longestGapMs() const { return m_longestGapMs; }
    static constexpr qint64 boundFor(int waitMs) { return waitMs / 4; }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longestGapMs = 0;
    int m_ticks = 0;
};
