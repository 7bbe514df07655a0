#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <utility>

#include <fcntl.h>

namespace {

int openNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// A descriptor closes with its last owner, and only then: an owner it was moved away from
// must leave its number alone, since the next open may hand that number to someone else.
TEST(UniqueFdTest, TheDescriptorClosesWithItsLastOwnerOnly)
{
    const int fd = openNull();
    ASSERT_GE(fd, 0);
    UniqueFd first(fd);
    {
        UniqueFd second(std::move(first));
        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(first.valid());
        EXPECT_FALSE(second.valid());
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));

    const UniqueFd next(openNull());
    ASSERT_EQ(next.get(), fd) << "the lowest free number is taken again";
    first.reset();
    first = UniqueFd();
    EXPECT_TRUE(isOpen(fd));
}

// Taking another descriptor closes the one held; one handed out with release() stays open.
TEST(UniqueFdTest, ResetAndAssignmentCloseWhatWasHeldAndReleaseDoesNot)
{
    const int a = openNull();
    const int b = openNull();
    const int c = openNull();
    ASSERT_GE(c, 0);
    UniqueFd owner(a);
    owner.reset(b);
    EXPECT_FALSE(isOpen(a));
    owner = UniqueFd(c);
    EXPECT_FALSE(isOpen(b));
    EXPECT_EQ(owner.release(), c);
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(isOpen(c));

    UniqueFd last(c);
    EXPECT_TRUE(last.close());
    EXPECT_FALSE(last.valid());
    EXPECT_FALSE(isOpen(c));
    EXPECT_FALSE(last.close()) << "nothing left to close";
}

} // namespace
