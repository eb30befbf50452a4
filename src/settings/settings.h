#pragma once

#include "nights/nightsky.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QString>
#include <QTimeZone>

#include <optional>

// Everything the programs remember between runs, in the user's settings
// file (~/.config/velmora/velmora.conf, shared by the window, the plot and
// velmora). Each key is named here and nowhere else.
namespace settings {

// The site the plot and the nights' table use.
std::optional<Site> site();
// The site a command line names: --lat and --lon (with --tz), else the one
// kept (Site… in the window) with --tz, when given, for its zone. `problem`
// says why the options cannot be used (empty when they can).
struct SiteOptions {
    std::optional<Site> site;
    QString problem;
};
SiteOptions siteFromOptions(const QCommandLineParser &p);
void setSite(const std::optional<Site> &site);

// The zone the meter's clock runs in, by its id: files of records are read
// in it. Empty: the computer's.
QByteArray meterClockZone();
void setMeterClockZone(const QByteArray &zoneId);
// It as a zone: the computer's when none (or none valid) is set.
QTimeZone meterClock();

// Night vision, in every window.
bool nightVision();
void setNightVision(bool on);

// The seconds between live readings (1 to 3600, 60 unless set).
int liveInterval();
void setLiveInterval(int seconds);

// The folder a file of this kind was last saved in ("image", "table"),
// empty when none was.
QString savedFolder(const QString &kind);
void setSavedFolder(const QString &kind, const QString &folder);

// The main window as it was left: its place, the connection page and its
// fields, and the folders its file dialogs were last in.
struct MainWindowState {
    QByteArray geometry;
    std::optional<int> connectionPage;
    std::optional<QString> ethernetIP;
    std::optional<QString> ethernetPort;
    std::optional<QString> serialPort;
    QString retrievalFolder;
    QString firmwareFolder;
    QString plotFolder;
};
MainWindowState mainWindow();
void setMainWindow(const MainWindowState &state);

} // namespace settings
