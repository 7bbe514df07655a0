// Installs the exception handler the way a program does, then crashes as told.
//
//   crashdump_test_helper <kind> <dump folder> [options]
//     --callback=report|true|false|segv|abort
//         what the minidump callback does: report returns the success flag, true and
//         false return that, segv and abort crash inside the callback
//     --previous-handler   install a SIGSEGV handler of our own before the exception handler
//     --uninstall          remove the exception handler again before crashing
//     --no-descriptors-left   use up every file descriptor before crashing
//     --child-crashes-first   fork; the child crashes, then the parent crashes the same way
//     --uninstall-while-dumping  crash on a second thread and remove the handler while
//                          its callback runs; the callback says whether the removal
//                          finished meanwhile
//
// Kinds: see CrashKinds.h. The callback and the previous handler report on standard
// error with write(2) only.

#include "CrashKinds.h"
#include "ExceptionHandler.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

enum class CallbackMode
{
    Report,
    True,
    False,
    Segv,
    Abort,
    WaitForRemoval,
};

CallbackMode g_callbackMode = CallbackMode::Report;
std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_removed{false};

void say(const char* text)
{
    ssize_t ignored = write(2, text, std::strlen(text));
    (void)ignored;
}

// Waits until `flag` is set or `seconds` have passed; false on the deadline.
bool waitFor(const std::atomic<bool>& flag, int seconds)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!flag.load()) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds)
            return false;
        timespec pause{0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

void useUpDescriptors()
{
    // A low limit keeps this quick.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 64) {
        files.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}

bool onDumpWritten(const char* dumpFolder, const char* dumpId, void*, bool succeeded)
{
    say("callback folder=");
    say(dumpFolder);
    say(" id=");
    say(dumpId);
    say(succeeded ? " succeeded=1\n" : " succeeded=0\n");
    switch (g_callbackMode) {
    case CallbackMode::Report:
        return succeeded;
    case CallbackMode::True:
        return true;
    case CallbackMode::False:
        return false;
    case CallbackMode::Segv:
        crashAs("segv");
        return succeeded;
    case CallbackMode::Abort:
        std::abort();
    case CallbackMode::WaitForRemoval:
        // The removal should wait for this dump; two seconds show whether it did.
        g_inCallback.store(true);
        say(waitFor(g_removed, 2) ? "handler removed during the dump\n" : "handler kept during the dump\n");
        return succeeded;
    }
    return succeeded;
}

void previousHandler(int, siginfo_t*, void*)
{
    say("previous handler ran\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    // Crashing on purpose must not leave core files behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0);
    // An endless recursion must meet the end of the stack, not eat all memory.
    rlimit stack{};
    const rlim_t kStackLimit = 8 * 1024 * 1024;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 &&
        (stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur > kStackLimit)) {
        stack.rlim_cur = kStackLimit;
        setrlimit(RLIMIT_STACK, &stack);
    }

    bool previous = false;
    bool uninstall = false;
    bool noDescriptors = false;
    bool childFirst = false;
    bool uninstallWhileDumping = false;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--previous-handler")
            previous = true;
        else if (option == "--uninstall")
            uninstall = true;
        else if (option == "--callback=true")
            g_callbackMode = CallbackMode::True;
        else if (option == "--callback=false")
            g_callbackMode = CallbackMode::False;
        else if (option == "--callback=segv")
            g_callbackMode = CallbackMode::Segv;
        else if (option == "--callback=abort")
            g_callbackMode = CallbackMode::Abort;
        else if (option == "--no-descriptors-left")
            noDescriptors = true;
        else if (option == "--child-crashes-first")
            childFirst = true;
        else if (option == "--uninstall-while-dumping")
            uninstallWhileDumping = true;
    }

    if (previous) {
        struct sigaction action = {};
        action.sa_sigaction = previousHandler;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
    }

    // Long and multi-line values show how entries are cut and kept on one line.
    static const google_breakpad::CustomInfoEntry entries[] = {
        {"prod", "CrashHelper"},
        {"ver", "9.8.7"},
        {"note", "two\nlines and a long tail: 0123456789012345678901234567890123456789"},
    };
    static const google_breakpad::CustomClientInfo info = {entries, 3};
    // On the heap: the "smash" kind overwrites the stack of main.
    auto* handler = new google_breakpad::ExceptionHandler(argv[2], onDumpWritten, nullptr, &info);
    if (uninstall) {
        delete handler;
        handler = nullptr;
    }
    if (noDescriptors)
        useUpDescriptors();
    if (childFirst) {
        const pid_t child = fork();
        if (child == 0) {
            crashAs(argv[1]);
            _exit(4);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFSIGNALED(status))
            return 4;
    }
    if (uninstallWhileDumping) {
        g_callbackMode = CallbackMode::WaitForRemoval;
        const std::string kind = argv[1];
        std::thread crashing([kind] { crashAs(kind.c_str()); });
        if (!waitFor(g_inCallback, 30))
            return 5;
        delete handler;
        handler = nullptr;
        g_removed.store(true);
        crashing.join();
        return 3;
    }
    crashAs(argv[1]);
    delete handler;
    return 3;
}
