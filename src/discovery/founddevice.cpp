#include "founddevice.h"

QString macString(const QByteArray &mac)
{
    return QString::fromLatin1(mac.toHex().toUpper());
}

QString deviceListLine(const FoundDevice &device)
{
    return device.Hardware + QStringLiteral(" : ") + device.SerialNumber.rightJustified(12, u' ') +
           QStringLiteral(" : ") + device.Connection;
}
