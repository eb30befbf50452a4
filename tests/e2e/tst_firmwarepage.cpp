/*
 * Loads firmware through the page into a simulated meter over loopback TCP, without the main
 * window. The host here supplies the widgets, the link and the connection settings, and records
 * status lines and lock changes, so the test can check afterwards what the page asked of it. The
 * one test runs twice: with the link free the image must reach the meter, with the link held by
 * another the page must report it busy and the meter must receive nothing.
 */
#include "app/firmwareloaderpage.h"
#include "app/statusprogress.h"
#include "async/timescale.h"
#include "loopback.h"
#include "simmeter.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The firmware page on a host of its own, with no window: what it needs of
// the window is the host's, and its widgets are given to it.
class HostOfItsOwn : public PageHost
{
public:
    explicit HostOfItsOwn(quint16 port)
        : target{ConnectionEthernet, {}, ownLoopbackText(), QString::number(port), {}, {}},
          m_link([this] { return target; })
    {
        widgets.SelectFirmware = new QPushButton(&sheet);
        widgets.FirmwareFile = new QLineEdit(&sheet);
        widgets.LoadFirmware = new QPushButton(&sheet);
        widgets.ResetForFirmwareProgressBar = new QProgressBar(&sheet);
        widgets.LoadFirmwareProgressBar = new QProgressBar(&sheet);
        widgets.ResetForFirmwareProgressBar->setMaximum(20);
    }

    // Both kinds of message go into one list in order of arrival, so the last entry is the latest
    // of either kind.
    void StatusMessage(const QString &text, StatusColor color) override { lines.append({text, color}); }
    void StatusResult(const QString &text, StatusColor color) override { lines.append({text, color}); }
    StatusProgress &progress() override { return m_progress; }
    MeterLink &link() override { return m_link; }
    LinkSettings linkSettings() const override { return target; }
    QDateTime pcTime() const override { return QDateTime::currentDateTime(); }
    void diagnostic(const QString &) override {}

    // Must stay declared before m_link, whose callback reads it: members are built in this order
    // and destroyed in reverse.
    LinkSettings target;
    QWidget sheet;
    FirmwareLoaderPage::Widgets widgets;
    QList<std::pair<QString, StatusColor>> lines;
    int locks = 0;
    int mostLocks = 0;

private:
    void lockTarget(int change) override
    {
        // The count returns to 0 after a balanced lock and unlock, so the peak is kept as proof
        // that the lock was ever taken.
        locks += change;
        mostLocks = std::max(mostLocks, locks);
    }
    StatusProgress m_progress;
    MeterLink m_link;
};

class TestFirmwarePage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setTimeScale(0.3); }

    void loadsOnItsHost_data()
    {
        QTest::addColumn<bool>("linkHeld");
        QTest::newRow("the link free") << false;
        QTest::newRow("the link held by another") << true;
    }
    // Loaded from the page and its host alone: the status lines, both bars,
    // the lock on the target for the load's length, and the meter's image.
    void loadsOnItsHost()
    {
        QFETCH(bool, linkHeld);
        SimMeter::Options options;
        options.loaderStartMs = scaledMs(options.loaderStartMs);
        SimMeter meter(options);
        QVERIFY(meter.listenTcp(ownLoopback(), 0));
        HostOfItsOwn host(meter.tcpPort());
        QObject owner;
        FirmwareLoaderPage page(host, host.widgets, &owner);

        const QList<QByteArray> image = {":020000040000FA", ":10010000214601360121470136007EFE09D2190140",
                                         ":00000001FF"};
        QTemporaryDir dir;
        const QString path = dir.filePath("meter.hex");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image.join("\r\n") + "\r\n");
        file.close();
        host.widgets.FirmwareFile->setText(path);
        QVERIFY(host.widgets.LoadFirmware->isEnabled());
        if (linkHeld)
            QVERIFY(QCoro::waitFor(host.link().hold()));

        QTest::mouseClick(host.widgets.LoadFirmware, Qt::LeftButton);
        // Not loading is also true before a load starts, so a status line is required too. With
        // the link free only the success text ends the wait; with it held any line does, and its
        // text is checked below.
        QTRY_VERIFY_WITH_TIMEOUT(!page.isLoading() && !host.lines.isEmpty() &&
                                     (linkHeld || host.lines.last().first == "Firmware loaded."),
                                 15000);
        QCOMPARE(host.locks, 0);
        QVERIFY(host.widgets.LoadFirmware->isEnabled());
        if (linkHeld) {
            QCOMPARE(host.lines.last(), std::pair(MeterLink::busyText("firmware"), StatusColor::clYellow));
            QCOMPARE(meter.firmwareImage(), QList<QByteArray>());
            host.link().release();
            return;
        }
        QCOMPARE(host.mostLocks, 1);
        QCOMPARE(host.lines.last().second, StatusColor::clBtnFace);
        QCOMPARE(meter.firmwareImage(), image);
        // 20 is the maximum the host gave this bar, so it ended full; the 3 below equals the
        // number of lines in the image.
        QCOMPARE(host.widgets.ResetForFirmwareProgressBar->value(), 20);
        QCOMPARE(host.widgets.LoadFirmwareProgressBar->value(), 3);
        QVERIFY(!host.link().isHeld());
    }
};

QTEST_MAIN(TestFirmwarePage)
#include "tst_firmwarepage.moc"
