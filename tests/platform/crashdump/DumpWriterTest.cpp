/*
 * Tests DumpWriter against a temporary file: numbers must come out in fixed formats, text longer
 * than the writer's buffer must arrive whole after a flush, and a failed write must leave the
 * writer failing from then on. Each test writes through the file's raw descriptor and reads the
 * bytes back from the start.
 */
#include "DumpWriter.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <unistd.h>

namespace {

using crashdump::DumpWriter;

class DumpWriterTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_file.open()); }

    // Rewinds and reads the whole file, so it sees only what flush has already handed to the
    // descriptor.
    std::string written()
    {
        m_file.seek(0);
        return m_file.readAll().toStdString();
    }

    QTemporaryFile m_file;
};

TEST_F(DumpWriterTest, FormatsNumbersWithoutTheLibrary)
{
    DumpWriter out(m_file.handle());
    // LLONG_MIN is included because its magnitude has no positive counterpart in long long.
    out.decimal(0).character(' ').decimal(-42).character(' ').decimal(LLONG_MAX).character(' ');
    // hex always pads to 16 lower-case digits: 0 becomes 0x0000000000000000 and 0xDEADBEEF becomes
    // 0x00000000deadbeef.
    out.decimal(LLONG_MIN).character(' ').hex(0).character(' ').hex(0xDEADBEEFu).character(' ');
    out.hex(UINT64_MAX).endLine();
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(written(), "0 -42 9223372036854775807 -9223372036854775808 0x0000000000000000 "
                         "0x00000000deadbeef 0xffffffffffffffff\n");
}

TEST_F(DumpWriterTest, TextLongerThanTheBufferArrivesWhole)
{
    const std::string text(10000, 'x');
    DumpWriter out(m_file.handle());
    // text with a length takes only that many bytes, so "tail" with 2 adds just "ta".
    out.text(text.c_str()).text("tail", 2);
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(written(), text + "ta");
}

TEST_F(DumpWriterTest, FailedWriteIsRemembered)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Writing to a pipe nobody reads fails (SIGPIPE ignored for the moment).
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    DumpWriter out(fds[1]);
    out.text("lost");
    // The failure sticks: ok() stays false, and a later flush fails even though new text was
    // added.
    EXPECT_FALSE(out.flush());
    EXPECT_FALSE(out.ok());
    out.text("more");
    EXPECT_FALSE(out.flush());
    sigaction(SIGPIPE, &saved, nullptr);
    close(fds[1]);
}

} // namespace
