#pragma once

#include "async/timescale.h"
#include "loopback.h"
#include "simmeter.h"
#include "window.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

// What the Data Logging page's tests share: the window against a simulated
// logger over TCP, in-process. The timer is stopped and the tests tick it
// themselves, each tick run to its end, with the PC's clock (and the
// meter's) pinned to Friday 15 March 2024, 13:45:07.
class LoggerWindowTest : public WindowTest
{
protected:
    const QDateTime m_now{QDate(2024, 3, 15), QTime(13, 45, 7)};
    std::unique_ptr<SimMeter> m_meter;
    qsizetype m_seen = 0;
    SimMeter::Transport m_transport = SimMeter::Transport::Tcp;
    int m_loaderStartMs = 1000; // from the reset byte until the simulated loader takes lines
    QString m_ptyLink;          // the serial meter's device, under a name of its own

    // The commands the meter received since the last call.
    QByteArray sent()
    {
        const QByteArray all = m_meter->received(m_transport);
        const QByteArray fresh = all.mid(m_seen);
        m_seen = all.size();
        return fresh;
    }
    void tick()
    {
        m_form->Timer1Timer();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isTicking(), 10000);
    }
    void click(const char *button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }
    QStringList viewer() { return widget<QPlainTextEdit>("LogRecordResult")->toPlainText().split(u'\n'); }
    bool edited(const char *box) { return widget(box)->palette().color(QPalette::Base) == QColor(255, 0, 255); }
    void type(const char *box, const QString &text)
    {
        auto *edit = widget<QLineEdit>(box);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }

    // A model 6 (or other) meter with `records` records, identified by the
    // Version button, and the Data Logging page shown when it has one.
    void startLogger(int records = 300, int model = 6, bool serial = false)
    {
        startSimMeter(records, model, serial);
        m_form->now = [this] { return m_now; };
        if (serial)
            useSerial(m_ptyLink);
        else
            useTcp(m_meter->tcpPort());
        {
            const FullTime setUp;
            click("VersionButton");
            QTRY_COMPARE(lines("VersionListBox").size(), 4);
            QTRY_VERIFY(!m_form->link().isBusy());
        }
        QCOMPARE(sent(), QByteArray("ix"));
        if (model == 6 || model == 7)
            m_form->dataPages().setCurrentIndex(DataLoggingPage);
    }
    // The simulated meter alone, listening on this process's loopback address
    // or a pseudo-terminal, its clock pinned as the window's.
    void startSimMeter(int records, int model, bool serial)
    {
        m_transport = serial ? SimMeter::Transport::Serial : SimMeter::Transport::Tcp;
        SimMeter::Options options;
        options.meter.model = model;
        options.records = records;
        options.eraseMs = 100;
        options.loaderStartMs = m_loaderStartMs;
        m_meter = std::make_unique<SimMeter>(options);
        m_seen = 0; // what this meter receives
        m_meter->now = [this] { return m_now; };
        m_meter->model().prefill(records, m_now);
        if (serial)
            m_ptyLink = m_meter->openPtyUnderOwnName();
        else
            QVERIFY(m_meter->listenTcp(ownLoopback(), 0));
    }
    // Start-up of the page: the refresh, and the trigger mode it selected sent back.
    void refreshed()
    {
        const FullTime setUp;
        tick();
        QCOMPARE(sent(),
                 QByteArray("LIxLmxL1x") +
                     (m_meter->model().records().isEmpty()
                          ? QByteArray()
                          : QString::asprintf("L4%010dx", int(m_meter->model().records().size() - 1)).toLatin1()));
        tick();
        QCOMPARE(sent(), QByteArray("LM0x"));
    }
    void startStoppedWindow()
    {
        m_form = startWindow();
        m_form->Timer1->stop();
        m_seen = 0;
    }
    void stop()
    {
        m_form.reset();
        m_meter.reset();
    }

    // A folder of the test's own for files, and the window with it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const char *name) const { return m_dir->filePath(QString::fromLatin1(name)); }
    void startWithFolder()
    {
        startStoppedWindow();
        m_dir = std::make_unique<QTemporaryDir>();
    }
    void stopWithFolder()
    {
        stop();
        m_dir.reset();
    }
    // The line a retrieved file holds for record `number` (from 0) of the meter.
    QString expectedLine(int number)
    {
        const LogRecord &record = m_meter->model().records().value(number);
        return QString::asprintf("%d,", number + 1) + QLocale::c().toString(record.when, "yy-MM-dd ddd HH:mm:ss") +
               QString::asprintf(",%1.2f,%1.1f,%1.2f", record.reading, record.temperature,
                                 record.voltageCount * 3.3 / 256 + 2.048);
    }
};
