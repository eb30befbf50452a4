#pragma once

#include <QHash>
#include <QTimer>

#include <chrono>
#include <functional>
#include <vector>

// The times this thread waits for, kept in one heap behind one timer. Qt
// keeps each running timer in a sorted list, so a timer a wait costs every
// start and stop a walk of the list: with ten thousand meters each waiting
// for its slot, the list is the program. Here a start or a cancel is
// logarithmic and the event loop sees one timer, armed for the earliest.
class Schedule
{
public:
    using Clock = std::chrono::steady_clock;
    using Token = quint64; // 0 is never one

    // This thread's schedule (made at the first call, deleted with the thread).
    static Schedule &thisThread();

    // Calls `fire` from the event loop once `due` has come (at once, from the
    // event loop, for a time passed). Those due together fire in the order
    // they were added.
    Token at(Clock::time_point due, std::function<void()> fire);
    Token after(std::chrono::milliseconds delay, std::function<void()> fire)
    {
        return at(Clock::now() + delay, std::move(fire));
    }
    // A time not yet fired is forgotten; one fired or unknown is nothing.
    void cancel(Token token);
    // The times waited for.
    qsizetype size() const { return m_live.size(); }

    Schedule();
    ~Schedule();
    Schedule(const Schedule &) = delete;
    Schedule &operator=(const Schedule &) = delete;

private:
    struct Entry {
        Clock::time_point due;
        Token token;
        // The heap keeps the earliest on top, the first added among equals.
        bool operator<(const Entry &o) const { return due != o.due ? due > o.due : token > o.token; }
    };
    void fireDue();
    void arm();
    void compact();

    std::vector<Entry> m_heap; // with cancelled entries, skipped when they come up
    QHash<Token, std::function<void()>> m_live;
    Token m_next = 1;
    QTimer m_timer;
    Clock::time_point m_armedFor = Clock::time_point::max();
};
