#pragma once

#include "nights/nightdata.h"
#include "nights/nightsky.h"
#include "nights/nightsummary.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// What one read gives the plot window: the records, split into nights, and
// with a site each night's sky and summary.
struct LoadedNights {
    NightFileResult file;
    QList<Night> nights;
    QList<NightSky> skies; // a night each, with a site
    QList<NightSummary> summary;
    QSet<QDate> uncertain; // the evenings of the nights whose times are uncertain
};

// A read under way: its progress and its stop, shared with the worker.
struct LoadJob {
    std::atomic<qint64> done{0};
    std::atomic<bool> cancel{false};
    qint64 total = 0; // bytes to read; 0 when not known
    QString title;
    QString subject; // of a picture's heading
};

// Reads the records, counting into `done` and stopping when `cancel` is set.
using NightReader = std::function<NightFileResult(std::atomic<qint64> *done, const std::atomic<bool> *cancel)>;

// Reads with `read`, then splits, and with a site works out each night's
// sky and summary: all of it off the window's thread. Of a file of several
// meters (velmora monitor's), the first meter's records are kept.
std::shared_ptr<LoadedNights> loadNights(const NightReader &read, const std::optional<Site> &site, LoadJob &job);
