/*
 * Reports the service's state through sd_notify, with one private send behind the four public
 * calls.
 */
#include "monitor/servicenotify.h"

#include <systemd/sd-daemon.h>

ServiceNotify::ServiceNotify()
{
    uint64_t usec = 0;
    // Halves the time-out and converts it to milliseconds: 30000000 microseconds give 15000. The
    // floor of 1 keeps a tiny time-out from reading as off.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_watchdogMs = qint64(std::max<uint64_t>(1, usec / 2000));
}

void ServiceNotify::send(const QByteArray &state)
{
    sd_notify(0, state.constData());
}

void ServiceNotify::ready(const QString &status)
{
    send("READY=1\nSTATUS=" + status.toUtf8());
}

void ServiceNotify::status(const QString &status)
{
    send("STATUS=" + status.toUtf8());
}

void ServiceNotify::stopping()
{
    send("STOPPING=1");
}

void ServiceNotify::watchdog()
{
    send("WATCHDOG=1");
}
