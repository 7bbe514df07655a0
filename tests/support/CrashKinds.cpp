#include "CrashKinds.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(VESK_SANITIZE)
#include <sanitizer/asan_interface.h>
#endif

#define CRASH_FUNCTION __attribute__((noinline))

namespace {

// Read through volatile objects so the compiler cannot see the fault coming.
int* volatile g_nullPointer = nullptr;
volatile int g_dividend = 7;
volatile int g_zero = 0;
volatile int g_sink = 0;

} // namespace

// Outside the anonymous namespace: with every derived class in sight the compiler
// would take Square::area as the only target the call can have.
struct Shape
{
    Shape() { describe(); }
    virtual ~Shape() = default;
    virtual int area() const = 0;
    void describe() const;
};

// Called from the constructor the call goes through the abstract class's table.
CRASH_FUNCTION void Shape::describe() const
{
    g_sink = area();
}

struct Square : Shape
{
    int area() const override { return 4; }
};

CRASH_FUNCTION void crashByNullWrite()
{
    *g_nullPointer = 1;
}

CRASH_FUNCTION void crashByBusError()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bus-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0)
        return;
    unlink(path.c_str());
    const long page = sysconf(_SC_PAGESIZE);
    if (ftruncate(fd, page) != 0)
        return;
    auto* mapped = static_cast<volatile char*>(mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0));
    if (mapped == MAP_FAILED)
        return;
    // The page is still mapped but no longer backed by the file.
    if (ftruncate(fd, 0) != 0)
        return;
    g_sink = mapped[0];
}

CRASH_FUNCTION void crashByTrap()
{
    __builtin_trap();
}

CRASH_FUNCTION void crashByDivisionByZero()
{
    g_sink = g_dividend / g_zero;
}

CRASH_FUNCTION void crashByAbort()
{
    std::abort();
}

// SIGSEGV sent as another process would send it: no fault behind it.
CRASH_FUNCTION void crashByKillSignal()
{
    kill(getpid(), SIGSEGV);
}

CRASH_FUNCTION void crashByUncaughtException()
{
    throw std::runtime_error("nobody catches this");
}

CRASH_FUNCTION void crashByPureVirtualCall()
{
    Square square;
    g_sink = square.area();
}

CRASH_FUNCTION void crashOnSmashedStack()
{
    // A page that is in memory but cannot be read: the unwinder's check takes it for
    // a valid address, reads it and faults itself.
    void* trap = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    static_cast<volatile char*>(trap)[0] = 1;
    mprotect(trap, 4096, PROT_NONE);
    std::uintptr_t frame[8];
    // Its address over this frame's return address and the callers' frames above.
    volatile std::uintptr_t* volatile cursor = frame;
    for (int i = 0; i < 128; ++i)
        cursor[i] = reinterpret_cast<std::uintptr_t>(trap);
#if defined(__x86_64__)
    // The frame pointer leads there too, for the unwinder's fallback walk.
    asm volatile("movq %0, %%rbp\n\tmovl $1, (%1)" : : "r"(trap), "r"(g_nullPointer) : "rbp", "memory");
#endif
    *g_nullPointer = 1;
}

CRASH_FUNCTION int recurseWithoutEnd(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    // Never true: it only keeps the compiler from seeing an endless recursion.
    if (depth < g_zero)
        return 0;
    return recurseWithoutEnd(depth + 1) + pad[0];
}

CRASH_FUNCTION void crashByStackOverflow()
{
    g_sink = recurseWithoutEnd(0);
}

CRASH_FUNCTION void crashInWorkerThread()
{
    std::thread worker(crashByNullWrite);
    worker.join();
}

CRASH_FUNCTION void crashInThreadsAtOnce()
{
    const unsigned count = 6;
    static pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, count);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i + 1 < count; ++i) {
        threads.emplace_back([] {
            pthread_barrier_wait(&barrier);
            crashByNullWrite();
        });
    }
    pthread_barrier_wait(&barrier);
    crashByNullWrite();
    for (auto& t : threads)
        t.join();
}

#if defined(VESK_SANITIZE)
// In a sanitized build the crash handler under test still meets each fault first and
// hands it on to the default action, as in a normal build: the address sanitizer keeps
// out of the fault signals of the programs that crash on purpose.
const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif

void crashAs(const char* kind)
{
    static const struct
    {
        const char* kind;
        void (*crash)();
    } kKinds[] = {
        {"segv", crashByNullWrite},
        {"bus", crashByBusError},
        {"ill", crashByTrap},
        {"fpe", crashByDivisionByZero},
        {"abrt", crashByAbort},
        {"kill", crashByKillSignal},
        {"terminate", crashByUncaughtException},
        {"purevirtual", crashByPureVirtualCall},
        {"smash", crashOnSmashedStack},
        {"overflow", crashByStackOverflow},
        {"worker", crashInWorkerThread},
        {"threads", crashInThreadsAtOnce},
    };
    for (const auto& k : kKinds) {
        if (std::strcmp(k.kind, kind) == 0)
            k.crash();
    }
}
