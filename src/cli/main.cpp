// velmora: the meter work of Velmora Device Manager from the command line,
// for headless and unattended use. Same link, discovery, formats and logger
// operations as the window; no window system.

#include "cli/commands.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // Qt's own event loop rather than GLib's, which nothing here needs: it
    // runs a coroutine resumed by a zero timer in the same pass that woke
    // it, where GLib's takes one more poll, a record of a retrieval each.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora"));
    return cli::finishVelmora(QCoro::waitFor(cli::runVelmora(app.arguments())));
}
