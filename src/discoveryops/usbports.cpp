#include "discoveryops/usbports.h"

#include <QFileInfo>
#include <QSerialPortInfo>

QString stableDevicePath(const QString &device, const QString &serialNumber, const QString &linkFolder)
{
    // A serial number that could name another path is not used for one.
    if (serialNumber.isEmpty() || serialNumber.contains(u'/') || serialNumber.startsWith(u'.'))
        return device;
    const QFileInfo link(linkFolder + u'/' + serialNumber);
    if (link.isSymLink() && link.canonicalFilePath() == QFileInfo(device).canonicalFilePath())
        return link.filePath();
    return device;
}

QList<SerialPortEntry> systemSerialPorts()
{
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialPortEntry entry{info.systemLocation(), info.serialNumber(), std::nullopt, std::nullopt};
        if (info.hasVendorIdentifier())
            entry.vendor = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            entry.product = info.productIdentifier();
        if (entry.vendor == kMeterAdapterVendor && entry.product == kMeterAdapterProduct)
            entry.path = stableDevicePath(entry.path, entry.serialNumber);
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
