// velmora: the meter work of Velmora Device Manager from the command line,
// for headless and unattended use. Same link, discovery, formats and logger
// operations as the window; no window system.

#include "cli/commands.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora"));
    return cli::finishVelmora(QCoro::waitFor(cli::runVelmora(app.arguments())));
}
