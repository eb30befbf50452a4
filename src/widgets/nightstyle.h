#pragma once

#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QProxyStyle>

#include <functional>

// The application's style over the platform's: a focus frame that can be
// seen (two pixels, in the highlight colour, deep red at night), and in
// night vision the style's own icons (file dialogs, message boxes) in
// shades of red, dialog buttons without their coloured icons, and check
// boxes and radio buttons with an outline that shows on the dark ground.
class NightStyle : public QProxyStyle
{
    Q_OBJECT

public:
    // What the style draws with, asked as it draws: whether night vision is
    // on, the focus frame's colour and the text's.
    struct Look {
        bool night = false;
        QColor focusFrame;
        QColor text;
    };
    explicit NightStyle(std::function<Look()> look) : m_look(std::move(look)) {}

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
    std::function<Look()> m_look;
    mutable QHash<int, QIcon> m_red; // the style's icons, reddened once
};

// A file dialog's icons (folders, files by type, from the desktop's icon
// theme) in reds while night vision is on, as they are by day.
class NightIconProvider : public QFileIconProvider
{
public:
    // `night` tells whether night vision is on.
    explicit NightIconProvider(std::function<bool()> night) : m_night(std::move(night)) {}
    QIcon icon(IconType type) const override;
    QIcon icon(const QFileInfo &info) const override;

private:
    std::function<bool()> m_night;
};
