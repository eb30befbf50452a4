// libFuzzer target: the answer field rule and the parsers of the version,
// reading, lock and logger answers, over arbitrary meter answers; and the
// firmware file check over arbitrary files.

#include "answerfields.h"
#include "answertag.h"
#include "battery.h"
#include "firmwarefile.h"
#include "lock.h"
#include "loggerformat.h"
#include "reading.h"
#include "version.h"

#include <QBuffer>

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
    if (const auto record = parseRecordAnswer(answer); record && recordViewerLines(0, *record).size() != 5)
        __builtin_trap();
    if (FixDate(answer).size() > 21)
        __builtin_trap();
    parseTriggerSettings(answer);
    if (const auto mode = parseTriggerMode(answer); mode && (*mode < 0 || *mode > 7))
        __builtin_trap();
    parseRecordCount(answer);
    unitClockText(answer);
    const QDateTime now(QDate(2024, 3, 15), QTime(13, 45, 7));
    for (int item = 0; item <= 7; ++item)
        estimateBatteryLife(answer, item, answer, answer, now);

    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    isIntelHexRecord(bytes);
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    const FirmwareCheck check = checkFirmwareFile(file);
    if (check.lines < 1 || (check.badLine && (*check.badLine < 1 || *check.badLine > check.lines)))
        __builtin_trap();
    return 0;
}
