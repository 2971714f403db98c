/*
 * Checks UniqueFd's ownership of pipe descriptors by asking the kernel whether each number is
 * still open.
 */
#include "platform/base/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// F_GETFD changes nothing and fails on a closed descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndReset) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    hvx::UniqueFd read(fds[0]);
    hvx::UniqueFd write(fds[1]);
    write.reset();
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));
}

TEST(UniqueFd, MoveTransfersAndReleaseGivesUp) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  hvx::UniqueFd a(fds[0]);
  hvx::UniqueFd b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), fds[0]);
  hvx::UniqueFd c(fds[1]);
  c = std::move(b);  // closes fds[1]
  EXPECT_FALSE(isOpen(fds[1]));
  // After release() the descriptor belongs to the test, which must close it by hand.
  int raw = c.release();
  EXPECT_FALSE(c);
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

}  // namespace
