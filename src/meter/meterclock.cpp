#include "meter/meterclock.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {
constexpr qint64 kQuarterHourMs = 15 * 60 * 1000;
// A record's time fits a span when it lies within it, give or take this:
// the clock shows whole seconds, and the exchange that read it takes time.
constexpr qint64 kFitMs = 60 * 1000;

std::function<qint64()> &computerClock()
{
    static std::function<qint64()> clock;
    return clock;
}

// The drift a record's time is corrected by: none below the threshold.
qint64 corrected(qint64 driftMs)
{
    return std::llabs(driftMs) >= kDriftCorrectedFromMs ? driftMs : 0;
}

int zoneOffsetAt(const QTimeZone &zone, qint64 utc)
{
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utc, QTimeZone::utc()));
}

} // namespace

int followedShift(const QList<ZoneChange> &changes, qint64 fromUtc, qint64 toUtc)
{
    const bool back = toUtc < fromUtc;
    const qint64 lo = back ? toUtc : fromUtc, hi = back ? fromUtc : toUtc;
    int shift = 0;
    for (const ZoneChange &c : changes)
        if (c.verdict == ZoneChange::Followed && c.utc > lo && c.utc <= hi)
            shift += c.shift();
    return back ? -shift : shift;
}

QList<ZoneChange> byHabit(QList<ZoneChange> changes)
{
    const QList<ZoneChange> told = changes;
    for (ZoneChange &c : changes) {
        if (c.verdict != ZoneChange::Unknown)
            continue;
        qint64 nearest = std::numeric_limits<qint64>::max();
        for (const ZoneChange &known : told)
            if (known.verdict != ZoneChange::Unknown && std::llabs(known.utc - c.utc) < nearest) {
                nearest = std::llabs(known.utc - c.utc);
                c.verdict = known.verdict;
            }
    }
    return changes;
}

QList<ZoneChange> storeEvidence(const QList<qint64> &walls, const QTimeZone &zone, const QList<qint64> &cover)
{
    QList<ZoneChange> changes;
    constexpr qint64 kHour = 3600 * 1000LL, kDay = 24 * kHour;
    if (walls.isEmpty() || !zone.isValid() || !zone.hasTransitions())
        return changes;
    const auto [lowest, highest] = std::minmax_element(walls.begin(), walls.end());
    // The logging interval: the commonest step is the middle one.
    QList<qint64> steps;
    for (qsizetype i = 1; i < walls.size(); ++i)
        if (const qint64 step = walls[i] - walls[i - 1]; step > 0 && step <= kDay)
            steps << step;
    qint64 interval = 0;
    if (!steps.isEmpty()) {
        std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
        interval = steps[steps.size() / 2];
    }
    const qint64 slack = std::max<qint64>(60 * 1000, interval / 2);
    const qint64 near = interval + slack;
    // Runs of times with no step larger than the interval (or back).
    struct Run {
        qint64 first, last;
    };
    QList<Run> runs;
    for (qsizetype i = 0; i < walls.size(); ++i) {
        const qint64 step = i > 0 ? walls[i] - walls[i - 1] : 0;
        if (i == 0 || step <= 0 || step > near)
            runs << Run{walls[i], walls[i]};
        else
            runs.last().last = walls[i];
    }
    qint64 earliest = *lowest - 15 * kHour, latest = *highest + 15 * kHour;
    for (const qint64 utc : cover) {
        earliest = std::min(earliest, utc);
        latest = std::max(latest, utc);
    }
    const auto from = QDateTime::fromMSecsSinceEpoch(earliest, QTimeZone::utc());
    const auto to = QDateTime::fromMSecsSinceEpoch(latest, QTimeZone::utc());
    if (!from.isValid() || !to.isValid() || latest - earliest > 200 * 366 * kDay)
        return changes;
    for (const QTimeZone::OffsetData &t : zone.transitions(from, to)) {
        ZoneChange c;
        c.utc = t.atUtc.toMSecsSinceEpoch();
        c.before = zoneOffsetAt(zone, c.utc - 1);
        c.after = t.offsetFromUtc;
        if (c.before == c.after)
            continue;
        const qint64 shift = c.shift() * 1000LL;
        const qint64 wallBefore = c.utc + c.before * 1000LL, wallAfter = c.utc + c.after * 1000LL;
        bool followed = false, kept = false;
        if (interval > 0 && shift > 0) {
            // Forward: a time inside the skipped stretch, or a step over it.
            for (qsizetype i = 0; i < walls.size() && !kept; ++i)
                kept = walls[i] >= wallBefore && walls[i] < wallAfter;
            for (qsizetype i = 1; i < walls.size() && !followed; ++i) {
                const qint64 a = walls[i - 1], b = walls[i], step = b - a;
                followed = a < wallBefore && a >= wallBefore - near && b >= wallAfter && b <= wallAfter + near &&
                           step > near && step - shift <= near;
            }
        } else if (interval > 0) {
            // Back: a step back by the change at its moment, or a run
            // through the whole repeated stretch and beyond without one.
            for (qsizetype i = 1; i < walls.size() && !followed; ++i) {
                const qint64 a = walls[i - 1], step = walls[i] - a;
                followed = step < 0 && a >= wallBefore - near && a <= wallBefore + slack &&
                           std::llabs(step - shift - interval) <= slack;
            }
            for (const Run &run : std::as_const(runs))
                kept = kept || (run.first <= wallAfter + shift - near - slack && run.last >= wallBefore + slack);
        }
        c.verdict = followed == kept ? ZoneChange::Unknown : followed ? ZoneChange::Followed : ZoneChange::Kept;
        changes << c;
    }
    return changes;
}

