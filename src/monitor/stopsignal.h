#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <qcoro/qcorotask.h>

#include <memory>

// Ctrl-C (SIGINT), SIGTERM and SIGHUP, turned into an event-loop signal:
// the handler only writes the signal's number to a pipe, read here. One at
// a time. With `hangupReopens`, SIGHUP does not stop: it asks for the
// output files to be opened again (after a log rotation).
class StopSignal : public QObject
{
    Q_OBJECT

public:
    explicit StopSignal(bool hangupReopens = false);
    ~StopSignal() override;

    bool raised() const { return m_signal != 0 || m_stopNow; }
    // Ends the waits as a signal would, from within the program.
    void stopNow();
    // The signal that arrived first, 0 while none has.
    int signalNumber() const { return m_signal; }
    // Waits `ms` milliseconds, less when a stop signal arrives.
    QCoro::Task<> wait(qint64 ms);

signals:
    void stopped();
    void reopen();

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_signal = 0;
    bool m_stopNow = false;
    bool m_hangupReopens = false;
};
