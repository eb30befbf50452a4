/*
 * Carries signals from the handler into the event loop through a pipe kept in g_pipe, which the
 * whole process shares. The notifier's lambda drains the pipe, keeps the first stopping signal and
 * then emits. A stop stays recorded, so a wait begun after it returns at once.
 */
#include "monitor/stopsignal.h"

#include "async/signalwait.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_pipe[2] = {-1, -1};

// write is one of the few calls allowed in a signal handler; as the pipe does not block, a full
// one loses the byte instead of stalling the program.
extern "C" void onStopSignal(int number)
{
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
}
} // namespace

StopSignal::StopSignal(bool hangupReopens) : m_hangupReopens(hangupReopens)
{
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t count = 0;
        bool stop = false;
        bool reopen = false;
        while ((count = ::read(g_pipe[0], bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < count; ++i) {
                if (m_hangupReopens && bytes[i] == SIGHUP) {
                    reopen = true;
                    continue;
                }
                stop = true;
                if (m_signal == 0)
                    m_signal = bytes[i];
            }
        if (reopen)
            emit this->reopen();
        if (stop)
            emit stopped();
    });
    struct sigaction action {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
}

StopSignal::~StopSignal()
{
    // The handlers are detached first, then the notifier goes, and only then the descriptors that
    // both use.
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, SIG_DFL);
    m_notifier.reset();
    for (int &fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void StopSignal::stopNow()
{
    m_stopNow = true;
    emit stopped();
}

QCoro::Task<> StopSignal::wait(qint64 ms)
{
    if (raised())
        co_return;
    co_await SignalWait(this, &StopSignal::stopped, std::chrono::milliseconds(ms));
}
