#include "monitor/batchwriter.h"

#include <QMetaObject>
#include <QPointer>

BatchWriter::BatchWriter() : m_thread(std::make_unique<QThread>()), m_home(std::make_unique<QObject>())
{
    m_thread->setObjectName(QStringLiteral("writer"));
    m_worker = new QObject;
    m_worker->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

BatchWriter::~BatchWriter()
{
    stop();
}

void BatchWriter::post(std::function<void()> work, std::function<void()> done)
{
    if (!m_thread)
        return;
    QMetaObject::invokeMethod(
        m_worker,
        [work = std::move(work), done = std::move(done), home = QPointer<QObject>(m_home.get())] {
            work();
            if (done && home)
                QMetaObject::invokeMethod(
                    home, [done] { done(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void BatchWriter::stop()
{
    if (!m_thread)
        return;
    m_thread->quit();
    m_thread->wait();
    m_thread.reset();
}

void BatchWriter::abandon()
{
    if (!m_thread)
        return;
    m_home.reset(); // nothing comes back
    m_thread->quit();
    static_cast<void>(m_thread.release()); // still running: it cannot be destroyed
}
