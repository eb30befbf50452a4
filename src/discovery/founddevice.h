#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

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

// The meter a discovery datagram announces: one of exactly 30 bytes, whose
// last six are the MAC address, from the sender's IPv4 address.
std::optional<FoundDevice> discoveryAnswer(const QByteArray &datagram, const QHostAddress &sender);
