#pragma once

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
