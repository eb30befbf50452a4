/*
 * Splits a line into fields in one pass, with a single index that moves only forward through
 * blanks, field and delimiter.
 */
#include "meter/answerfields.h"

namespace {
bool isBlankOrControl(QChar c)
{
    return c.unicode() <= 32;
}
} // namespace

QStringList answerFields(const QString &answer, QChar delimiter)
{
    QStringList fields;
    const qsizetype n = answer.size();
    qsizetype i = 0;
    const auto skipBlanks = [&] {
        while (i < n && isBlankOrControl(answer[i]))
            ++i;
    };

    skipBlanks();
    while (i < n) {
        QString field;
        if (answer[i] == u'"') {
            // The text "a""b" in its quotes gives a"b; without a closing quote the field runs to
            // the end of the answer.
            for (++i; i < n; ++i) {
                if (answer[i] != u'"') {
                    field += answer[i];
                } else if (i + 1 < n && answer[i + 1] == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    ++i; // the closing quote
                    break;
                }
            }
        } else {
            const qsizetype start = i;
            while (i < n && !isBlankOrControl(answer[i]) && answer[i] != delimiter)
                ++i;
            field = answer.mid(start, i - start);
        }
        fields << field;

        // When the delimiter is itself a blank it is consumed here, so several in a row make no
        // empty fields. With commas, a,,b gives a, an empty field and b.
        skipBlanks();
        if (i < n && answer[i] == delimiter) {
            ++i;
            skipBlanks();
            if (i == n)
                fields << QString(); // a delimiter at the end: one more, empty, field
        }
    }
    return fields;
}
