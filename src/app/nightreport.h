#pragma once

#include <QStringList>

#include <qcoro/qcorotask.h>

// velmora-device-manager --report: one night's chart and summary written to
// a PNG or SVG file with no screen and no window, for a nightly job (cron).
// The records come from files (Retrieve All's format, the ISO format,
// velmora monitor's) or, with --meter, from the archive.
namespace nightreport {

// The exit codes: written; a usage error or a failure; no records that night.
enum Exit { Written = 0, Failed = 1, NoRecords = 2 };

// Whether the arguments ask for a report (then the window is never shown).
bool requested(int argc, char *argv[]);
// Makes the report the arguments (without the program's name) ask for,
// in the running event loop of a QApplication on the offscreen platform;
// the exit code.
QCoro::Task<int> run(QStringList arguments);

// The report's lines of the program's --help.
#define VELMORA_REPORT_USAGE                                                                                           \
    "  --report FILE... --night DATE --png OUT.png [--svg OUT.svg]\n"                                                  \
    "                  write the night's chart (with the two nights before it,\n"                                      \
    "                  twilight and the moon) and its summary to an image, with\n"                                     \
    "                  no display: DATE is the evening's date (YYYY-MM-DD) or\n"                                       \
    "                  'yesterday'. --meter SERIAL takes the records from the\n"                                       \
    "                  archive instead of files; --lat, --lon and --tz give the\n"                                     \
    "                  site (else the one set in the plot window). Exit 0 when\n"                                      \
    "                  written, 2 when the night has no records, 1 on an error\n"                                      \
    "  --report FILE... --year YYYY --png OUT.png [--svg OUT.svg]\n"                                                   \
    "                  write the year's hourglass (the nights across, the hours\n"                                     \
    "                  down, coloured by brightness) and jellyfish (the hours\n"                                       \
    "                  across, brightness up, coloured by how many readings)\n"                                        \
    "                  side by side to an image, as above (--meter too)\n"

} // namespace nightreport
