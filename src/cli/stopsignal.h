#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <qcoro/qcorotask.h>

#include <memory>

// Ctrl-C (SIGINT) and SIGTERM, turned into an event-loop signal: the
// handler only writes a byte to a pipe, read here. One at a time.
class StopSignal : public QObject
{
    Q_OBJECT

public:
    StopSignal();
    ~StopSignal() override;

    bool raised() const { return m_raised; }
    // Waits `ms` milliseconds, less when a stop signal arrives.
    QCoro::Task<> wait(qint64 ms);

signals:
    void stopped();

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_raised = false;
};
