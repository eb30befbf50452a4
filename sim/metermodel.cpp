/*
 * Simulates what a sky brightness meter sees and turns text commands into its answer lines. A time
 * goes through skyOf() to either the fixed curve of skyAt() or the site model of demoSkyAt(), and
 * the resulting Sky is formatted by respond() or stored by recordAt(). Commands starting with L
 * pass on to loggerAnswer(), which reads and changes the record store, the trigger settings and
 * the clock. Two times run side by side: the true instant decides what the sky looks like, while
 * clock() decides what date the meter reports for it.
 */
#include "metermodel.h"

#include <QTimeZone>

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {
constexpr double kCounterHz = 460800.0;

// printf-style, always with a full stop as decimal separator.
template <typename... Args> QByteArray format(const char *pattern, Args... args)
{
    return QString::asprintf(pattern, args...).toLatin1();
}

// A value behind a sign column: a blank, or a minus.
QByteArray withSign(double value, const char *pattern)
{
    // The sign is written apart from the digits, so both signs give the same width: with
    // "%05.1fC", 3.2 becomes " 003.2C" and -3.2 becomes "-003.2C".
    return (value < 0 ? "-" : " ") + format(pattern, std::fabs(value));
}

std::optional<int> parseInt(const QByteArray &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}
} // namespace

Sky skyAt(const QDateTime &when)
{
    const QTime time = when.time();
    double hours = time.msecsSinceStartOfDay() / 3600000.0; // from midnight
    // Hours after noon become negative, so 22:00 counts as -2 and the curve is symmetric about
    // midnight.
    if (hours >= 12)
        hours -= 24;
    const double fromMidnight = std::fabs(hours);
    Sky sky;
    // Both branches give 17.58 at seven hours from midnight (21.5 - 0.08 * 49), so the curve has
    // no jump there. Beyond that it falls three magnitudes an hour down to the floor of 4.0. At
    // 20:00, hours is -4 and the result is 20.22.
    sky.mpsas = fromMidnight <= 7 ? 21.5 - 0.08 * hours * hours : std::max(17.58 - 3.0 * (fromMidnight - 7), 4.0);
    sky.temperature = 18.0 + 9.0 * std::cos((time.msecsSinceStartOfDay() / 3600000.0 - 15.0) * M_PI / 12.0);
    // Magnitudes are logarithmic: 22.0 gives 1 Hz, and each 2.5 less multiplies the frequency by
    // ten. At 21.5 this is about 1.585 Hz, a period of 0.631 s and some 290,745 counts. Under a
    // bright sky the counts round down to 0.
    sky.frequencyHz = std::pow(10.0, (22.0 - sky.mpsas) / 2.5);
    sky.periodS = 1.0 / sky.frequencyHz;
    sky.counts = std::llround(sky.periodS * kCounterHz);
    return sky;
}

namespace {
// A number from -1 to 1 that stays the same for the same key.
double spread(qint64 key)
{
    // The arithmetic is unsigned, so overflow wraps in a defined way and the result is repeatable.
    // The remainder runs from 0 to 20000, which maps to -1.0 to 1.0 in steps of 0.0001.
    quint64 x = quint64(key) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    return double(x % 20001) / 10000.0 - 1.0;
}

// The night a moment belongs to, by the Julian day of its noon.
qint64 nightKey(const QDateTime &when)
{
    // Going back twelve hours makes the day change at noon: 23:00 and 01:30 the next morning share
    // one key, so a night keeps its character past midnight.
    return when.addSecs(-12 * 3600).date().toJulianDay();
}

// Three cloudy nights in a fortnight, one after another.
bool cloudyNight(qint64 night)
{
    const qint64 day = night % 14;
    return day >= 4 && day <= 6;
}
} // namespace

bool demoClouds(const QDateTime &when)
{
    const qint64 night = nightKey(when);
    const QTime time = when.time();
    return cloudyNight(night) || (night % 14 == 10 && (time >= QTime(23, 0) || time < QTime(1, 30)));
}

