#pragma once

#include <QElapsedTimer>
#include <QProgressBar>

// Progress of a long operation (a retrieval, a firmware load) at the right
// end of the status bar: the share done and the time left, estimated from
// the pace so far. Hidden while nothing runs.
class StatusProgress : public QProgressBar
{
    Q_OBJECT

public:
    explicit StatusProgress(QWidget *parent = nullptr);

    void start(qint64 total);
    void advance(qint64 done);
    void finish();

    // "0:42 left", "1:05:00 left"; empty while nothing is known yet.
    static QString timeLeftText(qint64 doneCount, qint64 total, qint64 elapsedMs);

private:
    QElapsedTimer m_clock;
    qint64 m_total = 0;
};
