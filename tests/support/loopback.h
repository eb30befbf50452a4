#pragma once

#include <QHostAddress>
#include <QString>

#include <unistd.h>

// The loopback address of this test process alone, made from its process
// id. Every address of 127.0.0.0/8 is this machine's, and a server bound to
// one is reached through that one only. Test processes run side by side,
// and a port one test leaves (a meter closed, refusing, gone) can be handed
// to another's new meter at once: a window or a velmora that still sends
// to the old port number would talk to that other meter. On addresses of
// their own they cannot.
inline QHostAddress ownLoopback()
{
    quint32 n = quint32(getpid());
    const quint32 low = n % 254 + 1;
    n /= 254;
    const quint32 middle = n % 254 + 1;
    n /= 254;
    const quint32 high = n % 254 + 1;
    return QHostAddress((127U << 24) | (high << 16) | (middle << 8) | low);
}

inline QString ownLoopbackText()
{
    return ownLoopback().toString();
}
