#pragma once

#include "discovery/founddevice.h"

#include <QHostAddress>
#include <QObject>

#include <qcoro/qcorotask.h>

// Where the discovery request goes and how long the network must be quiet
// before the collection ends.
struct DiscoveryTarget {
    QHostAddress address = QHostAddress(QHostAddress::Broadcast);
    quint16 port = 30718;
    int quietMs = 1000;
};

// However busy the network, a search ends this long after its request, and
// lists at most this many meters (further answers are ignored).
constexpr int kDiscoveryCeilingMs = 5000;
constexpr qsizetype kMaxFoundMeters = 256;

// Sends the request 00 00 00 F6 once and collects every 30-byte answer until
// no datagram at all has arrived for `quietMs`; a datagram of zero length
// ends the collection too. Answers are not merged: a meter that answers
// twice is found twice. The socket belongs to `owner`: should the owner be
// destroyed meanwhile, the collection never resumes.
QCoro::Task<QList<FoundDevice>> discoverEthernet(QObject *owner, DiscoveryTarget target);
