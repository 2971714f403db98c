/*
 * Checks across real process boundaries whether a stored OTR key survives the exit of the program
 * that wrote it. Each test starts a helper program twice on the same temporary directory, first to
 * write and then to read, and compares what it printed. The writer has been waited for before the
 * reader starts, so the key can pass between them only through that directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/HVXAgent/tunneldelivery/otr/OTRKeyStorageExitValues.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

struct OTRExitProgramRun {
  std::string output;
  // As a wait status, -1 does not decode as a normal exit, so a run whose pipe or fork failed is
  // not taken for a good one.
  int status = -1;
};

// Runs the exit program on `root` in `mode`; every wait is bounded (at most 300 polls of 100 ms).
OTRExitProgramRun runOTRExitProgram(const std::string& root, const char* mode) {
  OTRExitProgramRun run;
  int out[2];
  // With close-on-exec the child's two pipe descriptors vanish at exec, while the dup2 copy on
  // standard output stays open because the flag is not inherited by it.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(HVX_OTR_KEY_STORAGE_EXIT_PROGRAM, HVX_OTR_KEY_STORAGE_EXIT_PROGRAM, root.c_str(), mode,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  bool eof = false;
  // Polls that deliver data count towards the 300 too. End of file arrives only once no write end
  // is open, which is why the parent closes its own copy first.
  for (int polls = 0; polls < 300 && !eof; ++polls) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      eof = true;
    } else {
      run.output.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  // Without end of file the child may still be running, and waitpid would block on it. A child
  // ended by this signal then fails the WIFEXITED check.
  if (!eof) ::kill(pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// A failed exec is caught here as well, since the child then exits with 127.
bool otrExitProgramEndedWell(const OTRExitProgramRun& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

}  // namespace

TEST(OTRKeyStorageExitProcess, AKeyStoredJustBeforeExitIsReadByTheNextProcess) {
  hvx::test::TemporaryDirectory root("hvx-otr-exit");
  ASSERT_FALSE(root.path().empty());
  OTRExitProgramRun writer = runOTRExitProgram(root.path().string(), "write");
  ASSERT_TRUE(otrExitProgramEndedWell(writer)) << writer.output;
  EXPECT_EQ(writer.output, "stored\n");
  OTRExitProgramRun reader = runOTRExitProgram(root.path().string(), "read");
  ASSERT_TRUE(otrExitProgramEndedWell(reader)) << reader.output;
  EXPECT_EQ(reader.output, otr_exit_test::hex(otr_exit_test::kKey) + "\n");
}

TEST(OTRKeyStorageExitProcess, WithoutTheExitFlushThePendingKeyIsLost) {
  // The same exit without the flush: the key only waited for its timer.
  hvx::test::TemporaryDirectory root("hvx-otr-exit");
  ASSERT_FALSE(root.path().empty());
  OTRExitProgramRun writer = runOTRExitProgram(root.path().string(), "write-no-flush");
  // The writer must still end normally, so that "none" below comes from the skipped flush and not
  // from a crash.
  ASSERT_TRUE(otrExitProgramEndedWell(writer)) << writer.output;
  OTRExitProgramRun reader = runOTRExitProgram(root.path().string(), "read");
  ASSERT_TRUE(otrExitProgramEndedWell(reader)) << reader.output;
  EXPECT_EQ(reader.output, "none\n");
}
