#pragma once

#include <QtGlobal>

#include <chrono>

// Waiting for another process to end, without being its parent.
class ProcessWait
{
public:
    // True once no process `pid` runs any more (gone, or ended and not yet collected by
    // its parent); false when it still runs after `limit`.
    static bool untilEnded(qint64 pid, std::chrono::milliseconds limit);
    static bool isRunning(qint64 pid);
};
