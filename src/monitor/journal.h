#pragma once

#include <QString>

// How much a line of the monitor matters, as syslog and the journal rank
// it (sd-daemon's <N> prefixes).
enum class LinePriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes one line of `velmora monitor` to standard error, as it is on a
// terminal. When standard error is the journal (JOURNAL_STREAM names it),
// the line carries its priority; a line about one meter goes to the
// journal natively when it can, with the meter's name in the field METER
// (journalctl METER=roof), and with the prefix otherwise.
void monitorLine(LinePriority priority, const QString &text, const QString &meter = {});

// The same without the program's name before it.
void monitorPlainLine(LinePriority priority, const QString &text);

// Whether standard error is the journal.
bool stderrIsJournal();
