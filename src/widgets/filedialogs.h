#pragma once

#include <QDate>
#include <QStandardPaths>
#include <QString>

class QFileDialog;
class QWidget;

// A file dialog lists its folder and watches it for changes, with a file
// type looked up for every entry on the window's thread; kept for a
// window's lifetime, that work would run behind everything else the window
// does. So each choice gets a dialog of its own, deleted once it closes,
// that opens in `*folder` (when set) and remembers there the folder the
// file was chosen in. `folder` must outlive the dialog (a member of
// `parent`).
QFileDialog *rememberingFileDialog(QWidget *parent, const char *objectName, const QString &title, QString *folder);

// A dialog to save a file of `kind` ("image", "table"): it opens in the
// folder such a file was last saved in, in any run, else in `fallback`
// (Pictures, Documents), with `proposed` as the name, and remembers the
// folder of the name chosen.
QFileDialog *savingFileDialog(QWidget *parent, const char *objectName, const QString &title, const QString &kind,
                              QStandardPaths::StandardLocation fallback, const QString &proposed);

// A file name for what a plot shows: the meter ("meter-345") or the first
// file's name, then the night ("_night-2024-03-15") or the nights
// ("_nights-2024-03-10-to-2024-03-15"), then `suffix`. Characters a file
// name should not hold become '-'.
QString proposedFileName(const QString &title, QDate firstNight, QDate lastNight, const QString &suffix);
