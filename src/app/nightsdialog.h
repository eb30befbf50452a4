#pragma once

#include "archive/archive.h"

#include <QDialog>

class QComboBox;
class QDateEdit;
class QDialogButtonBox;
class QRadioButton;

// Picks records of the night archive: a meter, and one night (noon to
// noon) or a range of dates. Export Nights… also picks the file format;
// Plot Records… offers a retrieved file instead ("Open File…", which
// rejects the dialog with fileWanted()).
class NightsDialog : public QDialog
{
    Q_OBJECT

public:
    enum class Purpose { Export, Plot };
    NightsDialog(const QList<Archive::MeterSummary> &meters, Purpose purpose, QWidget *parent = nullptr);

    qint32 serial() const;
    // The local times picked: from the first up to, not including, the second.
    // The zone the nights are cut in: the site's.
    static QTimeZone nightZone();
    QDateTime from() const;
    QDateTime to() const;
    ExportFormat format() const;
    // "night 2026-12-14/15" or "2026-12-01 to 2026-12-14", for titles and file names.
    QString span() const;
    bool fileWanted() const { return m_fileWanted; }

private:
    void meterChosen(int index);

    QList<Archive::MeterSummary> m_meters;
    QComboBox *m_meter = nullptr;
    QRadioButton *m_night = nullptr;
    QRadioButton *m_range = nullptr;
    QDateEdit *m_nightDate = nullptr;
    QDateEdit *m_fromDate = nullptr;
    QDateEdit *m_toDate = nullptr;
    QComboBox *m_format = nullptr;
    bool m_fileWanted = false;
};
