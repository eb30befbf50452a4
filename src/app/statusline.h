#pragma once

#include <QLabel>
#include <QMetaType>

// Backgrounds of the status line: the normal button-face shade for every
// ordinary message and exchange, yellow for warnings.
enum class StatusColor { clBtnFace, clYellow };
Q_DECLARE_METATYPE(StatusColor)

// The status line's text, capped: at most kStatusLineCap characters, the
// rest replaced by an ellipsis. Control characters stay as they came.
QString cappedStatusText(const QString &text);
// The same text on one line: control characters shown as their pictures
// (CR as U+240D, LF as U+240A, ...), so nothing can break the line.
QString oneLineStatusText(const QString &capped);

constexpr int kStatusLineCap = 300;

// The one panel of the status bar. Whatever it is given, it keeps the
// height of one line and lays out at most kStatusLineCap characters, so a
// long or multi-line answer can neither grow the bar nor stall the window.
// Assistive tools read the text as it came (capped the same way), not the
// pictures shown in place of control characters.
class StatusLine : public QLabel
{
    Q_OBJECT

public:
    explicit StatusLine(QWidget *parent = nullptr);

    void setStatus(const QString &text);
    const QString &status() const { return m_status; }

private:
    QString m_status;
};
