#pragma once

#include <QColor>
#include <QList>
#include <QListWidget>
#include <QStringList>

// An entry of the legend: a night of the Nights view (its index among the
// nights read), its colour, and whether its lines are shown.
struct LegendEntry {
    qsizetype night = -1;
    QColor colour;
    bool shown = true;
};

// The Nights view's legend: a line a night with its colour and a check box;
// a click anywhere on the line shows or hides the night.
class NightLegend : public QListWidget
{
    Q_OBJECT

public:
    explicit NightLegend(QWidget *parent = nullptr);

    // One entry a night: its label (the night's name, which the window's
    // calls use) and the text shown for it.
    void setEntries(const QList<LegendEntry> &entries, const QStringList &labels, const QStringList &texts);
    const QList<LegendEntry> &entries() const { return m_entries; }
    const QStringList &labels() const { return m_labels; }
    // The texts shown, an entry each.
    const QStringList &texts() const { return m_texts; }
    bool isShown(const QString &label) const;
    // Shows or hides a night without telling shownChanged.
    void setShown(const QString &label, bool shown);

signals:
    // The user showed or hid a night.
    void shownChanged();

private:
    QList<LegendEntry> m_entries;
    QStringList m_labels, m_texts;
    Qt::CheckState m_atPress = Qt::Checked;
};
