// Finding meters: the network discovery and the USB adapters into the
// device list, and a meter chosen from it selected.

#include "app/devicefinder.h"

#include "app/flagguard.h"
#include "app/pagetabs.h"
#include "async/signalwait.h"
#include "discoveryops/usbports.h"
#include "meter/version.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>

namespace {
const QString kNoDevices = QStringLiteral("No devices were found");
const QString kStillFinding = QStringLiteral("Still finding or selecting a device; try again when it is done.");

// The busy cursor for the whole screen, for the length of a scope.
class BusyCursor
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};
} // namespace

DeviceFinder::DeviceFinder(PageHost &host, const Widgets &widgets, MeterSteps steps, DiscoveryTarget discovery,
                           QObject *parent)
    : FormPage(host, parent), ui(widgets), m_steps(std::move(steps)), m_discovery(std::move(discovery))
{
    // The user's selection, by mouse or keyboard, applies the meter; a click
    // on the line already selected changes no selection and applies it too.
    connect(ui.FoundDevices, &QListWidget::itemSelectionChanged, this, &DeviceFinder::foundDevicesSelectionChanged);
    connect(ui.FoundDevices, &QListWidget::clicked, this, [this](const QModelIndex &index) {
        if (index.row() == m_rowAtPress)
            FoundDevicesClick();
    });
    ui.FoundDevices->viewport()->installEventFilter(this);
}

bool DeviceFinder::eventFilter(QObject *watched, QEvent *event)
{
    // The type first: the list's viewport has events while the list is destroyed.
    if (event->type() == QEvent::MouseButtonPress && watched == ui.FoundDevices->viewport()) {
        const QList<QListWidgetItem *> selected = ui.FoundDevices->selectedItems();
        m_rowAtPress = selected.isEmpty() ? -1 : ui.FoundDevices->row(selected.first());
    }
    return FormPage::eventFilter(watched, event);
}

bool DeviceFinder::refuseWhileFindingDevices()
{
    if (m_findingDevices)
        m_host.StatusMessage(kStillFinding, StatusColor::clBtnFace);
    return m_findingDevices;
}

void DeviceFinder::FoundDevicesClick()
{
    if (refuseWhileFindingDevices())
        return;
    [](DeviceFinder *finder) -> QCoro::Task<> {
        FlagGuard busy(finder->m_findingDevices);
        co_await finder->SelectDevice();
    }(this);
}

void DeviceFinder::foundDevicesSelectionChanged()
{
    if (m_selectingDevice || ui.FoundDevices->selectedItems().isEmpty())
        return;
    FoundDevicesClick();
}

void DeviceFinder::selectDeviceRow(int row)
{
    FlagGuard programmatic(m_selectingDevice);
    ui.FoundDevices->setCurrentRow(row);
}

QCoro::Task<> DeviceFinder::FindDevices()
{
    if (refuseWhileFindingDevices())
        co_return;
    FlagGuard busy(m_findingDevices);
    m_steps.clearResults();
    selectDeviceRow(-1);
    ui.FoundDevices->clear();
    BusyCursor cursor;
    co_await pauseFor(this, 0); // the emptied lists and the cursor are drawn

    FoundDevicesArray = {FoundDevice{}}; // the spare entry
    co_await FindEth();
    const qsizetype ethernetMeters = FoundDevicesArray.size() - 1;
    FindUSB();
    if (FoundDevicesArray.size() == 1)
        m_host.StatusMessage(kNoDevices, StatusColor::clYellow);
    else
        for (qsizetype i = 0; i + 1 < FoundDevicesArray.size(); ++i)
            ui.FoundDevices->addItem(deviceListLine(FoundDevicesArray[i]));

    // A single Ethernet meter is selected; a USB adapter never is, as what
    // is behind it is unknown until it answers.
    if (ethernetMeters == 1) {
        selectDeviceRow(0);
        co_await SelectDevice();
        co_await m_steps.getReading();
    }
}

QCoro::Task<> DeviceFinder::FindEth()
{
    m_host.StatusMessage(QStringLiteral("Looking for Ethernet devices."), StatusColor::clBtnFace);
    const QList<FoundDevice> found = co_await discoverEthernet(this, m_discovery);
    for (const FoundDevice &device : found) {
        FoundDevicesArray.back() = device;
        FoundDevicesArray.append(FoundDevice{});
    }
    m_host.StatusMessage(QStringLiteral("Finished looking for Ethernet devices."), StatusColor::clBtnFace);
}

void DeviceFinder::FindUSB()
{
    for (const FoundDevice &device : usbMeterAdapters(serialPorts())) {
        FoundDevicesArray.back() = device;
        FoundDevicesArray.append(FoundDevice{});
    }
}

QCoro::Task<> DeviceFinder::SelectDevice()
{
    const QList<QListWidgetItem *> selected = ui.FoundDevices->selectedItems();
    const int ItemSelected = selected.isEmpty() ? -1 : ui.FoundDevices->row(selected.first());
    if (ItemSelected < 0 || ItemSelected + 1 >= FoundDevicesArray.size())
        co_return;
    m_steps.clearResults();
    const FoundDevice device = FoundDevicesArray[ItemSelected];
    if (device.Hardware == kEthernetHardware) {
        ui.EthernetMAC->setText(device.SerialNumber);
        ui.EthernetIP->setText(device.Connection);
        ui.EthernetPort->setText(QStringLiteral("10001"));
        ui.commPages->setCurrentIndex(ConnectionEthernet);
    } else if (device.Hardware == kUsbHardware) {
        ui.USBSerialNumber->setText(device.SerialNumber);
        ui.USBPort->setText(device.Connection);
        ui.commPages->setCurrentIndex(ConnectionUSB);
    }
    co_await m_steps.getVersion();
    selectDeviceRow(ItemSelected);
}
