#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

// Waiting for another process to end, without being its parent.
class ProcessWait
{
public:
    // True once no process `pid` runs any more (gone, or ended and not yet collected by
    // its parent); false when it still runs after `limit`. `meanwhile` is called between
    // the looks.
    static bool untilEnded(qint64 pid, std::chrono::milliseconds limit,
                           const std::function<void()>& meanwhile = {});
    static bool isRunning(qint64 pid);
};
