#pragma once

#include <QProcess>

#include <csignal>
#include <sys/types.h>

// Sends `sig` to a process the test started, and only to it: a process
// that never started, or has ended, has no id, and kill(0, ...) would
// signal the test's whole process group (ctest with it). False when there
// was none to signal.
inline bool signalProcess(const QProcess &process, int sig)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), sig) == 0;
}
