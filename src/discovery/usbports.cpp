#include "usbports.h"

#include <QSerialPortInfo>

QList<SerialPortEntry> systemSerialPorts()
{
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialPortEntry entry{info.systemLocation(), info.serialNumber(), std::nullopt, std::nullopt};
        if (info.hasVendorIdentifier())
            entry.vendor = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            entry.product = info.productIdentifier();
        ports << entry;
    }
    return ports;
}

QList<FoundDevice> usbMeterAdapters(const QList<SerialPortEntry> &ports)
{
    QList<FoundDevice> found;
    for (const SerialPortEntry &port : ports)
        if (port.vendor == kMeterAdapterVendor && port.product == kMeterAdapterProduct)
            found << FoundDevice{port.serialNumber, port.path, kUsbHardware};
    return found;
}
