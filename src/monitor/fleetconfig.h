#pragma once

#include "link/connection.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The meters one `velmora monitor` reads, and where their readings go: from
// the command line, from a configuration file, or both (the command line
// wins for the shared settings).
struct FleetMeter {
    QString name; // letters, digits and . _ - : only (it becomes an MQTT topic level)
    LinkSettings settings;
    QString where;    // FILE:LINE of its group, or the option that named it
    QString lat, lon; // where it stands, as given in its group (the shared site's otherwise)
};

struct FleetSettings {
    QList<FleetMeter> meters;
    std::optional<double> everyS;
    std::optional<int> timeoutMs;
    // The sinks' own settings by key ("out", "pg", "mqtt", ...), as given.
    QHash<QString, QString> sinkSettings;
    QString outboxFolder;    // where the outboxes are: readings for a server wait there
    QString lat, lon;        // the site the meters stand at (for daylight), degrees
    QString brightLimit;     // mpsas: at or brighter, with the sun up, a meter reads daylight
    QString metrics;         // ADDRESS:PORT to serve Prometheus metrics on
    QString fillHours;       // how far back a gap is filled from a meter's logger
    QString alpaca;          // ADDRESS:PORT to serve ASCOM Alpaca on
    QString alpacaDiscovery; // the UDP port Alpaca discovery is answered on (32227; 0: none)
    // The roof's safety (nights/roofsafety.h): the sun's highest altitude,
    // the least brightness, the readings in a row that change it.
    QString safetySun, safetyDarkerThan, safetyReadings;
};

// NAME, NAME:PORT, [IPv6] or [IPv6]:PORT into `settings` (the port
// `defaultPort` unless given); false when it is not an address with an
// optional port.
bool parseHostAddress(const QString &host, LinkSettings &settings,
                      const QString &defaultPort = QStringLiteral("10001"));
inline const QString kNotAnAddress =
    QStringLiteral("not an address with an optional port (an IPv6 address in brackets): ");

// The name a meter gets when none is given: its address or device, with
// anything outside the names' characters made '_'.
QString defaultMeterName(const LinkSettings &settings);
bool isMeterName(const QString &name);

// Adds the meter at `host` (an address) or on `serial` (a device), exactly
// one of them, under `name` (its default name when empty); `where` says
// where it was named. An error when it cannot be added.
std::optional<QString> addFleetMeter(FleetSettings &settings, const QString &host, const QString &serial,
                                     const QString &name, const QString &where);

// Reads the configuration file into `settings`. The format is QSettings'
// INI format: shared keys at the top (or under [General]), the sinks'
// `sinkKeys` among them, one group per meter. An error is returned as
// "FILE:LINE: what".
std::optional<QString> readFleetConfig(const QString &file, FleetSettings &settings, const QStringList &sinkKeys);

// The monitor's own shared settings (besides every and timeout, and the
// sinks'), by name, and the member of `settings` one sets (null for none).
QStringList sharedSettingNames();
QString *sharedSetting(FleetSettings &settings, const QString &name);

// The checks that hold however the meters were named: at least one, no two
// with one name. An error as readFleetConfig gives it.
std::optional<QString> checkFleet(const FleetSettings &settings);