Sky demoSkyAt(const QDateTime &when, const Site &site, double skyTrend, double ageing)
{
    const qint64 utc = when.toMSecsSinceEpoch();
    // Years of records are made a reading at a time: the site's almanac is
    // kept from one to the next, and the moon's light, which changes by a
    // few hundredths in six hours, taken once every six.
    thread_local std::unique_ptr<SiteAlmanac> almanac;
    // No real step number equals this minimum, so the first call on each thread computes the
    // moon's light.
    thread_local qint64 lightStep = std::numeric_limits<qint64>::min();
    thread_local double light = 0;
    if (!almanac || almanac->site().latitude != site.latitude || almanac->site().longitude != site.longitude)
        almanac = std::make_unique<SiteAlmanac>(site);
    constexpr qint64 kLightStepMs = 6 * 3600000;
    if (utc / kLightStepMs != lightStep) {
        lightStep = utc / kLightStepMs;
        // Taken at the middle of the six-hour step, so the value does not depend on which moment
        // in the step was asked for first.
        light = moonIllumination(lightStep * kLightStepMs + kLightStepMs / 2);
    }
    const qint64 night = nightKey(when);
    const double years = double(utc - kDemoSkyYearZero) / (365.25 * 86400e3);
    // The site's own darkness, a little different each night (haze, airglow).
    const double dark = 21.25 + 0.3 * spread(night) + skyTrend * years;
    // Light from several sources adds up as flux, not as magnitudes, so everything is summed in
    // linear units and turned back once at the end.
    const double darkFlux = std::pow(10.0, -0.4 * dark);
    // The Milky Way's band overhead: a quarter of a magnitude at its middle.
    const double galactic = std::abs(almanac->zenithGalacticLatitude(utc));
    // At the middle of the band the factor is 1.26, or 0.25 magnitudes. The cosine reaches zero at
    // 20 degrees, so the band fades out without a step.
    double flux = darkFlux * (1.0 + (galactic < 20 ? 0.26 * std::cos(galactic * M_PI / 40.0) : 0.0));
    // Twilight: about 17 mpsas with the sun 12 degrees down, 12.5 at 6.
    if (const double sun = almanac->sunAltitude(utc); sun > -18)
        flux += std::pow(10.0, -0.4 * (21.6 - 0.78 * (sun + 18)));
    // The moon: a high full moon lifts the sky by about two and a half magnitudes.
    if (const double moon = almanac->moonAltitude(utc); moon > 0)
        flux += darkFlux * 10.0 * light * std::sin(moon * M_PI / 180.0);
    // Ageing is added after the logarithm and so shifts every reading equally, twilight included.
    // skyTrend went into the dark background instead, where strong twilight swamps it.
    double mpsas = -2.5 * std::log10(flux) + ageing * years;
    if (demoClouds(when)) {
        // Clouds lit by the towns around: brighter, and never steady.
        mpsas -= 1.2 + 0.45 * spread(utc / 60000);
    }
    Sky sky;
    sky.mpsas = std::clamp(mpsas, 4.0, 23.0);
    const double hours = when.time().msecsSinceStartOfDay() / 3600000.0;
    // The key is moved by seven so that a night's warmth is drawn separately from its darkness.
    // The daily swing peaks at 15:00, and the wholly cloudy nights are 2.5 degrees warmer.
    sky.temperature =
        4.0 + 3.0 * spread(night + 7) + 5.0 * std::cos((hours - 15.0) * M_PI / 12.0) + (cloudyNight(night) ? 2.5 : 0.0);
    sky.frequencyHz = std::pow(10.0, (22.0 - sky.mpsas) / 2.5);
    sky.periodS = 1.0 / sky.frequencyHz;
    sky.counts = std::llround(sky.periodS * kCounterHz);
    return sky;
}

bool demoGap(const QDateTime &when)
{
    // One night in nine the logger stopped at half past one.
    return nightKey(when) % 9 == 3 && when.time() >= QTime(1, 30) && when.time() < QTime(12, 0);
}

