#pragma once

#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QProxyStyle>

// The application's style over the platform's: a focus frame that can be
// seen (two pixels, in the highlight colour, deep red at night), and in
// night vision the style's own icons (file dialogs, message boxes) in
// shades of red, dialog buttons without their coloured icons, and check
// boxes and radio buttons with an outline that shows on the dark ground.
class NightStyle : public QProxyStyle
{
    Q_OBJECT

public:
    // Night vision was switched: the icons are made afresh.
    void forgetIcons();
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    QIcon standardIcon(StandardPixmap icon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    QPixmap standardPixmap(StandardPixmap pixmap, const QStyleOption *option = nullptr,
                           const QWidget *widget = nullptr) const override;

    // An icon in shades of red, its light and shade kept.
    static QIcon reddened(const QIcon &icon);

private:
    mutable QHash<int, QIcon> m_red; // the style's icons, reddened once
};

// A file dialog's icons (folders, files by type, from the desktop's icon
// theme) in reds while night vision is on, as they are by day.
class NightIconProvider : public QFileIconProvider
{
public:
    QIcon icon(IconType type) const override;
    QIcon icon(const QFileInfo &info) const override;
};
