/*
 * Shows the share done and, through timeLeftText(), the time left at the average pace since
 * start(), which has to come before advance() because it sets the total and the clock.
 */
#include "app/statusprogress.h"

StatusProgress::StatusProgress(QWidget *parent) : QProgressBar(parent)
{
    setObjectName(QStringLiteral("StatusProgress"));
    setAccessibleName(QStringLiteral("Progress"));
    setMaximumWidth(260);
    setTextVisible(true);
    hide();
}

QString StatusProgress::timeLeftText(qint64 doneCount, qint64 total, qint64 elapsedMs)
{
    if (doneCount <= 0 || total <= doneCount)
        return {};
    // Rounded up to whole seconds: 30 of 100 done in 18000 ms leaves 42000 ms, "0:42 left", while
    // 1 ms left still counts as a second.
    const qint64 seconds = (elapsedMs * (total - doneCount) / doneCount + 999) / 1000;
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    const QString time =
        h > 0 ? QString::asprintf("%lld:%02lld:%02lld", h, m, s) : QString::asprintf("%lld:%02lld", m, s);
    return time + QStringLiteral(" left");
}

void StatusProgress::start(qint64 total)
{
    m_total = total;
    m_clock.start();
    // The maximum is at least 1, because Qt shows a range of 0 to 0 as a busy indicator.
    setRange(0, int(std::max<qint64>(total, 1)));
    setValue(0);
    setFormat(QStringLiteral("%p%"));
    show();
}

void StatusProgress::advance(qint64 done)
{
    setValue(int(done));
    const QString left = timeLeftText(done, m_total, m_clock.elapsed());
    setFormat(left.isEmpty() ? QStringLiteral("%p%") : QStringLiteral("%p%  ") + left);
    setAccessibleDescription(left);
}

void StatusProgress::finish()
{
    hide();
    setAccessibleDescription({});
}
