#pragma once

#include <QNetworkInterface>
#include <QStringList>

// True inside the private network namespace of scripts/in-private-network,
// the only place where tests may broadcast: nothing sent there leaves.
inline bool inPrivateNetwork()
{
    QStringList interfaces;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
        interfaces << interface.name();
    interfaces.sort();
    return qEnvironmentVariable("VELMORA_PRIVATE_NETWORK") == "1" &&
           interfaces == QStringList{"lo", "velmora0", "velmora1"};
}
