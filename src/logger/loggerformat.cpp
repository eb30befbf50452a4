/*
 * Turns a data logger's fixed-position answers into values and display texts, and the setting
 * boxes' texts into command strings. Fields are cut out by character position, and text that can't
 * be used gives a default or an empty optional. A record runs from recordRequest through
 * parseRecordAnswer, or the stricter parseStoredRecord, to the viewer's lines or a line for a
 * file. On the way FixDate turns its 19-character date into the 21-character text that
 * recordWallTime reads back. A WallClock makes that wall time an instant, in the computer's zone
 * unless the caller gives another; this held zone is the only state here that changes between
 * calls.
 */
#include "logger/loggerformat.h"

#include "meter/commands.h"
#include "meter/numbertext.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <array>
#include <cmath>
#include <cstdlib>

namespace {
// Index 0 only fills the place, so that the meter's digits 1 (Sunday) to 7 (Saturday) index the
// array directly.
const std::array<QString, 8> defaultweekday = {QString(),
                                               QStringLiteral("Sun"),
                                               QStringLiteral("Mon"),
                                               QStringLiteral("Tue"),
                                               QStringLiteral("Wed"),
                                               QStringLiteral("Thu"),
                                               QStringLiteral("Fri"),
                                               QStringLiteral("Sat")};

// Characters `from` to `to`, counted from 1, as far as the text reaches.
QString chars(const QString &text, int from, int to)
{
    // Characters 4 to 22 become mid(3, 19). A cut that runs past the end comes back shorter or
    // empty, so the callers need no length check of their own before cutting.
    return text.mid(from - 1, to - from + 1);
}
} // namespace

QString FixDate(const QString &Incoming)
{
    const std::array<QString, 8> WeekDay = defaultweekday;
    const qint32 DOWVal = toInt32(chars(Incoming, 10, 10), 0);
    const QString day = DOWVal >= 1 && DOWVal <= 7 ? WeekDay[DOWVal] : QStringLiteral("???");
    return chars(Incoming, 1, 9) + day + chars(Incoming, 11, 19);
}

qint32 LimitInteger(qint32 Source, qint32 Minimum, qint32 Maximum)
{
    // Both tests look at Source, not at the result so far. With crossed bounds 10 and 3, a Source
    // of 5 gives 3, but 2 gives 10.
    qint32 result = Source;
    if (Source < Minimum)
        result = Minimum;
    if (Source > Maximum)
        result = Maximum;
    return result;
}

QString recordRequest(qint32 recordNumber)
{
    // "L4%010.10dx": ten digits at least, a minus sign in front of the zeros.
    const QString digits = QString::number(qAbs(qint64(recordNumber))).rightJustified(10, u'0');
    // The sign comes on top of the ten digits: 41 gives "0000000041", -5 gives "-0000000005". The
    // widening to 64 bits above lets the smallest qint32 lose its sign without overflow.
    return MeterCommand::RecordRequest + (recordNumber < 0 ? QStringLiteral("-") : QString()) + digits + u'x';
}

std::optional<RecordAnswer> parseRecordAnswer(const QString &answer)
{
    // The cuts below count on this exact length; a longer or shorter answer is refused whole
    // rather than read at shifted positions.
    if (answer.size() != 40)
        return std::nullopt;
    RecordAnswer record;
    record.meterDate = chars(answer, 4, 22);
    record.date = FixDate(record.meterDate);
    record.readingText = chars(answer, 24, 28).trimmed();
    // Not-a-number as the default tells a missing reading from a real 0. Temperature and voltage
    // make no such distinction and fall back to 0.
    const double invalid = std::nan("");
    if (const double reading = toDecimal(chars(answer, 24, 28), invalid); !std::isnan(reading))
        record.reading = reading;
    record.temperature = toDecimal(chars(answer, 30, 34), 0);
    record.voltageCount = toDecimal(chars(answer, 38, 40), 0);
    return record;
}

bool hasClockShape(const QString &date)
{
    static const QString shape = QStringLiteral("99-99-99 9 99:99:99");
    if (date.size() != shape.size())
        return false;
    for (qsizetype i = 0; i < shape.size(); ++i) {
        const QChar c = date[i];
        // A 9 in the shape stands for any ASCII digit, anything else for itself. Ranges are not
        // checked: "99-99-99 9 99:99:99" passes here, and recordWallTime refuses it later.
        if (shape[i] == u'9' ? !(c >= u'0' && c <= u'9') : c != shape[i])
            return false;
    }
    return true;
}

