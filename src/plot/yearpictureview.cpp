/*
 * Shows a YearGrid and moves a cell cursor over it from the keyboard. setGrid() replaces the
 * picture and moveCursor() the cursor; both announce the cell's text through cursorMoved, while
 * paintYearGrid does the drawing from the grid, the cursor and the night vision state. Page Up and
 * Page Down change nothing here: they emit yearStep, and a new year comes in through setGrid().
 */
#include "plot/yearpictureview.h"

#include "widgets/nightvision.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QPainter>

YearPictureView::YearPictureView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("YearView"));
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 240);
    setAccessibleName(QStringLiteral("A year of readings at once"));
    setAccessibleDescription(QStringLiteral("The arrow keys move a cursor that names each cell; Page Up and Page "
                                            "Down show the year before and after."));
    connect(&NightVision::instance(), &NightVision::changed, this, qOverload<>(&QWidget::update));
}

void YearPictureView::setGrid(YearGrid grid)
{
    // Compared before the move empties the argument. The cursor survives only a grid with the same
    // columns and rows, so it cannot be left pointing outside the cells.
    const bool sameShape = m_grid.columns == grid.columns && m_grid.rows == grid.rows;
    m_grid = std::move(grid);
    if (!sameShape)
        m_cursor.reset();
    if (m_cursor)
        emit cursorMoved(cursorText());
    update();
}

QString YearPictureView::cursorText() const
{
    return m_cursor ? m_grid.cellText(m_cursor->x(), m_cursor->y()) : QString();
}

void YearPictureView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintYearGrid(painter, rect(), m_grid, NightVision::instance().isOn(), m_cursor);
    if (hasFocus()) {
        painter.setPen(QPen(palette().highlight().color(), 2));
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void YearPictureView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void YearPictureView::moveCursor(int dx, int dy)
{
    if (m_grid.columns == 0)
        return;
    // The first press puts the cursor on the year's last night with
    // readings (the middle of an empty year).
    QPoint at = m_cursor.value_or(m_grid.lastNight().value_or(QPoint(m_grid.columns / 2, m_grid.rows / 2)));
    if (m_cursor)
        at += QPoint(dx, dy);
    // At an edge the cursor stops: in a grid of 12 columns, Shift+Right from column 5 asks for 15
    // and lands on 11.
    at.setX(std::clamp(at.x(), 0, m_grid.columns - 1));
    at.setY(std::clamp(at.y(), 0, m_grid.rows - 1));
    m_cursor = at;
    const QString text = cursorText();
    setAccessibleDescription(text);
    QAccessibleValueChangeEvent event(this, text);
    QAccessible::updateAccessibility(&event);
    emit cursorMoved(text);
    update();
}

void YearPictureView::keyPressEvent(QKeyEvent *event)
{
    const int step = event->modifiers() & Qt::ShiftModifier ? 10 : 1;
    switch (event->key()) {
    case Qt::Key_Left:
        moveCursor(-step, 0);
        return;
    case Qt::Key_Right:
        moveCursor(step, 0);
        return;
    case Qt::Key_Up:
        moveCursor(0, -step);
        return;
    case Qt::Key_Down:
        moveCursor(0, step);
        return;
    case Qt::Key_PageUp:
        emit yearStep(-1);
        return;
    case Qt::Key_PageDown:
        emit yearStep(1);
        return;
    default:
        // The base class ignores the event, which lets a parent widget act on keys not used here.
        QWidget::keyPressEvent(event);
    }
}
