#pragma once

#include <QFile>
#include <QPointF>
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

// The same with where each stands on the picture: its x and y through the
// transform of the group it is in.
inline QList<std::pair<QPointF, QString>> svgTextsAt(const QString &file)
{
    QFile svg(file);
    if (!svg.open(QIODevice::ReadOnly))
        return {};
    QList<std::pair<QPointF, QString>> texts;
    static const QRegularExpression part(
        QStringLiteral("<g\\s[^>]*transform=\"matrix\\(([^)]*)\\)\"|<text[^>]*\\sx=\"([-0-9.e]+)\"[^>]*\\sy=\"([-0-9.e]"
                       "+)\"[^>]*>\\s*([^<]*)</text>"));
    QList<double> m{1, 0, 0, 1, 0, 0};
    for (auto it = part.globalMatch(QString::fromUtf8(svg.readAll())); it.hasNext();) {
        const auto found = it.next();
        if (!found.captured(1).isEmpty()) {
            m.clear();
            for (const QString &n : found.captured(1).split(u','))
                m << n.toDouble();
            continue;
        }
        const double x = found.captured(2).toDouble(), y = found.captured(3).toDouble();
        texts.append(
            {QPointF(m.value(0) * x + m.value(2) * y + m.value(4), m.value(1) * x + m.value(3) * y + m.value(5)),
             found.captured(4).trimmed()});
    }
    return texts;
}
