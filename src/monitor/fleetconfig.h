#pragma once

#include "link/connection.h"

#include <QList>
#include <QString>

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
    QString out;             // CSV rows: a file, or "-" (standard output)
    QString db;              // SQLite file
    QString pg;              // libpq connection string
    QString pgTable;         // default "readings"
    QString mqtt;            // host[:port]
    QString topicPrefix;     // default "sky/"
    QString mqttCafile;      // TLS with this CA
    QString mqttCredentials; // a file: user on the first line, password on the second
    QString spoolDir;        // where readings for an unreachable server wait
    QString lat, lon;        // the site the meters stand at (for daylight), degrees
    QString brightLimit;     // mpsas: at or brighter, with the sun up, a meter reads daylight
    QString metrics;         // ADDRESS:PORT to serve Prometheus metrics on
    QString haDiscovery;     // Home Assistant's discovery prefix ("homeassistant"), empty: none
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
// INI format: shared keys at the top (or under [General]), one group per
// meter. An error is returned as "FILE:LINE: what".
std::optional<QString> readFleetConfig(const QString &file, FleetSettings &settings);

// The checks that hold however the meters were named: at least one, no two
// with one name. An error as readFleetConfig gives it.
std::optional<QString> checkFleet(const FleetSettings &settings);
