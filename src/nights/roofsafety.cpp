/*
 * Judges from one meter's readings and the computed sun whether a roof may open, and turns the
 * verdict into JSON. observe() feeds the state: it keeps the window of readings and flips
 * m_skyOpen once enough readings in a row disagree with it. judge() changes nothing; it gathers
 * reasons from the sun, daylight, silence and that state, and one reason against opening is enough
 * to shut the roof. Readings must come in time order, since the newest is taken from the end of
 * the list.
 */
#include "nights/roofsafety.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

RoofSafety::RoofSafety(const Site &site, const SafetyRules &rules, qint64 slotMs)
    : m_site(site), m_rules(rules), m_slotMs(std::max<qint64>(1, slotMs))
{}

QStringList RoofSafety::skyReasons() const
{
    QStringList why;
    const std::optional<SkyLine> line = fitSkyLine(m_recent);
    if (!line) {
        why << QStringLiteral("too few readings in the last %1 minutes to judge the sky (%2 of %3)")
                   .arg(kClearHalfWindowMs / 60000)
                   .arg(m_recent.size())
                   .arg(kClearLeastReadings);
        // Without a line there is no spread to test; this reason alone makes observe() count the
        // reading against an open sky.
        return why;
    }
    if (!line->steady())
        why << QStringLiteral("clouds: the readings of the last %1 minutes spread %2 mpsas (clear at most %3)")
                   .arg(kClearHalfWindowMs / 60000)
                   .arg(line->spread, 0, 'f', 2)
                   .arg(kClearSpreadMpsas, 0, 'f', 2);
    const double latest = m_recent.last().second;
    // A larger mpsas is a darker sky: with a limit of 20, 19.5 is too bright and 20 itself passes.
    if (m_rules.darkerThan && latest < *m_rules.darkerThan)
        why << QStringLiteral("the sky is too bright: %1 mpsas (at least %2)")
                   .arg(latest, 0, 'f', 2)
                   .arg(*m_rules.darkerThan, 0, 'f', 2);
    return why;
}

void RoofSafety::observe(qint64 utc, std::optional<double> mpsas)
{
    // A missed slot leaves the window and the streak alone; silence shows only as m_lastAnswer
    // ages in judge().
    if (!mpsas)
        return;
    m_lastAnswer = utc;
    m_recent << std::pair{utc, *mpsas};
    // The reading just added is not older than its own limit, so the list keeps at least one
    // entry.
    while (!m_recent.isEmpty() && m_recent.first().first < utc - kClearHalfWindowMs)
        m_recent.removeFirst();
    const bool open = skyReasons().isEmpty();
    // With hysteresis 3 and a shut sky, clear readings count 1, 2, 3 and the third opens it; one
    // cloudy reading between them sets the count back to 0.
    m_streak = open == m_skyOpen ? 0 : m_streak + 1;
    if (m_streak >= m_rules.hysteresis) {
        m_skyOpen = open;
        m_streak = 0;
    }
}

QString RoofSafety::daylightReason(qint64 now, double sun) const
{
    // An old reading is no proof of daylight now; judge() reports the silence by the same limit.
    if (m_recent.isEmpty() || !m_lastAnswer || now - *m_lastAnswer > m_slotMs * m_rules.answeredSlots)
        return {};
    const double latest = m_recent.last().second;
    const bool daylight = latest <= m_rules.brightLimit;
    // Brighter than a night can be, with the sun computed well down (twilight
    // above it may read brighter, for rules that open in it).
    if (!daylight && (latest >= kBrightestNightMpsas || sun >= kNightSunBelow))
        return {};
    QString why = daylight ? QStringLiteral("the sky reads as daylight (%1 mpsas)").arg(latest, 0, 'f', 2)
                           : QStringLiteral("the sky is brighter than any night (%1 mpsas, a night reads darker than "
                                            "%2)")
                                 .arg(latest, 0, 'f', 2)
                                 .arg(kBrightestNightMpsas, 0, 'f', 0);
    // The almanac and the meter disagree: one of the site, the clock or a
    // light beside the meter is wrong, and the roof stays shut.
    if (sun < m_rules.sunBelow)
        why += QStringLiteral(" although the sun should be %1° down: check the site's longitude and the clock")
                   .arg(-sun, 0, 'f', 0);
    return why;
}

SafetyVerdict RoofSafety::judge(qint64 now) const
{
    SafetyVerdict verdict;
    // The time of the reading judged: a document that stops changing shows its age.
    verdict.at = m_lastAnswer.value_or(now);
    QStringList why;
    const double sun = sunAltitude(m_site, now);
    if (sun >= m_rules.sunBelow)
        why << QStringLiteral("the sun is at %1 degrees (open below %2)").arg(sun, 0, 'f', 1).arg(m_rules.sunBelow);
    const QString daylight = daylightReason(now, sun);
    if (!daylight.isEmpty())
        why << daylight;
    if (!m_lastAnswer)
        why << QStringLiteral("no reading from the meter yet");
    else if (now - *m_lastAnswer > m_slotMs * m_rules.answeredSlots)
        why << QStringLiteral("the meter has not answered for %1 s (at most %2 slots)")
                   .arg((now - *m_lastAnswer) / 1000)
                   .arg(m_rules.answeredSlots);
    // A bright sky is not clouds: its reason is said above.
    const QStringList sky = m_lastAnswer && daylight.isEmpty() ? skyReasons() : QStringList();
    if (!m_skyOpen && daylight.isEmpty()) {
        why << sky;
        // The readings are clear but the streak is still short of the hysteresis, so say how far
        // it has got.
        if (sky.isEmpty() && m_lastAnswer)
            why << QStringLiteral("the sky has been clear for %1 of %2 readings in a row")
                       .arg(m_streak)
                       .arg(m_rules.hysteresis);
    }
    // Settled before the note below is added, so clouds that have not yet outlasted the hysteresis
    // are reported without shutting the roof.
    verdict.openOk = m_skyOpen && why.isEmpty();
    // (A daylight sky is in `why`: never open.)
    if (verdict.openOk && !sky.isEmpty())
        why << QStringLiteral("still open: %1 (closes after %2 readings in a row, seen %3)")
                   .arg(sky.join(QStringLiteral("; ")))
                   .arg(m_rules.hysteresis)
                   .arg(m_streak);
    verdict.reasons = why.join(QStringLiteral("; "));
    return verdict;
}

QByteArray safetyJson(const SafetyVerdict &verdict)
{
    const QJsonObject status{{"open_ok", verdict.openOk ? 1 : 0}, {"reasons", verdict.reasons}};
    // The pattern's Z is literal text, so the time must already be in UTC; milliseconds are
    // dropped.
    const QJsonObject document{{"timestamp_utc", QDateTime::fromMSecsSinceEpoch(verdict.at, QTimeZone::utc())
                                                     .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"))},
                               {"roof_status", status}};
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}
