/*
 * Checks WebTasks, which keeps count of the pplx chains handed to run: waitForAll gives false
 * while one still runs at its limit and true once each has ended, however it ended.
 */
#include "WebTasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// A chain that waits until the test lets it go.
pplx::task<void> gatedChain(pplx::task_completion_event<void> gate, std::atomic<int>& done)
{
    return pplx::create_task(gate).then([&done] { ++done; });
}

TEST(WebTasksTest, WaitsForRunningChainsAndGivesUpAtTheLimit)
{
    pplx::task_completion_event<void> gate;
    std::atomic<int> done{0};
    WebTasks::run(gatedChain(gate, done));
    EXPECT_EQ(WebTasks::running(), 1);
    // The gate is still unset, so the chain cannot end within 50 ms.
    EXPECT_FALSE(WebTasks::waitForAll(50ms));

    gate.set();
    EXPECT_TRUE(WebTasks::waitForAll(10s));
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(WebTasks::running(), 0);
}

TEST(WebTasksTest, CancelledAndThrowingChainsEndQuietly)
{
    WebTasks::run(pplx::create_task([] { pplx::cancel_current_task(); }));
    WebTasks::run(pplx::create_task([] { throw std::runtime_error("broken"); }));
    // A throw in a continuation, not in the first task.
    WebTasks::run(pplx::create_task([] {}).then([] { throw 42; }));
    EXPECT_TRUE(WebTasks::waitForAll(10s));
}

} // namespace
