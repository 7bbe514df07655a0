#include "ExceptionHandler.h"

#include "DumpFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace google_breakpad {

namespace {

const int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kHandledSignals) / sizeof(kHandledSignals[0]);
// Room for libunwind and the callback on top of what the system asks for.
constexpr std::size_t kAlternateStackExtra = 64 * 1024;
// How long a second crashing thread waits for the first to finish its dump.
constexpr int kWaitForDumpSeconds = 30;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
constexpr std::size_t kDumpIdLength = 36;
// Descriptors kept back for the dump file and /proc/self/maps: a crash often comes
// from running out of them.
constexpr int kReservedDescriptors = 2;

static_assert(std::atomic<pid_t>::is_always_lock_free, "signal handlers need lock-free atomics");
static_assert(std::atomic<ExceptionHandler*>::is_always_lock_free, "signal handlers need lock-free atomics");

// Installation is serialised; the signal handlers only read what it published.
std::mutex g_installMutex;
std::atomic<ExceptionHandler*> g_active{nullptr};
struct sigaction g_previousActions[kSignalCount];
std::terminate_handler g_previousTerminate = nullptr;

// The thread that owns the crash (0: none yet), and the one that went through
// std::terminate, so its abort is reported as such.
std::atomic<pid_t> g_crashingThread{0};
std::atomic<pid_t> g_terminatingThread{0};
// Our own entry point, never to be chained to.
void (*g_ourHandler)(int, siginfo_t*, void*) = nullptr;

int g_reserved[kReservedDescriptors] = {-1, -1};

void* g_alternateStack = nullptr;
std::size_t g_alternateStackSize = 0;
stack_t g_previousAlternateStack;
pid_t g_alternateStackThread = 0;

pid_t currentThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void fillRandom(unsigned char* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(bytes + done, size - done, GRND_NONBLOCK);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    if (done == size)
        return;
    // Entropy not ready yet (early boot): the id need not be secret, only unlikely to repeat.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_sec) * 1000000007u +
                          static_cast<std::uint64_t>(now.tv_nsec) +
                          (static_cast<std::uint64_t>(getpid()) << 32);
    for (std::size_t i = done; i < size; ++i) {
        state += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        bytes[i] = static_cast<unsigned char>(z ^ (z >> 31));
    }
}

// A random (version 4) UUID in its usual text form. Async-signal-safe.
void formatDumpId(char (&id)[kDumpIdLength + 1])
{
    unsigned char bytes[16];
    fillRandom(bytes, sizeof(bytes));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char kDigits[] = "0123456789abcdef";
    std::size_t used = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id[used++] = '-';
        id[used++] = kDigits[bytes[i] >> 4];
        id[used++] = kDigits[bytes[i] & 0x0F];
    }
    id[used] = '\0';
}

std::string makeDumpId()
{
    char id[kDumpIdLength + 1];
    formatDumpId(id);
    return id;
}

// "<prefix><id>.dmp" into `path`; false when it does not fit.
bool formatDumpPath(char* path, std::size_t capacity, const std::string& prefix, const char* id)
{
    static const char kSuffix[] = ".dmp";
    if (prefix.size() + kDumpIdLength + sizeof(kSuffix) > capacity)
        return false;
    std::memcpy(path, prefix.data(), prefix.size());
    std::memcpy(path + prefix.size(), id, kDumpIdLength);
    std::memcpy(path + prefix.size() + kDumpIdLength, kSuffix, sizeof(kSuffix));
    return true;
}

void reserveDescriptors()
{
    for (int& fd : g_reserved) {
        if (fd < 0)
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

// Frees the kept descriptors, so the next opens get them. Async-signal-safe.
void releaseDescriptors()
{
    for (int& fd : g_reserved) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

int signalIndex(int signal)
{
    for (int i = 0; i < kSignalCount; ++i) {
        if (kHandledSignals[i] == signal)
            return i;
    }
    return -1;
}

// A crash that is not handled goes to whoever handled the signal before us.
void passToPreviousHandler(int signal, siginfo_t* info, void* context)
{
    const int index = signalIndex(signal);
    if (index < 0)
        return;
    const struct sigaction& previous = g_previousActions[index];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction && previous.sa_sigaction != g_ourHandler)
            previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    }
}

// Another thread is writing the dump and will end the process; wait for that, but not
// forever in case it got stuck.
void waitForProcessEnd()
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= kWaitForDumpSeconds)
            return;
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The default action follows as soon as the handler returns: the signal is pending and
// unblocked by the return, and a fault that happens again meets the default action too.
void endWithDefaultAction(int signal)
{
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    syscall(SYS_tgkill, getpid(), currentThread(), signal);
}

} // namespace

ExceptionHandler::ExceptionHandler(const std::string& dumpFolder, MinidumpCallback callback,
                                   void* callbackContext, const CustomClientInfo* customInfo)
    : m_dumpFolder(dumpFolder), m_dumpId(makeDumpId()), m_callback(callback),
      m_callbackContext(callbackContext), m_process(getpid())
{
    if (!m_dumpFolder.empty()) {
        m_pathPrefix = m_dumpFolder;
        if (m_pathPrefix.back() != '/')
            m_pathPrefix += '/';
        m_dumpPath = m_pathPrefix + m_dumpId + ".dmp";
    }
    if (customInfo && customInfo->entries)
        m_entries.assign(customInfo->entries, customInfo->entries + customInfo->count);

    std::lock_guard<std::mutex> lock(g_installMutex);
    if (g_active.load() == nullptr)
        install();
}

