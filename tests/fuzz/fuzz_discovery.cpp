// libFuzzer target: a discovery datagram.

#include "discovery/founddevice.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto device = discoveryAnswer(datagram, QHostAddress(QStringLiteral("10.203.0.1")));
    // A device must come back for a datagram of exactly 30 bytes and for no other length, and its
    // serial number must then have size 12.
    if (device.has_value() != (size == 30) || (device && device->SerialNumber.size() != 12))
        __builtin_trap();
    return 0;
}
