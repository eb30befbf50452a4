#pragma once

#include "signalprocess.h"
#include "simfleet.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

// What the tests of `velmora monitor` as a process share: a folder of the
// test function's own (the outboxes under it), simulated meters of this
// process, the configuration file naming them, and the monitor started,
// waited for or stopped with the event loop running, so the meters answer.
class MonitorTest : public QObject
{
protected:
    std::unique_ptr<QTemporaryDir> m_dir;
    simfleet::Meters m_meters;

    // A new folder and no meters: each test function's start.
    void freshStart()
    {
        m_meters.clear();
        m_dir = std::make_unique<QTemporaryDir>();
    }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    SimMeter &addMeter(qint32 serial)
    {
        SimMeter *meter = simfleet::add(m_meters, serial);
        [&] { QVERIFY(meter); }();
        return *m_meters.back();
    }
    // `shared` keys, then the first meters under `names`.
    QString config(const QString &shared, const QStringList &names)
    {
        return simfleet::config(path(QStringLiteral("fleet.ini")), m_meters, shared, names);
    }
    // velmora with `arguments`, its outboxes in the folder, `extra` added to its environment.
    std::unique_ptr<QProcess> start(const QStringList &arguments, const QProcessEnvironment &extra = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_STATE_HOME", path("state"));
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        process->setProcessEnvironment(env);
        process->start(QStringLiteral(VELMORA_CLI), arguments);
        process->waitForStarted();
        return process;
    }
    // The end, within `ms` (killed after that); its exit code, -1 for a crash.
    static int finish(QProcess &process, QString *err = nullptr, int ms = 60000)
    {
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms))
            process.kill();
        process.waitForFinished(2000);
        if (err)
            *err = QString::fromLocal8Bit(process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // SIGTERM, then the end.
    static int stop(QProcess &process, QString *err = nullptr)
    {
        signalProcess(process, SIGTERM);
        return finish(process, err, 20000);
    }
};
