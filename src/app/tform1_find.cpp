// Finding meters: the network discovery and the USB adapters into the
// device list, and a meter chosen from it (or typed in) selected.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/flagguard.h"
#include "async/signalwait.h"
#include "meter/version.h"

#include <QApplication>

namespace {
// Fills the device list from a network search and the serial ports, and turns a chosen row into
// connection settings followed by a version query. Row i of the list is entry i of
// FoundDevicesArray, which ends in one blank spare entry that has no row. One flag is held through
// a whole search or selection and turns away a second; another marks row changes made by the code,
// so that they do not start a selection.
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

bool TForm1::refuseWhileFindingDevices()
{
    if (m_findingDevices)
        StatusMessage(kStillFinding, StatusColor::clBtnFace);
    return m_findingDevices;
}

void TForm1::FindButtonClick()
{
    FindDevices();
}

void TForm1::FoundDevicesClick()
{
    if (refuseWhileFindingDevices())
        return;
    // The guard lives in the coroutine, as this function returns at the first wait while the
    // selection goes on. The form is a parameter, not a capture: the lambda object is gone by
    // then, but parameters are kept in the coroutine's frame.
    [](TForm1 *form) -> QCoro::Task<> {
        FlagGuard busy(form->m_findingDevices);
        co_await form->SelectDevice();
    }(this);
}

void TForm1::foundDevicesSelectionChanged()
{
    if (m_selectingDevice || ui->FoundDevices->selectedItems().isEmpty())
        return;
    FoundDevicesClick();
}

void TForm1::selectDeviceRow(int row)
{
    // The selection signal arrives inside setCurrentRow, so the flag needs to be set only for this
    // call.
    FlagGuard programmatic(m_selectingDevice);
    ui->FoundDevices->setCurrentRow(row);
}

void TForm1::EthernetIPEditingDone()
{
    diagnostic(QStringLiteral("TForm1.EthernetIPEditingDone"));
}

QCoro::Task<> TForm1::FindDevices()
{
    if (refuseWhileFindingDevices())
        co_return;
    // Covers the selection at the end too, which is why SelectDevice is awaited directly there:
    // FoundDevicesClick would refuse.
    FlagGuard busy(m_findingDevices);
    ClearResults();
    selectDeviceRow(-1);
    ui->FoundDevices->clear();
    BusyCursor cursor;
    co_await pauseFor(this, 0); // the emptied lists and the cursor are drawn

    FoundDevicesArray = {FoundDevice{}}; // the spare entry
    co_await FindEth();
    // Taken before the USB adapters are appended. With one Ethernet meter and two adapters the
    // size is 2 here and 4 later, and the count stays 1.
    const qsizetype ethernetMeters = FoundDevicesArray.size() - 1;
    FindUSB();
    if (FoundDevicesArray.size() == 1)
        StatusMessage(kNoDevices, StatusColor::clYellow);
    else
        for (qsizetype i = 0; i + 1 < FoundDevicesArray.size(); ++i)
            ui->FoundDevices->addItem(deviceListLine(FoundDevicesArray[i]));

    // A single Ethernet meter is selected; a USB adapter never is, as what
    // is behind it is unknown until it answers.
    if (ethernetMeters == 1) {
        // Row 0 is the Ethernet meter because FindEth fills the array before FindUSB.
        selectDeviceRow(0);
        co_await SelectDevice();
        co_await GetReading();
    }
}

QCoro::Task<> TForm1::FindEth()
{
    StatusMessage(QStringLiteral("Looking for Ethernet devices."), StatusColor::clBtnFace);
    for (const FoundDevice &device : co_await discoverEthernet(this, m_discovery)) {
        // The device overwrites the spare and a new spare follows: one blank entry becomes A and a
        // blank, then A, B and a blank.
        FoundDevicesArray.back() = device;
        FoundDevicesArray.append(FoundDevice{});
    }
    StatusMessage(QStringLiteral("Finished looking for Ethernet devices."), StatusColor::clBtnFace);
}

void TForm1::FindUSB()
{
    for (const FoundDevice &device : usbMeterAdapters(serialPorts())) {
        FoundDevicesArray.back() = device;
        FoundDevicesArray.append(FoundDevice{});
    }
}

QCoro::Task<> TForm1::SelectDevice()
{
    const QList<QListWidgetItem *> selected = ui->FoundDevices->selectedItems();
    const int ItemSelected = selected.isEmpty() ? -1 : ui->FoundDevices->row(selected.first());
    // Refuses no selection and the spare entry: with three devices the size is 4, so row 2 passes
    // and row 3 does not.
    if (ItemSelected < 0 || ItemSelected + 1 >= FoundDevicesArray.size())
        co_return;
    ClearResults();
    const FoundDevice device = FoundDevicesArray[ItemSelected];
    if (device.Hardware == kEthernetHardware) {
        ui->EthernetMAC->setText(device.SerialNumber);
        ui->EthernetIP->setText(device.Connection);
        ui->EthernetPort->setText(QStringLiteral("10001"));
        m_commPages->setCurrentIndex(ConnectionEthernet);
    } else if (device.Hardware == kUsbHardware) {
        ui->USBSerialNumber->setText(device.SerialNumber);
        ui->USBPort->setText(device.Connection);
        m_commPages->setCurrentIndex(ConnectionUSB);
    }
    co_await GetVersion();
    // The highlight can have moved during the wait, so it is put back on the row whose meter was
    // asked.
    selectDeviceRow(ItemSelected);
}
