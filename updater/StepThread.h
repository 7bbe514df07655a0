#pragma once

#include <QObject>
#include <QThread>

#include <functional>

// Runs the updater's long steps (hashing, unpacking and copying a large file, removing a
// tree) on a thread of its own, one at a time, while the calling thread handles its
// events: the window keeps painting, also where another window uncovered it. User input
// stays unhandled, as before.
class StepThread
{
public:
    StepThread();
    ~StepThread();
    StepThread(const StepThread&) = delete;
    StepThread& operator=(const StepThread&) = delete;

    // Runs `step` on the thread (here when none could be made) and returns once it has
    // finished.
    void run(const std::function<void()>& step);

private:
    QThread m_thread;
    // Lives on m_thread: the steps are queued to it.
    QObject m_context;
};
