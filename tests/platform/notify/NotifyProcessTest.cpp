/*
 * Checks that a state set and posted by a separate process reaches a watcher in this one. The test
 * registers on a shared directory, runs the notify program as a child, and lets the engine run
 * until the callback has counted the post.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/notify/QLUserScopedNotification.h"
#include "platform/notify/SystemNotify.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Starts the notify program; the exit status once it has ended (its run is short: a few file
// writes), or -1 when it could not be started.
int runProgram(const std::string& directory, const std::string& name, const std::string& state) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The code after execl is reached only if the program cannot be run; _exit then ends the child
  // without running the exit handlers copied from the test process.
  if (pid == 0) {
    ::execl(HVX_NOTIFY_PROGRAM, HVX_NOTIFY_PROGRAM, directory.c_str(), name.c_str(), state.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NotifyProcess, StateSetAndPostedByAnotherProcessIsWatchedAndRead) {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root;
  auto notify = platform::SystemNotify::create(root.run() / "notify");
  const std::string name = QLUserScopedNotification("_HVXDaemonRunningNotifyToken");
  int calls = 0;
  platform::SystemNotify::Token token =
      notify->registerDispatch(name, platform::Queue::main(), [&](platform::SystemNotify::Token) { ++calls; });
  ASSERT_NE(token, platform::SystemNotify::kInvalidToken);
  EXPECT_EQ(notify->getState(token), 0u);

  // This is 2^64 - 1, so the value has to pass through the decimal argument and the file without
  // losing a bit.
  ASSERT_EQ(runProgram((root.run() / "notify").string(), name, "18446744073709551615"), 0);
  ASSERT_TRUE(engine.runUntil([&] { return calls > 0; }, 10.0)) << "the other process's post was not seen";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(notify->getState(token), UINT64_MAX);

  // Going back to zero must still cause a second call, which shows that zero is a state like the
  // others.
  ASSERT_EQ(runProgram((root.run() / "notify").string(), name, "0"), 0);
  ASSERT_TRUE(engine.runUntil([&] { return calls > 1; }, 10.0));
  EXPECT_EQ(notify->getState(token), 0u);
}

}  // namespace
