#pragma once

#include <QByteArray>

// The meter begins its answer to some commands by repeating the command's
// letters as the first field: "i" for "ix", "r" for "rx", "LI" for "LIx",
// "Lm" for "Lmx", "L1" for "L1x", "Lc" for "Lcx", "L4" for a record request
// ("L4" + number + "x"). For these commands an answer whose first field is
// another command's is a late answer to an earlier command, not this one's.
// Other commands (settings, firmware lines, ...) have no tag: nothing is
// stale for them.
bool isStaleAnswer(const QByteArray &command, const QByteArray &answer);

// True when `command` is one of those above.
bool hasAnswerTag(const QByteArray &command);
// True when `command` is one of those above and `answer` begins with its own
// tag: an answer to this kind of command, if not necessarily to this request.
bool carriesOwnTag(const QByteArray &command, const QByteArray &answer);