QByteArray meterDate(const QDateTime &when)
{
    const int weekday = when.date().dayOfWeek() % 7 + 1; // Qt counts from Monday, the meter from Sunday
    return QLocale::c().toString(when, QStringLiteral("yy-MM-dd")).toLatin1() + ' ' + QByteArray::number(weekday) +
           ' ' + QLocale::c().toString(when, QStringLiteral("HH:mm:ss")).toLatin1();
}

// A followed zone wins over a fixed offset when both are set. The zone object is built on first
// use and kept, as this runs for every dated record.
int MeterModel::ownOffset(qint64 utc) const
{
    if (m_options.clockFollows) {
        if (!m_followed)
            m_followed = QTimeZone(*m_options.clockFollows);
        return m_followed->offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utc, QTimeZone::utc()));
    }
    return m_options.clockOffset.value_or(0);
}

QDateTime MeterModel::clock(const QDateTime &now) const
{
    if (!ownClock())
        return now.addSecs(m_clockOffsetS);
    const qint64 utc = now.toMSecsSinceEpoch();
    // Zero means not yet known: the first moment asked for becomes the one at which the clock is
    // right, and later calls measure drift from there.
    if (m_clockRightAt == 0)
        m_clockRightAt = m_options.clockRightAt != 0 ? m_options.clockRightAt : utc;
    // Drift in milliseconds, rounded: a gain of 2 seconds a day gives 1000 after twelve hours, and
    // a negative rate or an earlier moment reverses the sign.
    const qint64 drift = std::llround(m_options.clockDriftPerDay * 1000 * double(utc - m_clockRightAt) / 86400000.0);
    // The wall-clock time is labelled UTC so that Qt applies no zone shift of its own when the
    // fields are read. The result is for display and must not be used as a true instant.
    return QDateTime::fromMSecsSinceEpoch(utc + ownOffset(utc) * 1000LL + m_clockBaseMs + drift, QTimeZone::utc());
}

bool MeterModel::logDue(qint64 last, qint64 now) const
{
    constexpr int kMinutesOf[] = {0, 0, 0, 5, 10, 15, 30, 60};
    // With no record yet, last is 0 and the elapsed time is huge, so modes 1 and 2 are due at
    // once. Periods of zero or less, which LPS and LPM accept, count as 1.
    if (triggerMode == 1)
        return now - last >= qint64(std::max(1, triggerSeconds)) * 1000;
    if (triggerMode == 2)
        return now - last >= qint64(std::max(1, triggerMinutes)) * 60000;
    if (triggerMode >= 3 && triggerMode <= 7) {
        const qint64 period = qint64(kMinutesOf[triggerMode]) * 60000;
        // Due when a period boundary lies between the two times: in mode 3, a last record at
        // 12:04:59 makes 12:05:00 due. Without a last record, only the first second of a period
        // qualifies, so logging starts on the boundary.
        return last == 0 ? now % period < 1000 : now / period > last / period;
    }
    return false;
}

void MeterModel::logAt(const QDateTime &instant)
{
    if (m_records.size() >= kCapacity)
        return;
    LogRecord record = recordAt(instant);
    // The sky was read at the true instant; only the date is replaced, so a wrong clock misdates a
    // record without changing its reading.
    record.when = clock(instant);
    m_records.append(record);
}

LogRecord MeterModel::recordAt(const QDateTime &when) const
{
    const Sky sky = skyOf(when);
    // The battery runs down slowly as the store fills.
    return LogRecord{when, sky.mpsas, sky.temperature, std::max(120, 160 - int(m_records.size() / 500))};
}

