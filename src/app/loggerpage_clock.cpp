// The Data Logging page's clock: the meter's beside this computer's, what
// its offset and drift are, and setting it.

#include "app/archiveactions.h"
#include "app/loggerpage.h"
#include "logger/loggerformat.h"
#include "meter/commands.h"
#include "meter/meterclock.h"

#include <QLabel>
QCoro::Task<> LoggerPage::clockDisplay(QDateTime instant)
{
    const auto clock = co_await loggerSend(MeterCommand::MeterClock);
    if (!clock)
        co_return;
    ui.UnitClock->setText(unitClockText(*clock));
    ui.PCClock->setText(pcClockText(instant));
    // What the meter's clock does against this computer's, as the answer came.
    const QDateTime answered = m_host.pcTime();
    if (const auto measured = clockMeasurement(*clock, answered.toMSecsSinceEpoch())) {
        ui.ClockOffset->setText(meterClockText(*measured, answered.offsetFromUtc()));
        // The warning, else what the archive's store and sky showed of the
        // clock at the last sync.
        const QString warning =
            meterClockWarning(*measured, answered.offsetFromUtc(), QStringLiteral("Set corrects it."));
        const QString said = warning.isEmpty() ? m_archive.clockWitness() : warning;
        // Whole in its tool tip and to assistive tools where the line cannot hold it.
        ui.ClockWarning->setText(
            ui.ClockWarning->fontMetrics().elidedText(said, Qt::ElideRight, ui.ClockWarning->width()));
        ui.ClockWarning->setToolTip(said);
        ui.ClockWarning->setAccessibleDescription(said);
    } else {
        ui.ClockOffset->clear();
        ui.ClockWarning->clear();
    }
}

QCoro::Task<> LoggerPage::setClock(QDateTime instant)
{
    // A set the meter confirmed is kept in the archive as a measurement:
    // its records from now on are read at the offset it set.
    const QString command = clockCommand(instant);
    const auto answer = co_await loggerSend(command);
    if (answer && answer->startsWith(settingEcho(command)))
        co_await m_archive.noteClockSet(clockSetMeasurement(instant.toMSecsSinceEpoch(), instant.timeZone()));
}
