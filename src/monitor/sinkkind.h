#pragma once

#include "monitor/fleetconfig.h"
#include "monitor/readingsink.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <variant>

class Outbox;

// A setting of a sink: its key in the monitor's configuration file, which
// is also its option (--KEY), with the option's help. A setting with no
// value name is a flag, which may also be given a value.
struct SinkSetting {
    QString key;
    QString help;
    QString valueName;
};

// What a sink is started with.
struct SinkStart {
    QString outboxFolder;
    // Trouble ridden out, and a permanent refusal that stops the sink.
    SinkEvents events;
    // A write that failed: the run ends on it.
    std::function<void(const QString &)> writeFailed;
    // Rows for standard output; the error when they cannot be written.
    std::function<QString(const QByteArray &)> toStdout;
};

// A sink started, or why it could not start.
struct StartedSink {
    std::unique_ptr<ReadingSink> sink;
    Outbox *outbox = nullptr; // a sink that delivers to a server keeps one
    QString error;
    bool held = false; // its outbox is another monitor's: a usage error, not a file's
};

// A sink that delivers to a server, started with its outbox in `folder`.
template <class Sink> StartedSink startWithOutbox(std::unique_ptr<Sink> sink, const QString &folder)
{
    StartedSink started;
    started.error = sink->start(folder);
    started.held = sink->outbox().held();
    started.outbox = &sink->outbox();
    started.sink = std::move(sink);
    return started;
}

// What a sink would do, in words, and what stands in its way that can be
// seen without starting it (a folder that cannot be written, a file that
// cannot be read): velmora monitor --check-config says both.
struct SinkCheck {
    QString what;
    QStringList problems;
};

// Why `file` cannot be written into (its folder missing or not writable,
// or the file itself not writable); empty when it can.
QString writableProblem(const QString &file);
// Why `file` cannot be read; empty when it can.
QString readableProblem(const QString &file);

// One sink of a run, its settings checked.
class SinkPlan
{
public:
    virtual ~SinkPlan() = default;
    virtual StartedSink start(const SinkStart &start) const = 0;
    virtual SinkCheck check() const = 0;
};
using SinkPlanned = std::variant<std::unique_ptr<SinkPlan>, QString>;
// The settings ask for no sink of the kind.
inline SinkPlanned noSink()
{
    return std::unique_ptr<SinkPlan>();
}

// One kind of sink, as the monitor and `velmora outbox` know it: its
// settings, and how a sink of it is planned from them; for a sink that
// delivers to a server, also from the address its outbox records.
struct SinkKind {
    // A sink with an outbox: the outbox's kind ("postgresql", "mqtt").
    QString name;
    QList<SinkSetting> settings;
    // The sink the fleet's settings ask for (fleet.sinkSettings, by key),
    // null when they ask for none, or the usage error that is wrong with them.
    std::function<SinkPlanned(const FleetSettings &fleet)> plan;
    // `velmora outbox send`'s options for an outbox of this kind.
    QList<SinkSetting> outboxSettings;
    // The sink that delivers the readings of the outbox at `path` to the
    // target its address names, with the values of outboxSettings given (by
    // key); empty for a sink without an outbox.
    std::function<SinkPlanned(const QString &path, const QString &address, const QHash<QString, QString> &given)>
        fromOutbox;
};
