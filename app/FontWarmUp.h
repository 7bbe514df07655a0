#pragma once

#include <thread>

// Loads the system's font configuration on a thread of its own while the program starts,
// so that the login window's first text finds it loaded. Parsing it is the largest single
// piece of the start; the configuration library takes concurrent loads (the first one in
// is kept). Joined when destroyed.
class FontWarmUp
{
public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp&) = delete;
    FontWarmUp& operator=(const FontWarmUp&) = delete;

private:
    static void load();

    std::thread m_thread;
};
