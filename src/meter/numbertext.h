#pragma once

#include <QString>
#include <QtGlobal>

// Conversions of the number texts that meters send and users type.
// Invalid text never raises: it yields the caller's default.

// Signed 32-bit decimal integer. Leading blanks are skipped, an optional sign
// is allowed; anything else (a unit letter, a trailing blank, an empty text,
// a value outside 32 bits) gives the default.
qint32 toInt32(const QString &text, qint32 defaultValue);

// Decimal number with a full stop as separator, blanks at both ends ignored,
// whatever the desktop's locale. Invalid text gives the default.
double toDecimal(const QString &text, double defaultValue);
