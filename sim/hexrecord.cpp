/*
 * Measures, checks and builds record texts without keeping any state. A reader passes what has
 * arrived to expectedLength(), gathers that many characters and hands them to isValid(), on which
 * isEndOfFile() relies; make() goes the other way. Digits become numbers through byteAt(), where
 * -1 marks a character that is no digit.
 */
#include "hexrecord.h"

namespace hexrecord {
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

int byteAt(const QByteArray &record, int index)
{
    const int high = hexValue(record[1 + 2 * index]);
    const int low = hexValue(record[2 + 2 * index]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}
} // namespace

int expectedLength(const QByteArray &prefix)
{
    if (prefix.isEmpty())
        return 0;
    if (prefix[0] != ':')
        return -1;
    for (int i = 1; i < prefix.size() && i < 3; ++i)
        if (hexValue(prefix[i]) < 0)
            return -1;
    if (prefix.size() < 3)
        return 0;
    // Eleven is the colon, four header bytes and the checksum: ":10" gives 11 + 2 * 16 = 43
    // characters.
    return 11 + 2 * byteAt(prefix, 0);
}

bool isValid(const QByteArray &record)
{
    const int length = expectedLength(record);
    if (length <= 0 || record.size() != length)
        return false;
    // The checksum byte is summed too, so a good record comes to a multiple of 256.
    int sum = 0;
    for (int i = 0; i < (length - 1) / 2; ++i) {
        const int value = byteAt(record, i);
        if (value < 0)
            return false;
        sum += value;
    }
    return byteAt(record, 3) <= 5 && (sum & 0xff) == 0;
}

bool isEndOfFile(const QByteArray &record)
{
    return isValid(record) && byteAt(record, 3) == 1;
}

QByteArray make(quint8 type, quint16 address, const QByteArray &data)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xff));
    bytes.append(char(type));
    bytes.append(data);
    int sum = 0;
    for (char c : bytes)
        sum += quint8(c);
    // A sum of 1 gives FF; the outer mask turns 0x100 into 0.
    bytes.append(char((0x100 - (sum & 0xff)) & 0xff));
    return ':' + bytes.toHex().toUpper();
}

} // namespace hexrecord
