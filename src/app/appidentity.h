#pragma once

#include <QIcon>
#include <QString>

inline const QString kAppTitle = QStringLiteral("Velmora Device Manager");

// The application icon, "MAINICON", in its six sizes from 16 to 256 pixels.
QIcon applicationIcon();

// Title and icon of the application; call once the application object exists.
void registerApplicationIdentity();
