// The window's look and what it remembers: the fixed-pitch boxes, the
// read-only boxes' colours, the Find button's icon, and the settings it
// restores at start and keeps at close.

#include "app/tform1.h"

#include "ui_tform1.h"

#include "app/firmwareloaderpage.h"
#include "app/loggerpage.h"
#include "settings/settings.h"
#include "widgets/nightvision.h"

#include <QApplication>
#include <QPainter>

void TForm1::restoreSettings()
{
    // Filled in, never acted on: a meter found now still wins over the
    // remembered address, and the remembered serial port is only opened
    // when the user asks.
    if (!rememberSettings)
        return;
    const settings::MainWindowState state = settings::mainWindow();
    if (!state.geometry.isEmpty())
        restoreGeometry(state.geometry);
    const int page = state.connectionPage.value_or(ConnectionUSB);
    if (page == ConnectionUSB || page == ConnectionEthernet)
        m_commPages->setCurrentIndex(page);
    const auto restore = [](QLineEdit *box, const std::optional<QString> &text) {
        if (text)
            box->setText(*text);
    };
    restore(ui->EthernetIP, state.ethernetIP);
    restore(ui->EthernetPort, state.ethernetPort);
    restore(ui->USBPort, state.serialPort);
    m_logger->retrievalFolder = state.retrievalFolder;
    m_firmware->folder = state.firmwareFolder;
    m_plotFolder = state.plotFolder;
    NightVision::instance().setOn(settings::nightVision());
}

void TForm1::saveSettings()
{
    if (!rememberSettings)
        return;
    settings::setMainWindow({saveGeometry(), m_commPages->currentIndex(), ui->EthernetIP->text(),
                             ui->EthernetPort->text(), ui->USBPort->text(), m_logger->retrievalFolder,
                             m_firmware->folder, m_plotFolder});
    settings::setNightVision(NightVision::instance().isOn());
}

void TForm1::setFixedPitch()
{
    // Face, pitch and size as laid out; start-up sets the face again.
    QFont font(QStringLiteral("Monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(12);
    for (QWidget *pane : std::initializer_list<QWidget *>{
             ui->FoundDevices,    ui->VersionListBox, ui->ReadingListBox, ui->USBSerialNumber, ui->USBPort,
             ui->EthernetMAC,     ui->EthernetIP,     ui->EthernetPort,   ui->RS232Port,       ui->RS232Baud,
             ui->LogRecordResult, ui->UnitClock,      ui->PCClock,        ui->DLTrigSeconds,   ui->DLTrigMinutes,
             ui->DLThreshold,     ui->Edit8,          ui->Edit9,          ui->Edit10,          ui->Edit11,
             ui->Edit12,          ui->Edit13,         ui->Edit14,         ui->Edit15,          ui->Edit16,
             ui->Edit17,          ui->Edit18,         ui->Edit19})
        pane->setFont(font);

    paintReadOnlyBoxes();
}

void TForm1::paintReadOnlyBoxes()
{
    // Read-only display boxes use the tooltip background, of the palette in force.
    const QPalette application = QApplication::palette();
    for (QLineEdit *box : {ui->USBSerialNumber, ui->EthernetMAC, ui->DLTrigSecondsCurrent, ui->DLTrigMinutesCurrent,
                           ui->DLBatteryDurationTime, ui->DLBatteryDurationUntil}) {
        QPalette palette;
        palette.setColor(QPalette::Base, application.color(QPalette::ToolTipBase));
        palette.setColor(QPalette::Text, application.color(QPalette::ToolTipText));
        box->setPalette(palette);
    }
}

QIcon TForm1::findIcon() const
{
    // A small magnifying glass for the Find button.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = QApplication::palette().color(QPalette::ButtonText);
    painter.setPen(QPen(ink, 2));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
    painter.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(10, 10), QPointF(14, 14));
    return QIcon(pixmap);
}