QString clockSourceName(ClockSource source)
{
    switch (source) {
    case ClockSource::Measured:
        return QStringLiteral("measured");
    case ClockSource::Set:
        return QStringLiteral("set");
    case ClockSource::Store:
        return QStringLiteral("store");
    case ClockSource::Sky:
        return QStringLiteral("sky");
    case ClockSource::Zone:
        break;
    }
    return QStringLiteral("zone");
}

qint64 computerUtcMs()
{
    return computerClock() ? computerClock()() : QDateTime::currentMSecsSinceEpoch();
}

void setComputerClock(std::function<qint64()> clock)
{
    computerClock() = std::move(clock);
}

int ClockMeasurement::offset() const
{
    return int(std::llround(double(wall - utc) / kQuarterHourMs) * (kQuarterHourMs / 1000));
}

qint64 ClockMeasurement::driftMs() const
{
    return wall - utc - offset() * 1000LL;
}

bool ClockMeasurement::atAnOffset() const
{
    return std::llabs(wall - utc) <= 14 * 3600 * 1000LL + kQuarterHourMs / 2;
}

bool measurementsDisagree(const QList<ClockMeasurement> &held, const ClockMeasurement &m)
{
    constexpr qint64 kAgreeMs = 5 * 60 * 1000;
    for (qsizetype i = 0; i < held.size(); ++i) {
        const ClockMeasurement &h = held[i];
        // One moment, or one reading of the clock: the same measurement.
        if (std::llabs(h.utc - m.utc) < 1000 && std::llabs(h.wall - m.wall) > kAgreeMs)
            return true;
        if (std::llabs(h.wall - m.wall) < 1000 && std::llabs(h.utc - m.utc) > kAgreeMs)
            return true;
        // Between two of one offset with no set between: where the clock ran.
        if (i + 1 < held.size() && h.utc < m.utc && m.utc < held[i + 1].utc && !held[i + 1].set &&
            h.offset() == held[i + 1].offset()) {
            const ClockMeasurement &next = held[i + 1];
            const double share = double(m.utc - h.utc) / double(next.utc - h.utc);
            const qint64 expected = h.wall + std::llround(share * double(next.wall - h.wall));
            if (std::llabs(m.wall - expected) > kAgreeMs)
                return true;
        }
    }
    return false;
}

bool changedElsewhere(const ClockMeasurement &before, const ClockMeasurement &after, const QList<ZoneChange> &changes)
{
    return !after.set && before.offset() + followedShift(changes, before.utc, after.utc) != after.offset();
}

