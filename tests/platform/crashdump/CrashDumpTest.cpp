/*
 * Runs a helper program as a child process so that it crashes in a chosen way, then checks the
 * dump files it leaves and the "callback" lines it prints. The CrashRun fixture gives each case a
 * dumps folder under TestEnvironment::home() and starts the helper with a crash kind, a folder and
 * extra options. Dumps are then searched for anywhere under the home, so a dump written to the
 * wrong place is caught too. Parameterised suites vary the crash kind, descriptor exhaustion,
 * unusable folders, the callback's verdict and crashes inside the callback. The last cases feed
 * truncated, foreign and hostile files to the dump printer.
 */
#include "ChildProcess.h"
#include "CrashDumpFile.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The helper's path comes from a build-time macro. Every crash run starts it, and the hostile-dump
// case also copies it under another name.
const QString kHelper = QStringLiteral(CRASHDUMP_TEST_HELPER);

// A helper run that crashes into a dump folder of the current case's home.
class CrashRun : public ::testing::Test
{
protected:
    // mkpath also succeeds when the folder already exists. An ASSERT failure in SetUp stops the
    // case before its body runs.
    void SetUp() override
    {
        m_folder = TestEnvironment::home() + QStringLiteral("/dumps");
        ASSERT_TRUE(QDir().mkpath(m_folder));
    }

    // The helper's arguments are, in order, the kind, the folder, then the options. An empty
    // folder means m_folder, so only UnusableFolders passes another path. For example,
    // crash("segv", {"--uninstall"}) runs the helper with: segv <home>/dumps --uninstall.
    ChildResult crash(const QString& kind, const QStringList& options = {}, const QString& folder = QString())
    {
        return ChildProcess::run(kHelper, QStringList{kind, folder.isEmpty() ? m_folder : folder} + options);
    }

