#include "discovery/founddevice.h"

QString macString(const QByteArray &mac)
{
    return QString::fromLatin1(mac.toHex().toUpper());
}

QString deviceListLine(const FoundDevice &device)
{
    return device.Hardware + QStringLiteral(" : ") + device.SerialNumber.rightJustified(12, u' ') +
           QStringLiteral(" : ") + device.Connection;
}

std::optional<FoundDevice> discoveryAnswer(const QByteArray &datagram, const QHostAddress &sender)
{
    constexpr qsizetype kAnswerSize = 30;
    if (datagram.size() != kAnswerSize)
        return std::nullopt;
    return FoundDevice{macString(datagram.right(6)), QHostAddress(sender.toIPv4Address()).toString(),
                       kEthernetHardware};
}
