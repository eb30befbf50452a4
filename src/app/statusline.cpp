#include "app/statusline.h"

namespace {
const QChar kEllipsis(0x2026);
constexpr char16_t kControlPictures = 0x2400; // U+2400 + code, U+2421 for DEL
} // namespace

QString cappedStatusText(const QString &text)
{
    if (text.size() <= kStatusLineCap)
        return text;
    return text.left(kStatusLineCap - 1) + kEllipsis;
}

QString oneLineStatusText(const QString &capped)
{
    QString line = capped;
    for (QChar &c : line) {
        if (c.unicode() < 0x20)
            c = QChar(char16_t(kControlPictures + c.unicode()));
        else if (c.unicode() == 0x7f)
            c = QChar(char16_t(kControlPictures + 0x21));
        else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QChar(u' ');
    }
    return line;
}

StatusLine::StatusLine(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // One line high whatever it shows; as wide as the bar gives, never wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(fontMetrics().height() + 2);
    setAccessibleDescription(QStringLiteral("Status line"));
}

void StatusLine::setStatus(const QString &text)
{
    m_status = cappedStatusText(text);
    setText(oneLineStatusText(m_status));
    // The name carries the value; it falls back to the shown text when empty.
    setAccessibleName(m_status);
}
