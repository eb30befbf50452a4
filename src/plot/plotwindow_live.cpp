// The plot window's live mode: tonight's night, drawn as readings come.
#include "plot/plotwindow.h"

#include "plot/plotchart.h"

#include <QDateTime>
#include <QValueAxis>

void PlotWindow::startLive(const QString &title, qint64 gapMs)
{
    if (m_job)
        m_job->cancel = true;
    m_live = true;
    m_title = title;
    m_subject = title;
    m_gapMs = gapMs;
    m_data = NightData();
    m_nights.clear();
    m_skies.clear();
    m_summary.clear();
    m_clock = std::make_unique<ZoneClock>(m_site ? m_site->zone() : QTimeZone::systemTimeZone());
    setView(View::Nights);
    liveChanged(true);
}

void PlotWindow::addLiveRecord(qint64 utc, float mpsas, float temperature)
{
    if (!m_clock)
        startLive(m_title, m_gapMs);
    NightRecord record{utc, m_clock->wallOf(utc), mpsas, temperature, 0, qint32(m_data.records.size() + 1)};
    // Readings come in time order; one that does not (the computer's clock
    // set back) takes its place among them.
    auto at = m_data.records.end();
    while (at != m_data.records.begin() && (at - 1)->utc > utc)
        --at;
    m_data.records.insert(at, record);
    // The value axes follow a reading outside them, and otherwise keep the zoom.
    const auto outside = [](const QValueAxis *axis, float value) { return value < axis->min() || value > axis->max(); };
    if (m_data.records.size() == 1 || outside(m_chart->skyAxis(), mpsas) ||
        outside(m_chart->temperatureAxis(), temperature))
        m_chart->fitValues(m_data.records);
    liveChanged(false);
}

void PlotWindow::liveChanged(bool rebuild)
{
    const qsizetype before = m_nights.size();
    m_nights = splitNights(m_data.records);
    // Tonight is there before its first reading: its twilight and moon show.
    const QDate tonight = QDateTime::currentDateTime().toTimeZone(m_clock->zone()).addSecs(-12 * 3600).date();
    if (m_nights.isEmpty() || m_nights.last().evening < tonight)
        m_nights << Night{tonight, m_data.records.size(), 0};
    // A night's sky once; its summary again with each reading.
    if (m_site) {
        m_skies.resize(std::min(m_skies.size(), m_nights.size()));
        for (qsizetype i = 0; i < m_nights.size(); ++i) {
            const qint64 noon = wallDateTime(m_nights[i].evening, QTime(12, 0), m_clock->zone()).toMSecsSinceEpoch();
            if (i == m_skies.size())
                m_skies << nightSky(*m_site, m_nights[i].evening);
            else if (m_skies[i].from != noon)
                m_skies[i] = nightSky(*m_site, m_nights[i].evening);
        }
    }
    m_summary.resize(m_nights.size());
    if (!m_nights.isEmpty())
        m_summary.last() = summarizeNight(m_data.records, m_nights.last(),
                                          m_skies.size() == m_nights.size() ? &m_skies.last() : nullptr);
    if (rebuild || m_nights.size() != before)
        build();
    else
        refresh();
    fillTable();
    updateStatus();
}
