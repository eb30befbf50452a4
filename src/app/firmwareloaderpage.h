#pragma once

#include "app/pagehost.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

class QFileDialog;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The Firmware page: a file chosen and checked whole before the meter is
// reset into its loader, then sent line by line (firmware/firmwareload)
// with the link held from the reset to the last line.
class FirmwareLoaderPage : public FormPage
{
public:
    struct Widgets {
        QPushButton *SelectFirmware = nullptr;
        QLineEdit *FirmwareFile = nullptr;
        QPushButton *LoadFirmware = nullptr;
        QProgressBar *ResetForFirmwareProgressBar = nullptr;
        QProgressBar *LoadFirmwareProgressBar = nullptr;
    };
    FirmwareLoaderPage(PageHost &host, const Widgets &widgets, QObject *parent);

    void SelectFirmwareClick();
    void FirmwareFileChange();
    QCoro::Task<> LoadFirmwareClick();
    bool isLoading() const { return m_loading; }
    // Where a firmware file was last picked; remembered by the window.
    QString folder;
    QString FirmwareFileName;
    // Open while the user chooses a file, and gone once the choice is made.
    QPointer<QFileDialog> SelectFirmwareDialog;

    void clear() override;

private:
    // Reads and checks the file, resets the meter and sends the lines; empty
    // when every line went through, else why not, for the status line.
    QCoro::Task<QString> loadFile(QString name);
    void clearBars();

    const Widgets ui;
    bool m_loading = false;
};
