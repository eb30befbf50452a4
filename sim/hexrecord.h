#pragma once

#include <QByteArray>

// Intel HEX records as the firmware loader receives them: ':' then pairs of
// hexadecimal digits: byte count, 16-bit address, record type, data, checksum.
namespace hexrecord {

// Length the record starting in `prefix` will have once complete; 0 while
// too little has arrived to tell; -1 when the prefix cannot start a record.
int expectedLength(const QByteArray &prefix);

// True for one complete, well-formed record with a correct checksum.
bool isValid(const QByteArray &record);

// True for the end-of-file record (type 01).
bool isEndOfFile(const QByteArray &record);

// Builds a valid record; for tests and demos.
QByteArray make(quint8 type, quint16 address, const QByteArray &data);

} // namespace hexrecord
