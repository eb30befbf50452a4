#include "widgets/nightvision.h"

#include "widgets/nightcaret.h"
#include "widgets/nightstyle.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>

namespace {
// Deep red on near black.
const QColor kNightText(0xb0, 0x00, 0x00);
const QColor kNightWindow(0x12, 0x00, 0x00);
const QColor kNightBase(0x0a, 0x00, 0x00);
const QColor kNightButton(0x1e, 0x02, 0x02);

const QKeySequence kToggleKeys(Qt::CTRL | Qt::SHIFT | Qt::Key_N);
} // namespace

NightVision &NightVision::instance()
{
    static NightVision *vision = new NightVision;
    return *vision;
}

NightVision::NightVision()
{
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        auto *style = new NightStyle([this] { return NightStyle::Look{m_on, focusFrame(), text()}; });
        QApplication::setStyle(style);
        connect(this, &NightVision::changed, style, &NightStyle::forgetIcons);
        // The keys toggle night vision in any window or dialog; a window
        // with the action takes them as its shortcut before they get here.
        app->installEventFilter(this);
        m_caret = new NightCaret([this] { return m_on ? text() : QColor(); }, this);
        connect(this, &NightVision::changed, m_caret, &NightCaret::update);
    }
}

bool NightVision::eventFilter(QObject *watched, QEvent *event)
{
    // Every file dialog takes its icons through the provider that reddens
    // them at night: the desktop's theme icons do not pass through the style.
    if (event->type() == QEvent::Polish)
        if (auto *dialog = qobject_cast<QFileDialog *>(watched)) {
            static NightIconProvider provider([this] { return m_on; });
            if (dialog->iconProvider() != &provider)
                dialog->setIconProvider(&provider);
        }
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (QKeySequence(key->keyCombination()) == kToggleKeys) {
            setOn(!m_on);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QWidget *NightVision::nightCaret() const
{
    return m_caret ? m_caret->shown() : nullptr;
}

QAction *NightVision::toggleAction(QWidget *window)
{
    auto *action = new QAction(QStringLiteral("&Night Vision"), window);
    action->setObjectName(QStringLiteral("NightVisionItem"));
    action->setCheckable(true);
    action->setChecked(instance().isOn());
    action->setShortcut(kToggleKeys);
    connect(action, &QAction::toggled, &instance(), [](bool on) { instance().setOn(on); });
    connect(&instance(), &NightVision::changed, action, &QAction::setChecked);
    return action;
}

QPalette NightVision::palette()
{
    QPalette p;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = disabled ? QColor(0x60, 0x00, 0x00) : kNightText;
        p.setColor(group, QPalette::Window, kNightWindow);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, kNightBase);
        p.setColor(group, QPalette::AlternateBase, kNightWindow);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, QColor(0x58, 0x00, 0x00));
        p.setColor(group, QPalette::Button, kNightButton);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, QColor(0xd0, 0x10, 0x10));
        p.setColor(group, QPalette::Highlight, QColor(0x50, 0x00, 0x00));
        p.setColor(group, QPalette::HighlightedText, QColor(0xc8, 0x10, 0x10));
        p.setColor(group, QPalette::ToolTipBase, kNightButton);
        p.setColor(group, QPalette::ToolTipText, kNightText);
        p.setColor(group, QPalette::Link, QColor(0xc0, 0x20, 0x20));
        p.setColor(group, QPalette::LinkVisited, QColor(0x90, 0x10, 0x10));
        p.setColor(group, QPalette::Light, QColor(0x3a, 0x04, 0x04));
        p.setColor(group, QPalette::Midlight, QColor(0x2a, 0x03, 0x03));
        p.setColor(group, QPalette::Mid, QColor(0x22, 0x02, 0x02));
        p.setColor(group, QPalette::Dark, QColor(0x08, 0x00, 0x00));
        p.setColor(group, QPalette::Shadow, QColor(0x00, 0x00, 0x00));
    }
    return p;
}

void NightVision::setOn(bool on)
{
    if (on == m_on)
        return;
    if (on)
        m_dayPalette = QApplication::palette();
    m_on = on;
    QApplication::setPalette(on ? palette() : m_dayPalette);
    emit changed(on);
}

QColor NightVision::warning() const
{
    return isOn() ? QColor(0x6a, 0x22, 0x00) : QColor(Qt::yellow); // dark amber-red for yellow
}

QColor NightVision::edited() const
{
    return isOn() ? QColor(0x5a, 0x00, 0x2a) : QColor(255, 0, 255); // dark crimson for fuchsia
}

QColor NightVision::text() const
{
    return isOn() ? kNightText : dayPalette().color(QPalette::Text);
}

QColor NightVision::plotBackground() const
{
    return isOn() ? kNightBase : dayPalette().color(QPalette::Base);
}

QColor NightVision::focusFrame() const
{
    return isOn() ? QColor(0xe0, 0x10, 0x10) : dayPalette().color(QPalette::Highlight);
}

QColor NightVision::grid() const
{
    return isOn() ? QColor(0x30, 0x00, 0x00) : QColor(0xdd, 0xdd, 0xdd);
}

QColor NightVision::line(qsizetype index) const
{
    if (!isOn())
        return QColor::fromHsv(int((index * 137 + 210) % 360), 190, 190);
    // Reds told apart by brightness and a touch of hue, never towards green.
    const int steps[] = {230, 150, 200, 120, 180, 100};
    return QColor::fromHsv(int(index * 3 % 8), 255, steps[index % 6]);
}

QPalette NightVision::dayPalette() const
{
    return m_on ? m_dayPalette : QApplication::palette();
}

NightVision::DayColours::DayColours()
{
    ++instance().m_dayColours;
}

NightVision::DayColours::~DayColours()
{
    --instance().m_dayColours;
}
