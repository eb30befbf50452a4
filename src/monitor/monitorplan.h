#pragma once

#include "link/connection.h"
#include "monitor/fleetconfig.h"
#include "monitor/meterhealth.h"
#include "monitor/sinkkind.h"
#include "nights/roofsafety.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

// What `velmora monitor` was given: the configuration file, the meters named
// on the command line, and the options set there (by name, as typed).
struct MonitorArguments {
    QString config; // empty: none
    QStringList hosts;
    QStringList serials;
    // "every", "count", "timeout" and the settingNames() that were set.
    QHash<QString, QString> given;
    // The common --timeout's value (its default when not given).
    int timeoutMs = kAnswerTimeoutMs;

    // The shared settings the command line can give over the file's, the
    // sinks' among them.
    static QStringList settingNames(const QList<const SinkKind *> &kinds);
};

// A monitor run, checked as a whole: the meters and where their readings
// go, with the command line over the file.
struct MonitorPlan {
    FleetSettings fleet;
    qint64 intervalMs = 0;
    qint64 count = -1; // readings of each meter; -1: until stopped
    int timeoutMs = kAnswerTimeoutMs;
    std::vector<std::unique_ptr<SinkPlan>> sinks; // in the order of the kinds
    std::vector<std::optional<Site>> sites;       // each meter's, in the order of fleet.meters
    HealthRules health;
    QString metricsHost; // empty: no metrics served
    quint16 metricsPort = 0;
    QString alpacaHost; // empty: no ASCOM Alpaca served
    quint16 alpacaPort = 0;
    quint16 alpacaDiscoveryPort = 32227; // 0: discovery not answered
    SafetyRules safety;                  // for the meters with a site, served at /safety/NAME
    // How far back a gap in a logging meter's readings is filled from its
    // logger; 0: not filled.
    qint64 fillMs = 24 * 3600000LL;
};

// The roof's safety rules from their option texts (each empty: its default
// stays); an error text when one cannot be read.
QString safetyRulesOf(const QString &sun, const QString &darkerThan, const QString &readings, SafetyRules *rules);

// Reads the configuration file, adds the meters and settings of the command
// line and checks the whole, a sink of each of `kinds` that the settings ask
// for: the plan, or the usage error to print (the file's errors as
// "FILE:LINE: what").
std::variant<MonitorPlan, QString> planMonitor(const MonitorArguments &arguments, const QList<const SinkKind *> &kinds);
