#include "nights/nightsummary.h"
#include "plot/nightlegend.h"
#include "plot/plotchart.h"
#include "plot/plotwindow.h"
#include "plot/yearpictureview.h"
#include "plot/yearswindow.h"
#include "svgtexts.h"
#include "widgets/nightvision.h"

#include <QAbstractFileIconProvider>
#include <QAccessible>
#include <QApplication>
#include <QCategoryAxis>
#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFrame>
#include <QGraphicsView>
#include <QLabel>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStyle>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QValueAxis>

// The plot window offscreen: both file formats, a clock that was reset,
// labels that follow the zoom, the legend, the size limit, the site's
// table and the keys.
class TestPlot : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PlotWindow> m_plot;

    // Nights of readings every five minutes, 18:00 to 07:00, from the evening of `first`.
    QString nightsFile(const char *name, int nights, bool iso, const QByteArray &extra = {})
    {
        QFile file(m_dir->filePath(name));
        file.open(QIODevice::WriteOnly);
        if (iso)
            file.write("record,local_time,mpsas,temperature_c,battery_v\n");
        file.write(extra);
        int number = 1;
        for (int n = 0; n < nights; ++n) {
            QDateTime at(QDate(2026, 12, 1).addDays(n), QTime(18, 0), QTimeZone("Europe/Berlin"));
            for (; at.time() >= QTime(18, 0) || at.time() < QTime(7, 0); at = at.addSecs(300), ++number) {
                const QString when = iso ? at.toOffsetFromUtc(at.offsetFromUtc()).toString(Qt::ISODateWithMs).left(19) +
                                               QStringLiteral("+01:00")
                                         : QLocale::c().toString(at, "yy-MM-dd ddd HH:mm:ss");
                file.write(QStringLiteral("%1,%2,%3,%4,4.10\n")
                               .arg(number)
                               .arg(when)
                               .arg(20 + std::sin(number / 30.0), 0, 'f', 2)
                               .arg(5 - n * 0.5, 0, 'f', 1)
                               .toLatin1());
            }
        }
        return file.fileName();
    }
    bool open(const QStringList &files)
    {
        QSignalSpy loaded(m_plot.get(), &PlotWindow::loaded);
        return m_plot->openFiles(files) && loaded.wait(20000);
    }
    QCategoryAxis *timeAxis() { return qobject_cast<QCategoryAxis *>(m_plot->chart()->axes(Qt::Horizontal).first()); }
    // The time labels as they stand: at least two, each inside the axis' span.
    bool labelsInside()
    {
        const QStringList labels = m_plot->timeLabels();
        if (labels.size() < 2)
            return false;
        for (const QString &label : labels)
            if (const double at = timeAxis()->endValue(label); at < timeAxis()->min() || at > timeAxis()->max())
                return false;
        return true;
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        qputenv("TZ", "Europe/Berlin");
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_plot = std::make_unique<PlotWindow>();
        m_plot->setSite(std::nullopt);
        m_plot->resize(1000, 640);
        m_plot->show();
    }
    void cleanup()
    {
        m_plot.reset();
        m_dir.reset();
    }

    // Retrieve All's format and the ISO format are the same records; the
    // nights lie over each other from noon to noon, a line of the legend each.
    void bothFormats_data()
    {
        QTest::addColumn<bool>("iso");
        QTest::newRow("Retrieve All's format") << false;
        QTest::newRow("ISO format") << true;
    }
    void bothFormats()
    {
        QFETCH(bool, iso);
        QVERIFY(open({nightsFile("nights.txt", 3, iso)}));
        QCOMPARE(m_plot->statusText(), "468 records, 3 nights");
        QCOMPARE(m_plot->legendNights(), (QStringList{"2026-12-01/02", "2026-12-02/03", "2026-12-03/04"}));
        QCOMPARE(m_plot->data().records.first().utc,
                 QDateTime(QDate(2026, 12, 1), QTime(17, 0), QTimeZone::utc()).toMSecsSinceEpoch());
        QCOMPARE(m_plot->view(), PlotWindow::View::Nights);
        QVERIFY(m_plot->timeLabels().contains("18:00") && m_plot->timeLabels().contains("00:00"));
        QTRY_VERIFY2(labelsInside(), qPrintable(m_plot->timeLabels().join(' ')));
        // Sky brightness ticks at round values, the axis over the data's range.
        auto *sky = qobject_cast<QValueAxis *>(m_plot->chart()->axes(Qt::Vertical).first());
        QCOMPARE(sky->tickInterval(), 0.5);
        QVERIFY(sky->min() <= 19.0 && sky->max() >= 21.0 && sky->max() - sky->min() <= 3);
        QCOMPARE(std::fmod(sky->min(), 0.5), 0.0);
    }

    // Several files in one plot; a record whose clock was reset is left out
    // and counted, and the timeline spans only the real nights.
    // Temperature is drawn only when asked for, dotted, on its own axis:
    // no line of it can be taken for a brightness.
    void temperatureOnlyWhenAsked()
    {
        QVERIFY(open({nightsFile("nights.txt", 2, false)}));
        const auto onAxis = [&](QAbstractAxis *axis) {
            QList<Qt::PenStyle> styles;
            for (const PlotLine &line : m_plot->plotLines())
                if (line.axis == axis && !line.points.isEmpty())
                    styles << line.pen.style();
            return styles;
        };
        QValueAxis *temperature = nullptr;
        for (QAbstractAxis *axis : m_plot->chart()->axes(Qt::Vertical))
            if (axis->titleText().startsWith("Temperature"))
                temperature = qobject_cast<QValueAxis *>(axis);
        QVERIFY(temperature && !temperature->isVisible());
        QVERIFY(onAxis(temperature).isEmpty());
        auto *toggle = m_plot->findChild<QCheckBox *>("ShowTemperature");
        QVERIFY(toggle);
        toggle->setChecked(true);
        QTRY_VERIFY(!onAxis(temperature).isEmpty());
        QVERIFY(temperature->isVisible());
        for (const Qt::PenStyle style : onAxis(temperature))
            QCOMPARE(style, Qt::DotLine);
    }

    void resetClockAndTimeline()
    {
        const QString first = nightsFile("a.txt", 2, false, "900,00-01-01 Sat 00:05:00,18.00,9.0,4.10\n");
        QFile late(m_dir->filePath("b.txt"));
        QVERIFY(late.open(QIODevice::WriteOnly));
        late.write("1,26-12-20 Sun 23:00:00,21.00,1.0,4.00\nnot a record\n");
        late.close();
        QVERIFY(open({first, late.fileName()}));
        QCOMPARE(m_plot->statusText(), "313 records, 3 nights; lines not read: 1 (2); 1 dated before 2001 (a clock "
                                       "that was not set) left out");
        m_plot->setView(PlotWindow::View::Timeline);
        QTRY_VERIFY(!m_plot->timeLabels().isEmpty());
        const qint64 from = m_plot->data().records.first().wall, to = m_plot->data().records.last().wall;
        QCOMPARE(qint64(timeAxis()->min()), from);
        QCOMPARE(qint64(timeAxis()->max()), to);
        QTRY_VERIFY2(labelsInside(), qPrintable(m_plot->timeLabels().join(' ')));
        for (const QString &label : m_plot->timeLabels())
            QVERIFY2(!label.contains(u'…'), qPrintable(label));
    }

    // Zooming and panning: the labels are made again, inside the new span.
    void zoomRelabels()
    {
        QVERIFY(open({nightsFile("nights.txt", 2, false)}));
        QTRY_VERIFY(m_plot->timeLabels().size() >= 5); // laid out: a label every three hours or closer
        const QStringList before = m_plot->timeLabels();
        const QRectF area = m_plot->chart()->plotArea();
        m_plot->chart()->zoomIn(
            QRectF(area.left() + area.width() * 0.40, area.top(), area.width() * 0.05, area.height()));
        QTRY_VERIFY(m_plot->timeLabels() != before);
        QTRY_VERIFY2(labelsInside(), qPrintable(m_plot->timeLabels().join(' ')));
        const QString firstAfterZoom = m_plot->timeLabels().first();
        m_plot->chart()->scroll(area.width() / 3, 0);
        QTRY_VERIFY(m_plot->timeLabels().first() != firstAfterZoom);
        QTRY_VERIFY2(labelsInside(), qPrintable(m_plot->timeLabels().join(' ')));
        // Ctrl+0 goes back; + zooms in, from the keyboard.
        auto *view = m_plot->findChild<QWidget *>("PlotView");
        view->setFocus();
        QTest::keyClick(m_plot.get(), Qt::Key_0, Qt::ControlModifier);
        QTRY_COMPARE(m_plot->timeLabels(), before);
        QTest::keyClick(view, Qt::Key_Plus);
        QTRY_VERIFY(timeAxis()->max() - timeAxis()->min() < 24 * 3600 * 1000.0);
        QTRY_VERIFY2(labelsInside(), qPrintable(m_plot->timeLabels().join(' ')));
        QTest::keyClick(m_plot.get(), Qt::Key_Escape);
        QTRY_VERIFY(!m_plot->isVisible());
    }

    // How the figures are made: the whole text in a window that scrolls,
    // within the screen, its Close button on it.
    void figuresExplainedFitTheScreen()
    {
        QVERIFY(open({nightsFile("nights.txt", 1, false)}));
        m_plot->findChild<QAction *>("ExplainFigures")->trigger();
        QDialog *box = nullptr;
        QTRY_VERIFY((box = m_plot->findChild<QDialog *>("FiguresBox")) && box->isVisible());
        QCOMPARE(box->findChild<QPlainTextEdit *>("FiguresText")->toPlainText(), kFiguresExplained);
        const QRect screen = box->screen()->availableGeometry();
        QVERIFY2(
            box->frameGeometry().height() <= screen.height(),
            qPrintable(QString("%1 high on a screen %2 high").arg(box->frameGeometry().height()).arg(screen.height())));
        auto *close = box->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Close);
        QVERIFY(close && close->isVisible());
        QVERIFY(screen.contains(QRect(close->mapToGlobal(QPoint(0, 0)), close->size())));
        close->click();
        QTRY_VERIFY(!m_plot->findChild<QDialog *>("FiguresBox"));
    }

    // After a zoom and a pan, Reset Zoom (Ctrl+0) puts every axis back, the
    // moon's altitude (0 to 90 degrees) among them.
    void resetZoomResetsEveryAxis()
    {
        QVERIFY(open({nightsFile("nights.txt", 2, false)}));
        QSignalSpy loaded(m_plot.get(), &PlotWindow::loaded);
        m_plot->setSite(Site{"Bavaria", 48, 11, 600, "Europe/Berlin"});
        QVERIFY(loaded.wait(20000));
        const auto ranges = [this] {
            QList<std::pair<double, double>> all;
            for (QAbstractAxis *axis : m_plot->chart()->axes())
                if (auto *values = qobject_cast<QValueAxis *>(axis))
                    all.append({values->min(), values->max()});
            return all;
        };
        const QList<std::pair<double, double>> before = ranges();
        const QRectF area = m_plot->chart()->plotArea();
        auto *view = m_plot->findChild<QWidget *>("PlotView");
        view->setFocus();
        // A pan alone (the arrow keys), then a zoom and a pan.
        QTest::keyClick(view, Qt::Key_Up);
        QTest::keyClick(view, Qt::Key_Right);
        QVERIFY(ranges() != before);
        QTest::keyClick(m_plot.get(), Qt::Key_0, Qt::ControlModifier);
        QTRY_COMPARE(ranges(), before);
        m_plot->chart()->zoomIn(QRectF(area.left() + area.width() * 0.3, area.top() + area.height() * 0.2,
                                       area.width() * 0.3, area.height() * 0.5));
        m_plot->chart()->scroll(area.width() / 5, area.height() / 7);
        QVERIFY(ranges() != before);
        QTest::keyClick(m_plot.get(), Qt::Key_0, Qt::ControlModifier);
        QTRY_COMPARE(ranges(), before);
        bool moon = false;
        for (QAbstractAxis *axis : m_plot->chart()->axes(Qt::Vertical))
            if (auto *values = qobject_cast<QValueAxis *>(axis); values && values->max() == 90 && values->min() == 0)
                moon = true;
        QVERIFY(moon);
    }

    // Zoomed in twice, the brightness axis still has four labels or more,
    // to a tenth of a magnitude, and so does the moon's.
    void zoomKeepsValueLabels()
    {
        QVERIFY(open({nightsFile("nights.txt", 2, false)}));
        QSignalSpy loaded(m_plot.get(), &PlotWindow::loaded);
        m_plot->setSite(Site{"Bavaria", 48, 11, 600, "Europe/Berlin"});
        QVERIFY(loaded.wait(20000));
        const auto labels = [](QValueAxis *axis) {
            const double step = axis->tickInterval();
            return int(std::floor(axis->max() / step + 1e-9) - std::ceil(axis->min() / step - 1e-9)) + 1;
        };
        const QList<QAbstractAxis *> vertical = m_plot->chart()->axes(Qt::Vertical);
        auto *sky = qobject_cast<QValueAxis *>(vertical.first());
        QValueAxis *moon = nullptr;
        for (QAbstractAxis *axis : vertical)
            if (axis->titleText().startsWith("Moon"))
                moon = qobject_cast<QValueAxis *>(axis);
        QVERIFY(moon && moon->isVisible());
        m_plot->chart()->zoomIn();
        m_plot->chart()->zoomIn();
        for (QValueAxis *axis : {sky, moon})
            QTRY_VERIFY2(labels(axis) >= 4, qPrintable(QString("%1: %2 to %3 every %4")
                                                           .arg(axis->titleText())
                                                           .arg(axis->min())
                                                           .arg(axis->max())
                                                           .arg(axis->tickInterval())));
        QVERIFY(sky->tickInterval() <= 0.1 + 1e-9);
        QCOMPARE(sky->labelFormat(), "%.1f");
    }

    // A click in the legend hides a night and shows it again; the legend is a
    // list of check boxes to a screen reader.
    void legendToggles()
    {
        QVERIFY(open({nightsFile("nights.txt", 3, false)}));
        auto *legend = m_plot->findChild<QListWidget *>("NightsLegend");
        QVERIFY(legend && legend->isVisible());
        QCOMPARE(legend->count(), 3);
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(legend);
        QCOMPARE(list->text(QAccessible::Name), "Nights shown");
        QListWidgetItem *second = legend->item(1);
        QCOMPARE(second->text(), "2026-12-02/03");
        second->setCheckState(Qt::Unchecked);
        QVERIFY(!m_plot->isNightShown("2026-12-02/03"));
        QVERIFY(m_plot->isNightShown("2026-12-01/02"));
        second->setCheckState(Qt::Checked);
        QVERIFY(m_plot->isNightShown("2026-12-02/03"));
        m_plot->setNightShown("2026-12-03/04", false);
        QCOMPARE(legend->item(2)->checkState(), Qt::Unchecked);
        // A click on a night's name toggles it too.
        const QRect name = legend->visualItemRect(legend->item(0)).adjusted(60, 0, 0, 0);
        QTest::mouseClick(legend->viewport(), Qt::LeftButton, {}, name.center());
        QVERIFY(!m_plot->isNightShown("2026-12-01/02"));
        QTest::mouseClick(legend->viewport(), Qt::LeftButton, {}, name.center());
        QVERIFY(m_plot->isNightShown("2026-12-01/02"));
    }

    // Records without a site: the window says what a site adds and offers
    // to set one; "Not now" puts the question away, a site answers it.
    void asksForTheSite()
    {
        auto *question = m_plot->findChild<QFrame *>("SiteQuestion");
        QVERIFY(question);
        m_plot->show();
        QVERIFY(!question->isVisible()); // nothing shown yet
        QVERIFY(open({nightsFile("a.csv", 2, false)}));
        QVERIFY(question->isVisible());
        QAccessibleInterface *text =
            QAccessible::queryAccessibleInterface(m_plot->findChild<QLabel *>("SiteQuestionText"));
        QVERIFY(text->text(QAccessible::Name).contains("the twilight, the moon, the Milky Way and the nights' table"));
        QTest::mouseClick(m_plot->findChild<QPushButton *>("SiteQuestionLater"), Qt::LeftButton);
        QVERIFY(!question->isVisible());
        QVERIFY(open({nightsFile("b.csv", 2, false)}));
        QVERIFY(!question->isVisible());

        PlotWindow other;
        other.show();
        QSignalSpy loaded(&other, &PlotWindow::loaded);
        QVERIFY(other.openFiles({m_dir->filePath("a.csv")}) && loaded.wait(20000));
        auto *asked = other.findChild<QFrame *>("SiteQuestion");
        QVERIFY(asked->isVisible());
        other.setSite(Site{"Berlin", 52.5, 13.4, 0, "Europe/Berlin"});
        QVERIFY(!asked->isVisible());
    }

    // Many nights overlaid: the legend's current night, or the keyboard
    // record's, in its colour on top and the others grey beneath it; the
    // sky's axis on the dark hours, not on the daylight readings.
    void oneNightStandsOut()
    {
        QFile file(m_dir->filePath("daylight.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        int number = 1;
        for (int n = 0; n < 6; ++n)
            for (QDateTime at(QDate(2026, 12, 1).addDays(n), QTime(14, 0), QTimeZone("Europe/Berlin"));
                 at < QDateTime(QDate(2026, 12, 2).addDays(n), QTime(10, 0), QTimeZone("Europe/Berlin"));
                 at = at.addSecs(600), ++number) {
                const int hour = at.time().hour();
                const double mpsas = hour >= 14 && hour < 16 ? 2.0 : hour >= 8 && hour < 10 ? 3.0 : 20.5 + n * 0.1;
                file.write(QStringLiteral("%1,%2,%3,5.0,4.10\n")
                               .arg(number)
                               .arg(QLocale::c().toString(at, "yy-MM-dd ddd HH:mm:ss"))
                               .arg(mpsas, 0, 'f', 2)
                               .toLatin1());
            }
        file.close();
        for (const bool withSite : {false, true}) {
            if (withSite)
                m_plot->setSite(Site{"Berlin", 52.5, 13.4, 0, "Europe/Berlin"});
            QVERIFY(open({file.fileName()}));
            const auto *sky = qobject_cast<QValueAxis *>(m_plot->chart()->axes(Qt::Vertical).first());
            QVERIFY2(sky->min() >= 19 && sky->max() <= 22,
                     qPrintable(QString("%1 %2").arg(sky->min()).arg(sky->max())));
        }
        const auto skyLines = [this] {
            QList<PlotLine> lines;
            for (const PlotLine &line : m_plot->plotLines())
                if (line.axis->titleText().startsWith("Sky"))
                    lines << line;
            return lines;
        };
        QVERIFY(!m_plot->highlight());
        QSet<QRgb> colours;
        for (const PlotLine &line : skyLines())
            colours << line.pen.color().rgb();
        QVERIFY(colours.size() >= 6);

        auto *legend = m_plot->findChild<QListWidget *>("NightsLegend");
        legend->setCurrentRow(2);
        QCOMPARE(m_plot->highlight(), 2);
        const QList<PlotLine> lines = skyLines();
        const QColor own = m_plot->findChild<NightLegend *>()->entries()[2].colour;
        QCOMPARE(lines.last().pen.color(), own);
        QVERIFY(lines.last().pen.widthF() > lines.first().pen.widthF());
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].pen.color() != own)
                QCOMPARE(lines[i].pen.color().saturation(), 0);

        // The keyboard's record chooses its own night.
        m_plot->stepRecord(1);
        QCOMPARE(m_plot->highlight(), 0);
        QCOMPARE(legend->currentRow(), 0);

        // Past a handful of nights, the newest stands out from the start.
        QVERIFY(open({nightsFile("many.csv", PlotWindow::kTangledNights + 1, false)}));
        QCOMPARE(m_plot->highlight(), PlotWindow::kTangledNights);
    }

    // Save Image and Export Table propose the meter and the nights as the
    // name, in the folder such a file was last saved in (in any window),
    // else in Pictures or Documents, never the working folder.
    void savingProposesName_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("image") << "SavePlotImage"
                               << "SaveImageDialog"
                               << "nights_nights-2026-12-01-to-2026-12-03.png";
        QTest::newRow("table") << "ExportNightsTable"
                               << "ExportTableDialog"
                               << "nights_nights-2026-12-01-to-2026-12-03.csv";
    }
    void savingProposesName()
    {
        QFETCH(QString, action);
        QFETCH(QString, dialog);
        QFETCH(QString, proposed);
        QVERIFY(open({nightsFile("nights.txt", 3, false)}));
        QSignalSpy loaded(m_plot.get(), &PlotWindow::loaded);
        m_plot->setSite(Site{"Bavaria", 48, 11, 600, "Europe/Berlin"}); // Export Table needs the site's table
        QVERIFY(loaded.wait(20000));
        const auto choose = [&] {
            m_plot->findChild<QAction *>(action)->trigger();
            auto *box = m_plot->findChild<QFileDialog *>(dialog);
            return box && box->isVisible() ? box : nullptr;
        };
        QFileDialog *box = choose();
        QVERIFY(box);
        QCOMPARE(box->findChild<QLineEdit *>("fileNameEdit")->text(), proposed);
        QVERIFY(box->directory().absolutePath() != QDir::currentPath());
        const QString saved = m_dir->filePath("elsewhere");
        QVERIFY(QDir().mkpath(saved));
        box->findChild<QLineEdit *>("fileNameEdit")->setText(saved + "/" + proposed);
        static_cast<QDialog *>(box)->accept();
        QTRY_VERIFY(QFile::exists(saved + "/" + proposed));
        QTRY_VERIFY(!m_plot->findChild<QFileDialog *>(dialog));
        // Another window, the same folder.
        m_plot = std::make_unique<PlotWindow>();
        m_plot->show();
        QVERIFY(open({nightsFile("other.txt", 1, false)}));
        m_plot->setSite(Site{"Bavaria", 48, 11, 600, "Europe/Berlin"});
        QVERIFY(QSignalSpy(m_plot.get(), &PlotWindow::loaded).wait(20000));
        box = choose();
        QVERIFY(box);
        QCOMPARE(box->directory().absolutePath(), saved);
        QCOMPARE(box->findChild<QLineEdit *>("fileNameEdit")->text(),
                 "other_night-2026-12-01." + proposed.section('.', -1));
        box->reject();
    }

    // By keyboard alone: the plot has the keys when the window opens, Tab
    // goes through every control and out of the table, the tool bar's
    // Alt keys work, and Ctrl+Shift+N switches night vision, here and in
    // a dialog opened from here.
    void keyboardAlone()
    {
        QVERIFY(open({nightsFile("nights.txt", 3, false)}));
        QSignalSpy loaded(m_plot.get(), &PlotWindow::loaded);
        m_plot->setSite(Site{"Bavaria", 48, 11, 600, "Europe/Berlin"});
        QVERIFY(loaded.wait(20000));
        m_plot->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_plot.get()));
        auto *view = m_plot->findChild<QWidget *>("PlotView");
        QTRY_COMPARE(QApplication::focusWidget(), view);
        const QString before = m_plot->timeLabels().join(' ');
        QTest::keyClick(view, Qt::Key_Plus);
        QTRY_VERIFY(m_plot->timeLabels().join(' ') != before);
        // A record by keyboard: Ctrl+Right from the first one in view, named
        // as the pointer names it, and to screen readers.
        QTest::keyClick(view, Qt::Key_Right, Qt::ControlModifier);
        QVERIFY(m_plot->markedRecord());
        const qsizetype first = *m_plot->markedRecord();
        QTest::keyClick(view, Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(*m_plot->markedRecord(), first + 1);
        const NightRecord &marked = m_plot->data().records[first + 1];
        QVERIFY2(m_plot->statusText().startsWith(QStringLiteral("Record %1: ").arg(marked.number)),
                 qPrintable(m_plot->statusText()));
        QCOMPARE(view->accessibleDescription(), m_plot->statusText());
        QTest::keyClick(view, Qt::Key_Left, Qt::ControlModifier);
        QCOMPARE(*m_plot->markedRecord(), first);

        QStringList reached;
        for (int step = 0; step < 20; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *now = QApplication::focusWidget();
            QString name = now->objectName().isEmpty()
                               ? QAccessible::queryAccessibleInterface(now)->text(QAccessible::Name)
                               : now->objectName();
            if (now == view)
                break;
            reached << name.remove(u'&');
        }
        for (const char *control : {"NightsLegend", "NightsTable", "PlotViewChoice", "ShowVoltage", "ShowTemperature",
                                    "Site…", "Export Table…", "Night Vision", "Save Image…"})
            QVERIFY2(reached.contains(control), qPrintable(reached.join(" | ")));
        QCOMPARE(reached.count("NightsTable"), 1);

        QTest::keyClick(m_plot.get(), Qt::Key_S, Qt::AltModifier);
        QTRY_VERIFY(m_plot->findChild<QDialog *>("SiteDialog"));
        QDialog *site = m_plot->findChild<QDialog *>("SiteDialog");
        QVERIFY(!NightVision::instance().isOn());
        QTest::keyClick(site, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(NightVision::instance().isOn());
        // Degrees, minutes and seconds are taken as typed.
        auto *latitude = site->findChild<QDoubleSpinBox *>("SiteLatitude");
        latitude->setFocus();
        latitude->selectAll();
        QTest::keyClicks(latitude, QStringLiteral("48 12 30 N")); // as a keyboard without ° types it
        QTest::keyClick(latitude, Qt::Key_Tab);
        QVERIFY2(std::abs(latitude->value() - (48 + 12 / 60.0 + 30 / 3600.0)) < 1e-4,
                 qPrintable(QString::number(latitude->value())));
        site->reject();
        QTest::keyClick(m_plot.get(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(!NightVision::instance().isOn());
    }

    // Night vision reaches what the style draws: its icons and a file
    // dialog's hold no blue or green light, dialog buttons go without
    // their coloured icons.
    void nightVisionStyle()
    {
        NightVision::instance().setOn(true);
        for (const QStyle::StandardPixmap icon :
             {QStyle::SP_DirIcon, QStyle::SP_FileIcon, QStyle::SP_DialogOkButton, QStyle::SP_MessageBoxInformation}) {
            const QImage image = QApplication::style()->standardIcon(icon).pixmap(32).toImage();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    QVERIFY2(c.alpha() == 0 || (c.green() == 0 && c.blue() == 0),
                             qPrintable(QString("icon %1 at %2,%3: %4").arg(icon).arg(x).arg(y).arg(c.name())));
                }
        }
        QCOMPARE(QApplication::style()->styleHint(QStyle::SH_DialogButtonBox_ButtonsHaveIcons), 0);
        // The text caret: Qt inverts the ground under it, near-white on a
        // night's black; a red one stands over it, in a line edit and in a
        // spin box alike, and none by day.
        {
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            auto *edit = new QLineEdit("21.5", &window);
            auto *spin = new QSpinBox(&window);
            layout->addWidget(edit);
            layout->addWidget(spin);
            window.show();
            window.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            for (QWidget *field : {static_cast<QWidget *>(edit), static_cast<QWidget *>(spin)}) {
                field->setFocus();
                QTRY_VERIFY(NightVision::instance().nightCaret());
                QWidget *caret = NightVision::instance().nightCaret();
                QCOMPARE(caret->palette().color(QPalette::Window), NightVision::instance().text());
                QTest::qWait(200); // the caret follows the field's cursor as it settles
                const QImage shot = field->grab().toImage();
                for (int y = 0; y < shot.height(); ++y)
                    for (int x = 0; x < shot.width(); ++x) {
                        const QColor c = shot.pixelColor(x, y);
                        QVERIFY2(c.green() < 100 || c.blue() < 100,
                                 qPrintable(QString("%1,%2: %3").arg(x).arg(y).arg(c.name())));
                    }
            }
            NightVision::instance().setOn(false);
            QVERIFY(!NightVision::instance().nightCaret());
            NightVision::instance().setOn(true);
        }
        QFileDialog dialog;
        dialog.ensurePolished();
        QVERIFY(dialog.iconProvider());
        const QImage folder = dialog.iconProvider()->icon(QAbstractFileIconProvider::Folder).pixmap(32).toImage();
        QVERIFY(!folder.isNull());
        for (int y = 0; y < folder.height(); ++y)
            for (int x = 0; x < folder.width(); ++x)
                QVERIFY(folder.pixelColor(x, y).alpha() == 0 ||
                        (folder.pixelColor(x, y).green() == 0 && folder.pixelColor(x, y).blue() == 0));
        NightVision::instance().setOn(false);
    }

    // Save Image in night vision: the day's colours, a heading naming what
    // and which nights, the legend beside the chart, the status line saying
    // where it went; the screen keeps night vision and its zoom.
    void savedPictureIsTheDays()
    {
        QVERIFY(open({nightsFile("a.csv", 3, false)}));
        NightVision::instance().setOn(true);
        m_plot->chart()->zoomIn();
        const double zoomedFrom = timeAxis()->min();
        const QString png = m_dir->filePath("night.png"), svg = m_dir->filePath("night.svg");
        QVERIFY(m_plot->saveImage(png));
        QCOMPARE(m_plot->statusText(), "Image saved: " + png);
        QVERIFY(m_plot->saveImage(svg));
        QVERIFY(NightVision::instance().isOn());
        QCOMPARE(timeAxis()->min(), zoomedFrom);
        NightVision::instance().setOn(false);
        const QImage image(png);
        QVERIFY(image.width() > m_plot->chart()->size().width());
        QVERIFY2(image.pixelColor(2, 2).lightness() > 200, qPrintable(image.pixelColor(2, 2).name()));
        QFile file(svg);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        for (const QByteArray &words :
             {QByteArray("a.csv, nights 2026-12-01/02 to 2026-12-03/04"), QByteArray("2026-12-02/03")})
            QVERIFY2(text.contains(words), words.constData());
    }

    // A saved picture of the archive's nights at the window's own size:
    // the heading names the meter, the site and the nights once, whole;
    // the legend names every night with its moon, then the Milky Way and
    // the moon's line.
    void savedHeadingAndLegendWhole()
    {
        m_plot->setSite(Site{"Vienna", 48.21, 16.37, 170, "Europe/Vienna"});
        QFile file(nightsFile("archive.csv", 14, false));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray records = file.readAll();
        QSignalSpy loaded(m_plot.get(), &PlotWindow::loaded);
        m_plot->plotProduced(
            [records](QString *, QTimeZone *clock) {
                *clock = QTimeZone("Europe/Berlin");
                return records;
            },
            "meter 345, nights 2026-12-01 to 2026-12-14", "meter 345");
        QVERIFY(loaded.wait(20000));
        const QString svg = m_dir->filePath("saved.svg");
        QVERIFY(m_plot->saveImage(svg));
        const QString all = svgTexts(svg).join(u' ');
        const QString heading = "meter 345 at Vienna 48.210, 16.370, nights 2026-12-01/02 to 2026-12-14/15";
        QVERIFY2(all.startsWith(heading + ' '), qPrintable(all.left(200)));
        QCOMPARE(all.count("nights"), 1);
        const QStringList legend = m_plot->findChild<NightLegend *>()->texts();
        QCOMPARE(legend.size(), 14);
        for (const QString &night : legend) {
            QVERIFY2(night.contains(QRegularExpression(R"(^\S+ \(moon \d+%\)$)")), qPrintable(night));
            QVERIFY2(all.contains(night), qPrintable(night));
        }
        QVERIFY(all.contains(legend.last() + " Milky Way overhead Moon altitude (dashed, right axis)"));
    }

    // A file over 200 MB is refused before it is read.
    void tooLarge()
    {
        QFile big(m_dir->filePath("big.txt"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(kPlotFileLimit + 1));
        big.close();
        QString why;
        QVERIFY(!m_plot->openFile(big.fileName(), &why));
        QCOMPARE(why, "Not plotted: " + big.fileName() + " is 201 MB; the plot reads files of up to 200 MB.");
        QCOMPARE(m_plot->statusText(), why);
        QVERIFY(!m_plot->isLoading());
    }

    // With a site: the sky of each night, the moon in the legend, and the
    // nights' table below the plot, saved as CSV.
    void siteTable()
    {
        QVERIFY(open({nightsFile("nights.txt", 3, false)}));
        QVERIFY(!m_plot->findChild<QTableWidget *>("NightsTable")->isVisible());
        QSignalSpy loaded(m_plot.get(), &PlotWindow::loaded);
        m_plot->setSite(Site{"Bavaria", 48, 11, 600, "Europe/Berlin"});
        QVERIFY(loaded.wait(20000));
        auto *table = m_plot->findChild<QTableWidget *>("NightsTable");
        QVERIFY(table->isVisible());
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), "2026-12-01/02");
        const NightSky *sky = m_plot->skyOf(QDate(2026, 12, 1));
        QVERIFY(sky && sky->astronomical.dusk && sky->astronomical.dawn);
        QVERIFY(m_plot->findChild<QListWidget *>("NightsLegend")->item(0)->text().contains("(moon "));
        QVERIFY(m_plot->summary().first().darkMedian);
        QVERIFY(m_plot->exportSummary(m_dir->filePath("table.csv")));
        QFile csv(m_dir->filePath("table.csv"));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        // Described: the nights' source and site in "# " lines, then the table.
        QList<QByteArray> lines = csv.readAll().split('\n');
        QVERIFY(lines.contains("# site latitude: 48.00000"));
        QVERIFY(lines.contains("# site time zone: Europe/Berlin"));
        lines.removeIf([](const QByteArray &line) { return line.startsWith('#'); });
        QCOMPARE(lines.size(), 5); // the header, three nights and the empty end
        QVERIFY(lines.first().startsWith("night,records,"));
    }

    // A file carrying its meter clock's measurements (an archive's plot, a
    // described export): the nights between two whose offsets differ with
    // no set through the program are told as uncertain, the others not.
    void uncertainNights()
    {
        const QByteArray measured = "# meter clock measurements: 2026-12-02T10:00:00.000Z 2026-12-02T11:00:00.000 "
                                    "read; 2026-12-03T10:00:00.000Z 2026-12-03T12:00:00.000 read\n";
        m_plot->setSite(Site{"Bavaria", 48, 11, 600, "Europe/Berlin"});
        QVERIFY(open({nightsFile("nights.txt", 3, false, measured)}));
        auto *table = m_plot->findChild<QTableWidget *>("NightsTable");
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), "2026-12-01/02");
        QCOMPARE(table->item(1, 0)->text(), "2026-12-02/03 (times uncertain)");
        QCOMPARE(table->item(2, 0)->text(), "2026-12-03/04");
        QVERIFY2(m_plot->statusText().contains("times uncertain in 2026-12-02/03"), qPrintable(m_plot->statusText()));
    }

    // A year at once: the hourglass holds each ten minutes' mean where it
    // was read and nothing where it was not, the jellyfish every reading
    // once; the arrow keys name a cell; saved, it is the day's picture.
    void hourglassAndJellyfish()
    {
        QVERIFY(open({nightsFile("a.csv", 10, false)}));
        const QList<NightRecord> &records = m_plot->data().records;
        m_plot->setView(PlotWindow::View::Hourglass);
        YearPictureView *view = m_plot->yearView();
        QTRY_VERIFY(view->isVisible());
        YearGrid grid = view->grid();
        QCOMPARE(grid.year, 2026);
        QCOMPARE(grid.columns, 365);
        QCOMPARE(grid.records, records.size());
        const int december1 = QDate(2026, 12, 1).dayOfYear() - 1;
        QVERIFY(std::isnan(grid.at(december1, 0))); // 16:00: nothing read yet
        QVERIFY(std::abs(grid.at(december1, 12) - (records[0].mpsas + records[1].mpsas) / 2) < 1e-4); // 18:00 and 18:05
        QVERIFY(std::isnan(grid.at(december1 - 1, 12))); // the night before the first
        QVERIFY2(m_plot->statusText().contains("in 2026"), qPrintable(m_plot->statusText()));

        // The cursor starts on the year's last night with readings, on a
        // cell that holds one.
        const std::optional<QPoint> last = grid.lastNight();
        QVERIFY(last);
        QCOMPARE(last->x(), QDate(2026, 12, 10).dayOfYear() - 1);
        QVERIFY(grid.filled(last->x(), last->y()));
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Right);
        QCOMPARE(view->cursor(), *last);
        QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(view->cursor(), *last + QPoint(10, 0));
        QCOMPARE(m_plot->statusText(), grid.cellText(last->x() + 10, last->y()));
        QCOMPARE(view->accessibleDescription(), m_plot->statusText());

        m_plot->setView(PlotWindow::View::Jellyfish);
        grid = view->grid();
        QCOMPARE(grid.columns, kYearNightSlots);
        double counted = 0;
        for (float v : grid.values)
            counted += v;
        QCOMPARE(qsizetype(counted), records.size());

        NightVision::instance().setOn(true);
        const QString png = m_dir->filePath("year.png");
        QVERIFY(m_plot->saveImage(png));
        NightVision::instance().setOn(false);
        const QImage saved(png);
        QVERIFY(saved.width() >= 800 && saved.height() >= 400);
        QCOMPARE(saved.pixelColor(2, saved.height() / 2), QColor(250, 250, 250)); // the day's background
    }

    // The hours on three clocks: readings at the same instants of the sun
    // each night (17:00 to 06:00 UTC, across the end of summer time in
    // Berlin) begin an hour later in local time before the change and
    // at one row in standard time and UTC; July to June makes one season.
    void yearHoursAndSeason()
    {
        QFile file(m_dir->filePath("autumn.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        int number = 1;
        for (QDate day(2025, 10, 20); day <= QDate(2025, 11, 1); day = day.addDays(1))
            for (QDateTime at(day, QTime(17, 0), QTimeZone::utc());
                 at < QDateTime(day.addDays(1), QTime(6, 0), QTimeZone::utc()); at = at.addSecs(600), ++number)
                file.write(
                    QStringLiteral("%1,%2,21.00,5.0,4.10\n")
                        .arg(number)
                        .arg(QLocale::c().toString(at.toTimeZone(QTimeZone("Europe/Berlin")), "yy-MM-dd ddd HH:mm:ss"))
                        .toLatin1());
        file.close();
        m_plot->setSite(Site{"Berlin", 52.5, 13.4, 0, "Europe/Berlin"});
        QVERIFY(open({file.fileName()}));
        m_plot->setView(PlotWindow::View::Hourglass);
        const auto firstRow = [this](QDate evening) {
            const YearGrid &grid = m_plot->yearView()->grid();
            const int column = int(grid.first.daysTo(evening));
            for (int row = 0; row < grid.rows; ++row)
                if (grid.filled(column, row))
                    return row;
            return -1;
        };
        QCOMPARE(firstRow(QDate(2025, 10, 20)), 18); // 19:00 summer time
        QCOMPARE(firstRow(QDate(2025, 10, 30)), 12); // 18:00
        for (const YearHours hours : {YearHours::Standard, YearHours::Utc}) {
            m_plot->setYearOptions(hours, YearSeason::Calendar);
            QCOMPARE(firstRow(QDate(2025, 10, 20)), 12);
            QCOMPARE(firstRow(QDate(2025, 10, 30)), 12);
        }
        QCOMPARE(m_plot->yearView()->grid().cellText(QDate(2025, 10, 20).dayOfYear() - 1, 12),
                 "2025-10-20 17:00: 21.00 mpsas");
        QCOMPARE(yearHoursWords(m_plot->yearOptions(2025)), "UTC");
        m_plot->setYearOptions(YearHours::Standard, YearSeason::JulyToJune);
        const YearGrid &season = m_plot->yearView()->grid();
        QCOMPARE(season.yearWords(), "2025/26");
        QCOMPARE(season.first, QDate(2025, 7, 1));
        QCOMPARE(season.columns, 365);
        QCOMPARE(season.records, m_plot->data().records.size());
        QCOMPARE(yearHoursWords(season.options), "standard time (UTC+01:00)");
        QCOMPARE(season.cellText(int(season.first.daysTo(QDate(2025, 10, 20))), 12), "2025-10-20 18:00: 21.00 mpsas");
        m_plot->setYearOptions(YearHours::Local, YearSeason::Calendar);
    }

    // The years view: a point a night by the moon's light, cloudy nights
    // apart, the running median, zoom from years to weeks, a click naming
    // the night.
    void yearsView()
    {
        QList<YearNight> nights;
        for (QDate d(2023, 1, 1); d < QDate(2026, 1, 1); d = d.addDays(1))
            nights << YearNight{d, d.day() == 13 ? std::nullopt : std::optional(21.0 + (d.day() % 3) * 0.1),
                                (d.day() % 30) / 30.0, d.day() == 7};
        YearsWindow years(QStringLiteral("meter 9"));
        years.resize(1000, 600);
        years.show();
        QVERIFY(QTest::qWaitForWindowExposed(&years));
        years.setNights(nights);
        QCOMPARE(years.cloudyPoints(), 36);                     // the 7th of each month
        QCOMPARE(years.clearPoints(), nights.size() - 36 - 36); // and the 13ths, which have no median
        const QList<QPointF> median = YearsWindow::runningMedian(nights);
        QVERIFY(!median.isEmpty());
        for (const QPointF &p : median)
            QVERIFY(p.y() >= 21.0 && p.y() <= 21.2);
        QCOMPARE(years.dateFormat(), QStringLiteral("yyyy"));
        // Each tick stands on the boundary it names: the 1st of January, the
        // 1st of a month, a day's midnight, never between.
        const auto ticksStandWhereTheySay = [&years] {
            const QList<std::pair<qint64, QString>> ticks = years.dateTicks();
            QVERIFY(ticks.size() >= 2);
            for (const auto &[ms, label] : ticks) {
                const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
                QCOMPARE(at.time(), QTime(0, 0));
                QCOMPARE(label, QLocale::c().toString(at.date(), years.dateFormat()));
                if (years.dateFormat() != QLatin1String("d MMM"))
                    QCOMPARE(at.date().day(), 1);
                if (years.dateFormat() == QLatin1String("yyyy"))
                    QCOMPARE(at.date().month(), 1);
            }
        };
        ticksStandWhereTheySay();
        QCOMPARE(years.dateTicks().first().second, QStringLiteral("2023"));
        auto *view = years.findChild<QWidget *>(QStringLiteral("YearsView"));
        view->setFocus();
        for (int i = 0; i < 3; ++i) // three years to about four months
            QTest::keyClick(view, Qt::Key_Plus);
        QCOMPARE(years.dateFormat(), QStringLiteral("MMM yyyy"));
        ticksStandWhereTheySay();
        for (int i = 0; i < 2; ++i) // to about a month
            QTest::keyClick(view, Qt::Key_Plus);
        QCOMPARE(years.dateFormat(), QStringLiteral("d MMM"));
        ticksStandWhereTheySay();
        QTest::keyClick(view, Qt::Key_0, Qt::ControlModifier);
        QCOMPARE(years.dateFormat(), QStringLiteral("yyyy"));
        // A click on the plot names the night nearest it.
        QSignalSpy chosen(&years, &YearsWindow::nightChosen);
        years.showDates(QDate(2024, 4, 20), QDate(2024, 5, 20));
        QChart *chart = years.chart();
        QTRY_VERIFY(chart->plotArea().width() > 100);
        const QPointF at =
            chart->mapToPosition(QPointF(double(QDateTime(QDate(2024, 5, 3), QTime(0, 0)).toMSecsSinceEpoch()), 21.2),
                                 chart->series().first());
        auto *viewport = qobject_cast<QAbstractScrollArea *>(view)->viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, qobject_cast<QGraphicsView *>(view)->mapFromScene(at));
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().first().toDate(), QDate(2024, 5, 2)); // its point stands at the midnight after

        // Round brightness ticks; the median's key is its line; in night
        // vision no axis line is brighter than the grid.
        auto *sky = qobject_cast<QValueAxis *>(chart->axes(Qt::Vertical).first());
        QCOMPARE(sky->tickType(), QValueAxis::TicksDynamic);
        QCOMPARE(sky->tickInterval(), 0.5);
        QCOMPARE(std::fmod(sky->min(), 0.5), 0.0);
        QCOMPARE(chart->legend()->markerShape(), QLegend::MarkerShapeFromSeries);
        NightVision::instance().setOn(true);
        for (QAbstractAxis *axis : chart->axes())
            QCOMPARE(axis->linePenColor(), NightVision::instance().grid());
        NightVision::instance().setOn(false);

        // The trend: its line over the span it was made of, and where the
        // meter ages, the sky's own beside it; the status line says both.
        const Trend skyTrend{500, QDate(2023, 1, 1), QDate(2025, 12, 31), -0.05, -0.06, -0.04, 21.2};
        const Trend twilight{400, QDate(2023, 1, 1), QDate(2025, 12, 31), 0.03, 0.025, 0.035, 15.0};
        years.setNights(nights, SkyTrend{skyTrend, twilight});
        QStringList names;
        QList<QPointF> trendLine;
        for (QAbstractSeries *series : chart->series()) {
            names << series->name();
            if (series->name().startsWith("Trend"))
                trendLine = qobject_cast<QLineSeries *>(series)->points();
        }
        QVERIFY2(names.contains("Trend -0.050/yr"), qPrintable(names.join('|')));
        QVERIFY2(names.contains("Less ageing -0.080/yr"), qPrintable(names.join('|')));
        QCOMPARE(trendLine.size(), 2);
        QVERIFY(std::abs(trendLine.last().y() - (21.2 - 0.05 * 3)) < 0.01);
        QVERIFY2(years.statusText().contains("the sky 7.6 % a year brighter (the meter may be ageing"),
                 qPrintable(years.statusText()));

        // The keyboard's night: Ctrl+arrows step over the nights with a
        // median (the 13ths have none), Enter plots it.
        view->setFocus();
        years.showDates(QDate(2024, 5, 1), QDate(2024, 5, 25));
        QTest::keyClick(view, Qt::Key_Right, Qt::ControlModifier);
        const QDate first = *years.cursorNight();
        QVERIFY2(years.statusText().startsWith("Night of " + first.toString(Qt::ISODate) + ": dark median "),
                 qPrintable(years.statusText()));
        while (years.cursorNight()->day() != 12)
            QTest::keyClick(view, Qt::Key_Right, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(years.cursorNight()->day(), 14);
        chosen.clear();
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().first().toDate(), *years.cursorNight());
        QVERIFY(years.findChild<QAction *>("SaveYearsImage"));
        const QString png = m_dir->filePath("years.png");
        QVERIFY(years.saveImage(png));
        QCOMPARE(years.statusText(), "Image saved: " + png);
        QVERIFY(!QImage(png).isNull());

        // Saved whole: a heading naming the meter, the nights and the
        // dates shown; every key's words in full beside the chart.
        const QString svg = m_dir->filePath("years.svg");
        QVERIFY(years.saveImage(svg));
        const QStringList texts = svgTexts(svg);
        const QString shown =
            QStringLiteral(" (shown: %1 to %2)")
                .arg(years.chart()->axes(Qt::Horizontal).first()->property("min").toDate().toString(Qt::ISODate),
                     years.chart()->axes(Qt::Horizontal).first()->property("max").toDate().toString(Qt::ISODate));
        QVERIFY2(texts.join(u' ').startsWith("Sky over the years: meter 9, nights 2023-01-01 to 2025-12-31" + shown),
                 qPrintable(texts.join(u'|').left(300)));
        QCOMPARE(chart->legend()->alignment(), Qt::AlignRight);
        for (QLegendMarker *marker : chart->legend()->markers())
            if (marker->isVisible())
                QVERIFY2(texts.contains(marker->label()), qPrintable(marker->label()));

        // The histogram and the moon's share, each a view of its own,
        // chosen in the tool bar, read as a screen reader reads them.
        SkyStats stats;
        DarkHistogram::Series year{"2025", QList<qint64>(DarkHistogram::kBins, 0), 40};
        year.counts[10] = 10, year.counts[60] = 30;
        stats.histogram.series << year;
        MoonSky moon;
        moon.name = "meter 9";
        moon.medians.fill(std::numeric_limits<float>::quiet_NaN(), MoonSky::kPhases * MoonSky::kAltitudes);
        moon.counts.fill(0, MoonSky::kPhases * MoonSky::kAltitudes);
        moon.medians[0] = 21.4f, moon.counts[0] = 12;
        moon.medians[qsizetype(MoonSky::kAltitudes - 3) * MoonSky::kPhases + MoonSky::kPhases - 1] = 18.2f;
        moon.low = 18.2, moon.high = 21.4;
        stats.moon << moon;
        years.setStats(stats);
        auto *choice = years.findChild<QComboBox *>("YearsViewChoice");
        QVERIFY(choice);
        choice->setCurrentIndex(1);
        emit choice->activated(1);
        QCOMPARE(years.page(), YearsWindow::Page::Histogram);
        QCOMPARE(years.histogramChart()->series().size(), 1);
        QCOMPARE(years.histogramChart()->series().first()->name(), "2025 (40)");
        const auto *line = qobject_cast<QLineSeries *>(years.histogramChart()->series().first());
        QCOMPARE(line->at(60).y(), 75.0); // percent of the year's dark readings
        years.showPage(YearsWindow::Page::Moon);
        QAccessibleInterface *moonView =
            QAccessible::queryAccessibleInterface(years.findChild<QWidget *>("MoonSkyView"));
        QCOMPARE(moonView->text(QAccessible::Description),
                 "meter 9: 21.40 mpsas with the moon down and new, 18.20 with it full and 54–63° up");
        const QString moonSvg = m_dir->filePath("moon.svg");
        QVERIFY(years.saveImage(moonSvg));
        QVERIFY(svgTexts(moonSvg).contains("21.40"));
    }
};

QTEST_MAIN(TestPlot)
#include "tst_plot.moc"
