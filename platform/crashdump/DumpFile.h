#pragma once

#include "CustomInfoEntry.h"

#include <csignal>
#include <cstddef>
#include <sys/types.h>
#include <ucontext.h>

namespace crashdump {

class DumpWriter;

enum class CrashReason
{
    Signal,
    // std::terminate ran (an uncaught exception, a pure virtual call) and aborted.
    Terminate,
};

// Everything a dump records about one crash; the texts outlive the crash.
struct CrashInfo
{
    const char* path;
    const char* id;
    int signal;
    const siginfo_t* info;
    ucontext_t* context;
    pid_t process;
    pid_t thread;
    CrashReason reason;
    const google_breakpad::CustomInfoEntry* entries;
    std::size_t entryCount;
};

// Writes one dump file (layout in README.md) from inside a signal handler: open, write
// and close only, the text formatted into a fixed buffer, the backtrace taken with
// libunwind from the signal's context and the modules read from /proc/self/maps.
class DumpFile
{
public:
    // true when the whole dump reached the file. The file is created exclusively with
    // mode 0600; an existing file is never overwritten.
    static bool write(const CrashInfo& crash);
    // Sets the unwinder up ahead of a crash, outside any signal handler.
    static void prepare();

    static const char* signalName(int signal);

private:
    static void writeHeader(DumpWriter& out, const CrashInfo& crash);
    static void writeEntries(DumpWriter& out, const CrashInfo& crash);
    static void writeRegisters(DumpWriter& out, const ucontext_t* context);
    static void writeModules(DumpWriter& out);
    static void writeModuleLine(DumpWriter& out, const char* line, std::size_t length);
    static void writeBacktrace(DumpWriter& out, ucontext_t* context);
};

} // namespace crashdump
