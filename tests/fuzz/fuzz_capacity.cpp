// libFuzzer target: the battery estimator over any capacity text, and the
// same bytes as the seconds and minutes boxes.

#include "logger/battery.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));
    const QDateTime now(QDate(2024, 3, 15), QTime(13, 45, 7));
    for (int item = -1; item <= 8; ++item) {
        const auto estimate = estimateBatteryLife(text, item, text, text, now);
        if (estimate.has_value() != (item >= 0 && item <= 7) || (estimate && estimate->duration.isEmpty()))
            __builtin_trap();
    }
    return 0;
}
