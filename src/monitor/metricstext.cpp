/*
 * Builds a metrics page by appending to one byte array: family() writes a family's header lines
 * and sample() one value line under it, so a family's samples must follow its header. The
 * histogram keeps running counts and writes itself through the same two calls.
 */
#include "monitor/metricstext.h"

#include <QLocale>

#include <cmath>

namespace {
QByteArray labelValue(const QString &value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers are written without an exponent; the bound keeps the cast within qint64. So
    // 2.0 gives 2, and 0.25 takes the shortest form that reads back the same.
    if (value == std::floor(value) && std::abs(value) < 1e15)
        return QByteArray::number(qint64(value));
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}
} // namespace

void MetricsText::family(const QString &name, const char *type, const QString &help)
{
    QString escaped = help;
    // Backslashes go first, or the one put in for a line break would be doubled.
    escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'\n', QStringLiteral("\\n"));
    m_text += "# HELP " + name.toUtf8() + ' ' + escaped.toUtf8() + '\n';
    m_text += "# TYPE " + name.toUtf8() + ' ' + type + '\n';
}

void MetricsText::sample(const QString &name, const Labels &labels, double value)
{
    m_text += name.toUtf8();
    if (!labels.isEmpty()) {
        m_text += '{';
        for (qsizetype i = 0; i < labels.size(); ++i) {
            if (i > 0)
                m_text += ',';
            m_text += labels[i].first.toUtf8() + "=\"" + labelValue(labels[i].second) + '"';
        }
        m_text += '}';
    }
    m_text += ' ' + number(value) + '\n';
}

void LatenessHistogram::observe(double seconds)
{
    ++m_count;
    m_sum += seconds;
    // Buckets are cumulative: 0.03 s counts in 0.05 and each larger bound, not in 0.025.
    for (std::size_t i = 0; i < std::size(kBounds); ++i)
        if (seconds <= kBounds[i])
            ++m_counts[i];
}

void LatenessHistogram::write(MetricsText &text, const QString &name, const QString &help) const
{
    text.family(name, "histogram", help);
    for (std::size_t i = 0; i < std::size(kBounds); ++i)
        text.sample(name + QStringLiteral("_bucket"), {{QStringLiteral("le"), QString::number(kBounds[i])}},
                    double(m_counts[i]));
    // The total count, so readings later than 30 s show up here alone.
    text.sample(name + QStringLiteral("_bucket"), {{QStringLiteral("le"), QStringLiteral("+Inf")}}, double(m_count));
    text.sample(name + QStringLiteral("_sum"), {}, m_sum);
    text.sample(name + QStringLiteral("_count"), {}, double(m_count));
}
