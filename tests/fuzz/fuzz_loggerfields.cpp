// libFuzzer target: the fields of the LIx, Lmx, L1x and Lcx answers.

#include "logger/loggerformat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString answer = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));
    parseTriggerSettings(answer);
    // No validity check comes first, so thresholdText also meets whatever threshold a malformed
    // answer leaves.
    thresholdText(parseTriggerSettings(answer).threshold);
    // An empty result passes; only a mode outside 0 to 7 traps.
    if (const auto mode = parseTriggerMode(answer); mode && (*mode < 0 || *mode > 7))
        __builtin_trap();
    if (const auto count = parseRecordCount(answer))
        capacityText(*count);
    // However long the answer, the clock text must stay within 21 characters.
    if (unitClockText(answer).size() > 21)
        __builtin_trap();
    periodSetting(answer);
    thresholdSetting(answer);
    return 0;
}
