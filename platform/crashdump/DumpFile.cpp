#include "DumpFile.h"

#include "DumpWriter.h"
#include "UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace crashdump {

namespace {

constexpr int kFormatVersion = 1;
constexpr int kMaxFrames = 256;

bool isNameCharacter(char c)
{
    return static_cast<unsigned char>(c) > ' ' && c != 0x7F;
}

bool isControlCharacter(char c)
{
    return static_cast<unsigned char>(c) < ' ' || c == 0x7F;
}

// The start of the next field of a /proc/self/maps line, or end.
const char* skipField(const char* p, const char* end)
{
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
    return p;
}

} // namespace

const char* DumpFile::signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "SIGNAL";
    }
}

void DumpFile::prepare()
{
    // libunwind sets itself up on its first use: a lock, and a pipe it checks stack
    // addresses with. At crash time that pipe may find no descriptor left, and the
    // checks would then pass every mapped address.
    unw_context_t here;
    unw_cursor_t cursor;
    if (unw_getcontext(&here) == 0)
        unw_init_local(&cursor, &here);
}

bool DumpFile::write(const CrashInfo& crash)
{
    UniqueFd file;
    do {
        file.reset(::open(crash.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } while (!file.valid() && errno == EINTR);
    if (!file.valid())
        return false;

    DumpWriter out(file.get());
    writeHeader(out, crash);
    writeEntries(out, crash);
    writeRegisters(out, crash.context);
    // The modules go before the backtrace, so a dump cut short still says where the
    // frames it holds belong.
    writeModules(out);
    out.flush();
    writeBacktrace(out, crash.context);
    out.text("end").endLine();
    const bool written = out.flush();
    return file.close() && written;
}

void DumpFile::writeHeader(DumpWriter& out, const CrashInfo& crash)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out.text("crashdump ").decimal(kFormatVersion).endLine();
    out.text("id ").text(crash.id).endLine();
    out.text("pid ").decimal(crash.process).endLine();
    out.text("tid ").decimal(crash.thread).endLine();
    out.text("time ").decimal(now.tv_sec).endLine();
    out.text("reason ").text(crash.reason == CrashReason::Terminate ? "terminate" : "signal").endLine();
    out.text("signal ").decimal(crash.signal).character(' ').text(signalName(crash.signal)).endLine();
    const int code = crash.info ? crash.info->si_code : 0;
    const void* address = crash.info ? crash.info->si_addr : nullptr;
    out.text("code ").decimal(code).endLine();
    out.text("address ").hex(reinterpret_cast<std::uintptr_t>(address)).endLine();
}

void DumpFile::writeEntries(DumpWriter& out, const CrashInfo& crash)
{
    for (std::size_t i = 0; i < crash.entryCount; ++i) {
        const google_breakpad::CustomInfoEntry& entry = crash.entries[i];
        if (entry.name[0] == '\0')
            continue;
        // One line per entry: the name is one word, the value the rest of the line.
        out.text("entry ");
        for (const char* p = entry.name; *p; ++p)
            out.character(isNameCharacter(*p) ? *p : '_');
        out.character(' ');
        for (const char* p = entry.value; *p; ++p)
            out.character(isControlCharacter(*p) ? ' ' : *p);
        out.endLine();
    }
}

void DumpFile::writeRegisters(DumpWriter& out, const ucontext_t* context)
{
    if (!context)
        return;
#if defined(__x86_64__)
    static const struct
    {
        const char* name;
        int index;
    } kRegisters[] = {
        {"rax", REG_RAX},       {"rbx", REG_RBX},         {"rcx", REG_RCX},       {"rdx", REG_RDX},
        {"rsi", REG_RSI},       {"rdi", REG_RDI},         {"rbp", REG_RBP},       {"rsp", REG_RSP},
        {"r8", REG_R8},         {"r9", REG_R9},           {"r10", REG_R10},       {"r11", REG_R11},
        {"r12", REG_R12},       {"r13", REG_R13},         {"r14", REG_R14},       {"r15", REG_R15},
        {"rip", REG_RIP},       {"eflags", REG_EFL},      {"csgsfs", REG_CSGSFS}, {"err", REG_ERR},
        {"trapno", REG_TRAPNO}, {"oldmask", REG_OLDMASK}, {"cr2", REG_CR2},
    };
    for (const auto& reg : kRegisters) {
        out.text("register ").text(reg.name).character(' ');
        out.hex(static_cast<std::uint64_t>(context->uc_mcontext.gregs[reg.index])).endLine();
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i)
        out.text("register x").decimal(i).character(' ').hex(context->uc_mcontext.regs[i]).endLine();
    out.text("register sp ").hex(context->uc_mcontext.sp).endLine();
    out.text("register pc ").hex(context->uc_mcontext.pc).endLine();
    out.text("register pstate ").hex(context->uc_mcontext.pstate).endLine();
#else
    // Other architectures record no registers; the backtrace still has the fault's pc.
    (void)out;
#endif
}

void DumpFile::writeModules(DumpWriter& out)
{
    UniqueFd maps;
    do {
        maps.reset(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    } while (!maps.valid() && errno == EINTR);
    if (!maps.valid())
        return;
    char chunk[4096];
    char line[PATH_MAX + 256];
    std::size_t length = 0;
    bool tooLong = false;
    for (;;) {
        const ssize_t n = ::read(maps.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                if (!tooLong)
                    writeModuleLine(out, line, length);
                length = 0;
                tooLong = false;
            } else if (length < sizeof(line)) {
                line[length++] = chunk[i];
            } else {
                tooLong = true;
            }
        }
    }
}

// "start-end perms offset dev inode path": only mappings of files are modules.
void DumpFile::writeModuleLine(DumpWriter& out, const char* line, std::size_t length)
{
    const char* end = line + length;
    const char* perms = skipField(line, end);
    const char* offset = skipField(perms, end);
    const char* device = skipField(offset, end);
    const char* inode = skipField(device, end);
    const char* path = skipField(inode, end);
    if (path >= end || *path != '/')
        return;
    out.text("module ").text(line, static_cast<std::size_t>(device - line));
    out.text(path, static_cast<std::size_t>(end - path)).endLine();
}

// libunwind checks every address before it reads the stack, so junk on a smashed stack
// ends the walk instead of faulting.
void DumpFile::writeBacktrace(DumpWriter& out, ucontext_t* context)
{
    unw_cursor_t cursor;
#if defined(__x86_64__)
    // libunwind's context on x86-64 is the kernel's ucontext: start at the fault.
    if (!context ||
        unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) < 0) {
        out.text("unwind error init").endLine();
        return;
    }
#else
    // Elsewhere walk from here and skip this handler up to the signal frame.
    (void)context;
    unw_context_t here;
    if (unw_getcontext(&here) < 0 || unw_init_local(&cursor, &here) < 0) {
        out.text("unwind error init").endLine();
        return;
    }
    int skipped = 0;
    while (unw_is_signal_frame(&cursor) <= 0) {
        if (unw_step(&cursor) <= 0 || ++skipped > kMaxFrames) {
            out.text("unwind error signal-frame").endLine();
            return;
        }
    }
    if (unw_step(&cursor) <= 0) {
        out.text("unwind error signal-frame").endLine();
        return;
    }
#endif
    for (int n = 0; n < kMaxFrames; ++n) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) < 0 || ip == 0)
            return;
        out.text("frame ").decimal(n).character(' ').hex(ip).endLine();
        // Each frame reaches the file at once: what is written stays if the process
        // is ended while walking on.
        out.flush();
        const int step = unw_step(&cursor);
        if (step == 0)
            return;
        if (step < 0) {
            out.text("unwind error ").decimal(step).endLine();
            return;
        }
    }
    out.text("unwind truncated").endLine();
}

} // namespace crashdump
