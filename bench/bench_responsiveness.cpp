// The longest event-loop gap while each operation that talks to a meter
// runs, against a healthy and a silent simulated meter: the real window
// (offscreen) and the simulator in one process, as the end-to-end tests run
// them, with a 5 ms heartbeat. Prints one line per operation and meter.
//
// Then the archive's work in the window on 105,000 records (the meter
// list behind Plot Records…, Export Nights…, a plot from the archive), and
// the CPU the window takes while it sits on the Data Logging page.
//
//   bench_responsiveness

#include "app/nightsdialog.h"
#include "app/tform1.h"
#include "archive/archive.h"
#include "heartbeat.h"
#include "plot/plotwindow.h"
#include "rununtil.h"
#include "simmeter.h"
#include "yeararchive.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <sys/resource.h>

namespace {
struct Operation {
    const char *name;
    std::function<void(TForm1 &)> start;
    std::function<bool(TForm1 &)> finished;
};

void measure(TForm1 &form, const Operation &operation, const char *meter)
{
    runUntil([&] { return !form.link().isBusy() && !form.isTicking(); }, 20000);
    Heartbeat heartbeat;
    QElapsedTimer clock;
    clock.start();
    operation.start(form);
    const bool ended = runUntil([&] { return operation.finished(form); }, 60000);
    std::printf("%-22s %-8s %7lld ms   longest gap %3lld ms%s\n", operation.name, meter, clock.elapsed(),
                heartbeat.longestGapMs(), ended ? "" : "   (did not end)");
    std::fflush(stdout);
}
// Shows the window once its start-up search is over, pointed at the
// simulated logger over TCP.
void showWithMeter(TForm1 &form, const SimMeter &meter)
{
    form.show();
    runUntil([&] { return !form.isFindingDevices(); }, 10000);
    form.findChild<QLineEdit *>(QStringLiteral("EthernetIP"))->setText(QStringLiteral("127.0.0.1"));
    form.findChild<QLineEdit *>(QStringLiteral("EthernetPort"))->setText(QString::number(meter.tcpPort()));
    form.findChild<QTabWidget *>(QStringLiteral("CommNotebook"))->setCurrentIndex(ConnectionEthernet);
    form.SelectedModel = 6;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The archive's work on 105,000 records of one meter, five minutes apart
// through twelve hours a night.
void archiveWork(const QTemporaryDir &folder)
{
    const QString path = folder.filePath(QStringLiteral("year.sqlite"));
    {
        Archive archive;
        if (!archive.open(path))
            return;
        if (fillYearArchive(archive) < 0)
            return;
    }
    TForm1 form(DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), 9, 200});
    form.Timer1->stop();
    form.archivePath = path;
    form.show();
    runUntil([&] { return !form.isFindingDevices(); }, 10000);
    const QDateTime from, to; // the whole store
    const QString file = folder.filePath(QStringLiteral("year.csv"));
    const QList<Operation> operations = {
        {"archive meter list", [](TForm1 &form) { form.PlotRecordsClick(); },
         [](TForm1 &form) {
             auto *choice = form.findChild<NightsDialog *>();
             return choice && choice->isVisible();
         }},
        {"export nights, 105k", [&](TForm1 &form) { form.exportNights(9, from, to, ExportFormat::Retrieval, file); },
         [](TForm1 &form) { return form.statusText().startsWith(QStringLiteral("Archive: 105000 records")); }},
        {"archive plot, 105k",
         [&](TForm1 &form) { form.openArchivePlot(9, from, to, QStringLiteral("105,000 records")); },
         [](TForm1 &form) {
             auto *plot = form.findChild<PlotWindow *>();
             return plot && !plot->isLoading() && plot->statusText().startsWith(QStringLiteral("105000"));
         }},
    };
    for (const Operation &operation : operations) {
        measure(form, operation, "archive");
        delete form.findChild<NightsDialog *>();
    }
}

