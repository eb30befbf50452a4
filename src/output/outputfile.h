#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

// Where a file the program writes for the user goes, one rule for every
// writer (a retrieval, an export, a report, a recording). "-" is standard
// output, file descriptor 1 as it is (appended to, a socket, a terminal). A
// regular file, or a new name, is written beside it and renamed over it
// once whole, so a good file is never replaced by a torn or empty one; a
// symbolic link is followed to what it names, which gets the same
// treatment. A device, a FIFO or another file that is not regular is
// written where it is: renaming over it would replace the node itself.
struct OutputTarget {
    bool toStdout = false;
    bool direct = false; // written where it is, no rename
    QString written;     // the path written: NAME.part, or the device itself
    QString finalName;   // what NAME.part is renamed to when whole
};
OutputTarget outputTarget(const QString &out);

// Why `out` cannot be written, before anything is: a folder that is not
// there or refuses new files, a file or device that refuses writing, a
// folder named as the file. Empty when it can be tried.
QString outputProblem(const QString &out);

// A file written whole by its target's rule, for writers that hand a
// QIODevice to a library (an image, an SVG). Nothing is in place until
// commit(); an object dropped without it leaves what was there before.
class OutputFile
{
public:
    explicit OutputFile(const QString &out);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool open();
    QIODevice *device() const;
    // Puts the file in place (or flushes the device); false on failure.
    bool commit();
    void cancel();
    // The system's words for what failed.
    QString errorString() const;

private:
    QString m_out;
    OutputTarget m_target;
    std::unique_ptr<QIODevice> m_device;
    QString m_error;
};

// Writes `data` to `out` whole by its target's rule; the system's reason
// when it could not, empty when it was written.
QString writeOutput(const QString &out, const QByteArray &data);

// Appends `row` to the file open on `fd` whole or not at all: a write cut
// short (a full disk, a size limit) is taken back off a regular file, so the
// file ends with whole rows. The system's reason when it failed.
QString appendWhole(int fd, const QByteArray &row);
