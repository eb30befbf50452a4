#pragma once

#include "plot/plotwindow.h"
#include "readings/fleetreading.h"

#include <memory>

class CsvSink;
class LiveReadings;
class MeterLink;
class QLabel;
class QSpinBox;
struct LinkSettings;

// View > Live Readings: tonight's chart of one meter as its readings come,
// a reading every so many seconds (1 to 3600, remembered), with the plot
// window's chart, twilight and moon. A reading that gets no answer leaves
// a gap in the line and is counted on the status line. Record to File…
// appends each reading to a CSV file in velmora monitor's format.
class LiveWindow : public PlotWindow
{
    Q_OBJECT

public:
    LiveWindow(MeterLink &link, const LinkSettings &target, const QString &meterName, QWidget *parent = nullptr);
    ~LiveWindow() override;

    LiveReadings &readings() { return *m_readings; }
    // Appends each reading from now on to `fileName` (its header first when
    // it is new); false, with the reason on the status line, when it cannot.
    bool recordTo(const QString &fileName);
    QString liveStatus() const;

private:
    void taken(const QDateTime &when, const ReadingValues &values);
    void updateLiveStatus();
    void chooseRecordFile();

    QString m_meterName;
    LiveReadings *m_readings = nullptr;
    QSpinBox *m_interval = nullptr;
    QLabel *m_latest = nullptr;
    QLabel *m_liveStatus = nullptr;
    std::unique_ptr<CsvSink> m_file;
    QString m_fileName;
    QString m_fileProblem;
    QString m_recordFolder;
};
