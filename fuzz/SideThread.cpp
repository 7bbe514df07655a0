#include "SideThread.h"

#include "FuzzEnvironment.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <sched.h>

namespace {

// Far beyond what the thread needs; a thread that never gets there is hung.
constexpr int kDrainBoundMs = 10000;

// Notes the first object that is moved to another thread while it is installed: the
// application's filters see the move's notice while the object still lives here.
class MoveWatcher : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ThreadChange && !moved)
            moved = watched;
        return false;
    }

    QObject* moved = nullptr;
};

// Whether this process may run on more than one core.
bool severalCores()
{
    cpu_set_t cores;
    return ::sched_getaffinity(0, sizeof(cores), &cores) == 0 && CPU_COUNT(&cores) > 1;
}

} // namespace

SideThread::SideThread(const std::function<void()>& create) : m_spin(severalCores())
{
    MoveWatcher watcher;
    QCoreApplication::instance()->installEventFilter(&watcher);
    create();
    QCoreApplication::instance()->removeEventFilter(&watcher);
    m_resident = watcher.moved;
    if (!m_resident || m_resident->thread() == QThread::currentThread())
        FuzzEnvironment::fail("the code under test started no thread of its own");

    // Once this returns, the thread runs its event loop, so its dispatcher exists.
    if (!QMetaObject::invokeMethod(
            m_resident, [] {}, Qt::BlockingQueuedConnection))
        FuzzEnvironment::fail("cannot reach the thread");
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(m_resident->thread());
    if (!dispatcher)
        FuzzEnvironment::fail("the thread has no event loop");
    QObject::connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [this] { onAboutToBlock(); },
        Qt::DirectConnection);
}

void SideThread::drain()
{
    // Events are handled in the order they were posted: the marker comes after every
    // earlier one, and it is freed before the thread waits again.
    m_markerHandled.storeRelease(0);
    if (!m_resident || !QMetaObject::invokeMethod(
                           m_resident, [this] { m_markerHandled.storeRelease(1); }, Qt::QueuedConnection))
        FuzzEnvironment::fail("cannot reach the thread");
    if (!(m_spin ? spinAcquire() : m_idle.tryAcquire(1, kDrainBoundMs)))
        FuzzEnvironment::fail("the thread did not handle its events in time");
}

// Waits without sleeping: where the thread runs on another core, waking this one again
// would take longer than the thread's own work.
bool SideThread::spinAcquire()
{
    const QDeadlineTimer deadline(kDrainBoundMs);
    while (!m_idle.tryAcquire()) {
        if (deadline.hasExpired())
            return false;
        QThread::yieldCurrentThread();
    }
    return true;
}

// On the thread, each time its event loop is about to wait for more.
void SideThread::onAboutToBlock()
{
    if (m_markerHandled.testAndSetOrdered(1, 0))
        m_idle.release();
}
