#include "async/schedule.h"

#include <QThreadStorage>

#include <algorithm>

Schedule &Schedule::thisThread()
{
    static QThreadStorage<Schedule *> schedules;
    if (!schedules.hasLocalData())
        schedules.setLocalData(new Schedule);
    return *schedules.localData();
}

Schedule::Schedule()
{
    m_timer.setSingleShot(true);
    // To the millisecond: a coarse timer may end a wait of five seconds a
    // quarter of a second early or late, and schedules keep to the clock.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        m_armedFor = Clock::time_point::max();
        fireDue();
    });
}

Schedule::~Schedule() = default;

Schedule::Token Schedule::at(Clock::time_point due, std::function<void()> fire)
{
    const Token token = m_next++;
    m_live.insert(token, std::move(fire));
    m_heap.push_back({due, token});
    std::push_heap(m_heap.begin(), m_heap.end());
    if (due < m_armedFor)
        arm();
    return token;
}

void Schedule::cancel(Token token)
{
    if (m_live.remove(token) && m_heap.size() > 4096 && m_heap.size() > 4 * size_t(m_live.size()))
        compact();
}

void Schedule::compact()
{
    std::erase_if(m_heap, [this](const Entry &e) { return !m_live.contains(e.token); });
    std::make_heap(m_heap.begin(), m_heap.end());
}

void Schedule::fireDue()
{
    // Those added while this pass fires wait for the event loop's next look:
    // work that keeps asking to be resumed at once cannot starve the loop.
    const Clock::time_point now = Clock::now();
    const Token before = m_next;
    while (!m_heap.empty() && m_heap.front().due <= now && m_heap.front().token < before) {
        const Token token = m_heap.front().token;
        std::pop_heap(m_heap.begin(), m_heap.end());
        m_heap.pop_back();
        const auto found = m_live.find(token);
        if (found == m_live.end())
            continue; // cancelled
        std::function<void()> fire = std::move(*found);
        m_live.erase(found);
        fire(); // may add and cancel others
    }
    arm();
}

void Schedule::arm()
{
    while (!m_heap.empty() && !m_live.contains(m_heap.front().token)) {
        std::pop_heap(m_heap.begin(), m_heap.end());
        m_heap.pop_back();
    }
    if (m_heap.empty()) {
        m_timer.stop();
        m_armedFor = Clock::time_point::max();
        return;
    }
    const Clock::time_point due = m_heap.front().due;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    m_armedFor = due;
    m_timer.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
}
