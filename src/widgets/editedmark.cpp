#include "widgets/editedmark.h"

#include "widgets/nightvision.h"

#include <QLineEdit>

void markEdited(QLineEdit *box, bool edited)
{
    // Fuchsia (dark crimson in night vision): typed, not sent yet. An
    // unmarked box follows the application's palette.
    box->setProperty("edited", edited);
    QPalette palette;
    if (edited)
        palette.setColor(QPalette::Base, NightVision::instance().edited());
    box->setPalette(palette);
    // The mark is a colour; assistive tools get it in words.
    const QString hint = box->toolTip();
    const QString mark = QStringLiteral("Changed, not sent yet.");
    box->setAccessibleDescription(edited ? (hint.isEmpty() ? mark : hint + u' ' + mark) : hint);
}