void MeterModel::prefill(int count, const QDateTime &now)
{
    // Nights from 18:00 to 06:00, five minutes apart, the newest at the last dawn.
    constexpr int kPerNight = 12 * 12;
    QDateTime dawn = now; // in the zone `now` is of
    dawn.setTime(QTime(6, 0));
    if (dawn > now)
        dawn = dawn.addDays(-1);
    m_records.clear();
    // The count is limited before the loop below, which ends only when that many moments have been
    // found.
    count = std::clamp(count, 0, kCapacity);
    // Backwards from the last dawn, leaving out the demo sky's night cut short.
    QList<QDateTime> moments;
    for (qint64 i = 0; moments.size() < count; ++i) {
        // Step 0 is 06:00 and step 143 is 18:05 the evening before; step 144 starts at the
        // previous dawn. Moments in a gap are skipped without being counted, so the search reaches
        // further back instead of returning fewer records.
        const QDateTime at = dawn.addDays(-(i / kPerNight)).addSecs(-300LL * (i % kPerNight));
        if (!m_options.sky || !demoGap(at))
            moments.prepend(at);
    }
    // A clock of its own is right at the oldest record, and dates each.
    if (ownClock() && !moments.isEmpty() && m_options.clockRightAt == 0)
        m_clockRightAt = moments.first().toMSecsSinceEpoch();
    // Oldest first, because recordAt() derives the battery count from the store's current size: it
    // drops by one per 500 records, from 160 down to 120.
    for (const QDateTime &at : std::as_const(moments)) {
        m_records.append(recordAt(at));
        if (ownClock())
            m_records.last().when = clock(at);
    }
}

void MeterModel::logMore(int count)
{
    // Continues from the stored date of the newest record, which is already the meter's own time,
    // so clock() is not applied again.
    QDateTime when = m_records.isEmpty() ? QDateTime(QDate(2024, 1, 1), QTime(0, 0)) : m_records.last().when;
    for (int i = 0; i < count && m_records.size() < kCapacity; ++i) {
        when = when.addSecs(60);
        m_records.append(recordAt(when));
    }
}

std::optional<QByteArray> MeterModel::respond(const QByteArray &command, const QDateTime &now)
{
    if (command == "ix")
        return format("i,%08d,%08d,%08d,%08d", m_options.protocol, m_options.model, m_options.feature,
                      m_options.serial);
    if (command == "zcalDx")
        return m_options.locked ? QByteArray("zcalDL") : QByteArray("zcalDU");
    if (command == "rx") {
        const Sky sky = skyOf(now.addMSecs(m_options.skyShiftMs));
        const int frequency = int(std::lround(sky.frequencyHz));
        // The format takes an int, so a larger count is capped rather than wrapped.
        const int counts = int(std::min<qint64>(sky.counts, 2147483647));
        switch (m_options.model) {
        case 1:
            return format("r,%010dHz,%010dc,%011.3fs,%010dc,%011.3fs,", frequency, counts, sky.periodS, counts + 17,
                          sky.periodS * 1.001) +
                   withSign(sky.temperature, "%05.1fC") + ",00000000";
        case 4:
            return format("r,%010dR,%010dG,%010dB,%010dC", counts / 3, counts / 2, counts, counts / 5);
        // Temperature goes out as a whole number of 1/128 degrees: 18.5 becomes 2368.
        case 8:
            return format("r,%010dc,%d", counts, int(std::lround(sky.temperature * 128)));
        default:
            return "r," + withSign(sky.mpsas, "%05.2fm") +
                   format(",%010dHz,%010dc,%011.3fs,", frequency, counts, sky.periodS) +
                   withSign(sky.temperature, "%05.1fC");
        }
    }
    if (hasLogger() && command.startsWith('L'))
        return loggerAnswer(command, now);
    return std::nullopt;
}

