#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// A retrieved file read back for plotting: the lines Retrieve All writes,
// "N,yy-mm-dd ddd hh:nn:ss,mpsas,temperature,volts", times in the PC's local
// time. Lines that are not such a line are skipped and their numbers kept;
// blank lines are skipped silently. LF and CR LF ends are both read.
struct PlotRecord {
    qint32 number = 0; // as in the file, counting from 1
    QDateTime when;
    double mpsas = 0;
    double temperature = 0;
    double volts = 0;
    int line = 0; // line in the file, counting from 1
    QString text; // the line as it stands, without its end
};
struct PlotFile {
    QList<PlotRecord> records;
    QList<int> badLines; // counting from 1
};
PlotFile readRetrievalFile(const QByteArray &content);

// Records in runs without a gap of more than `gapSeconds` between
// neighbours (an hour unless given): one run a night. Each run is the index
// of its first record and the count of its records.
struct PlotRun {
    qsizetype first = 0;
    qsizetype count = 0;
};
QList<PlotRun> nights(const QList<PlotRecord> &records, qint64 gapSeconds = 3600);
