#include "reading.h"

#include "answerfields.h"
#include "numbertext.h"

namespace {
QString integerLine(const char *format, const QString &field, int cut)
{
    return QString::asprintf(format, toInt32(firstChars(field, cut), 0));
}

QString decimalLine(const char *format, const QString &field, int cut)
{
    return QString::asprintf(format, toDecimal(firstChars(field, cut), 0));
}
} // namespace

QStringList readingLines(const QString &answer, qint32 model)
{
    const QStringList f = answerFields(answer);
    switch (model) {
    case 3:
    case 5:
    case 6:
    case 7:
        if (f.size() != 6)
            return {kNoResponse};
        return {decimalLine("  Reading: %1.2fmpsas", f[1], 5), integerLine("Frequency: %dHz", f[2], 10),
                integerLine("  Counter: %dcounts", f[3], 10), decimalLine("     Time: %1.3fs", f[4], 11),
                decimalLine("     Tint: %1.1fC", f[5], 5)};
    case 1:
        if (f.size() != 8)
            return {kNoResponse};
        return {integerLine("Frequency: %dHz", f[1], 10), integerLine(" Counter1: %dcounts", f[2], 10),
                decimalLine("    Time1: %1.3fs", f[3], 11), integerLine(" Counter2: %dcounts", f[4], 10),
                decimalLine("    Time2: %1.3fs", f[5], 11)};
    case 8:
        if (f.size() != 3)
            return {kNoResponse};
        return {integerLine("M1: %dc", f[1], 10), QString::asprintf("T1: %10.7fC", toDecimal(f[2], 0) / 128)};
    case 4:
        return {};
    default:
        return {kCouldNotGetVersion};
    }
}