std::optional<QByteArray> MeterModel::loggerAnswer(const QByteArray &command, const QDateTime &now)
{
    if (command == "L1x")
        return format("L1,%06d", int(m_records.size()));
    if (command == "Lcx")
        return "Lc," + meterDate(clock(now));
    if (command == "Lmx")
        return format("Lm,%d", triggerMode);
    if (command == "LIx")
        return format("LI,%010ds,%010dm,%010ds,%010dm,%011.2f", triggerSeconds, triggerMinutes, triggerSeconds,
                      triggerMinutes, threshold);
    if (command == "L3x") {
        // The reading comes from the shifted sky but the date from the unshifted clock. The record
        // is kept only if it is darker than the threshold and there is room; the answer's last
        // digit tells which.
        LogRecord record = recordAt(now.addMSecs(m_options.skyShiftMs));
        record.when = clock(now);
        const bool logged = record.reading > threshold && m_records.size() < kCapacity;
        if (logged)
            m_records.append(record);
        return logged ? QByteArray("L3,1") : QByteArray("L3,0");
    }
    if (command == "L2x") {
        erase();
        return QByteArray("L2");
    }

    static const QRegularExpression recordRequest(QStringLiteral("^L4(-?\\d{10})x$"));
    static const QRegularExpression clockSetting(
        QStringLiteral("^LC(\\d\\d)-(\\d\\d)-(\\d\\d) ([1-7]) (\\d\\d):(\\d\\d):(\\d\\d)x$"));
    static const QRegularExpression setting(QStringLiteral("^(LM|LPS|LPM|LT)(.+)x$"));
    const QString text = QString::fromLatin1(command);

    if (const auto match = recordRequest.match(text); match.hasMatch()) {
        const int number = match.captured(1).toInt();
        if (number < 0 || number >= m_records.size())
            return QByteArray("L4,no record");
        const LogRecord &record = m_records[number];
        // Both temperature forms are five characters wide, "003.2" and "-03.2", so the fields
        // after them stay in place.
        return "L4," + meterDate(record.when) + format(",%5.2f,", record.reading) +
               (record.temperature < 0 ? format("-%04.1f", -record.temperature)
                                       : format("%05.1f", record.temperature)) +
               format(",  %03d", record.voltageCount);
    }
    if (const auto match = clockSetting.match(text); match.hasMatch()) {
        // The weekday digit must match the pattern but is otherwise ignored, since meterDate()
        // works it out from the date. A day such as 30 February gets no answer and leaves the
        // clock alone.
        const QDate date(2000 + match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
        const QTime time(match.captured(5).toInt(), match.captured(6).toInt(), match.captured(7).toInt());
        if (!date.isValid() || !time.isValid())
            return std::nullopt;
        if (ownClock()) {
            // Set to this wall-clock time now: right from here on, drifting anew.
            m_clockRightAt = now.toMSecsSinceEpoch();
            // Solves clock()'s sum for the base: at this instant drift is zero, so utc plus offset
            // plus base gives exactly the time that was set.
            m_clockBaseMs = QDateTime(date, time, QTimeZone::utc()).toMSecsSinceEpoch() - m_clockRightAt -
                            ownOffset(m_clockRightAt) * 1000LL;
        } else {
            m_clockOffsetS = now.secsTo(QDateTime(date, time, now.timeSpec()));
        }
        return command.left(command.size() - 1);
    }
    if (const auto match = setting.match(text); match.hasMatch()) {
        const QByteArray name = match.captured(1).toLatin1();
        const QByteArray value = match.captured(2).toLatin1();
        if (name == "LM") {
            const auto mode = parseInt(value);
            // The length check also rejects forms that parse as a number, such as "03" or "+3".
            if (!mode || *mode < 0 || *mode > 7 || value.size() != 1)
                return std::nullopt;
            triggerMode = *mode;
            return format("LM,%d", triggerMode);
        }
        if (name == "LT") {
            bool ok = false;
            const double newThreshold = value.trimmed().toDouble(&ok);
            if (!ok)
                return std::nullopt;
            threshold = newThreshold;
            return format("LT,%011.2f", threshold);
        }
        const auto period = parseInt(value);
        if (!period)
            return std::nullopt;
        (name == "LPS" ? triggerSeconds : triggerMinutes) = *period;
        return name + format(",%010d", *period);
    }
    return std::nullopt;
}
