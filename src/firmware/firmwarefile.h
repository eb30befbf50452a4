#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class QIODevice;

// The lines of a firmware file, read one at a time: a line ends at LF, CR or
// CR LF, and its end is not part of it. An empty file is one empty line;
// a line end at the very end starts no further line.
class FirmwareLines
{
public:
    explicit FirmwareLines(QIODevice &file) : m_file(file) {}

    // The next line; nothing at the end of the file or after a read error.
    std::optional<QByteArray> next();
    bool failed() const { return m_failed; }

private:
    QIODevice &m_file;
    bool m_started = false;
    bool m_failed = false;
};

// Whether one line is an Intel HEX record: a colon, then pairs of hex digits
// (either case) holding the byte count, a 16-bit address, a record type 00
// to 05, as many data bytes as counted and a checksum that makes all the
// record's bytes add up to 0 modulo 256.
bool isIntelHexRecord(const QByteArray &line);
bool isEndOfFileRecord(const QByteArray &line);

// Reads the whole file once: the lines a load sends, in order, and the
// first line that keeps it from being loaded (counting from 1): a non-empty
// line that is no record, or the last line when no end-of-file record came.
// The check stops at the first bad line. An empty file counts one line and
// fails at it.
struct FirmwareCheck {
    int lines = 0;
    QList<QByteArray> content; // every line read, blank ones included, without their ends
    std::optional<int> badLine;
    bool readFailed = false;
    bool tooLarge = false;
    QString error; // the system's words for a file that could not be read
};
FirmwareCheck checkFirmwareFile(QIODevice &file);

// No firmware file for these meters comes near this size; a larger file
// (or a device that never ends) is refused before anything is read whole.
constexpr qint64 kFirmwareFileMaxBytes = 4 * 1024 * 1024;
// Opens and reads the file at `path` once, and checks it: what is sent is
// what was checked. Runs on any thread; it touches nothing shared.
FirmwareCheck readFirmwareFile(const QString &path);
