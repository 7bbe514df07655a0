#include "WebTasks.h"

#include "CloudUpload.h"

#include <QDebug>

#include <openssl/ssl.h>
#include <pplx/threadpool.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace {

// How long the end of the process waits for cancelled chains to wind down.
constexpr std::chrono::seconds kExitLimit{5};

// Never destroyed: pool threads may still finish a chain while the process exits.
struct Registry
{
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    pplx::cancellation_token_source cancellation;
};

Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

void cancelAtExit()
{
    WebTasks::cancelAll(kExitLimit);
}

// The task pool is torn down at exit, after handlers registered once it exists: cancel
// what still waits on the network before that, while the pool can still finish it.
// OpenSSL frees its state in an exit handler too, which chains winding down still need:
// initialised first, it is freed last, after the pool.
void cancelBeforeThePoolStops()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        crossplat::threadpool::shared_instance();
        std::atexit(cancelAtExit);
    });
}

} // namespace

void WebTasks::run(pplx::task<void> chain)
{
    cancelBeforeThePoolStops();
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

pplx::cancellation_token WebTasks::cancellation()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.cancellation.get_token();
}

bool WebTasks::cancelAll(std::chrono::milliseconds limit)
{
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.cancellation.get_token().is_canceled())
            r.cancellation.cancel();
    }
    Qiniu_Abort_Uploads();
    return waitForAll(limit);
}
