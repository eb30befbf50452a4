// The plot window's tools and status bar: the views, the toggles, the
// files' actions and the reading's progress.
#include "plot/plotwindow.h"

#include "plot/nightchartview.h"
#include "plot/nightlegend.h"
#include "plot/plotchart.h"
#include "widgets/nightvision.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWindow>

// Builds the window's tool bar and status bar and ties each control to the method that does its
// work. The chart, its view, the legend and the table must exist before addTools() runs, since it
// uses their axes and puts them in the Tab order. The combo boxes pass on the chosen index as an
// enum value, while the check boxes show or hide an axis and then refresh the plot. The status
// bar's progress is not pushed by the reading: a timer looks at the counters of m_job and moves
// the bar.
void PlotWindow::addTools()
{
    auto *tools = addToolBar(QStringLiteral("Plot"));
    // QMainWindow's saveState() and restoreState() know a tool bar by its object name, so changing
    // it loses a saved position.
    tools->setObjectName(QStringLiteral("PlotTools"));
    // `text` marks the tool's Alt key with '&'; the action's own text goes without.
    const auto tool = [&](const QString &text, const char *name, QKeySequence key, auto slot) {
        QString plain = text;
        plain.remove(u'&');
        QAction *action = tools->addAction(plain, this, slot);
        action->setIconText(text);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(key);
        // The tip uses the text without '&' and the key as the platform writes it, such as "Reset
        // Zoom (Ctrl+0)"; a tool without a key gets its text alone.
        action->setToolTip(
            key.isEmpty() ? plain : plain + QStringLiteral(" (") + key.toString(QKeySequence::NativeText) + u')');
        return action;
    };
    tool(QStringLiteral("&Open…"), "OpenPlotFile", QKeySequence::Open, &PlotWindow::chooseFile);
    tool(QStringLiteral("Save &Image…"), "SavePlotImage", QKeySequence::Save, &PlotWindow::chooseImage);
    tool(QStringLiteral("&Reset Zoom"), "ResetPlotZoom", QKeySequence(QStringLiteral("Ctrl+0")),
         [this] { m_chart->resetZoom(); });
    m_viewChoice = new QComboBox(this);
    m_viewChoice->setObjectName(QStringLiteral("PlotViewChoice"));
    m_viewChoice->setAccessibleName(QStringLiteral("View"));
    // The items must stand in the order of View's values, because the chosen index is cast to
    // View.
    m_viewChoice->addItems({QStringLiteral("Nights"), QStringLiteral("Timeline"), QStringLiteral("Hourglass"),
                            QStringLiteral("Jellyfish")});
    // activated comes only from the user's choice, not from setCurrentIndex(), so code can set the
    // box without switching the view again.
    connect(m_viewChoice, &QComboBox::activated, this, [this](int index) { setView(View(index)); });
    tools->addWidget(m_viewChoice);
    // The year views' clock and year, beside them.
    m_yearHoursChoice = new QComboBox(this);
    m_yearHoursChoice->setObjectName(QStringLiteral("YearHoursChoice"));
    m_yearHoursChoice->setAccessibleName(QStringLiteral("Hours in"));
    m_yearHoursChoice->setToolTip(QStringLiteral("The clock of the hours: local time jumps an hour at each "
                                                 "summer-time change, standard time and UTC do not"));
    // The order must be that of YearHours, for the same cast from the index.
    m_yearHoursChoice->addItems({QStringLiteral("Local time"), QStringLiteral("Standard time"), QStringLiteral("UTC")});
    // setYearOptions() takes both settings at once, so each box passes its own new value and the
    // other's present one, read when the choice is made.
    connect(m_yearHoursChoice, &QComboBox::activated, this,
            [this](int index) { setYearOptions(YearHours(index), m_yearSeason); });
    m_yearSeasonChoice = new QComboBox(this);
    m_yearSeasonChoice->setObjectName(QStringLiteral("YearSeasonChoice"));
    m_yearSeasonChoice->setAccessibleName(QStringLiteral("Year"));
    m_yearSeasonChoice->setToolTip(QStringLiteral("January to December, or July to June: a whole northern winter"));
    m_yearSeasonChoice->addItems({QStringLiteral("January to December"), QStringLiteral("July to June")});
    connect(m_yearSeasonChoice, &QComboBox::activated, this,
            [this](int index) { setYearOptions(m_yearHours, YearSeason(index)); });
    // The actions that addWidget() returns are kept, not the boxes: a widget in a tool bar is
    // shown and hidden through its action. Both start hidden.
    m_yearTools = {tools->addWidget(m_yearHoursChoice), tools->addWidget(m_yearSeasonChoice)};
    for (QAction *tool : std::as_const(m_yearTools))
        tool->setVisible(false);
    // A quantity drawn on its own axis when asked for.
    const auto axisToggle = [this, tools](const QString &caption, const char *name, QValueAxis *axis) {
        // The box starts unticked and nothing here sets the axis to match, so the axis has to be
        // hidden already. Unlike activated above, toggled also comes when code changes the box.
        auto *box = new QCheckBox(caption, this);
        box->setObjectName(QLatin1String(name));
        tools->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this, axis](bool on) {
            axis->setVisible(on);
            refresh();
        });
        return box;
    };
    m_showVoltage = axisToggle(QStringLiteral("&Battery voltage"), "ShowVoltage", m_chart->voltageAxis());
    // Temperature is no brightness: off unless asked for, then dotted on
    // its own axis, so no line of it can be read against the sky's.
    m_showTemperature = axisToggle(QStringLiteral("Te&mperature"), "ShowTemperature", m_chart->temperatureAxis());
    tool(QStringLiteral("&Site…"), "PlotSite", QKeySequence(), &PlotWindow::chooseSite);
    m_exportSummary =
        tool(QStringLiteral("Export &Table…"), "ExportNightsTable", QKeySequence(), &PlotWindow::chooseSummaryFile);
    // Kept in a member because it starts disabled and has to be reached again to be enabled.
    m_exportSummary->setEnabled(false);
    tool(QStringLiteral("&How Figures Are Made"), "ExplainFigures", QKeySequence(QKeySequence::HelpContents), [this] {
        // A window of its own that scrolls, sized to the screen: the text is
        // longer than a screen is tall.
        auto *box = new QDialog(this);
        box->setObjectName(QStringLiteral("FiguresBox"));
        box->setWindowTitle(QStringLiteral("How the figures are made"));
        // Each use makes a new dialog; without this, closed ones would pile up as the window's
        // children until the window itself goes.
        box->setAttribute(Qt::WA_DeleteOnClose);
        auto *text = new QPlainTextEdit(kFiguresExplained, box);
        text->setObjectName(QStringLiteral("FiguresText"));
        text->setReadOnly(true);
        text->setAccessibleName(QStringLiteral("How the figures are made"));
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, box);
        // The Close button has the reject role, so it gives rejected and never accepted.
        connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
        auto *layout = new QVBoxLayout(box);
        layout->addWidget(text);
        layout->addWidget(buttons);
        // windowHandle() is null until the window has a native one, hence the fall back to the
        // primary screen.
        const QRect screen =
            (windowHandle() && windowHandle()->screen() ? windowHandle()->screen() : QGuiApplication::primaryScreen())
                ->availableGeometry();
        // On an available area of 1366 by 768 the width stays 700, since nine tenths would be
        // 1229, but the height is cut to 614, eight tenths of 768.
        box->resize(std::min(700, screen.width() * 9 / 10), std::min(640, screen.height() * 8 / 10));
        // open() returns at once and blocks only this window, so the dialog lives on the heap and
        // readings can go on meanwhile.
        box->open();
    });
    QAction *night = NightVision::toggleAction(this);
    night->setObjectName(QStringLiteral("PlotNightVision"));
    night->setToolTip(QStringLiteral("Night Vision (Ctrl+Shift+N)"));
    tools->addAction(night);
    // Every control is reached with Tab, in the order they stand: the
    // plot first (it has the keyboard when the window opens, for its zoom
    // and pan keys), the legend, the nights' table, then the tool bar.
    // Tab leaves the table rather than moving between its cells.
    m_table->setTabKeyNavigation(false);
    QList<QWidget *> order = {m_chartView, m_legend, m_table};
    // Takes the controls that are in the tool bar by now, so one added after this loop would miss
    // its place in the Tab order. An action without a widget is skipped.
    for (QAction *action : tools->actions())
        if (QWidget *control = tools->widgetForAction(action)) {
            // Tab alone gives a button the keyboard; a click leaves it where it was, for instance
            // with the plot and its keys.
            if (auto *button = qobject_cast<QToolButton *>(control))
                button->setFocusPolicy(Qt::TabFocus);
            order << control;
        }
    // Each call links one pair, so the pairs go from front to back: plot to legend, legend to
    // table, table to the first tool.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    m_chartView->setFocus();
    auto *close = new QAction(QStringLiteral("Close"), this);
    // The action is added to the window and not to the tool bar, so its keys work without a button
    // showing for it.
    close->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence::Close});
    connect(close, &QAction::triggered, this, &QWidget::close);
    addAction(close);
}

// Creates the label, the bar and the timer, but leaves the bar hidden and the timer stopped; both
// have to be started when a reading begins.
void PlotWindow::addStatusBar()
{
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("PlotStatus"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The stretch of 1 gives the label the spare width. The progress bar is added as a permanent
    // widget, which a temporary status message does not cover.
    statusBar()->addWidget(m_status, 1);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("PlotProgress"));
    m_progress->setAccessibleName(QStringLiteral("Reading"));
    // Counted in thousandths, so the bar's int range does not depend on how large the job's total
    // is.
    m_progress->setRange(0, 1000);
    m_progress->setMaximumWidth(200);
    m_progress->setVisible(false);
    statusBar()->addPermanentWidget(m_progress);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(50);
    connect(m_progressTimer, &QTimer::timeout, this, [this] {
        // Without a job, or before its total is known, the bar stays as it is, which also avoids
        // dividing by zero. With 3 of 8 done it shows 375; a count beyond the total is held at
        // 1000.
        if (m_job && m_job->total > 0)
            m_progress->setValue(int(std::min<qint64>(1000, m_job->done * 1000 / m_job->total)));
    });
}
