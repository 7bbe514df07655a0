#include "PrivateFile.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QFile>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Root passes every permission check: the call runs in a child without the capabilities
// that bypass them, so a mode means for root what it means for a user. The child's exit
// code is the result.
bool ensureAsAUser(const QString& path)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) == 0) {
            const __u32 bypass = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
            data[0].effective &= ~bypass;
            ::syscall(SYS_capset, &header, data);
        }
        ::_exit(PrivateFile::ensure(path) ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ModeCase
{
    const char* label;
    mode_t before; // 0: no file yet
    mode_t after;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.label;
}

class PrivateFileMode : public ::testing::TestWithParam<ModeCase>
{
};

// Whatever mode the file had, only its owner keeps rights to it, and its content stays.
TEST_P(PrivateFileMode, LeavesOnlyTheOwnersRights)
{
    const ModeCase& c = GetParam();
    const QString path = TestEnvironment::home() + "/settings/app.ini";
    if (c.before) {
        ASSERT_TRUE(TestFiles::put(path, "[General]\nkey=value\n", c.before));
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.before), 0);
    }
    EXPECT_TRUE(ensureAsAUser(path));
    EXPECT_EQ(modeOf(path), c.after);
    EXPECT_EQ(TestFiles::read(path), c.before ? QByteArray("[General]\nkey=value\n") : QByteArray());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PrivateFileMode,
    ::testing::Values(ModeCase{"Missing", 0, 0600}, ModeCase{"ReadableByAll", 0644, 0600},
                      ModeCase{"ReadOnlyForAll", 0444, 0400}, ModeCase{"GroupWrites", 0660, 0600},
                      ModeCase{"Private", 0600, 0600}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.label); });

// A link at the path is not followed: the file it names keeps its mode.
TEST(PrivateFile, NeverFollowsALink)
{
    const QString target = TestEnvironment::home() + "/elsewhere.txt";
    const QString link = TestEnvironment::home() + "/app.ini";
    ASSERT_TRUE(TestFiles::put(target, "not ours", 0644));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_FALSE(PrivateFile::ensure(link));
    EXPECT_EQ(modeOf(target), 0644u);
}

} // namespace
