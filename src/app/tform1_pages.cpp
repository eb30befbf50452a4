// The window's pages, each given its own widgets and the window as its host.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/archiveactions.h"
#include "app/devicefinder.h"
#include "app/firmwareloaderpage.h"
#include "app/loggerpage.h"
#include "meter/version.h"

// The steps reach m_logger through the window only when they are called, so this can run before
// the logger page is made. It has to: makeLoggerPage dereferences m_archive.
ArchiveActions *TForm1::makeArchiveActions()
{
    ArchiveActions::WindowSteps steps;
    steps.showLogLines = [this](const QStringList &lines) { m_logger->showLogLines(lines); };
    // The return type is spelled out because a lambda would otherwise return a copy. With the
    // reference, the caller gets the logger page's own flag and sees a cancel asked for while its
    // work is running.
    steps.cancelRequested = [this]() -> bool & { return m_logger->DLCancelRetrieve; };
    steps.choosePlotFile = [this] { choosePlotFile(); };
    return new ArchiveActions(*this, this, std::move(steps));
}

// The page gets only the widgets named here, so a widget added to its Widgets struct must be
// filled in here too.
FirmwareLoaderPage *TForm1::makeFirmwarePage()
{
    FirmwareLoaderPage::Widgets widgets;
    widgets.SelectFirmware = ui->SelectFirmware;
    widgets.FirmwareFile = ui->FirmwareFile;
    widgets.LoadFirmware = ui->LoadFirmware;
    widgets.ResetForFirmwareProgressBar = ui->ResetForFirmwareProgressBar;
    widgets.LoadFirmwareProgressBar = ui->LoadFirmwareProgressBar;
    return new FirmwareLoaderPage(*this, widgets, this);
}

LoggerPage *TForm1::makeLoggerPage()
{
    LoggerPage::Widgets widgets;
    // The order counts: an item's place in the list is the number in its name, so TriggerItem3
    // stands at index 3.
    widgets.TriggerItems = {ui->TriggerItem0, ui->TriggerItem1, ui->TriggerItem2, ui->TriggerItem3,
                            ui->TriggerItem4, ui->TriggerItem5, ui->TriggerItem6, ui->TriggerItem7};
    widgets.SetDeviceClock = ui->SetDeviceClock;
    widgets.PCClock = ui->PCClock;
    widgets.UnitClock = ui->UnitClock;
    widgets.ClockOffset = ui->ClockOffset;
    widgets.ClockWarning = ui->ClockWarning;
    widgets.DLTrigSeconds = ui->DLTrigSeconds;
    widgets.DLTrigMinutes = ui->DLTrigMinutes;
    widgets.DLThreshold = ui->DLThreshold;
    widgets.DLTrigSecondsCurrent = ui->DLTrigSecondsCurrent;
    widgets.DLTrigMinutesCurrent = ui->DLTrigMinutesCurrent;
    widgets.DLLogOneButton = ui->DLLogOneButton;
    widgets.DLEraseAllButton = ui->DLEraseAllButton;
    widgets.DLRetrieveAllButton = ui->DLRetrieveAllButton;
    widgets.DLCancelRetrieveButton = ui->DLCancelRetrieveButton;
    widgets.DLBatteryCapacityComboBox = ui->DLBatteryCapacityComboBox;
    widgets.DLBatteryDurationTime = ui->DLBatteryDurationTime;
    widgets.DLBatteryDurationUntil = ui->DLBatteryDurationUntil;
    widgets.LogRecordResult = ui->LogRecordResult;
    widgets.LogFirstRecord = ui->LogFirstRecord;
    widgets.LogPreviousRecord = ui->LogPreviousRecord;
    widgets.LogNextRecord = ui->LogNextRecord;
    widgets.LogLastRecord = ui->LogLastRecord;
    widgets.DLDBSizeProgressBar = ui->DLDBSizeProgressBar;
    widgets.DLDBSizeProgressBarText = ui->DLDBSizeProgressBarText;
    // The tick reads the page while it is on view for a meter with a logger.
    const auto shown = [this] {
        // Worked out afresh at each call, since the lambda captures the window and not the values:
        // a change of page or of selected meter counts from the next call on.
        return m_dataPages->currentIndex() == DataLoggingPage && hasDataLogger(SelectedModel);
    };
    // m_archive must already be set here, as it is dereferenced at once and not at some later
    // call.
    return new LoggerPage(*this, widgets, *m_archive, shown, this);
}

// The target is taken by value and moved on, so the finder gets its own without a second copy.
DeviceFinder *TForm1::makeDeviceFinder(DiscoveryTarget discovery)
{
    DeviceFinder::Widgets widgets;
    widgets.FoundDevices = ui->FoundDevices;
    // A plain pointer for the finder's use; the window's m_commPages keeps its hold on the pages.
    widgets.commPages = m_commPages.get();
    widgets.USBSerialNumber = ui->USBSerialNumber;
    widgets.USBPort = ui->USBPort;
    widgets.EthernetMAC = ui->EthernetMAC;
    widgets.EthernetIP = ui->EthernetIP;
    widgets.EthernetPort = ui->EthernetPort;
    DeviceFinder::MeterSteps steps;
    steps.clearResults = [this] { ClearResults(); };
    // This step and the next hand their results back to the finder, while clearResults returns
    // nothing.
    steps.getVersion = [this] { return GetVersion(); };
    steps.getReading = [this] { return GetReading(); };
    return new DeviceFinder(*this, widgets, std::move(steps), std::move(discovery), this);
}
