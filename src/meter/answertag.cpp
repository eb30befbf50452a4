/*
 * Tells from an answer's first field which command it belongs to, so that a late answer to another
 * request can be recognised. One table pairs commands with tags: tagOf finds the command's own
 * tag, and the checks compare the first field with it or with the others. A command without an
 * entry has no tag, and its answers count neither as stale nor as its own.
 */
#include "meter/answertag.h"

#include "meter/answerfields.h"

#include <array>

namespace {
struct Tagged {
    const char *command; // exact command, or the record request's prefix
    const char *tag;
};
constexpr std::array<Tagged, 7> kTagged{{
    {"ix", "i"},
    {"rx", "r"},
    {"LIx", "LI"},
    {"Lmx", "Lm"},
    {"L1x", "L1"},
    {"Lcx", "Lc"},
    {"L4", "L4"},
}};

// The first field by the answer field rule, without cutting the whole line.
QByteArray firstField(const QByteArray &answer)
{
    const qsizetype n = answer.size();
    qsizetype i = 0;
    while (i < n && uchar(answer[i]) <= 32)
        ++i;
    // Only a quoted field needs the full quote rules; others are cut out directly below.
    if (i < n && answer[i] == '"')
        return answerFields(QString::fromLatin1(answer)).value(0).toLatin1();
    const qsizetype start = i;
    while (i < n && uchar(answer[i]) > 32 && answer[i] != ',')
        ++i;
    return answer.mid(start, i - start);
}

const char *tagOf(const QByteArray &command)
{
    for (const Tagged &entry : kTagged) {
        const bool recordRequest = qstrcmp(entry.command, "L4") == 0;
        // Record requests vary in their middle part: L412x matches, while L4x, with nothing
        // between prefix and x, gets no tag.
        if (recordRequest ? command.startsWith("L4") && command.endsWith('x') && command.size() > 3
                          : command == entry.command)
            return entry.tag;
    }
    return nullptr;
}
} // namespace

bool isStaleAnswer(const QByteArray &command, const QByteArray &answer)
{
    const char *own = tagOf(command);
    if (!own)
        return false;
    const QByteArray first = firstField(answer);
    // The whole field must equal another entry's tag: for rx, a first field of L1 is stale, while
    // r or 12 is not.
    for (const Tagged &entry : kTagged)
        if (qstrcmp(entry.tag, own) != 0 && first == entry.tag)
            return true;
    return false;
}

bool hasAnswerTag(const QByteArray &command)
{
    return tagOf(command) != nullptr;
}

bool carriesOwnTag(const QByteArray &command, const QByteArray &answer)
{
    const char *own = tagOf(command);
    return own && firstField(answer) == own;
}
