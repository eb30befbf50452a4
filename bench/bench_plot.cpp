// Reading a retrieved file and drawing its plot: a file of a full store
// (32768 records, one every five minutes over four months) is written,
// then read with the plot's reader and drawn in the plot window (offscreen),
// the drawing forced by rendering the window into an image.
//
//   bench_plot [records]                       (default 32768)
//   bench_plot --file night.txt --image plot.png   (plots a file into an image)

#include "plotfile.h"
#include "plotwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

namespace {
QByteArray storeFile(int records)
{
    QByteArray content;
    QDateTime when(QDate(2024, 1, 1), QTime(18, 0));
    for (int i = 0; i < records; ++i, when = when.addSecs(300)) {
        const double hour = when.time().hour() + when.time().minute() / 60.0;
        const double dark = std::cos((hour - 0.5) / 24 * 2 * M_PI); // darkest after midnight
        content += QString("%1,%2,%3,%4,%5\n")
                       .arg(i + 1)
                       .arg(QLocale::c().toString(when, "yy-MM-dd ddd HH:mm:ss"))
                       .arg(17 + 4.5 * std::max(dark, 0.0), 0, 'f', 2)
                       .arg(8 + 6 * std::sin(i / 288.0 * 2 * M_PI), 0, 'f', 1)
                       .arg(4.2 - i / 50000.0, 0, 'f', 2)
                       .toLatin1();
    }
    return content;
}
} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);

    const qsizetype fileAt = arguments.indexOf("--file");
    const qsizetype imageAt = arguments.indexOf("--image");
    if (fileAt >= 0 && imageAt >= 0) {
        PlotWindow window;
        window.resize(900, 520);
        window.show();
        if (!window.openFile(arguments.value(fileAt + 1)))
            return 1;
        QElapsedTimer settle; // the chart lays out its axes over a few passes
        settle.start();
        while (settle.elapsed() < 200)
            QApplication::processEvents();
        std::printf("%s\n", qPrintable(window.statusText()));
        return window.saveImage(arguments.value(imageAt + 1)) ? 0 : 1;
    }

    const int records = arguments.value(0, "32768").toInt();
    QTemporaryDir dir;
    QFile file(dir.filePath("store.txt"));
    file.open(QIODevice::WriteOnly);
    file.write(storeFile(records));
    file.close();

    PlotWindow window;
    window.resize(900, 520);
    window.show();
    QApplication::processEvents();

    QElapsedTimer clock;
    clock.start();
    file.open(QIODevice::ReadOnly);
    const PlotFile plotFile = readRetrievalFile(file.readAll());
    const qint64 readMs = clock.elapsed();
    window.plot(plotFile);
    const QImage image = window.grab().toImage(); // draws it
    const qint64 totalMs = clock.elapsed();
    std::printf("%d records (%lld bad lines): read %lld ms, plotted and drawn %lld ms, in all %lld ms (%dx%d image)\n",
                int(plotFile.records.size()), static_cast<long long>(plotFile.badLines.size()),
                static_cast<long long>(readMs), static_cast<long long>(totalMs - readMs),
                static_cast<long long>(totalMs), image.width(), image.height());
    return 0;
}
