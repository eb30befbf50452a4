// Opening retrieved files in the plot window: a file of a full store (32768
// records, one every five minutes) and one of a million, each written,
// then opened in the plot window (offscreen) and drawn. Measured: the time
// from the open to the drawn plot, the longest gap of a 5 ms event-loop
// heartbeat meanwhile, and the memory the process took on for it.
//
//   bench_plot [records ...]                      (default 32768 1000000)
//   bench_plot --file night.txt [--lat L --lon L] --image plot.png
//                                                 (plots files into an image)

#include "plot/plotwindow.h"

#include "../tests/support/heartbeat.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {
void writeStore(QFile &file, int records)
{
    QDateTime when(QDate(2024, 1, 1), QTime(18, 0));
    QByteArray content;
    for (int i = 0; i < records; ++i, when = when.addSecs(300)) {
        const double hour = when.time().hour() + when.time().minute() / 60.0;
        const double dark = std::cos((hour - 0.5) / 24 * 2 * M_PI); // darkest after midnight
        content += QString("%1,%2,%3,%4,%5\n")
                       .arg(i + 1)
                       .arg(QLocale::c().toString(when, "yy-MM-dd ddd HH:mm:ss"))
                       .arg(17 + 4.5 * std::max(dark, 0.0), 0, 'f', 2)
                       .arg(8 + 6 * std::sin(i / 288.0 * 2 * M_PI), 0, 'f', 1)
                       .arg(4.2 - i / 5000000.0, 0, 'f', 2)
                       .toLatin1();
        if (content.size() > (1 << 20)) {
            file.write(content);
            content.clear();
        }
    }
    file.write(content);
}

qint64 residentBytes()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents();
}
} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);

    const qsizetype imageAt = arguments.indexOf("--image");
    if (imageAt >= 0) {
        PlotWindow window;
        window.resize(1100, 760);
        if (const qsizetype lat = arguments.indexOf("--lat"), lon = arguments.indexOf("--lon"); lat >= 0 && lon >= 0)
            window.setSite(Site{"", arguments.value(lat + 1).toDouble(), arguments.value(lon + 1).toDouble(), 0, {}});
        else
            window.setSite(std::nullopt);
        window.show();
        QStringList files;
        for (qsizetype i = 0; i < arguments.size(); ++i)
            if (arguments[i] == "--file")
                files << arguments.value(i + 1);
        QSignalSpy loaded(&window, &PlotWindow::loaded);
        if (!window.openFiles(files) || !loaded.wait(60000))
            return 1;
        if (arguments.contains("--timeline"))
            window.setView(PlotWindow::View::Timeline);
        settle(300); // the chart lays out its axes over a few passes
        std::printf("%s\n", qPrintable(window.statusText()));
        return window.saveImage(arguments.value(imageAt + 1)) ? 0 : 1;
    }

    QList<int> sizes;
    for (const QString &argument : arguments)
        sizes << argument.toInt();
    if (sizes.isEmpty())
        sizes = {32768, 1000000};
    for (int records : sizes) {
        QTemporaryDir dir;
        QFile file(dir.filePath("store.txt"));
        file.open(QIODevice::WriteOnly);
        writeStore(file, records);
        file.close();

        auto window = std::make_unique<PlotWindow>();
        window->setSite(std::nullopt);
        window->resize(960, 640);
        window->show();
        settle(300);
        const qint64 before = residentBytes();
        QSignalSpy loaded(window.get(), &PlotWindow::loaded);
        Heartbeat heartbeat;
        QElapsedTimer clock;
        clock.start();
        window->openFile(file.fileName());
        loaded.wait(60000);
        const qint64 readMs = clock.elapsed();
        settle(200); // the plot is drawn as the window would draw it
        const qint64 gap = heartbeat.longestGapMs();
        const qint64 added = residentBytes() - before;
        QElapsedTimer paint;
        paint.start();
        window->repaint();
        const qint64 paintMs = paint.elapsed();
        std::printf("%d records (%lld MB file): read and laid out in %lld ms, a repaint %lld ms (open to drawn "
                    "%lld ms); longest event-loop gap %lld ms; memory added %lld MB; %s\n",
                    records, static_cast<long long>(QFileInfo(file).size() >> 20), static_cast<long long>(readMs),
                    static_cast<long long>(paintMs), static_cast<long long>(readMs + paintMs),
                    static_cast<long long>(gap), static_cast<long long>(added >> 20), qPrintable(window->statusText()));
    }
    // A night of live readings at one a second: 40,000 readings taken in, then
    // each further one (a reading added, the chart redrawn) timed with the
    // event loop's longest wait, with a site's twilight and moon.
    {
        PlotWindow live;
        live.setSite(Site{"", 48.2, 16.4, 0, QStringLiteral("Europe/Vienna")});
        live.resize(960, 640);
        live.show();
        live.startLive(QStringLiteral("bench"), 1500);
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - 40000 * 1000LL;
        QElapsedTimer fill;
        fill.start();
        for (int i = 0; i < 40000; ++i)
            live.addLiveRecord(start + i * 1000LL, 20 + float(i % 500) / 500, 5);
        const qint64 fillMs = fill.elapsed();
        settle(200);
        Heartbeat heartbeat;
        QElapsedTimer each;
        qint64 slowest = 0;
        for (int i = 0; i < 60; ++i) {
            each.restart();
            live.addLiveRecord(start + (40000 + i) * 1000LL, 21, 5);
            QCoreApplication::processEvents();
            live.repaint();
            slowest = std::max(slowest, each.elapsed());
            settle(5);
        }
        std::printf("live: 40,000 readings taken in %lld ms; then a reading added and drawn in %lld ms at most; "
                    "longest event-loop gap %lld ms; %lld records held\n",
                    static_cast<long long>(fillMs), static_cast<long long>(slowest),
                    static_cast<long long>(heartbeat.longestGapMs()),
                    static_cast<long long>(live.data().records.size()));
    }
    return 0;
}
