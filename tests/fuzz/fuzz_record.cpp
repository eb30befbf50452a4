// libFuzzer target: a record answer, its date through FixDate, and the
// viewer and file lines made from it.

#include "logger/loggerformat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString answer = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));
    if (FixDate(answer).size() > 21)
        __builtin_trap();
    if (const auto record = parseRecordAnswer(answer)) {
        if (recordViewerLines(0, *record).size() != 5)
            __builtin_trap();
        // A file line holds five fields; the date has no comma in it.
        if (retrievalLine(41, *record).count(u',') != 4 + record->date.count(u','))
            __builtin_trap();
    }
    // What a retrieval files: five fields, and nothing a terminal would act on.
    if (const auto stored = parseStoredRecord(answer)) {
        const QString line = retrievalLine(41, *stored);
        if (line.count(u',') != 4)
            __builtin_trap();
        for (const QChar c : line)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                __builtin_trap();
    }
    return 0;
}
