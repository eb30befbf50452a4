// libFuzzer target: the plot's reader of retrieved files, and the nights it
// splits the records into.

#include "nights/nightdata.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView content(reinterpret_cast<const char *>(data), qsizetype(size));
    NightFileReader whole{QTimeZone("UTC"), QTimeZone("Europe/Berlin")};
    whole.feed(content);
    const NightData file = whole.finish();
    // Every line is a record, a bad line, left out or blank; none is counted twice.
    if (file.records.size() + file.badLineCount + file.unsetClock > content.count('\n') + 1)
        __builtin_trap();
    // The same records however the content comes in pieces.
    NightFileReader pieces{QTimeZone("UTC"), QTimeZone("Europe/Berlin")};
    pieces.feed(content.first(size / 2));
    pieces.feed(content.sliced(size / 2));
    const NightData again = pieces.finish();
    if (again.records.size() != file.records.size() || again.badLineCount != file.badLineCount)
        __builtin_trap();
    for (qsizetype i = 0; i < file.records.size(); ++i) {
        const NightRecord &r = file.records[i];
        if (r.number < 1 || (i > 0 && r.utc < file.records[i - 1].utc) || r.utc != again.records[i].utc)
            __builtin_trap();
    }
    qsizetype inNights = 0;
    for (const Night &night : splitNights(file.records))
        inNights += night.count;
    if (inNights != file.records.size())
        __builtin_trap();
    return 0;
}
