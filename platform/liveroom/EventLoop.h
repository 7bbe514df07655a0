#pragma once

#include <glib.h>

#include <functional>
#include <mutex>
#include <thread>

namespace liveroom {

// The engine thread: a GLib main loop on a context of its own. Pipelines, bus watches,
// device monitors and timers all live here, so engine state needs no lock.
class EventLoop
{
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Tasks posted after the loop began to stop are dropped.
    void post(std::function<void()> task);
    // Runs the task on the engine thread and waits for it; inline when already there.
    // False when the loop has stopped and the task did not run.
    bool runSync(const std::function<void()>& task);
    // Runs a last task on the engine thread, then ends the loop and joins the thread.
    void stop(const std::function<void()>& finalTask);
    bool isCurrentThread() const;
    GMainContext* context() const { return m_context; }

private:
    void run();

    GMainContext* m_context;
    GMainLoop* m_loop;
    std::mutex m_mutex;
    bool m_accepting = true;
    bool m_stopped = false;
    std::thread m_thread;
};

} // namespace liveroom
