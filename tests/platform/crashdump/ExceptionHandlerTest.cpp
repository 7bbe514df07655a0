/*
 * Checks ExceptionHandler from several sides: custom entries are cut to at most 63 bytes without
 * splitting a UTF-8 character, a handler takes over five signals and the terminate handler on an
 * alternate stack and restores them when destroyed, a second handler stays inactive while a first
 * lives, and dump ids are random UUIDs that form the dump path. A last test checks which shared
 * object supplies the exception unwinder. HandlerLifecycle installs marker handlers first so that
 * the checks can tell whose handler is in place.
 */
#include "ExceptionHandler.h"

#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <exception>
#include <link.h>
#include <ostream>
#include <string>

namespace {

using google_breakpad::CustomClientInfo;
using google_breakpad::CustomInfoEntry;
using google_breakpad::ExceptionHandler;

// One EntryCut case: name labels the test instance, input becomes both name and value of an entry,
// and expected is what both must hold afterwards.
struct CutCase
{
    const char* name;
    std::string input;
    std::string expected;
};

// gtest looks up PrintTo for parameters; this makes failure messages show only the case name.
void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class EntryCut : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(EntryCut, KeepsAtMost63BytesOfWholeCharacters)
{
    const CutCase& c = GetParam();
    // The same text goes in as name and value, so both fields are checked against one cut rule.
    const CustomInfoEntry entry(c.input.c_str(), c.input.c_str());
    EXPECT_EQ(std::string(entry.name), c.expected);
    EXPECT_EQ(std::string(entry.value), c.expected);
}

std::string repeat(const std::string& piece, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += piece;
    return s;
}

// Worked cases: 64 ASCII bytes lose one; 30 three-byte characters (90 bytes) keep 21, exactly 63
// bytes; with a leading "a", 1 + 21 * 3 = 64 is too long, so only 20 characters stay, 61 bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, EntryCut,
    ::testing::Values(CutCase{"Short", "ver", "ver"}, CutCase{"Exactly63", repeat("a", 63), repeat("a", 63)},
                      CutCase{"Ascii64", repeat("a", 64), repeat("a", 63)},
                      // 21 three-byte characters fill 63 bytes exactly.
                      CutCase{"ThreeByteCharacters", repeat("\xE4\xB8\xAD", 30), repeat("\xE4\xB8\xAD", 21)},
                      // One byte short of the 21st character: it is dropped whole.
                      CutCase{"CutInsideACharacter", "a" + repeat("\xE4\xB8\xAD", 30),
                              "a" + repeat("\xE4\xB8\xAD", 20)},
                      CutCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Dump callback that hands the success flag straight back.
bool ignoreDump(const char*, const char*, void*, bool succeeded)
{
    return succeeded;
}

void markerHandler(int) {}

void markerTerminate()
{
    std::abort();
}

// Reads the present disposition of `signal` without changing it, since the new action is null.
struct sigaction currentAction(int signal)
{
    struct sigaction action = {};
    sigaction(signal, nullptr, &action);
    return action;
}

class HandlerLifecycle : public ::testing::Test
{
protected:
    // Puts a marker handler on each of the five signals and a marker terminate handler, keeping
    // the previous ones for TearDown; a test can then see that ExceptionHandler replaced the
    // markers and later restored them.
    void SetUp() override
    {
        struct sigaction marker = {};
        marker.sa_handler = markerHandler;
        sigemptyset(&marker.sa_mask);
        for (int signal : kSignals)
            sigaction(signal, &marker, &m_saved[signalSlot(signal)]);
        m_savedTerminate = std::set_terminate(markerTerminate);
    }

    void TearDown() override
    {
        for (int signal : kSignals)
            sigaction(signal, &m_saved[signalSlot(signal)], nullptr);
        std::set_terminate(m_savedTerminate);
    }

    // Index of `signal` in kSignals; a signal not listed falls to slot 0, the one SIGSEGV uses.
    static int signalSlot(int signal)
    {
        for (int i = 0; i < 5; ++i) {
            if (kSignals[i] == signal)
                return i;
        }
        return 0;
    }

    static constexpr int kSignals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    struct sigaction m_saved[5];
    std::terminate_handler m_savedTerminate = nullptr;
};

TEST_F(HandlerLifecycle, InstallsOnAnAlternateStackAndPutsEverythingBack)
{
    stack_t before = {};
    ASSERT_EQ(sigaltstack(nullptr, &before), 0);
    {
        // A folder that does not exist and no custom info are enough to install; nothing crashes
        // here, so no dump is written.
        ExceptionHandler handler("/nowhere", ignoreDump, nullptr, nullptr);
        ASSERT_TRUE(handler.isActive());
        for (int signal : kSignals) {
            const struct sigaction action = currentAction(signal);
            EXPECT_NE(action.sa_handler, markerHandler) << signal;
            EXPECT_TRUE(action.sa_flags & SA_SIGINFO);
            EXPECT_TRUE(action.sa_flags & SA_ONSTACK);
        }
        EXPECT_NE(std::get_terminate(), markerTerminate);
        stack_t during = {};
        ASSERT_EQ(sigaltstack(nullptr, &during), 0);
        EXPECT_FALSE(during.ss_flags & SS_DISABLE);
        // While the handler lives an alternate signal stack is enabled and at least SIGSTKSZ bytes
        // large.
        EXPECT_GE(during.ss_size, static_cast<std::size_t>(SIGSTKSZ));
    }
    for (int signal : kSignals)
        EXPECT_EQ(currentAction(signal).sa_handler, markerHandler) << signal;
    EXPECT_EQ(std::get_terminate(), markerTerminate);
    stack_t after = {};
    ASSERT_EQ(sigaltstack(nullptr, &after), 0);
    // After destruction only the enabled or disabled state of the alternate stack is compared with
    // before, not its address or size.
    EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
}

TEST_F(HandlerLifecycle, SecondHandlerStaysInactiveAndLeavesTheFirstInPlace)
{
    ExceptionHandler first("/a", ignoreDump, nullptr, nullptr);
    const struct sigaction installed = currentAction(SIGSEGV);
    {
        ExceptionHandler second("/b", ignoreDump, nullptr, nullptr);
        // While first is alive, second does not install; destroying second must leave first's
        // SIGSEGV handler and terminate handler in place.
        EXPECT_FALSE(second.isActive());
    }
    EXPECT_TRUE(first.isActive());
    EXPECT_EQ(currentAction(SIGSEGV).sa_sigaction, installed.sa_sigaction);
    EXPECT_NE(std::get_terminate(), markerTerminate);
}

TEST(DumpNames, IdIsARandomUuidAndThePathLiesInTheFolder)
{
    // Lower-case UUID whose version digit is 4 and whose variant digit is 8 to b, as a random UUID
    // has.
    const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    std::string firstId;
    {
        ExceptionHandler handler("/var/dumps", nullptr, nullptr, nullptr);
        firstId = handler.dumpId();
        EXPECT_TRUE(uuid.match(QString::fromStdString(firstId)).hasMatch()) << firstId;
        EXPECT_EQ(handler.dumpFolder(), "/var/dumps");
        EXPECT_EQ(handler.dumpPath(), "/var/dumps/" + firstId + ".dmp");
    }
    // A trailing slash must not give a doubled slash in the path, and a new handler gets a new id.
    ExceptionHandler slash("/var/dumps/", nullptr, nullptr, nullptr);
    EXPECT_NE(slash.dumpId(), firstId);
    EXPECT_EQ(slash.dumpPath(), "/var/dumps/" + slash.dumpId() + ".dmp");
}

TEST(DumpNames, EmptyFolderGivesNoPath)
{
    ExceptionHandler handler("", nullptr, nullptr, nullptr);
    EXPECT_TRUE(handler.dumpPath().empty());
}

// The file of the first object in the program's lookup order that defines `symbol`
// itself. A sanitizer runtime that comes first only forwards the call to the next one.
std::string firstDefinition(const char* symbol)
{
    // dlopen of null with RTLD_NOLOAD gives the main program; its link map is the head of the
    // lookup order walked below.
    void* program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    link_map* object = nullptr;
    const bool listed = program && dlinfo(program, RTLD_DI_LINKMAP, &object) == 0;
    if (program)
        dlclose(program);
    if (!listed)
        return {};
    for (; object; object = object->l_next) {
        const std::string name = object->l_name;
        // The main program's own entry has an empty name; the ASan runtime is skipped because it
        // only forwards.
        if (name.empty() || name.find("libasan") != std::string::npos)
            continue;
        void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        void* address = handle ? dlsym(handle, symbol) : nullptr;
        Dl_info where = {};
        link_map* owner = nullptr;
        // dlsym on a handle also finds symbols in that object's dependencies, so dladdr1 with
        // RTLD_DL_LINKMAP checks that the address lies in this very object before it counts as the
        // definer.
        const bool own = address &&
                         dladdr1(address, &where, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) &&
                         owner == object;
        if (handle)
            dlclose(handle);
        if (own)
            return name;
    }
    return {};
}

// libunwind defines the exception calls as well; they must stay the compiler's.
TEST(Linking, ExceptionsKeepTheCompilersUnwinder)
{
    // An empty result, when no object was found, fails as well.
    const std::string raise = firstDefinition("_Unwind_RaiseException");
    EXPECT_NE(raise.find("libgcc_s"), std::string::npos) << raise;
}

} // namespace