QList<UncertainSpan> uncertainSpans(const QList<ClockMeasurement> &measurements, const QList<ZoneChange> &changes)
{
    QList<UncertainSpan> spans;
    for (qsizetype i = 1; i < measurements.size(); ++i)
        if (changedElsewhere(measurements[i - 1], measurements[i], changes))
            spans << UncertainSpan{measurements[i - 1].utc, measurements[i].utc, measurements[i - 1].offset(),
                                   measurements[i].offset()};
    return spans;
}

QString utcOffsetText(int offsetSeconds)
{
    const int minutes = std::abs(offsetSeconds) / 60;
    return QStringLiteral("UTC%1%2:%3")
        .arg(QLatin1Char(offsetSeconds < 0 ? '-' : '+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString driftText(qint64 driftMs)
{
    // To the nearest second, a half going to the nearer of the two: the
    // clock's second is taken by its middle, so half a second is on time.
    const qint64 whole = (std::llabs(driftMs) + 499) / 1000;
    const qint64 seconds = driftMs < 0 ? -whole : whole;
    if (seconds == 0)
        return QStringLiteral("on time");
    if (std::llabs(seconds) >= 86400)
        return QStringLiteral("%1 days %2").arg(std::llabs(seconds) / 86400).arg(seconds < 0 ? "slow" : "fast");
    return QStringLiteral("%1 s %2").arg(std::llabs(seconds)).arg(seconds < 0 ? "slow" : "fast");
}

QString meterClockText(const ClockMeasurement &measured, int computerOffset)
{
    if (!measured.atAnOffset())
        return QStringLiteral("meter clock: %1; this computer: %2")
            .arg(driftText(measured.wall - measured.utc - computerOffset * 1000LL), utcOffsetText(computerOffset));
    return QStringLiteral("meter clock: %1, %2; this computer: %3")
        .arg(utcOffsetText(measured.offset()), driftText(measured.driftMs()), utcOffsetText(computerOffset));
}

QString meterClockWarning(const ClockMeasurement &measured, int computerOffset, const QString &remedy)
{
    if (!measured.atAnOffset())
        return QStringLiteral("Warning: ") + driftText(measured.wall - measured.utc - computerOffset * 1000LL) +
               QStringLiteral(". ") + remedy;
    QStringList what;
    if (measured.offset() != computerOffset)
        what << QStringLiteral("not this computer's offset");
    if (std::llabs(measured.driftMs()) >= kDriftWarnedFromMs)
        what << driftText(measured.driftMs());
    if (what.isEmpty())
        return {};
    return QStringLiteral("Warning: ") + what.join(QStringLiteral(", ")) + QStringLiteral(". ") + remedy;
}

QString measurementsText(const QList<ClockMeasurement> &measurements)
{
    const auto iso = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    };
    QStringList items;
    for (const ClockMeasurement &m : measurements) {
        QString item = iso(m.utc) + QStringLiteral("Z ") + iso(m.wall) +
                       (m.set   ? QStringLiteral(" set")
                        : m.sky ? QStringLiteral(" sky")
                                : QStringLiteral(" read"));
        if (m.set && m.records >= 0)
            item += u' ' + QString::number(m.records);
        items << item;
    }
    return items.join(QStringLiteral("; "));
}

std::optional<QList<ClockMeasurement>> measurementsFromText(const QString &text)
{
    const auto ms = [](const QString &iso) -> std::optional<qint64> {
        static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"));
        if (!form.match(iso).hasMatch())
            return std::nullopt;
        QDateTime when = QDateTime::fromString(iso, Qt::ISODateWithMs);
        if (!when.isValid())
            return std::nullopt;
        when.setTimeZone(QTimeZone::utc());
        return when.toMSecsSinceEpoch();
    };
    QList<ClockMeasurement> found;
    for (const QString &item : text.split(QStringLiteral("; "), Qt::SkipEmptyParts)) {
        const QStringList words = item.trimmed().split(u' ');
        if (words.size() < 3 || words.size() > 4 || !words[0].endsWith(u'Z'))
            return std::nullopt;
        const auto utc = ms(words[0].chopped(1)), wall = ms(words[1]);
        if (!utc || !wall ||
            (words[2] != QLatin1String("read") && words[2] != QLatin1String("set") && words[2] != QLatin1String("sky")))
            return std::nullopt;
        ClockMeasurement m{*utc, *wall, words[2] == QLatin1String("set")};
        m.sky = words[2] == QLatin1String("sky");
        if (words.size() == 4) {
            bool ok = false;
            m.records = words[3].toInt(&ok);
            if (!m.set || !ok || m.records < 0)
                return std::nullopt;
        }
        found << m;
    }
    // In time order, one at a time: a list that goes back, or holds two
    // readings at one moment, was not written by a clock's history.
    for (qsizetype i = 1; i < found.size(); ++i)
        if (found[i].utc <= found[i - 1].utc)
            return std::nullopt;
    return found;
}

ClockMeasurement clockSetMeasurement(qint64 utc, const QTimeZone &zone)
{
    // The clock command carries whole seconds of the local time.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utc, zone);
    const QTime time = local.time();
    return ClockMeasurement{utc, wallMsOf(local.date(), QTime(time.hour(), time.minute(), time.second())), true};
}

MeterClockReader::MeterClockReader(QTimeZone zone) : m_zone(std::move(zone)) {}

MeterClockReader::MeterClockReader(QList<ClockMeasurement> measurements, QTimeZone zone)
    : m_measured(std::move(measurements)), m_zone(std::move(zone))
{}

MeterClockReader::MeterClockReader(QList<ClockMeasurement> measurements, QTimeZone zone, QList<ZoneChange> changes)
    : m_measured(std::move(measurements)), m_zone(std::move(zone)), m_changes(std::move(changes))
{
    // Without a change the clock kept, the store reads by the zone's rules.
    for (const ZoneChange &c : std::as_const(m_changes))
        m_told = m_told || c.verdict != ZoneChange::Unknown;
    m_changes = byHabit(std::move(m_changes));
    for (const ZoneChange &c : std::as_const(m_changes)) {
        if (c.verdict == ZoneChange::Kept)
            m_unanchored = unanchoredOffsets();
        m_followed = m_followed || c.verdict == ZoneChange::Followed;
    }
}

int MeterClockReader::stretchOf(qint64 utc) const
{
    return int(std::upper_bound(m_changes.begin(), m_changes.end(), utc,
                                [](qint64 at, const ZoneChange &c) { return at < c.utc; }) -
               m_changes.begin());
}

QList<int> MeterClockReader::anchoredOffsets(qint64 utc, int offset) const
{
    const int n = int(m_changes.size()), anchor = stretchOf(utc);
    QList<int> offsets(n + 1);
    offsets[anchor] = offset;
    for (int j = anchor + 1; j <= n; ++j)
        offsets[j] = offsets[j - 1] + (m_changes[j - 1].verdict == ZoneChange::Followed ? m_changes[j - 1].shift() : 0);
    for (int j = anchor - 1; j >= 0; --j)
        offsets[j] = offsets[j + 1] - (m_changes[j].verdict == ZoneChange::Followed ? m_changes[j].shift() : 0);
    return offsets;
}

QList<int> MeterClockReader::unanchoredOffsets() const
{
    const int n = int(m_changes.size());
    QList<int> offsets(n + 1);
    // The zone's offset in each stretch, then each run of stretches joined
    // by changes the clock kept at one offset.
    for (int j = 0; j <= n; ++j)
        offsets[j] = j < n ? m_changes[j].before : (n > 0 ? m_changes[n - 1].after : 0);
    for (int j = 0; j <= n;) {
        int last = j;
        while (last < n && m_changes[last].verdict == ZoneChange::Kept)
            ++last;
        if (last > j) {
            int offset =
                m_zone.zone().standardTimeOffset(QDateTime::fromMSecsSinceEpoch(m_changes[j].utc, QTimeZone::utc()));
            if (j > 0 && m_changes[j - 1].verdict == ZoneChange::Followed)
                offset = m_changes[j - 1].after;
            else if (last < n && m_changes[last].verdict == ZoneChange::Followed)
                offset = m_changes[last].before;
            for (int k = j; k <= last; ++k)
                offsets[k] = offset;
        }
        j = last + 1;
    }
    return offsets;
}

WallInstant MeterClockReader::readStretches(const QList<int> &offsets, qint64 wall, qint64 drift) const
{
    constexpr qint64 kReach = 15 * 3600 * 1000LL;
    const int n = int(m_changes.size());
    const int first = stretchOf(wall - drift - kReach), last = stretchOf(wall - drift + kReach);
    std::optional<WallInstant> chosen, earliest;
    for (int j = first; j <= last; ++j) {
        const qint64 utc = wall - offsets[j] * 1000LL - drift;
        if (stretchOf(utc) != j)
            continue;
        const WallInstant found{utc, offsets[j]};
        if (!earliest || utc < earliest->utc)
            earliest = found;
        // Where the time is there twice, the first not before the record read last.
        if (utc >= m_lastUtc && (!chosen || utc < chosen->utc))
            chosen = found;
    }
    if (chosen)
        return *chosen;
    if (earliest)
        return *earliest;
    // In a stretch the clock skipped: at the offset before it, as a clock
    // that had not changed yet showed it.
    for (int c = std::max(first, 1); c <= std::min(last, n); ++c)
        if (offsets[c] > offsets[c - 1] && wall - offsets[c - 1] * 1000LL - drift >= m_changes[c - 1].utc)
            return {wall - offsets[c - 1] * 1000LL - drift, offsets[c - 1]};
    return {wall - offsets[first] * 1000LL - drift, offsets[first]};
}

int MeterClockReader::offsetAt(const ClockMeasurement &anchor, qint64 utc) const
{
    return anchor.offset() + followedShift(m_changes, anchor.utc, utc);
}

MeterClockReader::Span MeterClockReader::span(int k) const
{
    const int n = int(m_measured.size());
    return {k > 0 ? &m_measured[k - 1] : nullptr, k < n ? &m_measured[k] : nullptr};
}

bool MeterClockReader::uncertain(int k) const
{
    const Span s = span(k);
    return s.start && s.end && changedElsewhere(*s.start, *s.end, m_changes);
}

qint64 MeterClockReader::endWall(int k) const
{
    const Span s = span(k);
    // What the clock of the span's start shows at the end's moment.
    const qint64 carried =
        s.start ? s.end->utc + offsetAt(*s.start, s.end->utc) * 1000LL + s.start->driftMs()
        : !m_unanchored.isEmpty()
            ? s.end->utc + m_unanchored[stretchOf(s.end->utc)] * 1000LL
            : s.end->utc +
                  m_zone.zone().offsetFromUtc(QDateTime::fromMSecsSinceEpoch(s.end->utc, QTimeZone::utc())) * 1000LL;
    if (s.end->set)
        return carried;
    // An uncertain span's records run on at the earlier offset until its
    // clock would reach the end, unless they are known to be at the later
    // one already: then they end where the measurement found the clock.
    return uncertain(k) && !(k == m_span && m_later) ? std::max(s.end->wall, carried) : s.end->wall;
}

ClockReading MeterClockReader::readIn(int k, qint64 wall, bool later)
{
    const Span s = span(k);
    // A corrected time is taken from the middle of the second the clock
    // showed, as the measurements are; an uncorrected one is the time written.
    const auto at = [this, wall](const ClockMeasurement &m, qint64 drift, bool uncertain) {
        const qint64 shown = wall + (drift != 0 ? 500 : 0);
        const ClockSource source = m.set ? ClockSource::Set : m.sky ? ClockSource::Sky : ClockSource::Measured;
        if (!m_followed || uncertain)
            return ClockReading{shown - m.offset() * 1000LL - drift, m.offset(), uncertain, source};
        const WallInstant read = readStretches(anchoredOffsets(m.utc, m.offset()), shown, drift);
        return ClockReading{read.utc, read.offset, false, read.offset == m.offset() ? source : ClockSource::Store};
    };
    const ClockSource unanchored = m_told ? ClockSource::Store : ClockSource::Zone;
    if (!s.start) {
        if (!s.end || s.end->set) {
            const WallInstant read = !m_unanchored.isEmpty() ? readStretches(m_unanchored, wall, 0) : m_zone.read(wall);
            return {read.utc, read.offset, false, unanchored};
        }
        // How the clock drifted before its first measurement nobody knows:
        // the time it wrote, at the offset measured.
        return at(*s.end, 0, false);
    }
    if (!s.end || s.end->set)
        return at(*s.start, corrected(s.start->driftMs()), false);
    if (uncertain(k))
        return later ? at(*s.end, corrected(s.end->driftMs()), true)
                     : at(*s.start, corrected(s.start->driftMs()), true);
    // One offset from start to end: the drift grows linearly between them.
    const qint64 from = s.start->driftMs(), to = s.end->driftMs();
    if (std::max(std::llabs(from), std::llabs(to)) < kDriftCorrectedFromMs)
        return at(*s.start, 0, false);
    const qint64 length = s.end->wall - s.start->wall;
    const double share = length > 0 ? std::clamp(double(wall - s.start->wall) / double(length), 0.0, 1.0) : 1.0;
    return at(*s.start, from + std::llround(share * double(to - from)), false);
}

ClockReading MeterClockReader::read(qint64 wall, qint32 number)
{
    const int n = int(m_measured.size());
    if (n == 0) {
        const WallInstant read = !m_unanchored.isEmpty() ? readStretches(m_unanchored, wall, 0) : m_zone.read(wall);
        m_lastWall = wall;
        m_lastUtc = read.utc;
        return {read.utc, read.offset, false, m_told ? ClockSource::Store : ClockSource::Zone};
    }
    // A set whose store's count tells: the records numbered from it on
    // came after it, those below it before.
    const auto countTells = [&](int k, bool after) {
        const ClockMeasurement &end = m_measured[k];
        return end.set && end.records >= 0 && number >= 0 && (number >= end.records) == after;
    };
    const auto passTo = [this](int k) {
        if (k > m_span) {
            m_span = k;
            m_later = false;
        }
    };
    for (int k = m_span; k < n; ++k)
        if (countTells(k, true))
            passTo(k + 1);
    // A time that goes back was written after the clock was set back: past
    // the next set.
    if (m_lastWall != std::numeric_limits<qint64>::min() && wall < m_lastWall)
        for (int k = m_span; k < n; ++k)
            if (m_measured[k].set) {
                if (!countTells(k, false))
                    passTo(k + 1);
                break;
            }
    // In a span whose clock was set elsewhere, a time that goes back was
    // written after the set: at the later offset.
    if (uncertain(m_span) && !m_later && m_lastWall != std::numeric_limits<qint64>::min() && wall < m_lastWall - kFitMs)
        m_later = true;
    while (m_span < n && !countTells(m_span, false) && wall >= endWall(m_span))
        passTo(m_span + 1);
    ClockReading reading = readIn(m_span, wall, m_later);
    if (uncertain(m_span) && !m_later) {
        // Its clock was set between the two measurements: a time that read
        // at the earlier offset falls outside the span, or before the record
        // logged ahead of it, and fits at the later one, was written after.
        const Span s = span(m_span);
        const qint64 from = std::max(s.start->utc, m_lastUtc) - kFitMs, to = s.end->utc + kFitMs;
        if (reading.utc < from || reading.utc > to) {
            const ClockReading later = readIn(m_span, wall, true);
            if (later.utc >= from && later.utc <= to) {
                m_later = true;
                reading = later;
            }
        }
    }
    m_lastWall = wall;
    m_lastUtc = reading.utc;
    return reading;
}

void MeterClockReader::after(qint64 wall, qint64 utc)
{
    m_lastWall = wall;
    m_lastUtc = utc;
    m_zone.after(utc);
    m_span = 0;
    while (m_span < int(m_measured.size()) && m_measured[m_span].utc <= utc)
        ++m_span;
    m_later = false;
    if (uncertain(m_span)) {
        const Span s = span(m_span);
        const qint64 shift = wall - utc;
        m_later = std::llabs(shift - (s.end->offset() * 1000LL + corrected(s.end->driftMs()))) <
                  std::llabs(shift - (s.start->offset() * 1000LL + corrected(s.start->driftMs())));
    }
}
