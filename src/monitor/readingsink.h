#pragma once

#include "readings/fleetreading.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// How a sink tells the run what happens on the way to its server: `report`
// for trouble it rides out (a server away), one line each; `refused` for a
// refusal that waiting will not mend (authentication, a missing database,
// a privilege): the sink stops delivering and asks again now and then
// while the run and the other sinks go on; `fail` for what the run cannot
// go on after (an outbox that cannot be written).
struct SinkEvents {
    std::function<void(const QString &)> report;
    std::function<void(const QString &)> fail;
    std::function<void(const QString &)> refused;
};

// How long a sink its server refused waits before it asks again.
constexpr int kRefusedRetryMs = 5 * 60 * 1000;

// What a sink that delivers to a server tells of its delivery.
struct DeliveryStatus {
    QString target;       // "postgresql", "mqtt"
    qint64 waiting = -1;  // readings in its outbox (-1: it cannot be read)
    qint64 bytes = 0;     // its outbox's size on disk, with its WAL
    QDateTime oldest;     // when the oldest of them was taken (invalid: none)
    qint64 delivered = 0; // readings the server acknowledged in this run
    qint64 errors = 0;    // failed attempts to reach or write to the server
    bool connected = false;
    QString refused; // why its server refuses it for good, while it does
};

// What a sink's part of a batch on the run's writer thread came to.
struct BatchWritten {
    QString error;       // one the run cannot go on after
    bool onMain = false; // nothing written there: the batch goes to addAll on the run's thread
};

// Where readings go. `add` takes each reading as it is taken; an error it
// returns is one the run cannot go on after (a file or an outbox that
// cannot be written). A sink that delivers to a server commits the reading
// to its outbox in `add` and delivers from there itself.
class ReadingSink
{
public:
    virtual ~ReadingSink() = default;
    virtual QString add(const FleetReading &reading) = 0;
    // The readings of one moment, in order: a sink with an outbox commits
    // them in one transaction.
    virtual QString addAll(const QList<FleetReading> &readings);
    // The disk's part of taking a batch (an outbox's commit, a file's
    // rows), on the run's writer thread, so that the meters' schedule
    // never waits for a disk; it touches nothing the run's thread uses
    // meanwhile. Then, on the run's thread, `taken` (delivery goes on from
    // there). A sink with nothing to write there takes the batch in addAll
    // on the run's thread instead.
    virtual BatchWritten writeBatch(const QList<FleetReading> &) { return {{}, true}; }
    virtual void taken(const QList<FleetReading> &) {}
    // On the writer thread as the run ends: what writeBatch opened there is closed.
    virtual void closeWriter() {}
    // A meter began or stopped answering.
    virtual void meterAnswered(const QString &, bool) {}
    // A meter's health changed; `json` says it whole (healthJson).
    virtual void meterHealth(const QString &, const QByteArray &) {}
    // Delivers what it can before `deadline`; what is not acknowledged by
    // then stays in the outbox for the next run. An error as add gives it.
    virtual QCoro::Task<QString> finish(QDeadlineTimer deadline);
    // True when work on another thread could not be ended by the deadline:
    // the process must end without waiting for it.
    virtual bool abandoned() const { return false; }
    // Its delivery now, for a sink that delivers to a server.
    virtual std::optional<DeliveryStatus> deliveryStatus() { return std::nullopt; }
    // Still reaching its server in the background (a broker connecting):
    // what waits cannot go yet.
    virtual bool reaching() const { return false; }
    // Opens its file again by its name (a rotated log's new file); an error
    // ends the run. Nothing for a sink without a file. On the thread that
    // writes its batches.
    virtual QString reopen() { return {}; }
};
