#include "meter/reading.h"

#include <cmath>
#include <limits>

#include "meter/answerfields.h"
#include "meter/numbertext.h"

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

std::optional<ReadingValues> parseReading(const QString &answer)
{
    const QStringList f = answerFields(answer);
    if (f.size() != 6)
        return std::nullopt;
    return ReadingValues{toDecimal(firstChars(f[1], 5), 0), toInt32(firstChars(f[2], 10), 0),
                         toInt32(firstChars(f[3], 10), 0), toDecimal(firstChars(f[4], 11), 0),
                         toDecimal(firstChars(f[5], 5), 0)};
}

std::optional<ReadingValues> takenReading(const QString &answer)
{
    const QStringList f = answerFields(answer);
    if (f.size() != 6 || f[0].trimmed() != QLatin1String("r"))
        return std::nullopt;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr qint32 kNotANumber = std::numeric_limits<qint32>::min();
    const double mpsas = toDecimal(firstChars(f[1], 5), nan);
    const qint32 frequency = toInt32(firstChars(f[2], 10), kNotANumber);
    const qint32 counter = toInt32(firstChars(f[3], 10), kNotANumber);
    const double period = toDecimal(firstChars(f[4], 11), nan);
    const double temperature = toDecimal(firstChars(f[5], 5), nan);
    if (!std::isfinite(mpsas) || !std::isfinite(period) || !std::isfinite(temperature) || frequency == kNotANumber ||
        counter == kNotANumber)
        return std::nullopt;
    return ReadingValues{mpsas, frequency, counter, period, temperature};
}

QStringList readingLines(const QString &answer, qint32 model)
{
    const QStringList f = answerFields(answer);
    switch (model) {
    case 3:
    case 5:
    case 6:
    case 7: {
        const auto r = parseReading(answer);
        if (!r)
            return {kNoResponse};
        return {
            QString::asprintf("  Reading: %1.2fmpsas", r->mpsas), QString::asprintf("Frequency: %dHz", r->frequencyHz),
            QString::asprintf("  Counter: %dcounts", r->counter), QString::asprintf("     Time: %1.3fs", r->periodS),
            QString::asprintf("     Tint: %1.1fC", r->temperatureC)};
    }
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