// The window left on the Data Logging page with its timer running: one clock
// exchange a second. The simulated meter's own work is counted too.
void idleCpu()
{
    SimMeter meter(SimMeter::Options{});
    meter.listenTcp(QHostAddress::LocalHost, 0);
    TForm1 form(DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), 9, 200});
    showWithMeter(form, meter);
    form.dataPages().setShown(DataLoggingPage, true);
    form.dataPages().setCurrentIndex(DataLoggingPage);
    runUntil([] { return false; }, 2000); // the page refresh
    const int seconds = 10;
    const double before = cpuSeconds();
    runUntil([] { return false; }, seconds * 1000);
    std::printf("idle on the Data Logging page: %.2f %% of one core over %d s (%lld exchanges)\n",
                (cpuSeconds() - before) * 100 / seconds, seconds,
                qlonglong(meter.received(SimMeter::Transport::Tcp).count("Lcx")));
}
} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir folder;
    const QString firmware = folder.filePath(QStringLiteral("small.hex"));
    {
        QFile file(firmware);
        file.open(QIODevice::WriteOnly);
        file.write(":020000040000FA\n:10010000214601360121470136007EFE09D2190140\n:00000001FF\n");
    }

    const auto idle = [](TForm1 &form) { return !form.link().isBusy() && !form.isTicking(); };
    const auto onLoggerPage = [](TForm1 &form) {
        form.SelectedModel = 6;
        form.dataPages().setShown(DataLoggingPage, true);
        form.dataPages().setCurrentIndex(DataLoggingPage);
    };
    const auto tickWith = [onLoggerPage](std::function<void(TForm1 &)> queue) {
        return [onLoggerPage, queue](TForm1 &form) {
            onLoggerPage(form);
            form.DLRefreshed = true;
            queue(form);
            form.Timer1Timer();
        };
    };
    // Operations that read the record count come before those that lose it to a silent meter.
    const QList<Operation> operations = {
        {"version", [](TForm1 &form) { form.VersionButtonClick(); }, idle},
        {"reading", [](TForm1 &form) { form.RequestButtonClick(); }, idle},
        {"lock check", [](TForm1 &form) { form.CheckLockClick(); }, idle},
        {"get record", tickWith([](TForm1 &form) { form.LogLastRecordClick(); }), idle},
        {"retrieval, 20 records",
         [onLoggerPage, &folder](TForm1 &form) {
             onLoggerPage(form);
             form.DLRefreshed = true;
             form.DLRetrieveAllButtonClick();
             form.DLSaveDialog->selectFile(folder.filePath(QString::number(form.SelectedModel) + // a new name each time
                                                           QString::number(QDateTime::currentMSecsSinceEpoch()) +
                                                           QStringLiteral(".txt")));
             static_cast<QDialog *>(form.DLSaveDialog)->accept();
             form.Timer1Timer();
         },
         idle},
        {"clock tick", tickWith([](TForm1 &form) { form.DLCue[0].clear(); }), idle},
        {"set clock", tickWith([](TForm1 &form) { form.SetDeviceClockClick(); }), idle},
        {"logger page refresh",
         [onLoggerPage](TForm1 &form) {
             onLoggerPage(form);
             form.DLRefreshed = false;
             form.Timer1Timer();
         },
         idle},
        {"log one", tickWith([](TForm1 &form) { form.DLLogOneButtonClick(); }), idle},
        {"firmware load",
         [&firmware](TForm1 &form) {
             form.dataPages().setCurrentIndex(FirmwarePage);
             form.findChild<QLineEdit *>(QStringLiteral("FirmwareFile"))->setText(firmware);
             form.LoadFirmwareClick();
         },
         [](TForm1 &form) { return !form.isLoadingFirmware(); }},
        {"erase", tickWith([](TForm1 &form) { form.DLCue[0] = QStringLiteral("DLEraseAll"); }), idle},
    };

    for (const bool silent : {false, true}) {
        SimMeter::Options options;
        options.records = 20;
        options.eraseMs = 100;
        SimMeter meter(options);
        meter.listenTcp(QHostAddress::LocalHost, 0);
        // Discovery goes to a loopback port where nothing answers: nothing is broadcast.
        TForm1 form(DiscoveryTarget{QHostAddress(QHostAddress::LocalHost), 9, 1000});
        form.Timer1->stop();
        showWithMeter(form, meter);
        // The page learns the store's size from a meter that still answers.
        operations[7].start(form); // the logger page refresh
        runUntil([&] { return idle(form); }, 10000);
        if (silent)
            meter.setFault({}, {SimMeter::Fault::Silent, 0});
        for (const Operation &operation : operations)
            measure(form, operation, silent ? "silent" : "healthy");
        measure(form,
                {"discovery", [](TForm1 &form) { form.FindButtonClick(); },
                 [](TForm1 &form) { return !form.isFindingDevices(); }},
                silent ? "silent" : "healthy");
    }
    archiveWork(folder);
    idleCpu();
    return 0;
}
