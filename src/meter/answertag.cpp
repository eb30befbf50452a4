#include "meter/answertag.h"

#include "meter/answerfields.h"
#include "meter/commands.h"

#include <QList>

namespace {
// The commands whose answer begins with their tag: the command without its
// closing "x". The record request is tagged by its prefix alone.
struct Tagged {
    QByteArray command;
    QByteArray tag;
    bool prefix = false; // the command begins so, a number and an "x" follow
};
const QList<Tagged> &tagged()
{
    static const QList<Tagged> commands = [] {
        QList<Tagged> list;
        for (const QString &command : {MeterCommand::Version, MeterCommand::Reading, MeterCommand::TriggerSettings,
                                       MeterCommand::TriggerMode, MeterCommand::RecordCount, MeterCommand::MeterClock})
            list << Tagged{command.toLatin1(), command.chopped(1).toLatin1()};
        list << Tagged{MeterCommand::RecordRequest.toLatin1(), MeterCommand::RecordRequest.toLatin1(), true};
        return list;
    }();
    return commands;
}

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

const QByteArray *tagOf(const QByteArray &command)
{
    for (const Tagged &entry : tagged()) {
        if (entry.prefix ? command.startsWith(entry.command) && command.endsWith('x') &&
                               command.size() > entry.command.size() + 1
                         : command == entry.command)
            return &entry.tag;
    }
    return nullptr;
}
} // namespace

bool isStaleAnswer(const QByteArray &command, const QByteArray &answer)
{
    const QByteArray *own = tagOf(command);
    if (!own)
        return false;
    const QByteArray first = firstField(answer);
    for (const Tagged &entry : tagged())
        if (entry.tag != *own && first == entry.tag)
            return true;
    return false;
}

bool hasAnswerTag(const QByteArray &command)
{
    return tagOf(command) != nullptr;
}

bool carriesOwnTag(const QByteArray &command, const QByteArray &answer)
{
    const QByteArray *own = tagOf(command);
    return own && firstField(answer) == *own;
}
