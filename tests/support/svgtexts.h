#pragma once

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

// The texts of an SVG picture, in the order drawn: what a reader of the
// picture can read off it.
inline QStringList svgTexts(const QString &file)
{
    QFile svg(file);
    if (!svg.open(QIODevice::ReadOnly))
        return {};
    QStringList texts;
    static const QRegularExpression text(QStringLiteral("<text[^>]*>\\s*([^<]*)</text>"));
    for (auto m = text.globalMatch(QString::fromUtf8(svg.readAll())); m.hasNext();)
        texts << m.next().captured(1).trimmed().replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return texts;
}
