#pragma once

#include "discovery/founddevice.h"

#include <QList>
#include <QString>

#include <optional>

// A serial port as the system lists it.
struct SerialPortEntry {
    QString path;         // /dev/ttyUSB0
    QString serialNumber; // the USB adapter's serial number, when it has one
    std::optional<quint16> vendor;
    std::optional<quint16> product;
};

// The adapter these meters carry: FTDI, vendor 0x0403, product 0x6001.
constexpr quint16 kMeterAdapterVendor = 0x0403;
constexpr quint16 kMeterAdapterProduct = 0x6001;
inline const QString kUsbHardware = QStringLiteral("USB");

// The serial ports of this system (QSerialPortInfo); an adapter of the
// meters' kind by its stable name when the udev rule made one.
QList<SerialPortEntry> systemSerialPorts();

// The stable name of a device, `linkFolder`/<serial number>, when it exists
// and leads to that device; else the device's own path.
inline const QString kStableLinkFolder = QStringLiteral("/dev/velmora");
QString stableDevicePath(const QString &device, const QString &serialNumber,
                         const QString &linkFolder = kStableLinkFolder);

// The adapters of the meters' kind among `ports`, as found devices: the
// adapter's serial number and the device path. Other ports are left out.
QList<FoundDevice> usbMeterAdapters(const QList<SerialPortEntry> &ports);
