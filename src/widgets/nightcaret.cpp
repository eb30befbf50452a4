#include "widgets/nightcaret.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

namespace {
// Where the focused widget's caret is: the widget it is drawn in and the
// caret's middle line there; nothing when it shows none.
struct CaretPlace {
    QWidget *host = nullptr;
    QRect line;
};

CaretPlace caretOf(QWidget *focus)
{
    if (!focus)
        return {};
    if (auto *spin = qobject_cast<QAbstractSpinBox *>(focus))
        focus = spin->findChild<QLineEdit *>();
    else if (auto *combo = qobject_cast<QComboBox *>(focus))
        focus = combo->lineEdit();
    if (auto *edit = qobject_cast<QLineEdit *>(focus)) {
        if (edit->isReadOnly())
            return {};
        // The rectangle a line edit reports spans its caret and a margin
        // of five pixels on either side.
        const QRect r = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        return {edit, QRect(r.left() + r.width() / 2, r.top(), 1, r.height())};
    }
    if (auto *text = qobject_cast<QPlainTextEdit *>(focus); text && !text->isReadOnly())
        return {text->viewport(), text->cursorRect()};
    if (auto *text = qobject_cast<QTextEdit *>(focus); text && !text->isReadOnly())
        return {text->viewport(), text->cursorRect()};
    return {};
}
} // namespace

NightCaret::NightCaret(std::function<QColor()> colour, QObject *parent)
    : QObject(parent), m_colour(std::move(colour)), m_follow(new QTimer(this))
{
    // The cursor moves with typing, clicks and scrolling: followed a few
    // times a second while a field has the keyboard at night.
    m_follow->setInterval(60);
    connect(m_follow, &QTimer::timeout, this, &NightCaret::update);
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        connect(app, &QApplication::focusChanged, this, &NightCaret::update);
}

QWidget *NightCaret::shown() const
{
    return m_caret && m_caret->isVisible() ? m_caret.data() : nullptr;
}

void NightCaret::update()
{
    const QColor colour = m_colour();
    const CaretPlace place = colour.isValid() ? caretOf(QApplication::focusWidget()) : CaretPlace{};
    if (!place.host) {
        if (m_caret)
            m_caret->hide();
        m_follow->stop();
        return;
    }
    if (!m_caret || m_caret->parentWidget() != place.host) {
        delete m_caret;
        m_caret = new QWidget(place.host);
        m_caret->setObjectName(QStringLiteral("NightCaret"));
        m_caret->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_caret->setAttribute(Qt::WA_NoSystemBackground);
        m_caret->setAutoFillBackground(true);
        m_caret->setFocusPolicy(Qt::NoFocus);
    }
    QPalette palette = m_caret->palette();
    palette.setColor(QPalette::Window, colour);
    m_caret->setPalette(palette);
    // Two pixels wide over the one Qt inverts, a pixel either side of it.
    m_caret->setGeometry(place.line.left() - 1, place.line.top(), 3, std::max(1, place.line.height()));
    m_caret->show();
    m_caret->raise();
    if (!m_follow->isActive())
        m_follow->start();
}
