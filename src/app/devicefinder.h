#pragma once

#include "app/pagehost.h"
#include "discovery/founddevice.h"
#include "discoveryops/ethdiscovery.h"
#include "discoveryops/usbports.h"

#include <QList>

#include <qcoro/qcorotask.h>

#include <functional>

class PageTabs;
class QLineEdit;
class QListWidget;

// The device list: Find fills it with the meters that answer the network
// discovery and the USB adapters of the meters' kind (FoundDevicesArray,
// with its spare entry); a line chosen, by mouse or keyboard, applies its
// meter to the connection pages and asks its version. A search or selection asked for while one runs is refused with
// a message, so the list and the array always describe the same search.
class DeviceFinder : public FormPage
{
public:
    struct Widgets {
        QListWidget *FoundDevices = nullptr;
        PageTabs *commPages = nullptr;
        QLineEdit *USBSerialNumber = nullptr;
        QLineEdit *USBPort = nullptr;
        QLineEdit *EthernetMAC = nullptr;
        QLineEdit *EthernetIP = nullptr;
        QLineEdit *EthernetPort = nullptr;
    };
    // What the window does with a meter: forgets what it showed of the last
    // one, asks the chosen one's version, and a reading.
    struct MeterSteps {
        std::function<void()> clearResults;
        std::function<QCoro::Task<>()> getVersion;
        std::function<QCoro::Task<>()> getReading;
    };
    DeviceFinder(PageHost &host, const Widgets &widgets, MeterSteps steps, DiscoveryTarget discovery, QObject *parent);

    QCoro::Task<> FindDevices();
    QCoro::Task<> FindEth();
    void FindUSB();
    QCoro::Task<> SelectDevice();
    void FoundDevicesClick();
    bool isFinding() const { return m_findingDevices; }

    QList<FoundDevice> FoundDevicesArray;
    // The system's serial ports, listed by Find; replaceable for tests.
    std::function<QList<SerialPortEntry>()> serialPorts = systemSerialPorts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void foundDevicesSelectionChanged();
    void selectDeviceRow(int row);
    bool refuseWhileFindingDevices();

    const Widgets ui;
    const MeterSteps m_steps;
    DiscoveryTarget m_discovery;
    bool m_findingDevices = false;
    bool m_selectingDevice = false; // the program, not the user, moves the list's selection
    int m_rowAtPress = -1;          // the selected line when the mouse went down on the list
};
