#include "firmware/firmwarefile.h"

#include <QBuffer>
#include <QFile>
#include <QIODevice>

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The record's bytes, or nothing when the line is not a colon and hex pairs.
std::optional<QByteArray> recordBytes(const QByteArray &line)
{
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve((line.size() - 1) / 2);
    for (qsizetype i = 1; i < line.size(); i += 2) {
        const int high = hexValue(line[i]);
        const int low = hexValue(line[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.append(char(high * 16 + low));
    }
    return bytes;
}
} // namespace

std::optional<QByteArray> FirmwareLines::next()
{
    const bool first = !m_started;
    m_started = true;
    if (m_failed || (!first && m_file.atEnd()))
        return std::nullopt;
    QByteArray line;
    char c = 0;
    while (m_file.getChar(&c)) {
        if (c == '\n')
            return line;
        if (c == '\r') {
            char next = 0;
            if (m_file.peek(&next, 1) == 1 && next == '\n')
                m_file.getChar(&next);
            return line;
        }
        line.append(c);
    }
    if (!m_file.atEnd())
        m_failed = true; // a read that failed, not the end of the file
    return m_failed ? std::nullopt : std::optional<QByteArray>(line);
}

bool isIntelHexRecord(const QByteArray &line)
{
    const auto bytes = recordBytes(line);
    if (!bytes)
        return false;
    const int count = uchar(bytes->at(0));
    const int type = uchar(bytes->at(3));
    if (bytes->size() != count + 5 || type > 5)
        return false;
    int sum = 0;
    for (const char byte : *bytes)
        sum += uchar(byte);
    return sum % 256 == 0;
}

bool isEndOfFileRecord(const QByteArray &line)
{
    const auto bytes = recordBytes(line);
    return bytes && isIntelHexRecord(line) && uchar(bytes->at(3)) == 1;
}

FirmwareCheck checkFirmwareFile(QIODevice &file)
{
    FirmwareCheck check;
    FirmwareLines lines(file);
    bool endOfFile = false;
    while (const auto line = lines.next()) {
        ++check.lines;
        check.content.append(*line);
        if (line->isEmpty())
            continue;
        if (!isIntelHexRecord(*line)) {
            check.badLine = check.lines;
            return check;
        }
        if (isEndOfFileRecord(*line))
            endOfFile = true;
    }
    check.readFailed = lines.failed();
    if (!endOfFile)
        check.badLine = check.lines;
    return check;
}

FirmwareCheck readFirmwareFile(const QString &path)
{
    FirmwareCheck check;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        check.readFailed = true;
        check.error = file.errorString();
        return check;
    }
    if (file.size() > kFirmwareFileMaxBytes) {
        check.tooLarge = true;
        return check;
    }
    // A device or a pipe tells no size: read one byte past the limit.
    QByteArray data = file.read(kFirmwareFileMaxBytes + 1);
    if (data.size() > kFirmwareFileMaxBytes) {
        check.tooLarge = true;
        return check;
    }
    if (file.error() != QFileDevice::NoError) {
        check.readFailed = true;
        check.error = file.errorString();
        return check;
    }
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return checkFirmwareFile(buffer);
}
