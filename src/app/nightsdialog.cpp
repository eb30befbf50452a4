/*
 * Turns a meter and dates picked in a dialog into a half-open span of time. The constructor builds
 * the widgets its purpose needs, couples the date boxes and ends by calling meterChosen(), which
 * fills the dates from the chosen meter's summary and runs again when another meter is picked. The
 * accessors keep no copy of the choice: they read the widgets when called, so the dialog must
 * still exist then. Dates stand for evenings, and nightZone() supplies the zone in which they
 * become times.
 */
#include "app/nightsdialog.h"

#include "settings/settings.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

namespace {
QDateEdit *dateEdit(const QString &name, QWidget *parent)
{
    auto *edit = new QDateEdit(parent);
    edit->setObjectName(name);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    edit->setCalendarPopup(true);
    return edit;
}

QString meterText(const Archive::MeterSummary &meter)
{
    QString text =
        QStringLiteral("Meter %1 (model %2): %3 records").arg(meter.serial).arg(meter.model).arg(meter.records);
    // Without a first night the text ends after the record count.
    if (!meter.firstNight.isEmpty())
        text += QStringLiteral(", %1 to %2").arg(meter.firstNight, meter.lastNight);
    return text;
}
} // namespace

NightsDialog::NightsDialog(const QList<Archive::MeterSummary> &meters, Purpose purpose, QWidget *parent)
    : QDialog(parent), m_meters(meters)
{
    setObjectName(QStringLiteral("NightsDialog"));
    setWindowTitle(purpose == Purpose::Export ? QStringLiteral("Export Nights") : QStringLiteral("Plot Records"));

    m_meter = new QComboBox(this);
    m_meter->setObjectName(QStringLiteral("ArchiveMeter"));
    for (const Archive::MeterSummary &meter : m_meters)
        m_meter->addItem(meterText(meter));

    m_night = new QRadioButton(QStringLiteral("&Night of"), this);
    m_night->setObjectName(QStringLiteral("NightChoice"));
    m_range = new QRadioButton(QStringLiteral("&Dates from"), this);
    m_range->setObjectName(QStringLiteral("RangeChoice"));
    auto *choice = new QButtonGroup(this);
    choice->addButton(m_night);
    choice->addButton(m_range);
    m_night->setChecked(true);
    m_nightDate = dateEdit(QStringLiteral("NightDate"), this);
    m_nightDate->setAccessibleName(QStringLiteral("Night of (the evening's date)"));
    m_fromDate = dateEdit(QStringLiteral("FromDate"), this);
    m_fromDate->setAccessibleName(QStringLiteral("First date"));
    m_toDate = dateEdit(QStringLiteral("ToDate"), this);
    m_toDate->setAccessibleName(QStringLiteral("Last date"));
    const auto follow = [this] {
        m_nightDate->setEnabled(m_night->isChecked());
        m_fromDate->setEnabled(m_range->isChecked());
        m_toDate->setEnabled(m_range->isChecked());
    };
    // One button's signal is enough: the two exclude each other, so m_night toggles whichever is
    // picked.
    connect(m_night, &QRadioButton::toggled, this, follow);
    // m_night was checked before the connection was made, so the first enabling has to be done by
    // hand.
    follow();
    // A range that ends before it starts is moved along, never left backwards.
    connect(m_fromDate, &QDateEdit::dateChanged, this, [this](QDate date) {
        if (m_toDate->date() < date)
            m_toDate->setDate(date);
    });
    // The two handlers cannot chase each other, since each sets equal dates, at which neither
    // comparison holds. With 10 to 14 December, moving the start to the 20th makes the end the
    // 20th, and this handler then finds nothing to do.
    connect(m_toDate, &QDateEdit::dateChanged, this, [this](QDate date) {
        if (m_fromDate->date() > date)
            m_fromDate->setDate(date);
    });

    auto *form = new QFormLayout;
    auto *meterLabel = new QLabel(QStringLiteral("&Meter:"), this);
    meterLabel->setBuddy(m_meter);
    form->addRow(meterLabel, m_meter);
    auto *nightRow = new QHBoxLayout;
    nightRow->addWidget(m_nightDate);
    nightRow->addWidget(new QLabel(QStringLiteral("(noon to noon)"), this));
    nightRow->addStretch();
    form->addRow(m_night, nightRow);
    auto *rangeRow = new QHBoxLayout;
    rangeRow->addWidget(m_fromDate);
    auto *toLabel = new QLabel(QStringLiteral("&to"), this);
    toLabel->setBuddy(m_toDate);
    rangeRow->addWidget(toLabel);
    rangeRow->addWidget(m_toDate);
    rangeRow->addWidget(new QLabel(QStringLiteral("(nights, by their evenings)"), this));
    rangeRow->addStretch();
    form->addRow(m_range, rangeRow);
    // For Purpose::Plot m_format stays null, which format() has to allow for.
    if (purpose == Purpose::Export) {
        m_format = new QComboBox(this);
        m_format->setObjectName(QStringLiteral("ExportFormat"));
        // The order of the items matters: format() takes index 1 for the described CSV.
        m_format->addItem(QStringLiteral("CSV, as Retrieve All writes it"));
        m_format->addItem(
            QStringLiteral("Described CSV: the meter, the site, UTC and local times, the sun and the moon"));
        auto *formatLabel = new QLabel(QStringLiteral("&Format:"), this);
        formatLabel->setBuddy(m_format);
        form->addRow(formatLabel, m_format);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("NightsButtons"));
    buttons->button(QDialogButtonBox::Ok)
        ->setText(purpose == Purpose::Export ? QStringLiteral("Export…") : QStringLiteral("Plot"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    if (purpose == Purpose::Plot) {
        QPushButton *file = buttons->addButton(QStringLiteral("Open &File…"), QDialogButtonBox::ActionRole);
        file->setObjectName(QStringLiteral("PlotFileButton"));
        connect(file, &QPushButton::clicked, this, [this] {
            // Set before reject(), so a caller that sees the dialog rejected can tell this button
            // from Cancel by fileWanted().
            m_fileWanted = true;
            reject();
        });
    }
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);

    // Connected only after the box was filled, so adding the meters sets no dates; the direct call
    // below does it for the first meter.
    connect(m_meter, &QComboBox::currentIndexChanged, this, &NightsDialog::meterChosen);
    meterChosen(m_meter->currentIndex());
}

// Proposes the meter's last night for the single choice and all its nights for the range. Dates
// the user had set are overwritten.
void NightsDialog::meterChosen(int index)
{
    // An empty meter list gives index -1; the date boxes then keep the values they have.
    if (index < 0 || index >= m_meters.size())
        return;
    const Archive::MeterSummary &meter = m_meters[index];
    const QDate first = QDate::fromString(meter.firstNight, Qt::ISODate);
    // Twelve hours are taken off this time below to find the evening: 03:00 on 15 December becomes
    // 15:00 on the 14th, and 22:00 on the 14th becomes 10:00 the same day, so both give the 14th.
    const QDateTime last = QDateTime::fromString(meter.lastTime, Qt::ISODate);
    const QDate today = QDate::currentDate();
    // The night of the last record: one logged before noon ends the night before.
    m_nightDate->setDate(last.isValid() ? last.addSecs(-12 * 3600).date() : today.addDays(-1));
    // The coupling handlers run during these calls too: an old start later than the new end is
    // pulled back here, then replaced by the first night.
    m_toDate->setDate(m_nightDate->date());
    m_fromDate->setDate(first.isValid() ? first : m_toDate->date());
}

// With no meter selected, value() returns a default-constructed summary instead of reading outside
// the list.
qint32 NightsDialog::serial() const
{
    return m_meters.value(m_meter->currentIndex()).serial;
}

QDateTime NightsDialog::from() const
{
    // A range of dates is a range of nights, noon to noon: none is cut at midnight.
    return nightStart(m_night->isChecked() ? m_nightDate->date() : m_fromDate->date(), nightZone());
}

// The end is exclusive: the start of the night after the last one picked. For the evening of
// 2026-12-14 it is nightStart() of the 15th. The day is added to the date, not 24 hours to the
// time, so a clock change in between does not shift the end.
QDateTime NightsDialog::to() const
{
    return nightStart((m_night->isChecked() ? m_nightDate->date() : m_toDate->date()).addDays(1), nightZone());
}

QTimeZone NightsDialog::nightZone()
{
    // Nights are the site's, noon to noon, whatever zone the meter's clock ran in.
    const std::optional<Site> site = settings::site();
    // Until a site is set, the computer's own zone cuts the nights.
    return site ? site->zone() : QTimeZone::systemTimeZone();
}

ExportFormat NightsDialog::format() const
{
    return m_format && m_format->currentIndex() == 1 ? ExportFormat::Iso : ExportFormat::Retrieval;
}

// One night is named by its evening and the day of the next morning, so 31 December 2026 gives
// "night 2026-12-31/01".
QString NightsDialog::span() const
{
    if (m_night->isChecked()) {
        const QDate evening = m_nightDate->date();
        return QStringLiteral("night ") + evening.toString(Qt::ISODate) + u'/' +
               evening.addDays(1).toString(QStringLiteral("dd"));
    }
    return QStringLiteral("nights ") + nightText(m_fromDate->date().toString(Qt::ISODate)) + QStringLiteral(" to ") +
           nightText(m_toDate->date().toString(Qt::ISODate));
}
