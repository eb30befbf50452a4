#pragma once

#include "app/formpage.h"

#include <QString>

#include <qcoro/qcorotask.h>

// The Firmware page: a file chosen and checked whole before the meter is
// reset into its loader, then sent line by line (firmware/firmwareload)
// with the link held from the reset to the last line.
class FirmwareLoaderPage : public FormPage
{
public:
    FirmwareLoaderPage(TForm1 &form, Ui::TForm1 &ui);

    void SelectFirmwareClick();
    void FirmwareFileChange();
    QCoro::Task<> LoadFirmwareClick();
    bool isLoading() const { return m_loading; }
    // Where a firmware file was last picked; remembered by the window.
    QString folder;

    void clear() override;

private:
    // Reads and checks the file, resets the meter and sends the lines; empty
    // when every line went through, else why not, for the status line.
    QCoro::Task<QString> loadFile(QString name);
    void clearBars();

    bool m_loading = false;
};
