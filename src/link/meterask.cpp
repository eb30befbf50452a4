/*
 * Sends a meter one command at a time, with the link opened and closed around each exchange unless
 * a caller holds it. A missing answer leaves its command on record, and the reason is worked out
 * afterwards from the link's last opening. The version request runs on callbacks alone.
 */
#include "link/meterask.h"

MeterAsk::MeterAsk(const LinkSettings &settings, int timeoutMs)
    : m_settings(settings), m_timeoutMs(timeoutMs), m_link([this] { return m_settings; })
{
    // TCP exchanges ignore the time-out passed with each command and wait this one.
    m_link.setTcpTimeout(timeoutMs);
    m_link.setDiagnosticsOnStdout(false);
    QObject::connect(&m_link, &MeterLink::statusMessage, &m_link, [this](const QString &text) { m_status = text; });
}

QCoro::Task<std::optional<QString>> MeterAsk::ask(QString command)
{
    const MeterLink::Exchange reply = co_await m_link.exchange(command, false, m_timeoutMs, true);
    if (!reply.answered) {
        // Stays set after later successes; an empty answer line does not count as unanswered.
        m_unanswered = command;
        co_return std::nullopt;
    }
    co_return reply.answer;
}

QString MeterAsk::whyUnanswered() const
{
    if (const QString &failure = m_link.openFailure(); !failure.isEmpty())
        return (isSerialKind(m_settings.kind) ? QStringLiteral("cannot open: ") : QStringLiteral("cannot connect: ")) +
               failure;
    return QStringLiteral("nothing in %1 ms").arg(m_timeoutMs);
}

QCoro::Task<VersionAnswer> askVersion(std::function<QCoro::Task<QString>()> ask, std::function<bool()> askAgain)
{
    VersionAnswer version = parseVersion(co_await ask());
    // Without askAgain the second request is always allowed.
    if (!version.valid && (!askAgain || askAgain()))
        version = parseVersion(co_await ask());
    co_return version;
}
