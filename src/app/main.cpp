#include "app/appidentity.h"
#include "app/nightreport.h"
#include "app/tform1.h"
#include "common/programinfo.h"
#include "plot/plotwindow.h"
#include "settings/settings.h"
#include "widgets/nightvision.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {
const char *const kUsage = "Usage: velmora-device-manager [--help | --version | --plot FILE... | --report ...]\n"
                           "\n"
                           "Velmora Device Manager: finds NBX sky brightness meters on the network,\n"
                           "reads their version and readings, loads firmware, checks the calibration\n"
                           "lock and works a meter's data logger, all in one window. The meter is\n"
                           "chosen in it (USB serial device or Ethernet address and port 10001).\n"
                           "\n"
                           "  --help          print this text and exit\n"
                           "  --version       print the version and exit\n"
                           "  --plot FILE...  open just the plot window on retrieved files (Retrieve\n"
                           "                  All's format or velmora's ISO format)\n" VELMORA_REPORT_USAGE "\n"
                           "A simulated meter to try it without one: velmora-meter-sim --help.\n"
                           "\n" VELMORA_REPORT_LINE VELMORA_LICENCE_LINE;
} // namespace

namespace {
// The report, then the event loop's end with its exit code. A function of
// its own: what a coroutine uses after it first waits lives in its frame,
// not in a lambda's captures.
QCoro::Task<> reportThenExit(QStringList arguments)
{
    const int code = co_await nightreport::run(std::move(arguments));
    QCoreApplication::exit(code);
}
} // namespace

int main(int argc, char *argv[])
{
    // Answered before any window system is touched: these work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("velmora-device-manager " VELMORA_VERSION "\n" VELMORA_VERSION_TAIL, stdout);
            return 0;
        }
    }
    // --report: an image of a night, on the offscreen platform whatever the
    // display: no window system is needed, and none is touched.
    if (nightreport::requested(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        registerApplicationIdentity();
        QStringList arguments;
        for (int i = 1; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        // Run from the event loop, which ends with the report's exit code.
        QMetaObject::invokeMethod(
            &app, [arguments] { reportThenExit(arguments); }, Qt::QueuedConnection);
        return app.exec();
    }
    // --plot and its files: the plot window alone.
    QStringList plotFiles;
    const bool plotOnly = argc > 1 && std::strcmp(argv[1], "--plot") == 0;
    if (plotOnly) {
        for (int i = 2; i < argc; ++i)
            plotFiles << QString::fromLocal8Bit(argv[i]);
        if (plotFiles.isEmpty()) {
            std::fputs("velmora-device-manager: --plot names the files to plot\n", stderr);
            return 1;
        }
    }
    // The window takes nothing else: a mistyped option is told, not ignored.
    if (argc > 1 && !plotOnly) {
        std::fprintf(stderr, "velmora-device-manager: unknown option: %s\nTry: velmora-device-manager --help\n",
                     argv[1]);
        return 1;
    }
    QApplication app(argc, argv);
    registerApplicationIdentity();
    if (plotOnly) {
        NightVision::instance().setOn(settings::nightVision());
        PlotWindow plot;
        plot.show();
        plot.openFiles(plotFiles);
        return app.exec();
    }
    TForm1::rememberSettings = true;
    TForm1 form;
    form.show();
    return app.exec();
}
