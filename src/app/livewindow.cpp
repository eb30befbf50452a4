#include "app/livewindow.h"

#include "app/livereadings.h"
#include "monitor/csv/csvsink.h"
#include "settings/settings.h"
#include "widgets/filedialogs.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

LiveWindow::LiveWindow(MeterLink &link, const LinkSettings &target, const QString &meterName, QWidget *parent)
    : PlotWindow(parent), m_meterName(meterName)
{
    setObjectName(QStringLiteral("LiveWindow"));
    setWindowTitle(QStringLiteral("Live Readings: ") + meterName);
    // Files open in a plot window of their own, not among tonight's readings.
    if (auto *open = findChild<QAction *>(QStringLiteral("OpenPlotFile")))
        open->setVisible(false);
    // A row of its own, so that nothing of it hides behind the plot's tools.
    addToolBarBreak();
    auto *tools = addToolBar(QStringLiteral("Live"));
    tools->setObjectName(QStringLiteral("LiveTools"));
    auto *label = new QLabel(QStringLiteral("&Every"), this);
    m_interval = new QSpinBox(this);
    m_interval->setObjectName(QStringLiteral("LiveInterval"));
    m_interval->setAccessibleName(QStringLiteral("Seconds between readings"));
    m_interval->setRange(1, 3600);
    m_interval->setSuffix(QStringLiteral(" s"));
    m_interval->setValue(settings::liveInterval());
    label->setBuddy(m_interval);
    tools->addWidget(label);
    tools->addWidget(m_interval);
    QAction *record = tools->addAction(QStringLiteral("Record to &File…"), this, &LiveWindow::chooseRecordFile);
    record->setObjectName(QStringLiteral("RecordLiveToFile"));
    // The button shows and answers its own Alt+F, as the plot's tools do theirs.
    record->setIconText(record->text());
    // The latest reading in large figures, above the chart: read from
    // across a dark room.
    m_latest = new QLabel(QStringLiteral("Waiting for the first reading…"), this);
    m_latest->setObjectName(QStringLiteral("LiveLatest"));
    m_latest->setAccessibleName(QStringLiteral("Latest reading"));
    m_latest->setAlignment(Qt::AlignCenter);
    QFont big = m_latest->font();
    big.setPixelSize(34);
    big.setBold(true);
    m_latest->setFont(big);
    auto *framed = new QWidget(this);
    auto *layout = new QVBoxLayout(framed);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(m_latest);
    layout->addWidget(takeCentralWidget(), 1);
    setCentralWidget(framed);
    m_liveStatus = new QLabel(this);
    m_liveStatus->setObjectName(QStringLiteral("LiveStatus"));
    statusBar()->addPermanentWidget(m_liveStatus);

    m_readings = new LiveReadings(link, target, this);
    m_readings->setInterval(m_interval->value());
    connect(m_interval, &QSpinBox::valueChanged, this, [this](int seconds) {
        settings::setLiveInterval(seconds);
        m_readings->setInterval(seconds);
        setLiveGap(qint64(seconds) * 1500);
        updateLiveStatus();
    });
    connect(m_readings, &LiveReadings::readingTaken, this, &LiveWindow::taken);
    connect(m_readings, &LiveReadings::readingMissed, this, &LiveWindow::updateLiveStatus);
    // Lines break where a reading went unanswered: further apart than one and a half intervals.
    startLive(meterName, qint64(m_interval->value()) * 1500);
    updateLiveStatus();
    m_readings->start();
}

LiveWindow::~LiveWindow() = default;

void LiveWindow::taken(const QDateTime &when, const ReadingValues &values)
{
    addLiveRecord(when.toMSecsSinceEpoch(), float(values.mpsas), float(values.temperatureC));
    QString latest = QStringLiteral("%1 mpsas").arg(values.mpsas, 0, 'f', 2);
    // The naked eye's limit is a night's figure: with the sun above
    // astronomical twilight's end the sky is not the one it names.
    if (site() && sunAltitude(*site(), when.toMSecsSinceEpoch()) < -18)
        latest += QStringLiteral("   NELM %1 (est.)").arg(nakedEyeLimit(values.mpsas), 0, 'f', 1);
    latest += QStringLiteral("   at %1").arg(QLocale::c().toString(when.time(), QStringLiteral("HH:mm:ss")));
    m_latest->setText(latest);
    if (m_file) {
        // Written as it is taken: a reading on the screen is in the file.
        if (const QString problem = m_file->add(FleetReading{m_meterName, std::nullopt, when, values});
            !problem.isEmpty()) {
            m_fileProblem = m_fileName + QStringLiteral(": ") + problem;
            m_file.reset();
        }
    }
    updateLiveStatus();
}

bool LiveWindow::recordTo(const QString &fileName)
{
    auto file = std::make_unique<CsvSink>();
    if (const QString problem = file->open(fileName, {}); !problem.isEmpty()) {
        m_fileProblem = problem;
        updateLiveStatus();
        return false;
    }
    m_file = std::move(file);
    m_fileName = fileName;
    m_fileProblem.clear();
    updateLiveStatus();
    return true;
}

void LiveWindow::chooseRecordFile()
{
    QFileDialog *dialog =
        rememberingFileDialog(this, "RecordLiveDialog", QStringLiteral("Record Readings to File"), &m_recordFolder);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QStringLiteral("CSV (*.csv)"));
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    // A file that is there is added to, never replaced.
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &name) { recordTo(name); });
    dialog->open();
}

QString LiveWindow::liveStatus() const
{
    return m_liveStatus->text();
}

void LiveWindow::updateLiveStatus()
{
    QString text = QStringLiteral("Every %1 s: %2 %3")
                       .arg(m_readings->interval())
                       .arg(m_readings->taken())
                       .arg(m_readings->taken() == 1 ? QStringLiteral("reading") : QStringLiteral("readings"));
    if (m_readings->missed() > 0)
        text += QStringLiteral(", %1 unanswered").arg(m_readings->missed());
    if (m_file)
        text += QStringLiteral("; recording to ") + m_fileName;
    else if (!m_fileProblem.isEmpty())
        text += QStringLiteral("; not recording: ") + m_fileProblem;
    m_liveStatus->setText(text);
}
