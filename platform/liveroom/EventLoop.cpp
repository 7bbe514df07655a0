/*
 * Runs a GLib main loop on a private context in a thread the constructor starts, and hands work to
 * it as idle sources. Each posted task is a heap copy owned by its source, freed whether it runs
 * or is dropped with the context. runSync posts and blocks on a promise; stop posts a final task
 * that closes the queue and quits the loop, then joins. The thread member is declared last, so the
 * context and loop exist before it runs.
 */
#include "EventLoop.h"

#include <future>
#include <memory>

namespace liveroom {

namespace {

gboolean runTask(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    // Returning G_SOURCE_REMOVE makes each task one-shot; GLib destroys the source, which calls
    // deleteTask.
    return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

EventLoop::EventLoop()
    : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)), m_thread([this] { run(); })
{
}

EventLoop::~EventLoop()
{
    // No final task: the loop just stops, and the join means no thread uses the context while it
    // is released.
    stop({});
    g_main_loop_unref(m_loop);
    // Tasks still queued are dropped here without running.
    g_main_context_unref(m_context);
}

void EventLoop::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_accepting)
        return;
    GSource* source = g_idle_source_new();
    // Raised from the idle priority g_idle_source_new sets, so posted tasks run alongside timers
    // and watches instead of only when nothing else is ready.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runTask, new std::function<void()>(std::move(task)), deleteTask);
    g_source_attach(source, m_context);
    g_source_unref(source);
}

bool EventLoop::runSync(const std::function<void()>& task)
{
    // Posting from the engine thread and waiting would block the loop that has to run the task.
    if (isCurrentThread()) {
        task();
        return true;
    }
    // A dropped task breaks the promise, which wakes the waiter as well.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    post([done, &task] {
        task();
        done->set_value();
    });
    try {
        result.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

void EventLoop::stop(const std::function<void()>& finalTask)
{
    // Only the first call stops the loop; later ones, the destructor's included, return at once.
    if (m_stopped)
        return;
    m_stopped = true;
    post([this, finalTask] {
        if (finalTask)
            finalTask();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Closed on the engine thread after the final task, so work that task posts is still
            // accepted.
            m_accepting = false;
        }
        g_main_loop_quit(m_loop);
    });
    if (m_thread.joinable())
        m_thread.join();
}

bool EventLoop::isCurrentThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void EventLoop::run()
{
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    // Let cancelled asynchronous operations finish while their owners still exist.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_pop_thread_default(m_context);
}

} // namespace liveroom
