#pragma once

#include <QString>
#include <QStringList>

// Cuts a meter answer into fields at `delimiter` (a comma for answers, a
// blank for the battery capacity text):
// - characters with codes 0 to 32 before a field are skipped;
// - a field that begins with a double quote runs to the next lone double
//   quote; a doubled quote inside stands for one; the quotes are dropped;
// - any other field runs up to the next delimiter or character 0 to 32, so a
//   blank inside a field starts the next field;
// - blanks after a field are skipped, then one delimiter if there is one;
// - a delimiter at the end yields one more, empty, field; an empty answer or
//   one of blanks only yields none.
QStringList answerFields(const QString &answer, QChar delimiter = u',');

// The first `count` characters of a field, or all of it when shorter.
inline QString firstChars(const QString &field, int count)
{
    return field.left(count);
}
