/*
 * Checks which path is shown for a serial adapter. Each row's serial and link target are laid out
 * in a temporary directory that takes the place of the device directory, and stableDevicePath is
 * asked about ttyUSB0 there. It must answer with the link's own path where the row is marked
 * stable, and give the device's path back unchanged otherwise.
 */
#include "discoveryops/usbports.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// An adapter of the meters' kind is shown by its stable name, the link the
// udev rule makes by its serial number, only when that link leads to it.
class TestUsbPorts : public QObject
{
    Q_OBJECT

private slots:
    void stableNames_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("linkTo"); // what velmora/<serial> leads to; empty: no link
        QTest::addColumn<bool>("stable");
        QTest::newRow("the link leads to the device") << "FT4ABC12"
                                                      << "ttyUSB0" << true;
        QTest::newRow("the link leads elsewhere") << "FT4ABC12"
                                                  << "ttyUSB1" << false;
        QTest::newRow("no link") << "FT4ABC12"
                                 << "" << false;
        QTest::newRow("no serial number") << ""
                                          << "" << false;
        // Joined to the link directory this gives velmora/../ttyUSB0, which is the device itself,
        // so a look at where the path leads would accept it; the plain device path is expected all
        // the same.
        QTest::newRow("a serial number that climbs out") << "../ttyUSB0"
                                                         << "" << false;
        QTest::newRow("a serial number with a slash") << "a/b"
                                                      << "" << false;
    }
    void stableNames()
    {
        QFETCH(QString, serial);
        QFETCH(QString, linkTo);
        QFETCH(bool, stable);
        QTemporaryDir dev;
        // Both devices exist, so the row linked to ttyUSB1 is refused for its target and not for a
        // dangling link.
        for (const char *device : {"ttyUSB0", "ttyUSB1"}) {
            QFile file(dev.filePath(device));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dev.path()).mkdir("velmora"));
        if (!linkTo.isEmpty())
            QVERIFY(QFile::link(dev.filePath(linkTo), dev.filePath("velmora/" + serial)));
        const QString device = dev.filePath("ttyUSB0");
        QCOMPARE(stableDevicePath(device, serial, dev.filePath("velmora")),
                 stable ? dev.filePath("velmora/" + serial) : device);
    }
};

QTEST_GUILESS_MAIN(TestUsbPorts)
#include "tst_usbports.moc"
