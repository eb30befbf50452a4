#include "plot/nightlegend.h"

#include <QIcon>
#include <QPixmap>

NightLegend::NightLegend(QWidget *parent) : QListWidget(parent)
{
    setObjectName(QStringLiteral("NightsLegend"));
    setAccessibleName(QStringLiteral("Nights shown"));
    setMinimumWidth(230);
    setMaximumWidth(260);
    connect(this, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        const qsizetype row = this->row(item);
        if (row < 0 || row >= m_entries.size())
            return;
        m_entries[row].shown = item->checkState() == Qt::Checked;
        emit shownChanged();
    });
    // A click anywhere on a night's line toggles it; on its check box the box
    // has toggled it already by the time the click is reported.
    connect(this, &QListWidget::itemPressed, this, [this](QListWidgetItem *item) { m_atPress = item->checkState(); });
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (item->checkState() == m_atPress)
            item->setCheckState(m_atPress == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    });
}

void NightLegend::setEntries(const QList<LegendEntry> &entries, const QStringList &labels, const QStringList &texts)
{
    const QSignalBlocker quiet(this);
    clear();
    m_entries = entries;
    m_labels = labels;
    m_texts = texts;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QPixmap swatch(14, 14);
        swatch.fill(entries[i].colour);
        auto *item = new QListWidgetItem(QIcon(swatch), texts.value(i), this);
        item->setCheckState(entries[i].shown ? Qt::Checked : Qt::Unchecked);
    }
}

bool NightLegend::isShown(const QString &label) const
{
    const qsizetype row = m_labels.indexOf(label);
    return row >= 0 && m_entries[row].shown;
}

void NightLegend::setShown(const QString &label, bool shown)
{
    const qsizetype row = m_labels.indexOf(label);
    if (row < 0)
        return;
    m_entries[row].shown = shown;
    const QSignalBlocker quiet(this);
    item(int(row))->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
}
