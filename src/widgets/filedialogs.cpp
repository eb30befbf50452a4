#include "widgets/filedialogs.h"

#include "settings/settings.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

namespace {
// A dialog of its own for one choice, deleted once it closes.
QFileDialog *newFileDialog(QWidget *parent, const char *objectName, const QString &title)
{
    auto *dialog = new QFileDialog(parent, title);
    dialog->setObjectName(QLatin1String(objectName));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}
} // namespace

QFileDialog *rememberingFileDialog(QWidget *parent, const char *objectName, const QString &title, QString *folder)
{
    QFileDialog *dialog = newFileDialog(parent, objectName, title);
    if (!folder->isEmpty())
        dialog->setDirectory(*folder);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, folder](int result) {
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            *folder = QFileInfo(dialog->selectedFiles().first()).absolutePath();
    });
    return dialog;
}

QFileDialog *savingFileDialog(QWidget *parent, const char *objectName, const QString &title, const QString &kind,
                              QStandardPaths::StandardLocation fallback, const QString &proposed)
{
    QFileDialog *dialog = newFileDialog(parent, objectName, title);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    QString folder = settings::savedFolder(kind);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QStandardPaths::writableLocation(fallback);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    dialog->setDirectory(folder);
    dialog->selectFile(QDir(folder).filePath(proposed));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [kind](const QString &name) { settings::setSavedFolder(kind, QFileInfo(name).absolutePath()); });
    return dialog;
}

QString proposedFileName(const QString &title, QDate firstNight, QDate lastNight, const QString &suffix)
{
    static const QRegularExpression meter(QStringLiteral("^meter (\\d+)"));
    QString who;
    if (const QRegularExpressionMatch match = meter.match(title); match.hasMatch())
        who = QStringLiteral("meter-") + match.captured(1);
    else
        who = QFileInfo(title.section(QStringLiteral(", "), 0, 0)).completeBaseName();
    QString when;
    if (firstNight.isValid() && firstNight == lastNight)
        when = QStringLiteral("night-") + firstNight.toString(Qt::ISODate);
    else if (firstNight.isValid() && lastNight.isValid())
        when = QStringLiteral("nights-%1-to-%2").arg(firstNight.toString(Qt::ISODate), lastNight.toString(Qt::ISODate));
    QStringList parts;
    for (const QString &part : {who, when})
        if (!part.isEmpty())
            parts << part;
    QString name = parts.isEmpty() ? QStringLiteral("sky") : parts.join(u'_');
    static const QRegularExpression unsafe(QStringLiteral("[/\\\\:*?\"<>|\\x00-\\x1f]"));
    name.replace(unsafe, QStringLiteral("-"));
    if (name.startsWith(u'.'))
        name.prepend(u'-');
    return name + u'.' + suffix;
}
