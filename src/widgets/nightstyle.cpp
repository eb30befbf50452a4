#include "widgets/nightstyle.h"

#include <QPainter>
#include <QStyleOption>

namespace {
QImage reddenedImage(QImage image)
{
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            // Light becomes red of the same lightness: no blue or green light.
            const int light = qGray(pixel);
            line[x] = qRgba(std::min(255, 40 + light * 3 / 4), 0, 0, qAlpha(pixel));
        }
    }
    return image;
}
} // namespace

void NightStyle::forgetIcons()
{
    m_red.clear();
}

QIcon NightStyle::reddened(const QIcon &icon)
{
    if (icon.isNull())
        return icon;
    QIcon red;
    QList<QSize> sizes = icon.availableSizes();
    if (sizes.isEmpty())
        sizes = {QSize(16, 16), QSize(22, 22), QSize(32, 32), QSize(48, 48)};
    for (const QSize &size : sizes)
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected})
            red.addPixmap(QPixmap::fromImage(reddenedImage(icon.pixmap(size, mode).toImage())), mode);
    return red;
}

void NightStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                               const QWidget *widget) const
{
    if (element == PE_FrameFocusRect) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(QPen(m_look().focusFrame, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(option->rect).adjusted(1, 1, -1, -1));
        painter->restore();
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    const Look look = m_look();
    if (look.night && (element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton ||
                       element == PE_IndicatorItemViewItemCheck)) {
        // The dark ground swallows the indicator's own edge.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, element == PE_IndicatorRadioButton);
        painter->setPen(QPen(look.text, 1));
        painter->setBrush(Qt::NoBrush);
        const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
        if (element == PE_IndicatorRadioButton)
            painter->drawEllipse(box);
        else
            painter->drawRect(box);
        painter->restore();
    }
}

int NightStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                          QStyleHintReturn *returnData) const
{
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons && m_look().night)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QIcon NightStyle::standardIcon(StandardPixmap icon, const QStyleOption *option, const QWidget *widget) const
{
    if (!m_look().night)
        return QProxyStyle::standardIcon(icon, option, widget);
    auto found = m_red.constFind(int(icon));
    if (found == m_red.constEnd())
        found = m_red.insert(int(icon), reddened(QProxyStyle::standardIcon(icon, option, widget)));
    return *found;
}

QPixmap NightStyle::standardPixmap(StandardPixmap pixmap, const QStyleOption *option, const QWidget *widget) const
{
    const QPixmap base = QProxyStyle::standardPixmap(pixmap, option, widget);
    if (!m_look().night || base.isNull())
        return base;
    return QPixmap::fromImage(reddenedImage(base.toImage()));
}

QIcon NightIconProvider::icon(IconType type) const
{
    const QIcon base = QFileIconProvider::icon(type);
    return m_night() ? NightStyle::reddened(base) : base;
}

QIcon NightIconProvider::icon(const QFileInfo &info) const
{
    const QIcon base = QFileIconProvider::icon(info);
    return m_night() ? NightStyle::reddened(base) : base;
}
