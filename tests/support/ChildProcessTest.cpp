#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace {

using hvx::test::ChildProcess;

// A shell loop printing `count` numbered lines of about 60 bytes, then `done`.
std::string numberedLines(int count) {
  return "i=0; while [ $i -lt " + std::to_string(count) +
         " ]; do echo \"line $i ................................................\"; i=$((i+1)); done; echo done";
}

// The child must get past far more output than a pipe holds while the test reads none of it: it
// then signals on a second pipe, which the test awaits without touching the child's output.
TEST(ChildProcessTest, DrainsOutputNobodyWaitsFor) {
  int signal[2];
  ASSERT_EQ(::pipe(signal), 0);
  const std::string script = numberedLines(4000) + "; echo written >&" + std::to_string(signal[1]);
  ChildProcess child({"/bin/sh", "-c", script}, ChildProcess::Options{.readErrors = true});
  ::close(signal[1]);
  ASSERT_TRUE(child.started());

  pollfd p{signal[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the child stalled on its output";
  ::close(signal[0]);

  ASSERT_TRUE(child.waitForLine("done"));
  ASSERT_EQ(child.lines().size(), 4001u);  // about 240 KB, all kept
  EXPECT_EQ(child.lines().front().substr(0, 7), "line 0 ");
  EXPECT_EQ(child.droppedLines(), 0u);
  EXPECT_EQ(child.waitForExitCode(), 0);
}

// Past the cap the oldest lines go, the newest stay, and every line is either kept or counted.
TEST(ChildProcessTest, KeepsTheNewestOutputWithinItsCap) {
  ChildProcess child({"/bin/sh", "-c", numberedLines(2000)},
                     ChildProcess::Options{.readErrors = true, .keepBytes = 4096});
  ASSERT_EQ(child.waitForExitCode(), 0);
  ASSERT_FALSE(child.lines().empty());
  EXPECT_EQ(child.lines().back(), "done");
  EXPECT_GT(child.droppedLines(), 0u);
  EXPECT_EQ(child.droppedLines() + child.lines().size(), 2001u);
  size_t bytes = 0;
  for (const std::string& line : child.lines()) bytes += line.size() + 1;
  EXPECT_LE(bytes, 4096u);
  EXPECT_EQ(child.output().rfind("(" + std::to_string(child.droppedLines()) + " earlier lines dropped)\n", 0), 0u);
}

// A line waited for after the cap dropped older ones is still found, and not found twice.
TEST(ChildProcessTest, FindsALineAmongDroppedOnes) {
  ChildProcess child({"/bin/sh", "-c", "echo first; " + numberedLines(500)},
                     ChildProcess::Options{.keepBytes = 2048});
  EXPECT_TRUE(child.waitForLine("done"));
  EXPECT_FALSE(child.waitForLine("first"));  // dropped, and the output has ended
}

TEST(ChildProcessTest, ReadsErrorsAndALastLineWithoutNewline) {
  ChildProcess child({"/bin/sh", "-c", "echo complaint >&2; printf last"}, ChildProcess::Options{.readErrors = true});
  EXPECT_TRUE(child.waitForLine("complaint"));
  EXPECT_TRUE(child.waitForLine("last"));
  EXPECT_EQ(child.waitForExitCode(), 0);
}

// Going away while the child still talks stops the reader and the child.
TEST(ChildProcessTest, EndsWhileTheChildKeepsTalking) {
  ChildProcess child({"/usr/bin/yes"}, ChildProcess::Options{.keepBytes = 65536});
  EXPECT_TRUE(child.waitForLine("y"));
}

// Going away while a descendant still holds the output open does not wait for it.
TEST(ChildProcessTest, EndsWhileADescendantHoldsTheOutput) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // The descendant blocks reading a pipe the test closes at the end, then exits at its end.
  const std::string script = "(exec " + std::to_string(hold[1]) + ">&-; read x <&" + std::to_string(hold[0]) +
                             ") & echo started";
  {
    ChildProcess child({"/bin/sh", "-c", script});
    ::close(hold[0]);
    EXPECT_TRUE(child.waitForLine("started"));
  }
  ::close(hold[1]);
}

}  // namespace