    // Every dump below the case's home, wherever it landed.
    static QStringList allDumps()
    {
        QStringList found;
        // The search covers the whole home recursively rather than m_folder, so dumps written
        // elsewhere are also counted. loadOnlyDump then rejects any dump outside m_folder.
        QDirIterator it(TestEnvironment::home(), QStringList{QStringLiteral("*.dmp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }

    // Counting the lines that start with "callback " counts the callback's runs, since each run
    // prints one such line. All other child output is dropped.
    static QStringList callbackLines(const QByteArray& output)
    {
        QStringList lines;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("callback "))
                lines << QString::fromUtf8(line);
        }
        return lines;
    }

    // The one dump of a run, loaded; fails the case when there is not exactly one.
    void loadOnlyDump(CrashDumpFile& dump, QString& path)
    {
        const QStringList dumps = allDumps();
        // On failure, the message lists every dump found, so a stray or duplicate file shows where
        // it landed.
        ASSERT_EQ(dumps.size(), 1) << dumps.join(QLatin1Char(' ')).toStdString();
        path = dumps.first();
        ASSERT_EQ(QFileInfo(path).absolutePath(), m_folder);
        // Load must succeed, and the dump must carry its end marker with no unparsed lines. Its
        // file name must be its own id plus ".dmp".
        ASSERT_TRUE(dump.load(path));
        EXPECT_TRUE(dump.isComplete());
        EXPECT_TRUE(dump.strayLines().isEmpty()) << dump.strayLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(QFileInfo(path).fileName(), dump.field(QStringLiteral("id")) + QStringLiteral(".dmp"));
    }

    // Set in SetUp to <home>/dumps; it is the folder passed to the helper unless a case gives
    // another.
    QString m_folder;
};

// One row per crash form. signal and code are the expected signal number and si_code. reason is
// "signal" for a plain signal and "terminate" for the std::terminate path.
struct CrashKind
{
    const char* name;
    const char* kind;
    // For example, SIGSEGV with code 1 for a null write, or SIGABRT with SI_TKILL for abort.
    int signal;
    const char* reason;
    int code;
    // Where the crash happened, as the symbolised backtrace names it.
    const char* function;
    // The fault is the crashing function's own instruction (frame 0), not a call out of it.
    bool faultInFunction;
    // What the runtime itself still says on standard error.
    const char* runtimeMessage;
};

// gtest uses this to print the parameter by its name in failure messages instead of as raw bytes.
void PrintTo(const CrashKind& c, std::ostream* os)
{
    *os << c.name;
}

class CrashKinds : public CrashRun, public ::testing::WithParamInterface<CrashKind>
{
};

TEST_P(CrashKinds, WriteOneDumpThenEndWithTheSignal)
{
    const CrashKind& c = GetParam();
    const ChildResult result = crash(QString::fromLatin1(c.kind));
    // finished is false when the helper did not end, so the signal checks would mean nothing.
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.signaled) << result.output.constData();
    EXPECT_EQ(result.signal, c.signal) << result.output.constData();
    if (c.runtimeMessage) {
        EXPECT_TRUE(result.output.contains(c.runtimeMessage)) << result.output.constData();
    }

    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
    // loadOnlyDump's fatal failures do not return from this test, hence the explicit return before
    // reading fields.
    if (HasFatalFailure())
        return;
    const QString id = dump.field(QStringLiteral("id"));
    // The id must be a version 4 UUID in lowercase canonical form: the version nibble is 4 and the
    // variant nibble is 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    EXPECT_EQ(dump.field(QStringLiteral("crashdump")), QStringLiteral("1"));
    // The signal field holds the number first, then the name. For "11 SIGSEGV", section(' ', 0, 0)
    // gives "11", and toInt() gives 11.
    EXPECT_EQ(dump.field(QStringLiteral("signal")).section(QLatin1Char(' '), 0, 0).toInt(), c.signal);
    EXPECT_EQ(dump.field(QStringLiteral("reason")), QString::fromLatin1(c.reason));
    EXPECT_EQ(dump.field(QStringLiteral("code")).toInt(), c.code);
    EXPECT_GT(dump.field(QStringLiteral("pid")).toInt(), 0);
    EXPECT_GT(dump.field(QStringLiteral("tid")).toInt(), 0);
    // prod and ver are entries the helper registers before crashing. They are read through
    // entry(), not field().
    EXPECT_EQ(dump.entry(QStringLiteral("prod")), QStringLiteral("CrashHelper"));
    EXPECT_EQ(dump.entry(QStringLiteral("ver")), QStringLiteral("9.8.7"));
    EXPECT_GT(dump.moduleCount(), 0);
    ASSERT_FALSE(dump.frames().isEmpty());
#if defined(__x86_64__)
    // When the fault is the function's own instruction, the saved rip must equal frame 0's
    // address. For abort, kill or terminate, frame 0 lies elsewhere, so the check is skipped.
    if (c.faultInFunction) {
        EXPECT_EQ(dump.registerValue(QStringLiteral("rip")), dump.frames().first());
    }
    EXPECT_TRUE(dump.hasRegister(QStringLiteral("rsp")));
#endif

    // The callback ran once, after the dump, with the folder given at installation.
    EXPECT_EQ(callbackLines(result.output),
              QStringList{QStringLiteral("callback folder=%1 id=%2 succeeded=1").arg(m_folder, id)});

    // printed() renders the dump as text. Taking the part after "Backtrace:" keeps the
    // function-name search out of the header.
    const QString printed = CrashDumpFile::printed(path);
    EXPECT_TRUE(printed.contains(QStringLiteral("prod     CrashHelper"))) << printed.toStdString();
    const QString backtrace = printed.section(QStringLiteral("Backtrace:"), 1);
    EXPECT_TRUE(backtrace.contains(QString::fromLatin1(c.function))) << printed.toStdString();
    if (c.faultInFunction) {
        // Frame 0 is the crashing function itself, with its source line.
        const QString first = backtrace.section(QStringLiteral(" #1 "), 0, 0);
        // Frame 0 must name the function with its argument list and a source line in
        // CrashKinds.cpp, for example "in crashByNullWrite(...) at .../CrashKinds.cpp:42".
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("in %1\\([^)]*\\) at .*CrashKinds\\.cpp:\\d+").arg(c.function))
                .match(first)
                .hasMatch())
            << printed.toStdString();
    }
}

