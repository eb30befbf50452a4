#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

#include <functional>

class QTimer;
class QWidget;

// The text caret in night vision. Qt draws a caret by inverting what lies
// under it, which on a night's near-black ground is near-white, the one
// bright thing on the screen. While night vision is on, a caret of the
// night's red stands over it in the focused editable text field, in the
// place the field reports for its cursor.
class NightCaret : public QObject
{
    Q_OBJECT

public:
    // `colour` gives the caret's colour while night vision is on, an
    // invalid colour while it is off.
    explicit NightCaret(std::function<QColor()> colour, QObject *parent = nullptr);
    // Follows the focus and the cursor now (night vision switched).
    void update();
    // The red caret's widget, while one is shown.
    QWidget *shown() const;

private:
    std::function<QColor()> m_colour;
    QPointer<QWidget> m_caret;
    QTimer *m_follow;
};
