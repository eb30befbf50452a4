#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>

class QAction;
class QWidget;

// Night vision: the whole program drawn dark, its text and lines deep red,
// so that an eye adapted to the dark stays so. No white, blue or green
// light; the marks that are colours keep their meaning in red-family shades.
class NightVision : public QObject
{
    Q_OBJECT

public:
    static NightVision &instance();
    // Off while a DayColours lives: the colours below are then the day's.
    bool isOn() const { return m_on && m_dayColours == 0; }
    // While one lives, the colours here (and isOn()) are the day's, for a
    // picture to save; nothing on the screen is changed or told.
    class DayColours
    {
    public:
        DayColours();
        ~DayColours();
        DayColours(const DayColours &) = delete;
        DayColours &operator=(const DayColours &) = delete;
    };
    // Applies it to the application's palette and tells every window.
    void setOn(bool on);

    static QPalette palette();
    // A checkable "Night Vision" action (Ctrl+Shift+N) for a window's menu
    // or tool bar, checked while night vision is on. The keys work in
    // every window and dialog of the program without it.
    static QAction *toggleAction(QWidget *window);
    // The status line's warning (yellow by day), an edited box's mark
    // (fuchsia by day), and the plot's colours, as they are now.
    QColor warning() const;
    QColor edited() const;
    QColor text() const;
    QColor plotBackground() const;
    QColor grid() const;
    QColor focusFrame() const;          // round what has the keyboard
    QColor line(qsizetype index) const; // the line of a night

signals:
    void changed(bool on);

private:
    NightVision();
    bool eventFilter(QObject *watched, QEvent *event) override;
    QPalette dayPalette() const;
    bool m_on = false;
    int m_dayColours = 0;
    QPalette m_dayPalette;
    class NightCaret *m_caret = nullptr; // the caret drawn in red at night
public:
    QWidget *nightCaret() const;
};
