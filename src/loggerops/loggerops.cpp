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

QCoro::Task<std::optional<LoggerStatus>> readLoggerStatus(LoggerChannel channel)
{
    LoggerStatus status;
    const auto limits = co_await channel.send(MeterCommand::TriggerSettings);
    if (!limits)
        co_return std::nullopt;
    status.settings = readTriggerSettings(*limits);
    const auto mode = co_await channel.send(MeterCommand::TriggerMode);
    if (!mode)
        co_return std::nullopt;
    status.mode = parseTriggerMode(*mode);
    const auto count = co_await channel.send(MeterCommand::RecordCount);
    if (!count)
        co_return std::nullopt;
    status.count = parseStoreSize(*count);
    const auto clock = co_await channel.send(MeterCommand::MeterClock);
    if (!clock)
        co_return std::nullopt;
    if (hasClockShape(clock->mid(3, 19)))
        status.clock = unitClockText(*clock);
    co_return status;
}
