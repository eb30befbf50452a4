#pragma once

#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

// The thread a run's disk work goes to: the outboxes' commits, the CSV
// rows, the state file. Work runs there one piece at a time, in order, and
// what follows it runs back on the thread that posted it, so the meters'
// schedule on that thread never waits for a disk.
class BatchWriter
{
public:
    BatchWriter();
    ~BatchWriter();
    BatchWriter(const BatchWriter &) = delete;
    BatchWriter &operator=(const BatchWriter &) = delete;

    // `work` on the writer's thread, then `done` on this one (unless the
    // writer was let go meanwhile).
    void post(std::function<void()> work, std::function<void()> done = {});
    // Ends the thread once what was posted is done: waits for it.
    void stop();
    // Ends without waiting: the thread is still in work that cannot be cut
    // short (a disk that does not answer); the process ends without it.
    void abandon();

private:
    std::unique_ptr<QThread> m_thread;
    QObject *m_worker = nullptr;     // lives on m_thread
    std::unique_ptr<QObject> m_home; // lives on the posting thread: `done` runs in its context
};
