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

    // Every request and upload of the tier waits on the network with this token.
    static pplx::cancellation_token cancellation();
    // Ends every wait on the network at once (a cancelled request fails like a broken
    // one), then waits up to limit for the chains to end; true when none is left. For the
    // program's end, when waitForAll() gave up: the task pool stops when the process ends,
    // and a request cut off from it never ends, nor lets the process end. Requests and
    // uploads started afterwards fail at once. The end of the process does this by itself
    // when the program has not.
    static bool cancelAll(std::chrono::milliseconds limit);
};
