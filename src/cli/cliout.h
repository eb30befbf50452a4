#pragma once

#include <QString>
#include <QTextStream>

// Standard output and standard error as text streams for the whole run.
inline QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}
inline QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// "velmora <command>: <message>" and the hint to its help; the usage exit code.
inline int usageError(const QString &command, const QString &message)
{
    err() << "velmora " << command << ": " << message << "\n"
          << "Try: velmora " << command << " --help\n"
          << Qt::flush;
    return 1;
}
