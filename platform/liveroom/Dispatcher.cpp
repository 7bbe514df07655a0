/*
 * Runs posted tasks one at a time, in posting order, on a thread of its own. stop() refuses new
 * work, lets the queue drain, then joins.
 */
#include "Dispatcher.h"

namespace liveroom {

// m_thread is declared last, so the mutex, condition variable and queue already exist when run()
// starts on the new thread.
Dispatcher::Dispatcher() : m_thread([this] { run(); }) {}

Dispatcher::~Dispatcher()
{
    stop();
}

void Dispatcher::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once stop() has begun, new work is dropped silently, so nothing can be queued behind the
        // final drain.
        if (m_stopping)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void Dispatcher::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // The joinable check lets stop() run twice, once explicitly and once from the destructor.
    if (m_thread.joinable())
        m_thread.join();
}

bool Dispatcher::isCurrentThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void Dispatcher::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // An empty queue here means stopping was set, so every task queued before stop() has
            // already run.
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // The task runs outside the lock, so it may post further work.
        task();
    }
}

} // namespace liveroom
