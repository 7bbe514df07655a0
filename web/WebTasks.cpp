#include "WebTasks.h"

#include <QDebug>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace {
// Never destroyed: pool threads may still finish a chain while the process exits.
struct Registry
{
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}
} // namespace

void WebTasks::run(pplx::task<void> chain)
{
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.running;
    }
    chain.then([](pplx::task<void> finished) {
        try {
            finished.get();
        } catch (const pplx::task_canceled&) {
            // A step ended the chain early; it has logged why.
        } catch (const std::exception& e) {
            qWarning() << "web task failed:" << e.what();
        } catch (...) {
            qWarning() << "web task failed";
        }
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (--r.running == 0)
            r.idle.notify_all();
    });
}

bool WebTasks::waitForAll(std::chrono::milliseconds limit)
{
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.idle.wait_for(lock, limit, [&r] { return r.running == 0; });
}

int WebTasks::running()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.running;
}