// Abort and terminate are raised by the process on its own thread, hence SI_TKILL; a signal from
// another process has SI_USER. The name generator gives case names such as
// Signals/CrashKinds.WriteOneDumpThenEndWithTheSignal/NullWrite.
INSTANTIATE_TEST_SUITE_P(
    Signals, CrashKinds,
    ::testing::Values(
        CrashKind{"NullWrite", "segv", SIGSEGV, "signal", 1 /* SEGV_MAPERR */, "crashByNullWrite", true,
                  nullptr},
        CrashKind{"TruncatedMapping", "bus", SIGBUS, "signal", 2 /* BUS_ADRERR */, "crashByBusError", true,
                  nullptr},
        CrashKind{"TrapInstruction", "ill", SIGILL, "signal", 2 /* ILL_ILLOPN */, "crashByTrap", true,
                  nullptr},
        CrashKind{"DivisionByZero", "fpe", SIGFPE, "signal", 1 /* FPE_INTDIV */, "crashByDivisionByZero",
                  true, nullptr},
        CrashKind{"Abort", "abrt", SIGABRT, "signal", SI_TKILL, "crashByAbort", false, nullptr},
        // Sent by another process (kill -SEGV): still dumped, as a way to see a hung program.
        CrashKind{"SentWithKill", "kill", SIGSEGV, "signal", SI_USER, "crashByKillSignal", false, nullptr},
        CrashKind{"UncaughtException", "terminate", SIGABRT, "terminate", SI_TKILL,
                  "crashByUncaughtException", false,
                  "terminate called after throwing an instance of 'std::runtime_error'"},
        CrashKind{"PureVirtualCall", "purevirtual", SIGABRT, "terminate", SI_TKILL, "Shape::describe", false,
                  "pure virtual method called"},
        // Only the alternate stack leaves the handler room to run.
        CrashKind{"StackOverflow", "overflow", SIGSEGV, "signal", 1, "recurseWithoutEnd", true, nullptr},
        CrashKind{"WorkerThread", "worker", SIGSEGV, "signal", 1, "crashByNullWrite", true, nullptr}),
    [](const ::testing::TestParamInfo<CrashKind>& info) { return std::string(info.param.name); });

// A null write on the main thread gives address zero printed as 16 hex digits, and its tid equals
// the pid.
TEST_F(CrashRun, DumpRecordsTheAddressAndTheCrashingThread)
{
    const ChildResult main = crash(QStringLiteral("segv"));
    ASSERT_TRUE(main.signaled);
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(dump.field(QStringLiteral("address")), QStringLiteral("0x0000000000000000"));
    EXPECT_EQ(dump.field(QStringLiteral("tid")), dump.field(QStringLiteral("pid")));
    // The first dump must go before the second run, or loadOnlyDump would find two and fail.
    ASSERT_TRUE(QFile::remove(path));

    const ChildResult worker = crash(QStringLiteral("worker"));
    ASSERT_TRUE(worker.signaled);
    CrashDumpFile workerDump;
    loadOnlyDump(workerDump, path);
    if (HasFatalFailure())
        return;
    // A crash on a worker thread records that thread's id, so tid differs from pid.
    EXPECT_NE(workerDump.field(QStringLiteral("tid")), workerDump.field(QStringLiteral("pid")));
}

