#pragma once

#include <QIODevice>
#include <QString>
#include <QTextStream>

// Standard output or standard error, written straight to the descriptor:
// nothing waits in a buffer of the C library, so what is printed reaches a
// file or a pipe as it is printed. Control characters are shown escaped
// ("\x1b"): text that came from a meter never drives a terminal. A reader
// that went away (a closed pipe) ends the program quietly, as command-line
// tools do, unless the program asked to end in order; any other failure is
// kept and told at the end.
class CliOutput : public QIODevice
{
public:
    explicit CliOutput(int fd);

    // The system's words for the first write that failed, empty when none did.
    QString failure() const;
    // A reader that went away becomes a failure like any other, for a run
    // that must end in order (SIGPIPE is ignored from then on).
    static void keepRunningOnBrokenPipe();

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    int m_fd;
    int m_error = 0;
};

// Standard output and standard error as text streams for the whole run.
QTextStream &out();
QTextStream &err();
// Writes `text` to standard error unescaped and at once: the program's own
// progress line, which redraws itself with a carriage return.
void progressLine(const QByteArray &text);

// "velmora <command>: <message>" and the hint to its help; the usage exit code.
int usageError(const QString &command, const QString &message);

// Where a command's --out goes: one rule for every writer (outputfile.h).
#include "output/outputfile.h"
