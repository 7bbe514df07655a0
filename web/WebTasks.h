#pragma once

#include <pplx/pplxtasks.h>

#include <chrono>

// The web tier's running task chains. Every chain is handed to run(), which ends it in a
// continuation that observes its result (a cancelled chain is the normal early end, an
// exception is logged), so nothing can reach std::terminate; and the program can wait,
// bounded, for the chains still running before it tears down what they use.
class WebTasks
{
public:
    static void run(pplx::task<void> chain);

    // Waits until no chain is running or the limit has passed; true when none is left.
    static bool waitForAll(std::chrono::milliseconds limit);
    static int running();
};
