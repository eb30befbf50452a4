#pragma once

#include "app/formpage.h"
#include "discoveryops/ethdiscovery.h"

#include <qcoro/qcorotask.h>

// The device list: Find fills it with the meters that answer the network
// discovery and the USB adapters of the meters' kind (the form's
// FoundDevicesArray, with its spare entry); a line chosen, by mouse or
// keyboard, applies its meter to the connection pages and asks its
// version. A search or selection asked for while one runs is refused with
// a message, so the list and the array always describe the same search.
class DeviceFinder : public FormPage
{
public:
    DeviceFinder(TForm1 &form, Ui::TForm1 &ui, DiscoveryTarget discovery);

    QCoro::Task<> FindDevices();
    QCoro::Task<> FindEth();
    void FindUSB();
    QCoro::Task<> SelectDevice();
    void FoundDevicesClick();
    bool isFinding() const { return m_findingDevices; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void foundDevicesSelectionChanged();
    void selectDeviceRow(int row);
    bool refuseWhileFindingDevices();

    DiscoveryTarget m_discovery;
    bool m_findingDevices = false;
    bool m_selectingDevice = false; // the program, not the user, moves the list's selection
    int m_rowAtPress = -1;          // the selected line when the mouse went down on the list
};
