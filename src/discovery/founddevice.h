#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One meter found on the network.
struct FoundDevice {
    QString SerialNumber; // for an Ethernet meter its MAC as 12 upper-case hexadecimal digits
    QString Connection;   // its IPv4 address, dotted decimal
    QString Hardware;     // the connection tag, "Eth"
};

inline const QString kEthernetHardware = QStringLiteral("Eth");

// Six bytes as 12 upper-case hexadecimal digits without separators.
QString macString(const QByteArray &mac);

// The device list line: hardware, " : ", the serial number right-aligned in
// 12 characters (never cut), " : ", the connection.
QString deviceListLine(const FoundDevice &device);
