// libFuzzer target: the answer field rule, the parsers of the version,
// reading and lock answers, and the late-answer rule, over arbitrary answers.

#include "meter/answerfields.h"
#include "meter/answertag.h"
#include "meter/lock.h"
#include "meter/reading.h"
#include "meter/version.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString answer = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));

    // Every field but a trailing empty one takes at least one character.
    if (answerFields(answer).size() > answer.size() + 1 || answerFields(answer, u' ').size() > answer.size() + 1)
        __builtin_trap();

    const VersionAnswer version = parseVersion(answer);
    if (version.valid && versionLines(version, 1).size() != 4)
        __builtin_trap();

    for (const qint32 model : {0, 1, 3, 4, 8})
        readingLines(answer, model);

    lockState(answer);

    isStaleAnswer(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), answer.toLatin1());
    return 0;
}
