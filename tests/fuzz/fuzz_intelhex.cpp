// libFuzzer target: the firmware file check over any file.

#include "firmware/firmwarefile.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    isIntelHexRecord(bytes);
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const FirmwareCheck check = checkFirmwareFile(file);
    // The lines a load sends are the lines counted, and the check stops at the first bad one.
    if (check.lines < 1 || check.content.size() != check.lines ||
        (check.badLine && (*check.badLine < 1 || *check.badLine > check.lines)))
        __builtin_trap();
    return 0;
}
