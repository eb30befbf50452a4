#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

// Proves that the event loop stayed live: a 5 ms timer that records the
// longest gap between its ticks in which the thread was held up by itself.
//
// A wait that blocks the event loop blocks it for as long as what it waits
// on, so a test asserts that the longest gap stays under a quarter of the
// wait in force (a time-out of 1000 ms or more): a blocking wait fails it,
// a machine busy with other work does not. The time the thread stood ready
// to run while the processor served other processes (the kernel's run-queue
// wait, /proc/thread-self/schedstat) is taken out of each gap: on a loaded
// machine a test process can wait a tenth of a second for a processor, and
// that says nothing of the program. The tighter goals (20 and 50 ms) are
// figures of bench/bench_responsiveness, which counts the whole gap.
class Heartbeat
{
public:
    Heartbeat()
    {
        // Measured from now: a loop held up before the first tick counts too.
        m_clock.start();
        m_waitedNs = runQueueWaitNs();
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 waitedNs = runQueueWaitNs();
            const qint64 gapMs = m_clock.restart();
            const qint64 heldMs = gapMs - (waitedNs - m_waitedNs) / 1'000'000;
            m_longestGapMs = std::max(m_longestGapMs, heldMs);
            m_longestWallGapMs = std::max(m_longestWallGapMs, gapMs);
            m_waitedNs = waitedNs;
            ++m_ticks;
        });
        m_timer.start();
    }
    // The longest gap less the time the thread waited for a processor.
    qint64 longestGapMs() const { return m_longestGapMs; }
    // The longest gap as a clock on the wall saw it.
    qint64 longestWallGapMs() const { return m_longestWallGapMs; }
    static constexpr qint64 boundFor(int waitMs) { return waitMs / 4; }
    int ticks() const { return m_ticks; }

private:
    // Nanoseconds this thread has spent ready to run but not running; 0
    // where the kernel does not tell, and then every gap counts whole.
    static qint64 runQueueWaitNs()
    {
        QFile file(QStringLiteral("/proc/thread-self/schedstat"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        return fields.size() >= 2 ? fields[1].toLongLong() : 0;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_waitedNs = 0;
    qint64 m_longestGapMs = 0;
    qint64 m_longestWallGapMs = 0;
    int m_ticks = 0;
};
