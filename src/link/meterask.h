#pragma once

#include "link/connection.h"
#include "link/meterlink.h"
#include "meter/version.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// One meter asked one command at a time, quiet on standard output: the
// answer line, or nothing when none came, and in a few words why not.
// What the command line and the monitor both talk to a meter through.
class MeterAsk
{
public:
    MeterAsk(const LinkSettings &settings, int timeoutMs);
    MeterAsk(const MeterAsk &) = delete;
    MeterAsk &operator=(const MeterAsk &) = delete;

    // The answer line, or nothing when none came.
    QCoro::Task<std::optional<QString>> ask(QString command);
    // Why the last exchange got no answer: "cannot connect: Connection
    // refused", "cannot open: Permission denied", "nothing in 1000 ms".
    QString whyUnanswered() const;
    // The last command that got no answer, and the link's last status line.
    bool anyUnanswered() const { return !m_unanswered.isEmpty(); }
    const QString &unanswered() const { return m_unanswered; }
    const QString &status() const { return m_status; }

    MeterLink &link() { return m_link; }
    const MeterLink &link() const { return m_link; }
    const LinkSettings &settings() const { return m_settings; }
    int timeoutMs() const { return m_timeoutMs; }

private:
    LinkSettings m_settings;
    int m_timeoutMs;
    MeterLink m_link;
    QString m_status;
    QString m_unanswered;
};

// The meter's version, asked again once when the first answer is no
// version (a meter just woken may answer with what it had waiting). `ask`
// sends the version request and gives the answer line (empty when none
// came); `askAgain`, when given, may forbid the second request (the
// asker's view moved on).
QCoro::Task<VersionAnswer> askVersion(std::function<QCoro::Task<QString>()> ask, std::function<bool()> askAgain = {});
