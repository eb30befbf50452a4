/*
 * Runs the logger's multi-command exchanges through the two callbacks of the caller's channel.
 * Each step awaits one callback, and an empty optional from send or false from pause ends the
 * operation at once with an empty result. An answer that cannot be parsed does not stop it; it
 * only leaves its field empty. readLoggerStatus is readLoggerPage with a callback that sorts the
 * answers into one status.
 */
#include "loggerops/loggerops.h"

#include "meter/commands.h"

QCoro::Task<std::optional<EraseResult>> eraseStore(LoggerChannel channel)
{
    // Each await stands alone: GCC 12 mishandles co_await inside a condition.
    const auto erasing = co_await channel.send(MeterCommand::EraseStore);
    if (!erasing)
        co_return std::nullopt;
    const bool waited = co_await channel.pause(kErasePauseMs); // the meter is busy erasing
    if (!waited)
        co_return std::nullopt;
    const auto answer = co_await channel.send(MeterCommand::RecordCount);
    if (!answer)
        co_return std::nullopt;
    EraseResult result;
    result.count = parseRecordCount(*answer);
    // No readable count gives kEraseNotConfirmed, a count of 0 gives kErased, and a count of 12
    // gives kNotErased.
    result.message = !result.count ? kEraseNotConfirmed : *result.count == 0 ? kErased : kNotErased;
    co_return result;
}

QCoro::Task<std::optional<LogOneResult>> logOneRecord(LoggerChannel channel)
{
    const auto logged = co_await channel.send(MeterCommand::LogOneRecord);
    if (!logged)
        co_return std::nullopt;
    const auto count = co_await channel.send(MeterCommand::RecordCount);
    if (!count)
        co_return std::nullopt;
    co_return LogOneResult{parseRecordCount(*count)};
}

QCoro::Task<bool> readLoggerPage(LoggerChannel channel, bool clock,
                                 std::function<void(const QString &command, const QString &answer)> answered)
{
    QStringList commands = {MeterCommand::TriggerSettings, MeterCommand::TriggerMode, MeterCommand::RecordCount};
    if (clock)
        commands << MeterCommand::MeterClock;
    for (const QString &command : commands) {
        // Answers handed over before a stop stay delivered; only the remaining commands are
        // dropped.
        const auto answer = co_await channel.send(command);
        if (!answer)
            co_return false;
        answered(command, *answer);
    }
    co_return true;
}

QCoro::Task<std::optional<LoggerStatus>> readLoggerStatus(LoggerChannel channel)
{
    LoggerStatus status;
    // Holds status by reference, which is sound because it is called only while this coroutine is
    // suspended in the await below.
    const std::function<void(const QString &, const QString &)> keep = [&status](const QString &command,
                                                                                 const QString &answer) {
        if (command == MeterCommand::TriggerSettings)
            status.settings = readTriggerSettings(answer);
        else if (command == MeterCommand::TriggerMode)
            status.mode = parseTriggerMode(answer);
        else if (command == MeterCommand::RecordCount)
            status.count = parseStoreSize(answer);
        else if (hasClockShape(answer.mid(3, 19))) {
            // Reached only when the 19 characters from index 3 look like a clock; otherwise clock
            // and measured both stay empty.
            status.clock = unitClockText(answer);
            status.measured = clockMeasurement(answer, computerUtcMs());
        }
    };
    const bool read = co_await readLoggerPage(std::move(channel), true, keep);
    if (!read)
        co_return std::nullopt;
    co_return status;
}
