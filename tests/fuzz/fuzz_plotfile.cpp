// libFuzzer target: the plot's reader of retrieved files, and the nights it
// splits the records into.

#include "plotfile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    const PlotFile file = readRetrievalFile(content);
    // Every line is a record, a bad line or blank; none is counted twice.
    if (file.records.size() + file.badLines.size() > content.count('\n') + 1)
        __builtin_trap();
    int previous = 0;
    for (const PlotRecord &record : file.records) {
        if (record.line <= previous || !record.when.isValid() || record.number < 1)
            __builtin_trap();
        previous = record.line;
    }
    qsizetype inNights = 0;
    for (const PlotRun &night : nights(file.records))
        inNights += night.count;
    if (inNights != file.records.size())
        __builtin_trap();
    return 0;
}