TEST_F(CrashRun, SentSignalIsNotShownAsAFault)
{
    ASSERT_TRUE(crash(QStringLiteral("kill")).signaled);
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
    if (HasFatalFailure())
        return;
    // si_addr holds the sender's pid and uid here, not an address.
    const QString printed = CrashDumpFile::printed(path);
    // The expected line gives the signal name, its number and the code name, padded to the
    // printer's column.
    EXPECT_TRUE(printed.contains(QStringLiteral("signal   SIGSEGV (11), SI_USER\n")))
        << printed.toStdString();
    EXPECT_FALSE(printed.contains(QStringLiteral("fault address"))) << printed.toStdString();
}

// The helper's note entry must come out exactly 63 characters long and still start with its
// original text, so a longer value was cut to fit one line.
TEST_F(CrashRun, EntriesAreCutAndKeptOnOneLine)
{
    ASSERT_TRUE(crash(QStringLiteral("segv")).signaled);
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
    if (HasFatalFailure())
        return;
    const QString note = dump.entry(QStringLiteral("note"));
    EXPECT_EQ(note.size(), 63);
    EXPECT_TRUE(note.startsWith(QStringLiteral("two lines and a long tail: 0123"))) << note.toStdString();
}

// Several threads fault at once. Only one of them may run the callback and write, so there is
// exactly one callback line and one dump.
TEST_F(CrashRun, ThreadsCrashingTogetherLeaveOneDump)
{
    const ChildResult result = crash(QStringLiteral("threads"));
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(callbackLines(result.output).size(), 1) << result.output.constData();
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
}

// Even with the crashing frame's stack overwritten, the text before " #1 " (frame 0) must still
// name crashOnSmashedStack, and the callback runs once.
TEST_F(CrashRun, SmashedStackStillGivesACompleteDump)
{
    const ChildResult result = crash(QStringLiteral("smash"));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.signal, SIGSEGV);
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(callbackLines(result.output).size(), 1);
    const QString printed = CrashDumpFile::printed(path);
    EXPECT_TRUE(printed.section(QStringLiteral(" #1 "), 0, 0).contains(QStringLiteral("crashOnSmashedStack")))
        << printed.toStdString();
}

// A crash that comes from running out of descriptors still gets its dump, with a
// backtrace past the faulting function.
struct DescriptorCrash
{
    // The crash kind passed to the helper.
    const char* kind;
    const char* function;
    // The least number of frames the dump must hold for this kind.
    int minimumFrames;
};

void PrintTo(const DescriptorCrash& c, std::ostream* os)
{
    *os << c.kind;
}

class NoDescriptorsLeft : public CrashRun, public ::testing::WithParamInterface<DescriptorCrash>
{
};

TEST_P(NoDescriptorsLeft, StillWriteACompleteDump)
{
    const DescriptorCrash& c = GetParam();
    // The option makes the helper use up its file descriptors before crashing.
    const ChildResult result = crash(QString::fromLatin1(c.kind), {QStringLiteral("--no-descriptors-left")});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.signal, SIGSEGV);
    const QStringList lines = callbackLines(result.output);
    ASSERT_EQ(lines.size(), 1) << result.output.constData();
    // succeeded=1 shows the handler managed to open and write the dump despite the exhaustion.
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral(" succeeded=1"))) << result.output.constData();
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
    if (HasFatalFailure())
        return;
    EXPECT_GT(dump.moduleCount(), 0);
    // libunwind checks stack addresses through a pipe of its own: without it the walk
    // ends after the first frame.
    EXPECT_GE(dump.frames().size(), c.minimumFrames);
    const QString printed = CrashDumpFile::printed(path);
    EXPECT_TRUE(printed.section(QStringLiteral(" #1 "), 0, 0).contains(QString::fromLatin1(c.function)))
        << printed.toStdString();
}

// A null write must unwind at least 3 frames; a smashed stack only at least 2.
INSTANTIATE_TEST_SUITE_P(Kinds, NoDescriptorsLeft,
                         ::testing::Values(DescriptorCrash{"segv", "crashByNullWrite", 3},
                                           DescriptorCrash{"smash", "crashOnSmashedStack", 2}),
                         [](const ::testing::TestParamInfo<DescriptorCrash>& info) {
                             return std::string(info.param.kind);
                         });

