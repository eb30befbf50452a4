#include "monitor/meterhealth.h"

#include "logger/loggerformat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

QString healthName(HealthState state)
{
    switch (state) {
    case HealthState::Starting:
        return QStringLiteral("starting");
    case HealthState::Answering:
        return QStringLiteral("answering");
    case HealthState::Silent:
        return QStringLiteral("silent");
    case HealthState::Unreadable:
        return QStringLiteral("unreadable");
    case HealthState::Stuck:
        return QStringLiteral("stuck");
    case HealthState::Daylight:
        return QStringLiteral("daylight");
    }
    return {};
}

MeterHealth::MeterHealth(HealthRules rules, std::optional<Site> site) : m_rules(rules), m_site(std::move(site)) {}

namespace {
bool sameReading(const ReadingValues &a, const ReadingValues &b)
{
    return a.mpsas == b.mpsas && a.frequencyHz == b.frequencyHz && a.counter == b.counter && a.periodS == b.periodS &&
           a.temperatureC == b.temperatureC;
}

QString number(double value, int decimals)
{
    return QLocale::c().toString(value, 'f', decimals);
}
} // namespace

MeterHealth::Verdict MeterHealth::judge(const SlotOutcome &slot)
{
    if (!slot.reading) {
        if (!slot.answered)
            return {HealthState::Silent, slot.detail.isEmpty() ? QStringLiteral("no answer")
                                                               : QStringLiteral("no answer (") + slot.detail + u')'};
        return {HealthState::Unreadable, QStringLiteral("not a reading: ") + slot.detail};
    }
    const ReadingValues &reading = *slot.reading;
    m_sameReadings = m_last && sameReading(*m_last, reading) ? m_sameReadings + 1 : 1;
    if (m_sameReadings == 1)
        m_sameSince = slot.when;
    m_last = reading;
    m_lastReadingAt = slot.when;
    if (m_site && reading.mpsas <= m_rules.brightLimit &&
        sunAltitude(*m_site, slot.when.toMSecsSinceEpoch()) > kSunsetAltitude)
        return {HealthState::Daylight,
                QStringLiteral("at its bright limit (%1 mpsas) with the sun up").arg(number(reading.mpsas, 2))};
    if (m_sameReadings >= m_rules.stuckReadings && m_sameSince.msecsTo(slot.when) >= m_rules.stuckMs)
        return {HealthState::Stuck,
                QStringLiteral("the same reading %1 times since %2 (%3 mpsas, %4 C)")
                    .arg(m_sameReadings)
                    .arg(m_sameSince.toString(Qt::ISODate), number(reading.mpsas, 2), number(reading.temperatureC, 1))};
    return {HealthState::Answering, {}};
}

std::optional<HealthChange> MeterHealth::observe(const SlotOutcome &slot)
{
    const Verdict verdict = judge(slot);
    if (verdict.state == m_state) {
        m_candidateSlots = 0;
        m_candidate = m_state;
        if (m_state != HealthState::Answering)
            m_reason = verdict.reason; // the latest words for the same trouble
        return std::nullopt;
    }
    if (verdict.state != m_candidate || m_candidateSlots == 0) {
        m_candidate = verdict.state;
        m_candidateSince = slot.when;
        m_candidateSlots = 0;
    }
    m_candidateReason = verdict.reason;
    ++m_candidateSlots;
    // A stuck meter has shown it over many readings already.
    const bool decided = m_state == HealthState::Starting || verdict.state == HealthState::Stuck ||
                         m_candidateSlots >= m_rules.holdSlots;
    if (!decided)
        return std::nullopt;
    HealthChange change{m_state, verdict.state, verdict.reason,
                        verdict.state == HealthState::Stuck ? m_sameSince : m_candidateSince};
    m_state = change.to;
    m_reason = change.reason;
    m_since = change.since;
    m_candidateSlots = 0;
    return change;
}

QByteArray healthJson(const QString &meter, const MeterHealth &health)
{
    const auto utc = [](const QDateTime &when) {
        return when.isValid() ? QJsonValue(isoWithOffset(when.toUTC())) : QJsonValue(QJsonValue::Null);
    };
    const QJsonObject object{{"meter", meter},
                             {"state", healthName(health.state())},
                             {"reason", health.reason()},
                             {"since", utc(health.since())},
                             {"last_reading", utc(health.lastReadingAt())}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
