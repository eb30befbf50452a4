/*
 * Builds a self-deleting file dialog for the caller to configure and show, starting in the folder
 * last used.
 */
#include "filedialogs.h"

#include <QFileDialog>
#include <QFileInfo>

QFileDialog *rememberingFileDialog(QWidget *parent, const char *objectName, const QString &title, QString *folder)
{
    auto *dialog = new QFileDialog(parent, title);
    dialog->setObjectName(QLatin1String(objectName));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!folder->isEmpty())
        dialog->setDirectory(*folder);
    // Runs when the dialog closes, while its selection can still be read; cancelling leaves the
    // folder as it was.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, folder](int result) {
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            *folder = QFileInfo(dialog->selectedFiles().first()).absolutePath();
    });
    return dialog;
}
