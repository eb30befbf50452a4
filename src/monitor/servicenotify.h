#pragma once

#include <QString>

// Tells systemd how the service is doing (sd_notify): ready once the meters
// are scheduled, a one-line status, a watchdog ping, stopping. Nothing is
// sent when the process was not started by systemd as Type=notify.
class ServiceNotify
{
public:
    ServiceNotify();

    void ready(const QString &status);
    void status(const QString &status);
    void stopping();
    void watchdog();
    // How often to ping the watchdog (half its time-out); 0 when it is off.
    qint64 watchdogIntervalMs() const { return m_watchdogMs; }

private:
    void send(const QByteArray &state);
    qint64 m_watchdogMs = 0;
};
