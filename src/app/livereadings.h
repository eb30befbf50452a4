#pragma once

#include "link/connection.h"
#include "meter/reading.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>

class MeterLink;

// A reading of one meter every so many seconds over the window's link, in
// turn with everything else the window asks of it: while another operation
// holds the link (a retrieval, a firmware load) the reading that falls due
// waits for it to end and is taken then, once; readings that fall due
// while one waits or is on its way are not added to it. A reading that gets
// no answer is counted as missed.
class LiveReadings : public QObject
{
    Q_OBJECT

public:
    // `target` is the meter's connection, for every reading whatever the
    // window's pages show later.
    LiveReadings(MeterLink &link, LinkSettings target, QObject *parent = nullptr);
    ~LiveReadings() override;

    void setInterval(int seconds);
    int interval() const { return m_seconds; }
    // Takes a reading at once, then one every interval.
    void start();
    void stop();
    int taken() const { return m_taken; }
    int missed() const { return m_missed; }

    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

signals:
    void readingTaken(const QDateTime &when, const ReadingValues &values);
    void readingMissed(const QDateTime &when);

private:
    QCoro::Task<> take();

    MeterLink &m_link;
    LinkSettings m_target;
    QTimer m_timer;
    QTimer m_linkFree; // the wait for a held link to be let go
    int m_seconds = 60;
    bool m_busy = false;
    int m_taken = 0;
    int m_missed = 0;
};
