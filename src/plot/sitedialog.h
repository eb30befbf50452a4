#pragma once

#include "nights/nightsky.h"

#include <QDialog>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;

// The observing site: a name, where it is, and its time zone (the
// system's when none is chosen). "No Site" takes it away. Beside it, the
// zone the meter's clock runs in (a logger left on UTC), the system's
// unless chosen, kept whether or not there is a site.
class SiteDialog : public QDialog
{
    Q_OBJECT

public:
    SiteDialog(const std::optional<Site> &site, QWidget *parent, const QByteArray &clockZone);
    std::optional<Site> site() const;
    // The zone the meter's clock runs in, as chosen (empty: the computer's).
    QByteArray clockZone() const;

private:
    QLineEdit *m_name = nullptr;
    QDoubleSpinBox *m_latitude = nullptr;
    QDoubleSpinBox *m_longitude = nullptr;
    QDoubleSpinBox *m_elevation = nullptr;
    QComboBox *m_zone = nullptr;
    QComboBox *m_clock = nullptr;
    bool m_none = false;
};
