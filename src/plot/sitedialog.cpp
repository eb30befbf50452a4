/*
 * Lets the user enter an observing site and the zone of the meter's clock, and hands both back as
 * values. The constructor fills the widgets from the given site and zone; after that site() and
 * clockZone() read their answers straight from the widgets. The two coordinate boxes take
 * free-form degrees through parseDegrees, which validate() and valueFromText() feed with the same
 * stripped text, so what is accepted is also what is read. "No Site" closes the dialog as
 * accepted, with a flag that makes site() return nothing.
 */
#include "plot/sitedialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimeZone>

namespace {
// Degrees as people write them too: 48°12′30″N as well as 48.2083.
class DegreesBox : public QDoubleSpinBox
{
public:
    DegreesBox(QChar positive, QChar negative, QWidget *parent)
        : QDoubleSpinBox(parent), m_positive(positive), m_negative(negative)
    {}
    // Text that does not parse yet keeps the box at its present value, so a half-typed coordinate
    // does not jump to zero.
    double valueFromText(const QString &text) const override
    {
        return parseDegrees(stripped(text), m_positive, m_negative).value_or(value());
    }
    QValidator::State validate(QString &text, int &) const override
    {
        // maximum() serves for both ends because degrees() sets a symmetric range: with a limit of
        // 90, a parsed -90 is accepted and a parsed 90.5 is refused as it is typed.
        const QString bare = stripped(text);
        if (const auto degrees = parseDegrees(bare, m_positive, m_negative))
            return std::abs(*degrees) <= maximum() ? QValidator::Acceptable : QValidator::Invalid;
        // On the way to one: digits, marks, spaces, a sign, a hemisphere.
        static const QRegularExpression typing(QStringLiteral("^[-+0-9.,°º'′\"″\\sNSEWnsew]*$"));
        return typing.match(bare).hasMatch() ? QValidator::Intermediate : QValidator::Invalid;
    }

private:
    QString stripped(QString text) const
    {
        // The suffix has a degree sign and words of its own, which must not reach the parser.
        if (!suffix().isEmpty() && text.endsWith(suffix()))
            text.chop(suffix().size());
        return text.trimmed();
    }
    QChar m_positive, m_negative;
};

QDoubleSpinBox *degrees(const QString &name, double limit, const QString &suffix, QChar positive, QChar negative,
                        QWidget *parent)
{
    auto *box = new DegreesBox(positive, negative, parent);
    box->setObjectName(name);
    box->setRange(-limit, limit);
    box->setDecimals(4);
    box->setSuffix(suffix);
    return box;
}
} // namespace

SiteDialog::SiteDialog(const std::optional<Site> &site, QWidget *parent, const QByteArray &clockZone) : QDialog(parent)
{
    setObjectName(QStringLiteral("SiteDialog"));
    setWindowTitle(QStringLiteral("Site"));
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("SiteName"));
    m_latitude = degrees(QStringLiteral("SiteLatitude"), 90, QStringLiteral("° (north +)"), u'N', u'S', this);
    m_longitude = degrees(QStringLiteral("SiteLongitude"), 180, QStringLiteral("° (east +)"), u'E', u'W', this);
    m_elevation = new QDoubleSpinBox(this);
    m_elevation->setObjectName(QStringLiteral("SiteElevation"));
    m_elevation->setRange(-500, 9000);
    m_elevation->setDecimals(0);
    m_elevation->setSuffix(QStringLiteral(" m"));
    m_zone = new QComboBox(this);
    m_zone->setObjectName(QStringLiteral("SiteTimeZone"));
    // The system's entry comes first and carries an empty string, so index 0 is the fallback for
    // the searches below, and an empty zone read back means the system's.
    m_zone->addItem(QStringLiteral("The system's (") + QString::fromUtf8(QTimeZone::systemTimeZoneId()) + u')',
                    QString());
    for (const QByteArray &id : QTimeZone::availableTimeZoneIds())
        m_zone->addItem(QString::fromUtf8(id), QString::fromUtf8(id));
    m_clock = new QComboBox(this);
    m_clock->setObjectName(QStringLiteral("MeterClockZone"));
    m_clock->setToolTip(QStringLiteral("The zone the meter's clock was set in: record times are read in it."));
    for (int i = 0; i < m_zone->count(); ++i)
        m_clock->addItem(m_zone->itemText(i), m_zone->itemData(i));
    // findData() gives -1 for a zone this computer does not list; max() turns that into index 0,
    // the system's entry.
    m_clock->setCurrentIndex(std::max(0, m_clock->findData(QString::fromUtf8(clockZone))));
    if (site) {
        m_name->setText(site->name);
        m_latitude->setValue(site->latitude);
        m_longitude->setValue(site->longitude);
        m_elevation->setValue(site->elevation);
        m_zone->setCurrentIndex(std::max(0, m_zone->findData(site->timeZone)));
    }
    auto *form = new QFormLayout(this);
    form->addRow(QStringLiteral("&Name:"), m_name);
    form->addRow(QStringLiteral("&Latitude:"), m_latitude);
    form->addRow(QStringLiteral("L&ongitude:"), m_longitude);
    form->addRow(QStringLiteral("&Elevation:"), m_elevation);
    form->addRow(QStringLiteral("&Time zone:"), m_zone);
    form->addRow(QStringLiteral("&Meter clock:"), m_clock);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // A button with the reset role triggers neither accepted nor rejected, so it needs the
    // connection of its own below.
    QPushButton *none = buttons->addButton(QStringLiteral("No Site"), QDialogButtonBox::ResetRole);
    none->setObjectName(QStringLiteral("NoSiteButton"));
    connect(none, &QPushButton::clicked, this, [this] {
        // Set before accept(), whose signals may lead a listener to call site() at once.
        m_none = true;
        accept();
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

QByteArray SiteDialog::clockZone() const
{
    return m_clock->currentData().toString().toUtf8();
}

std::optional<Site> SiteDialog::site() const
{
    if (m_none)
        return std::nullopt;
    return Site{m_name->text().trimmed(), m_latitude->value(), m_longitude->value(), m_elevation->value(),
                m_zone->currentData().toString()};
}
