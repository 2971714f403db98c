/*
 * Checks that registration records saved by one process read back equal in another. The test runs
 * the writer program on its temporary root, collects the writer's standard output through a pipe
 * and waits for it to end. It then asks its own keychain store, made on first use, for the records
 * and the stored certificate.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/registration/CrossProcessRecords.h"
#include "tests/HVXAgent/registration/RegistrationTestSupport.h"

namespace {

// Runs the writer program on `root` and returns its output and wait status; every wait is
// bounded (at most 300 polls of 100 ms).
struct WriterRun {
  std::string output;
  int status = -1;
};

WriterRun runWriter(const std::string& root) {
  WriterRun run;
  int out[2];
  // Both pipe ends close on exec, while the copy made by dup2 stays open as the writer's stdout.
  // With the parent's write end closed too, the read end sees EOF once the writer has ended.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(HVX_REGISTRATION_WRITER, HVX_REGISTRATION_WRITER, root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  bool eof = false;
  for (int polls = 0; polls < 300 && !eof; ++polls) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      eof = true;
    } else {
      run.output.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  // No EOF after about 30 s means the writer may still be running, and waitpid would block on it.
  // A killed writer fails the WIFEXITED check.
  if (!eof) ::kill(pid, SIGKILL);
  ::waitpid(pid, &run.status, 0);
  return run;
}

class RegistrationStoreProcessTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
  registration_test::RegistrationEnvironment env_;
};

TEST_F(RegistrationStoreProcessTest, RecordsWrittenByOneProcessReadBackEqualInAnother) {
  WriterRun run = runWriter(env_.root().string());
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.output, "stored 1\n") << "the save was still pending when the writer exited";

  auto stored = env_.keychain()->registrations();
  auto expected = registration_test::crossProcessRecords();
  ASSERT_EQ(stored.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(stored[i]->isEqual(expected[i])) << stored[i]->description();
    EXPECT_EQ(stored[i]->dictionaryRepresentation(), expected[i]->dictionaryRepresentation());
  }
  EXPECT_EQ(env_.keychain()->authenticationCertForID(std::string("D:1")), (hvx::Data{1, 2, 3}));
}

}  // namespace