std::optional<RecordAnswer> parseStoredRecord(const QString &answer)
{
    auto record = parseRecordAnswer(answer);
    // The finite test also turns away an infinite reading, which the not-a-number test in
    // parseRecordAnswer lets through.
    if (!record || !record->reading || !std::isfinite(*record->reading) || !hasClockShape(chars(answer, 4, 22)))
        return std::nullopt;
    return record;
}

QStringList recordViewerLines(qint32 recordNumber, const RecordAnswer &record)
{
    // A reading that is not a number is shown as it came rather than as a made-up value.
    const QString reading = record.reading ? QString::asprintf("%1.2f", *record.reading) : record.readingText;
    return {QString::asprintf("     Record: %d", recordNumber + 1), QStringLiteral("       Date: ") + record.date,
            QStringLiteral("    Reading: ") + reading + QStringLiteral("mpsas"),
            QString::asprintf("Temperature: %1.1fC", record.temperature),
            QString::asprintf("    Voltage: %1.2fV", record.volts())};
}

TriggerSettings parseTriggerSettings(const QString &answer)
{
    // The order of the values must follow the members of TriggerSettings. The first four fields
    // are ten characters wide, the threshold eleven, the same widths the setting commands write.
    return {toInt32(chars(answer, 4, 13), 0), toInt32(chars(answer, 16, 25), 0), toInt32(chars(answer, 28, 37), 0),
            toInt32(chars(answer, 40, 49), 0), toDecimal(chars(answer, 52, 62), 0)};
}

std::optional<TriggerSettings> readTriggerSettings(const QString &answer)
{
    // Two defaults tell a number from text that is none.
    const TriggerSettings settings = parseTriggerSettings(answer);
    // Text that is no number comes back as 0 in the first parse and as 1 here, so the two differ;
    // a real 0 is 0 both times and passes.
    const bool numbers = toInt32(chars(answer, 4, 13), 1) == settings.seconds &&
                         toInt32(chars(answer, 16, 25), 1) == settings.minutes &&
                         toInt32(chars(answer, 28, 37), 1) == settings.secondsCurrent &&
                         toInt32(chars(answer, 40, 49), 1) == settings.minutesCurrent &&
                         toDecimal(chars(answer, 52, 62), 1) == settings.threshold;
    return numbers ? std::optional(settings) : std::nullopt;
}

QString thresholdText(double threshold)
{
    return QString::number(threshold, 'g', 15);
}

std::optional<int> parseTriggerMode(const QString &answer)
{
    if (answer.size() < 4 || answer[3] < u'0' || answer[3] > u'7')
        return std::nullopt;
    return answer[3].unicode() - u'0';
}

std::optional<qint32> parseRecordCount(const QString &answer)
{
    // Two defaults tell a number from text that is none.
    const QString field = chars(answer, 4, 9);
    const qint32 count = toInt32(field, 0);
    if (count != toInt32(field, 1))
        return std::nullopt;
    return count;
}

std::optional<qint32> parseStoreSize(const QString &answer)
{
    // parseRecordCount lets a well-formed negative number such as -5 through; it is stopped here.
    const auto count = parseRecordCount(answer);
    if (!count || *count < 0)
        return std::nullopt;
    return count;
}

QString stoppedAnsweringText(qint32 record)
{
    return QStringLiteral("Retrieval stopped: the meter stopped answering at record %1.").arg(record);
}

QString unitClockText(const QString &answer)
{
    return answer.size() >= 21 ? FixDate(answer.mid(3, 19)) : QStringLiteral("unknown");
}

std::optional<ClockMeasurement> clockMeasurement(const QString &answer, qint64 utc)
{
    const QString date = answer.mid(3, 19);
    const auto wall = hasClockShape(date) ? recordWallTime(FixDate(date)) : std::nullopt;
    if (!wall)
        return std::nullopt;
    // A clock showing 13:45:07 may be anywhere within that second; adding 500 ms takes it as
    // 13:45:07.500, at most half a second off.
    return ClockMeasurement{utc, wallMsOf(wall->first, wall->second) + 500, false};
}

QString pcClockText(const QDateTime &instant)
{
    return QLocale::c().toString(instant, QStringLiteral("yy-MM-dd ddd HH:mm:ss"));
}

QString capacityText(qint32 count, qint32 maximum)
{
    // The factor 100.0 makes the sum a floating-point one, so there is neither integer overflow
    // nor a truncated share: 8192 of 32768 gives 25.00%.
    return QString::asprintf("%d from [1 - %d] (%3.2f%%)", count, maximum, count * 100.0 / maximum);
}