// A forked child shares the parent's dump id; its crash must not take the parent's name.
TEST_F(CrashRun, ForkedChildAndParentEachLeaveADump)
{
    // With this option the helper forks, and the child crashes before the parent. The result's
    // signal is the parent's, while both processes print a callback line and write a dump.
    const ChildResult result = crash(QStringLiteral("segv"), {QStringLiteral("--child-crashes-first")});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.signal, SIGSEGV) << result.output.constData();
    const QStringList lines = callbackLines(result.output);
    ASSERT_EQ(lines.size(), 2) << result.output.constData();
    const QStringList dumps = allDumps();
    ASSERT_EQ(dumps.size(), 2) << result.output.constData();
    QStringList ids;
    QStringList pids;
    for (const QString& path : dumps) {
        CrashDumpFile dump;
        ASSERT_TRUE(dump.load(path));
        EXPECT_TRUE(dump.isComplete());
        EXPECT_EQ(QFileInfo(path).fileName(), dump.field(QStringLiteral("id")) + QStringLiteral(".dmp"));
        ids << dump.field(QStringLiteral("id"));
        pids << dump.field(QStringLiteral("pid"));
    }
    // Distinct ids and pids show that the child made its own id instead of reusing the parent's.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(pids[0], pids[1]);
    for (const QString& line : lines) {
        EXPECT_TRUE(line.endsWith(QStringLiteral(" succeeded=1"))) << line.toStdString();
        // The id in a callback line runs from " id=" to the next space. For "callback folder=/x
        // id=abc succeeded=1" this gives "abc", which must be one of the two dumps' ids.
        EXPECT_TRUE(ids.contains(line.section(QStringLiteral(" id="), 1).section(QLatin1Char(' '), 0, 0)))
            << line.toStdString();
    }
}

// Removing the handler frees what a thread that is writing a dump still reads: the
// removal waits for the process to end instead.
TEST_F(CrashRun, RemovalWaitsForADumpInProgress)
{
    const ChildResult result = crash(QStringLiteral("segv"), {QStringLiteral("--uninstall-while-dumping")});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.signal, SIGSEGV) << result.output.constData();
    // The helper prints this once the removal call has been held back until the dump finished.
    EXPECT_TRUE(result.output.contains("handler kept during the dump")) << result.output.constData();
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
}

TEST_F(CrashRun, RemovedHandlerWritesNothing)
{
    // After --uninstall, the crash gets the default action: it dies by SIGSEGV with no callback
    // line and no dump.
    const ChildResult result = crash(QStringLiteral("segv"), {QStringLiteral("--uninstall")});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_TRUE(callbackLines(result.output).isEmpty());
    EXPECT_TRUE(allDumps().isEmpty());
}

struct UnusableFolder
{
    // Used as the case name.
    const char* name;
    // Relative to the case's home; made into a plain file when `isFile`.
    const char* folder;
    // True makes the case create an empty file at folder before the run, so the path exists but is
    // no directory.
    bool isFile;
};

void PrintTo(const UnusableFolder& c, std::ostream* os)
{
    *os << c.name;
}

class UnusableFolders : public CrashRun, public ::testing::WithParamInterface<UnusableFolder>
{
};

TEST_P(UnusableFolders, CallbackHearsOfTheFailureAndTheSignalStillEndsTheProcess)
{
    const UnusableFolder& c = GetParam();
    const QString folder = TestEnvironment::home() + QLatin1Char('/') + QString::fromLatin1(c.folder);
    if (c.isFile) {
        // Opening for writing creates the empty file. It is closed when blocker leaves the scope,
        // before the helper starts.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const ChildResult result = crash(QStringLiteral("segv"), {}, folder);
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    const QStringList lines = callbackLines(result.output);
    ASSERT_EQ(lines.size(), 1) << result.output.constData();
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("callback folder=%1 id=").arg(folder)));
    // The callback still runs, but reports succeeded=0 when no dump could be written.
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral(" succeeded=0")));
    EXPECT_TRUE(allDumps().isEmpty());
    // The handler must not create the folder. A missing path stays missing, and a plain file stays
    // a file.
    EXPECT_FALSE(QFileInfo(folder).isDir());
}

