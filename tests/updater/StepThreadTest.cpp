#include "StepThread.h"

#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The step waits for what only an event of the calling thread brings: it finishes only
// when that thread handles its events while the step runs elsewhere.
TEST(StepThreadTest, RunsAStepElsewhereWhileTheCallingThreadHandlesItsEvents)
{
    StepThread steps;
    QSemaphore released;
    QTimer::singleShot(0, [&released] { released.release(); });
    const QThread* ranOn = nullptr;
    bool acquired = false;
    bool finished = false;
    steps.run([&] {
        ranOn = QThread::currentThread();
        acquired = released.tryAcquire(1, 20000);
        finished = true;
    });
    EXPECT_TRUE(finished) << "run returns once the step is done";
    EXPECT_TRUE(acquired) << "the calling thread's timer fired while the step waited";
    EXPECT_NE(ranOn, QThread::currentThread());

    // The next step waits for nothing and runs on the same thread.
    const QThread* nextOn = nullptr;
    steps.run([&nextOn] { nextOn = QThread::currentThread(); });
    EXPECT_EQ(nextOn, ranOn);
}

} // namespace
