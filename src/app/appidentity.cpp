/*
 * Builds the icon from compiled-in images and sets it, with title and version, application-wide.
 */
#include "app/appidentity.h"

#include <QApplication>

// Must stay at global scope: Q_INIT_RESOURCE does not work inside a namespace.
QIcon applicationIcon()
{
    // Static libraries need their resources pulled in by name.
    Q_INIT_RESOURCE(resources);
    QIcon icon;
    // Each size needs its own resource: 16 reads :/MAINICON/16.png.
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/MAINICON/%1.png").arg(size), QSize(size, size));
    return icon;
}

void registerApplicationIdentity()
{
    QApplication::setApplicationName(kAppTitle);
    QApplication::setApplicationDisplayName(kAppTitle);
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    QApplication::setWindowIcon(applicationIcon());
}
