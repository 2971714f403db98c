/*
 * Starts a helper program as a separate process and checks that the listener identifies it by its
 * real pid, user, executable and start time, and that its request is answered. The handler stores
 * what it sees in the test's local variables, and the child's standard output comes back through a
 * pipe. The engine has to keep running while the child is alive, because the answer is given on
 * the main queue.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/ipc/IpcListener.h"
#include "platform/procfs/ProcessIdentity.h"
#include "platform/ipc/QLBrask.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/ipc/IpcTestSupport.h"

extern char** environ;

namespace hvxtest {
namespace {

// A real second process: its identity comes from SO_PEERCRED and /proc, not from a script.
TEST(IpcProcess, ASecondProcessIsIdentifiedByTheKernelAndAnswered) {
  platform::TestEngine engine;
  TemporaryRoot root;
  constexpr const char* kEndpoint = "com.example.halvix.process";
  std::optional<platform::AuditToken> seen;
  std::optional<int64_t> claimedPid;
  std::optional<uint64_t> startTimeThen;
  auto listener = platform::IpcListener::create(
      kEndpoint, platform::Queue::main(),
      [&](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
        if (event.type != platform::IpcPeerEvent::Type::message) return;
        seen = connection->auditToken();
        // Read while the child is still waiting for its reply; once it has exited and been reaped,
        // its /proc entry is gone.
        startTimeThen = platform::ProcessIdentity::startTime(seen->pid);
        claimedPid = QLGetBraskIntFromDictionary(event.message->body(), "pid");
        std::optional<platform::IpcMessage> reply = QLBraskCreateReply(*event.message);
        QLInsertStringsToBraskDictionary(reply->body(), {{"answer", std::string("welcome")}});
        connection->sendReply(std::move(*reply));
      },
      nullptr, platform::PeerCredentialSource::production());
  ASSERT_TRUE(listener);
  listener->resume();

  int output[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 makes as
  // its standard output, which does not inherit the flag.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const std::string program = HVX_IPC_TEST_CLIENT;
  const std::string rootPath = root.path().string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(rootPath.c_str()),
                  const_cast<char*>(kEndpoint), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  hvx::UniqueFd childOutput(output[0]);

  int status = -1;
  // WNOHANG lets the engine go on between polls. A blocking wait would hold up the main queue
  // while the child waits for its answer.
  ASSERT_TRUE(engine.runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  char buffer[64] = {};
  // The parent's write end is closed and the child has exited, so this read cannot block. Reading
  // at most 63 bytes leaves a terminating zero in the buffer.
  EXPECT_GT(::read(childOutput.get(), buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "welcome\n");

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pid, child);
  // The pid the child claims in its message must agree with the one the kernel reported.
  EXPECT_EQ(claimedPid, child);
  EXPECT_EQ(seen->uid, ::getuid());
  // The program path is made canonical first, since /proc gives the executable with symbolic links
  // resolved.
  EXPECT_EQ(seen->executablePath, std::filesystem::canonical(program).string());
  EXPECT_EQ(seen->startTime, startTimeThen.value_or(0));
  EXPECT_NE(seen->startTime, platform::ProcessIdentity::startTime(::getpid()).value_or(0));
  // The handler refers to local variables, so the listener is cancelled and pending work run
  // before they go out of scope.
  listener->cancel();
  engine.runReady();
}

}  // namespace
}  // namespace hvxtest
