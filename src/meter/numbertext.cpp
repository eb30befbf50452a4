#include "meter/numbertext.h"

#include <QLocale>

#include <cmath>
#include <limits>

qint32 toInt32(const QString &text, qint32 defaultValue)
{
    qsizetype start = 0;
    while (start < text.size() && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    const QStringView digits = QStringView(text).mid(start);
    if (digits.isEmpty())
        return defaultValue;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const QChar c = digits[i];
        const bool sign = i == 0 && (c == u'+' || c == u'-');
        if (!sign && (c < u'0' || c > u'9'))
            return defaultValue;
    }
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok, 10);
    if (!ok || value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return defaultValue;
    return static_cast<qint32>(value);
}

double toDecimal(const QString &text, double defaultValue)
{
    static const QLocale c = [] {
        QLocale locale = QLocale::c();
        locale.setNumberOptions(QLocale::RejectGroupSeparator);
        return locale;
    }();
    bool ok = false;
    const double value = c.toDouble(text.trimmed(), &ok);
    return ok && std::isfinite(value) ? value : defaultValue;
}