QString meterDateText(const QDateTime &wall)
{
    // Qt counts Monday 1 to Sunday 7. The remainder sends Sunday to 0 and the added 1 shifts the
    // rest: Sunday 1, Friday 6, Saturday 7, matching the table FixDate reads.
    const int weekday = wall.date().dayOfWeek() % 7 + 1; // 1 Sunday to 7 Saturday
    return QLocale::c().toString(wall, QStringLiteral("yy-MM-dd ")) + QString::number(weekday) +
           QLocale::c().toString(wall, QStringLiteral(" HH:mm:ss"));
}

QString clockCommand(const QDateTime &instant)
{
    return QStringLiteral("LC") + meterDateText(instant) + QStringLiteral("x");
}

QString triggerModeCommand(const QString &mode)
{
    return QStringLiteral("LM") + mode + QStringLiteral("x");
}

QString triggerSecondsCommand(qint32 seconds)
{
    // Padded with spaces, not zeros: 300 becomes seven spaces and "300". The largest qint32 has
    // ten digits, so a value from periodSetting can't widen the field.
    return QString::asprintf("LPS%10dx", seconds);
}

QString triggerMinutesCommand(qint32 minutes)
{
    return QString::asprintf("LPM%10dx", minutes);
}

QString thresholdCommand(double threshold)
{
    return QString::asprintf("LT%11.2fx", threshold);
}

std::optional<qint32> periodSetting(const QString &text)
{
    const QString trimmed = text.trimmed();
    const qint32 value = toInt32(trimmed, -1);
    // The default -1 lets one test catch both unreadable text and negative numbers. The signs are
    // tested apart, since "-0" and "+5" would otherwise count as whole numbers.
    if (value < 0 || trimmed.startsWith(u'+') || trimmed.startsWith(u'-'))
        return std::nullopt;
    return value;
}

std::optional<double> thresholdSetting(const QString &text)
{
    // What the meter's field holds: 0 to 99.99, written plainly with at most
    // two decimals; "1e3" or "19.999" would reach the meter as something else.
    static const QRegularExpression plain(QStringLiteral("^\\s*(\\d{1,2}(\\.\\d{0,2})?|\\.\\d{1,2})\\s*$"));
    // "5", "5.", ".5" and "99.99" match; "100", "-1" and a lone "." don't. What passes therefore
    // fits thresholdCommand's two decimals without rounding.
    if (!plain.match(text).hasMatch())
        return std::nullopt;
    return toDecimal(text, 0);
}

std::optional<QString> settingCommand(Setting setting, const QString &text)
{
    if (setting == Setting::Threshold) {
        const auto threshold = thresholdSetting(text);
        return threshold ? std::optional(thresholdCommand(*threshold)) : std::nullopt;
    }
    const auto period = periodSetting(text);
    if (!period)
        return std::nullopt;
    return setting == Setting::TriggerSeconds ? triggerSecondsCommand(*period) : triggerMinutesCommand(*period);
}

QString notSentText(const QString &text)
{
    if (text.trimmed().isEmpty())
        return QStringLiteral("Not sent: the box is empty.");
    return QStringLiteral("Not sent: ") + text + QStringLiteral(" is not a valid value.");
}

QString retrievalFileName(const QDateTime &instant)
{
    return QLocale::c().toString(instant, QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".txt");
}

QString retrievalLine(qint32 recordNumber, const RecordAnswer &record)
{
    // The same as "%d,%s,%1.2f,%1.1f,%1.2f", without a format to interpret for every record.
    return QString::number(recordNumber + 1) + u',' + record.date + u',' +
           QString::number(record.reading.value_or(0), 'f', 2) + u',' + QString::number(record.temperature, 'f', 1) +
           u',' + QString::number(record.volts(), 'f', 2);
}

