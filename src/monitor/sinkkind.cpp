/*
 * Answers from the file system's permissions alone, creating and opening nothing, so that a path
 * can be examined ahead of its use.
 */
#include "monitor/sinkkind.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

QString writableProblem(const QString &file)
{
    const QFileInfo info(file);
    // An existing file is judged by its own permission alone; the folder matters only for a file
    // still to be created.
    if (info.exists())
        return ::access(QFile::encodeName(file).constData(), W_OK) == 0 ? QString()
                                                                        : file + QStringLiteral(": cannot be written");
    const QString folder = info.absolutePath();
    if (!QFileInfo(folder).isDir())
        return file + QStringLiteral(": its folder ") + folder + QStringLiteral(" does not exist");
    // Creating a file takes search permission on the folder as well as write permission.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return file + QStringLiteral(": its folder ") + folder + QStringLiteral(" cannot be written");
    return {};
}

QString readableProblem(const QString &file)
{
    return ::access(QFile::encodeName(file).constData(), R_OK) == 0 ? QString()
                                                                    : file + QStringLiteral(": cannot be read");
}
