#include "app/livereadings.h"

#include "async/signalwait.h"
#include "async/timescale.h"
#include "link/meterlink.h"
#include "meter/commands.h"

#include <QPointer>

LiveReadings::LiveReadings(MeterLink &link, LinkSettings target, QObject *parent)
    : QObject(parent), m_link(link), m_target(std::move(target))
{
    m_timer.setParent(this);
    m_linkFree.setParent(this);
    m_linkFree.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { take(); });
}

LiveReadings::~LiveReadings()
{
    endSuspendedOperations(this);
}

void LiveReadings::setInterval(int seconds)
{
    m_seconds = std::clamp(seconds, 1, 3600);
    m_timer.setInterval(scaledMs(m_seconds * 1000));
}

void LiveReadings::start()
{
    setInterval(m_seconds);
    m_timer.start();
    take();
}

void LiveReadings::stop()
{
    m_timer.stop();
}

QCoro::Task<> LiveReadings::take()
{
    // One reading at a time: one that falls due meanwhile is not taken as well.
    if (m_busy)
        co_return;
    m_busy = true;
    QPointer<LiveReadings> self(this);
    // Behind an operation that holds the link: wait for it to let go.
    while (m_link.isHeld()) {
        m_linkFree.start(scaledMs(200));
        co_await SignalWait(&m_linkFree, &QTimer::timeout, kUntilSignalled);
    }
    const QDateTime when = now();
    const MeterLink::Exchange exchange =
        co_await m_link.exchangeWith(m_target, MeterCommand::Reading, kAnswerTimeoutMs);
    if (!self)
        co_return; // the window closed while the meter was asked
    m_busy = false;
    const std::optional<ReadingValues> values = exchange.answered ? takenReading(exchange.answer) : std::nullopt;
    if (values) {
        ++m_taken;
        emit readingTaken(when, *values);
    } else {
        ++m_missed;
        emit readingMissed(when);
    }
}