QString isoWithOffset(const QDateTime &when)
{
    const int offset = when.offsetFromUtc();
    // The sign is taken off before dividing, so hours and minutes are both positive: -12600
    // seconds give 210 minutes, written "-03:30".
    const int minutes = std::abs(offset) / 60;
    return when.toOffsetFromUtc(offset).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

namespace {
// Two digits at `at`, or -1.
int twoDigits(const QString &text, qsizetype at)
{
    // There is no bounds check: the caller must know that `at` and the character after it exist.
    // isDigit accepts digits of other scripts too, hence the test for below 128.
    const QChar a = text[at], b = text[at + 1];
    return a.isDigit() && b.isDigit() && a.unicode() < 128 && b.unicode() < 128
               ? (a.unicode() - '0') * 10 + (b.unicode() - '0')
               : -1;
}
} // namespace

std::optional<std::pair<QDate, QTime>> recordWallTime(const QString &date)
{
    // Read by position: QDate::fromString costs more than all the rest of a
    // line when a whole store is read.
    if (date.size() != 21 || date[2] != u'-' || date[5] != u'-' || date[8] != u' ' || date[12] != u' ' ||
        date[15] != u':' || date[18] != u':')
        return std::nullopt;
    const QDate day(2000 + twoDigits(date, 0), twoDigits(date, 3), twoDigits(date, 6));
    const QTime time(twoDigits(date, 13), twoDigits(date, 16), twoDigits(date, 19));
    // The year needs its own test: an unreadable one gives 2000 - 1 = 1999, a valid year. A -1 for
    // month, day, hour, minute or second already makes the date or time invalid.
    if (twoDigits(date, 0) < 0 || !day.isValid() || !time.isValid())
        return std::nullopt;
    return std::pair{day, time};
}

QDateTime recordDateTime(const QString &date, WallClock &clock)
{
    const auto wall = recordWallTime(date);
    return wall ? clock.dateTimeOf(wall->first, wall->second) : QDateTime();
}

QDateTime recordDateTime(const QString &date, const QTimeZone &clock)
{
    // This clock lives for a single date. A run of records goes through the other overload, with
    // one WallClock kept from record to record.
    WallClock reader(clock);
    return recordDateTime(date, reader);
}

namespace {
QTimeZone &computerZoneHeld()
{
    // Looked up at the first call and then kept, until setComputerZone replaces it in place;
    // references handed out by computerZone see the new zone.
    static QTimeZone zone = QTimeZone::systemTimeZone();
    return zone;
}
} // namespace

const QTimeZone &computerZone()
{
    return computerZoneHeld();
}

void setComputerZone(const QTimeZone &zone)
{
    computerZoneHeld() = zone.isValid() ? zone : QTimeZone::systemTimeZone();
}

QString recordIsoTime(const QString &date, WallClock &clock)
{
    const QDateTime when = recordDateTime(date, clock);
    return when.isValid() ? isoWithOffset(when) : QString();
}

QString recordIsoTime(const QString &date, const QTimeZone &clock)
{
    WallClock reader(clock);
    return recordIsoTime(date, reader);
}

QString retrievalIsoLine(qint32 recordNumber, const RecordAnswer &record, WallClock &clock)
{
    return retrievalIsoLine(recordNumber, record, recordDateTime(record.date, clock));
}

QString retrievalIsoLine(qint32 recordNumber, const RecordAnswer &record, const QDateTime &when)
{
    // The columns must stay in the order of kRetrievalIsoHeader. An unreadable time leaves its
    // column empty, commas kept, so the later values don't shift.
    return QString::number(recordNumber + 1) + u',' + (when.isValid() ? isoWithOffset(when) : QString()) + u',' +
           QString::number(record.reading.value_or(0), 'f', 2) + u',' + QString::number(record.temperature, 'f', 1) +
           u',' + QString::number(record.volts(), 'f', 2);
}

QString retrievalProgressText(qint32 done, qint32 count)
{
    return QString::asprintf("Retrieved record: %d / %d", done, count);
}

QString recordsNotReadText(qint32 count, const QList<qint32> &firstNumbers)
{
    QStringList numbers;
    // first() must not be asked for more than the list holds, hence the smaller of the two sizes.
    // The numbers are printed as given, so the caller passes them already counted from 1.
    for (const qint32 number : firstNumbers.first(std::min(firstNumbers.size(), kNotReadListed)))
        numbers << QString::number(number);
    // Compared with the numbers listed, not with the list passed in: a count of 12 with ten listed
    // ends in ", ...".
    const QString more = count > numbers.size() ? QStringLiteral(", ...") : QString();
    return QStringLiteral("Records not read: %1 (%2%3)").arg(count).arg(numbers.join(QStringLiteral(", ")), more);
}

QString settingEcho(const QString &command)
{
    // Both period commands begin with "LP", so only the third letter tells seconds from minutes;
    // for the others two letters are enough, "LM7x" giving "LM".
    return command.left(command.startsWith(QStringLiteral("LP")) ? 3 : 2);
}
