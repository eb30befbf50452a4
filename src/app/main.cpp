#include "appidentity.h"
#include "tform1.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {
const char *const kUsage = "Usage: velmora-device-manager [--help | --version]\n"
                           "\n"
                           "Velmora Device Manager: finds NBX sky brightness meters on the network,\n"
                           "reads their version and readings, loads firmware, checks the calibration\n"
                           "lock and works a meter's data logger, all in one window. The window takes\n"
                           "no options; the meter is chosen in it (USB serial device or Ethernet\n"
                           "address and port 10001).\n"
                           "\n"
                           "  --help     print this text and exit\n"
                           "  --version  print the version and exit\n"
                           "\n"
                           "A simulated meter to try it without one: velmora-meter-sim --help.\n";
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
            std::printf("velmora-device-manager %s\n", VELMORA_VERSION);
            return 0;
        }
    }
    // The window takes nothing else: a mistyped option is told, not ignored.
    if (argc > 1) {
        std::fprintf(stderr, "velmora-device-manager: unknown option: %s\nTry: velmora-device-manager --help\n",
                     argv[1]);
        return 1;
    }
    QApplication app(argc, argv);
    registerApplicationIdentity();
    TForm1 form;
    form.show();
    return app.exec();
}
