#include "link/connection.h"

#include "meter/numbertext.h"

bool isSerialKind(int kind)
{
    return kind == ConnectionUSB || kind == ConnectionRS232;
}

qint32 serialBaud(const LinkSettings &settings)
{
    if (settings.kind == ConnectionRS232)
        return toInt32(settings.rs232Baud, kUsbBaud);
    return kUsbBaud;
}

QString portNameFor(const LinkSettings &settings)
{
    switch (settings.kind) {
    case ConnectionUSB:
        return settings.usbPort;
    case ConnectionEthernet:
        return settings.ethernetIP;
    case ConnectionRS232:
        return settings.rs232Port;
    default:
        return {};
    }
}
