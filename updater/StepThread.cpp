#include "StepThread.h"

#include <QCoreApplication>

StepThread::StepThread()
{
    m_thread.setObjectName(QStringLiteral("updater steps"));
    m_context.moveToThread(&m_thread);
    m_thread.start();
}

StepThread::~StepThread()
{
    m_thread.quit();
    m_thread.wait();
}

void StepThread::run(const std::function<void()>& step)
{
    // No thread could be made (the process or thread limit reached): the step runs here,
    // the window unpainted meanwhile, rather than the update waiting for ever.
    if (!m_thread.isRunning()) {
        step();
        return;
    }
    // Set on this thread by a call the step queues here when it is done; the queued call
    // also wakes the wait below.
    bool done = false;
    QObject here;
    QMetaObject::invokeMethod(
        &m_context,
        [&step, &here, &done] {
            step();
            QMetaObject::invokeMethod(
                &here, [&done] { done = true; }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    // Not a nested event loop: an application that was told to quit (its window closed)
    // would leave one at once, before the step is done.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}
