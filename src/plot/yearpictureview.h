#pragma once

#include "plot/yearviews.h"

#include <QWidget>

#include <optional>

// A year's hourglass or jellyfish in the plot window. The arrow keys move
// a cursor over the cells (Shift: ten at a time) and name the cell under
// it, as the status line and the accessible description say; Page Up and
// Page Down ask for the year before or after. Night vision redraws it in
// reds.
class YearPictureView : public QWidget
{
    Q_OBJECT

public:
    explicit YearPictureView(QWidget *parent = nullptr);
    void setGrid(YearGrid grid);
    const YearGrid &grid() const { return m_grid; }
    std::optional<QPoint> cursor() const { return m_cursor; }
    // What the cursor's cell holds, empty without a cursor.
    QString cursorText() const;

signals:
    void cursorMoved(const QString &text);
    void yearStep(int step);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void moveCursor(int dx, int dy);

    YearGrid m_grid;
    std::optional<QPoint> m_cursor;
};