ExceptionHandler::~ExceptionHandler()
{
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (m_active)
        uninstall();
}

void ExceptionHandler::install()
{
    installAlternateStack();
    reserveDescriptors();
    crashdump::DumpFile::prepare();
    struct sigaction action = {};
    action.sa_sigaction = handleSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // While one crash is handled the others stay blocked on this thread: a fault inside
    // the handler then ends the process instead of entering it again.
    sigemptyset(&action.sa_mask);
    for (int signal : kHandledSignals)
        sigaddset(&action.sa_mask, signal);
    g_ourHandler = handleSignal;
    g_active.store(this);
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kHandledSignals[i], &action, &g_previousActions[i]);
    g_previousTerminate = std::set_terminate(handleTerminate);
    m_active = true;
}

void ExceptionHandler::uninstall()
{
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kHandledSignals[i], &g_previousActions[i], nullptr);
    if (std::get_terminate() == handleTerminate)
        std::set_terminate(g_previousTerminate);
    g_previousTerminate = nullptr;
    g_active.store(nullptr);
    // A thread that is writing a dump still reads this handler, and it ends the
    // process when done: wait for that rather than free what it reads.
    const pid_t owner = g_crashingThread.load();
    if (owner != 0 && owner != currentThread())
        waitForProcessEnd();
    releaseDescriptors();
    removeAlternateStack();
    m_active = false;
}

void ExceptionHandler::installAlternateStack()
{
    const std::size_t size = static_cast<std::size_t>(SIGSTKSZ) + kAlternateStackExtra;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= size)
        return;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t ours = {};
    ours.ss_sp = memory;
    ours.ss_size = size;
    if (sigaltstack(&ours, &g_previousAlternateStack) != 0) {
        munmap(memory, size);
        return;
    }
    g_alternateStack = memory;
    g_alternateStackSize = size;
    g_alternateStackThread = currentThread();
}

void ExceptionHandler::removeAlternateStack()
{
    if (!g_alternateStack)
        return;
    // The stack belongs to the installing thread; from any other thread it can only be
    // left in place.
    stack_t current = {};
    if (currentThread() == g_alternateStackThread && sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == g_alternateStack && !(current.ss_flags & SS_ONSTACK)) {
        stack_t previous = g_previousAlternateStack;
        previous.ss_flags &= SS_DISABLE;
        if (sigaltstack(&previous, nullptr) == 0)
            munmap(g_alternateStack, g_alternateStackSize);
    }
    g_alternateStack = nullptr;
    g_alternateStackSize = 0;
}

bool ExceptionHandler::writeDumpAndReport(int signal, siginfo_t* info, void* context, bool terminating)
{
    crashdump::CrashInfo crash = {};
    crash.path = m_dumpPath.c_str();
    crash.id = m_dumpId.c_str();
    crash.signal = signal;
    crash.info = info;
    crash.context = static_cast<ucontext_t*>(context);
    crash.process = getpid();
    crash.thread = currentThread();
    crash.reason = terminating ? crashdump::CrashReason::Terminate : crashdump::CrashReason::Signal;
    crash.entries = m_entries.data();
    crash.entryCount = m_entries.size();
    // A forked child inherits the id: its dump takes a new one, so the name stays free
    // for the installing process.
    char childId[kDumpIdLength + 1];
    char childPath[PATH_MAX];
    if (crash.process != m_process && !m_dumpPath.empty()) {
        formatDumpId(childId);
        const bool fits = formatDumpPath(childPath, sizeof(childPath), m_pathPrefix, childId);
        crash.id = childId;
        crash.path = fits ? childPath : "";
    }
    const bool written = crash.path[0] != '\0' && crashdump::DumpFile::write(crash);
    if (m_callback)
        return m_callback(m_dumpFolder.c_str(), crash.id, m_callbackContext, written);
    return written;
}

void ExceptionHandler::handleSignal(int signal, siginfo_t* info, void* context)
{
    const pid_t self = currentThread();
    pid_t owner = 0;
    if (!g_crashingThread.compare_exchange_strong(owner, self)) {
        // This thread crashed again while handling its crash (the crash signals are
        // blocked meanwhile, but abort unblocks SIGABRT): no second attempt. Another
        // thread is writing the dump: wait until it ends the process.
        if (owner != self)
            waitForProcessEnd();
        endWithDefaultAction(signal);
        return;
    }

    // The kept descriptors go to the dump file and /proc/self/maps.
    releaseDescriptors();
    bool handled = false;
    if (ExceptionHandler* handler = g_active.load()) {
        const bool terminating = signal == SIGABRT && g_terminatingThread.load() == self;
        handled = handler->writeDumpAndReport(signal, info, context, terminating);
    }
    if (!handled)
        passToPreviousHandler(signal, info, context);
    endWithDefaultAction(signal);
}

void ExceptionHandler::handleTerminate()
{
    g_terminatingThread.store(currentThread());
    // The handler before us (the runtime's) prints what was thrown, then aborts.
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

} // namespace google_breakpad
