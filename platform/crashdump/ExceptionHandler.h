#pragma once

#include "CustomInfoEntry.h"

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace google_breakpad {

// Writes a dump file when the process crashes: on SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT, and through std::terminate (an uncaught exception, a pure virtual call),
// which ends in abort. The dump is "<dump folder>/<dump id>.dmp" (layout in README.md).
// After the attempt the minidump callback runs on the crashing thread, then the
// process ends with the signal's default action (exit status, core file): a crash is
// never resumed.
//
// The signal handlers run on an alternate stack of the installing thread, so a stack
// overflow there still gets its dump; other threads crash on their own stacks. A crash
// inside the handler ends the process at once. When several threads crash together,
// the first writes the only dump and the others wait for the process to end.
//
// One handler is active per process: one made while another is active stays inactive.
class ExceptionHandler
{
public:
    // Runs on the crashing thread after the dump was attempted (succeeded false: no
    // complete dump). Only async-signal-safe work belongs here: the crashing thread may
    // hold any lock. Returning true counts the crash as handled; false hands it to the
    // signal handlers that were installed before this one. Either way the process ends.
    using MinidumpCallback = bool (*)(const char* dumpFolder, const char* dumpId, void* context,
                                      bool succeeded);

    ExceptionHandler(const std::string& dumpFolder, MinidumpCallback callback, void* callbackContext,
                     const CustomClientInfo* customInfo);
    // Puts back the handlers, the terminate handler and the alternate stack found at
    // installation.
    ~ExceptionHandler();

    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;

    bool isActive() const { return m_active; }
    const std::string& dumpFolder() const { return m_dumpFolder; }
    // Made at installation: a crash ends the process, so this handler writes at most
    // one dump, under this id. A forked child that crashes takes an id of its own.
    const std::string& dumpId() const { return m_dumpId; }
    const std::string& dumpPath() const { return m_dumpPath; }

private:
    static void handleSignal(int signal, siginfo_t* info, void* context);
    [[noreturn]] static void handleTerminate();

    bool writeDumpAndReport(int signal, siginfo_t* info, void* context, bool terminating);
    void install();
    void uninstall();
    void installAlternateStack();
    void removeAlternateStack();

    std::string m_dumpFolder;
    std::string m_dumpId;
    // The folder with a trailing '/', for the dump path of a forked child.
    std::string m_pathPrefix;
    std::string m_dumpPath;
    MinidumpCallback m_callback;
    void* m_callbackContext;
    pid_t m_process;
    std::vector<CustomInfoEntry> m_entries;
    bool m_active = false;
};

} // namespace google_breakpad