INSTANTIATE_TEST_SUITE_P(Folders, UnusableFolders,
                         ::testing::Values(UnusableFolder{"Missing", "no/such/folder", false},
                                           UnusableFolder{"PlainFile", "not-a-folder", true}),
                         [](const ::testing::TestParamInfo<UnusableFolder>& info) {
                             return std::string(info.param.name);
                         });

struct CallbackVerdict
{
    // Used as the case name.
    const char* name;
    // Sets the callback's return value in the helper.
    const char* option;
    // Whether the handler installed before ours is expected to run.
    bool previousRuns;
};

void PrintTo(const CallbackVerdict& c, std::ostream* os)
{
    *os << c.name;
}

class CallbackVerdicts : public CrashRun, public ::testing::WithParamInterface<CallbackVerdict>
{
};

// A handled crash stays with us; one that is not goes on to the handler installed
// before ours. The process ends with the signal either way.
TEST_P(CallbackVerdicts, DecideWhetherTheEarlierHandlerRuns)
{
    const CallbackVerdict& c = GetParam();
    // --previous-handler makes the helper install a handler of its own first, which prints
    // "previous handler ran" when reached.
    const ChildResult result =
        crash(QStringLiteral("segv"), {QStringLiteral("--previous-handler"), QString::fromLatin1(c.option)});
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_EQ(result.output.contains("previous handler ran"), c.previousRuns) << result.output.constData();
    // Either verdict still leaves exactly one dump, since the dump is written before the callback
    // decides.
    EXPECT_EQ(allDumps().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, CallbackVerdicts,
                         ::testing::Values(CallbackVerdict{"Handled", "--callback=true", false},
                                           CallbackVerdict{"NotHandled", "--callback=false", true}),
                         [](const ::testing::TestParamInfo<CallbackVerdict>& info) {
                             return std::string(info.param.name);
                         });

struct CallbackCrash
{
    // Used as the case name.
    const char* name;
    // Makes the callback itself crash in the given way.
    const char* option;
    // The expected ending signal, which is the callback's own signal rather than the first
    // SIGSEGV.
    int signal;
};

void PrintTo(const CallbackCrash& c, std::ostream* os)
{
    *os << c.name;
}

class CallbackCrashes : public CrashRun, public ::testing::WithParamInterface<CallbackCrash>
{
};

// A crash inside the handler must end the process, not enter the handler again.
TEST_P(CallbackCrashes, EndTheProcessWithoutAnotherDump)
{
    const CallbackCrash& c = GetParam();
    const ChildResult result = crash(QStringLiteral("segv"), {QString::fromLatin1(c.option)});
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, c.signal);
    // One callback line shows the handler was not entered again for the second crash, and only the
    // first dump exists.
    EXPECT_EQ(callbackLines(result.output).size(), 1) << result.output.constData();
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, CallbackCrashes,
                         ::testing::Values(CallbackCrash{"NullWrite", "--callback=segv", SIGSEGV},
                                           CallbackCrash{"Abort", "--callback=abort", SIGABRT}),
                         [](const ::testing::TestParamInfo<CallbackCrash>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CrashRun, PrinterMarksADumpCutShortAndStillShowsItsFrames)
{
    ASSERT_TRUE(crash(QStringLiteral("segv")).signaled);
    CrashDumpFile dump;
    QString path;
    loadOnlyDump(dump, path);
    if (HasFatalFailure())
        return;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    // Cut inside the second frame's line, as a writer that died there would leave it.
    const int cut = text.indexOf("\nframe 1 ");
    // ASSERT_GT also catches indexOf returning -1 when no second frame was written.
    ASSERT_GT(cut, 0);
    // cut points at the newline. "\nframe 1 " is 9 bytes, so cut + 12 keeps three more bytes, for
    // example "\nframe 1 0x0". The file then ends mid-line with no end marker.
    text.truncate(cut + 12);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();

    const QString printed = CrashDumpFile::printed(path);
    // The printer must flag the missing end, yet still show frame 0's function from the intact
    // part.
    EXPECT_TRUE(printed.contains(QStringLiteral("INCOMPLETE"))) << printed.toStdString();
    EXPECT_TRUE(printed.contains(QStringLiteral("crashByNullWrite"))) << printed.toStdString();
}

TEST_F(CrashRun, PrinterRefusesWhatIsNoDump)
{
    // The file carries the .dmp suffix but not the "crashdump 1" first line that dumps start with.
    const QString path = TestEnvironment::home() + QStringLiteral("/other.dmp");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("MDMP not ours\n");
    file.close();
    EXPECT_TRUE(CrashDumpFile::printed(path).contains(QStringLiteral("is not a crash dump")));
}

// A dump file is outside input: nothing in it may stall the printer, reach the
// terminal as control characters or become an option of addr2line.
TEST_F(CrashRun, PrinterTakesAHostileDumpAsPlainData)
{
    const QString home = TestEnvironment::home();
    const QString fifo = home + QStringLiteral("/fifo");
    // A module path that is a FIFO would block any reader, since nothing ever writes to it.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A relative path that addr2line would read as a file of options.
    ASSERT_TRUE(QFile::copy(kHelper, home + QStringLiteral("/@helper")));
    const QString path = home + QStringLiteral("/hostile.dmp");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The id and the note entry carry terminal escape sequences. The code field is not a number.
    // The two module lines point at the FIFO and at the "@helper" copy, and each frame address
    // falls inside one of them.
    file.write("crashdump 1\n"
               "id \x1b]0;title\x07\n"
               "time soon\n"
               "signal 11 SIGSEGV\n"
               "code x1\n"
               "entry note \x1b[31mred\n"
               "module 0000000000001000-0000000000002000 r-xp 0000000000000000 " +
               QFile::encodeName(fifo) +
               "\n"
               "module 0000000000003000-0000000000004000 r-xp 0000000000000000 @helper\n"
               "frame 0 0x0000000000001010\n"
               "frame 1 0x0000000000003010\n"
               "end\n");
    file.close();

    QProcess printer;
    printer.setProcessChannelMode(QProcess::MergedChannels);
    // The working directory is home, so the relative module path "@helper" refers to the copied
    // helper.
    printer.setWorkingDirectory(home);
    printer.start(TestEnvironment::python(),
                  {TestEnvironment::sourceDir() + QStringLiteral("/platform/crashdump/printdump.py"), path});
    // A stalled printer, for example one reading the FIFO, is killed after 60 seconds, and the
    // ASSERT fails the case.
    const bool finished = printer.waitForFinished(60000);
    if (!finished)
        printer.kill();
    ASSERT_TRUE(finished);
    const QByteArray output = printer.readAll();
    EXPECT_EQ(printer.exitCode(), 0) << output.constData();
    EXPECT_FALSE(output.contains("Traceback")) << output.constData();
    // Counts bytes below 0x20 other than newline, plus DEL. Any of them would mean raw control
    // data from the dump reached the output.
    const auto controls = std::count_if(output.cbegin(), output.cend(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F;
    });
    EXPECT_EQ(controls, 0) << output.constData();
    // The note entry must still be printed, with its escape sequence made harmless rather than the
    // whole entry dropped.
    EXPECT_TRUE(output.contains("note")) << output.constData();
    // The output must not contain the text "@helper+".
    EXPECT_FALSE(output.contains("@helper+")) << output.constData();
}

} // namespace
