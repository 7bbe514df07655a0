#pragma once

#include <QAtomicInt>
#include <QPointer>
#include <QSemaphore>

#include <functional>

class QObject;

// A thread that the code under test starts for itself (a session's connection thread),
// found through an object that the code moves there, and waited for: the events posted
// to it are allocated on the caller's thread and freed on that one, so an input that
// posts one and returns first looks to libFuzzer as if it had leaked, and each such
// input costs a second run and a leak check of the whole heap.
class SideThread
{
public:
    // Runs create() and keeps the thread that it moves its first object to.
    explicit SideThread(const std::function<void()>& create);
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    // Returns once the thread has handled every event posted to it before the call,
    // freed them and gone back to waiting. Fails the run when that takes too long.
    void drain();

private:
    bool spinAcquire();
    void onAboutToBlock();

    // On one core the thread runs only while this one sleeps.
    const bool m_spin;

    QPointer<QObject> m_resident;
    // Set by the marker event on the thread; the thread's next wait after it lets
    // drain() return.
    QAtomicInt m_markerHandled{0};
    QSemaphore m_idle;
};
