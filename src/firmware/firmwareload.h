#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

// Loading firmware into a meter: the reset byte on a connection of its own,
// the wait while the meter restarts into its loader, then one exchange per
// line of a checked file, stopped when the meter stops answering. The front
// end supplies the connection (held for the whole load) and shows the
// progress; it never sees the protocol.

constexpr int kFirmwareResetSteps = 20; // the restart wait's steps, 0 to 20, each kFirmwareResetStepMs
constexpr int kFirmwareResetStepMs = 50;
constexpr int kFirmwareAfterLineMs = 10;      // the loader's breath between lines
constexpr int kFirmwareSilentLinesToStop = 3; // a meter that misses this many lines in a row is not loading

struct FirmwareChannel {
    // Opens the held connection; whether it is up.
    std::function<QCoro::Task<bool>()> open;
    std::function<void()> close;
    // Drops what came in unasked (an answer that came late is not the next line's).
    std::function<void()> discardInput;
    // Sends `text` on the open connection; with `answer`, waits up to
    // `timeoutMs` for an answer line. Whether one came.
    std::function<QCoro::Task<bool>(QString text, int timeoutMs, bool answer)> send;
    // Lets the event loop run for `ms` milliseconds (0: one pass).
    std::function<QCoro::Task<>(int ms)> pause;
};

struct FirmwareHooks {
    std::function<void(const QString &text)> status; // "Resetting unit ...", ...
    std::function<void(int step)> resetStep;         // 0 to kFirmwareResetSteps
    std::function<void(int line)> lineDone;          // 0 as the lines begin, then each line by number
};

// Resets the meter and sends `lines` (blank ones count, but nothing goes
// out for them). Empty when every line was answered, else why not.
QCoro::Task<QString> loadFirmware(QList<QByteArray> lines, FirmwareChannel channel, FirmwareHooks hooks);
