// The credentials agent as a process on a root of its own: a client holding its entitlement is
// answered (a request of no known command at once and empty, and the agent stays after its
// replies), one without it is cancelled with a warning naming its pid; a second agent on the
// same root exits with 255; terminate or quit ends it with 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EntitlementPolicyFile.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::ChildProcess;

std::unique_ptr<ChildProcess> credentialsAgentStarted(const fs::path& root) {
  return hvx::test::agentStartedOnRoot(HVX_CREDENTIALS_AGENT, root);
}

}  // namespace

TEST(CredentialsAgentProcessTest, AnEntitledClientIsAnsweredAndAnotherCancelled) {
  struct CredentialsPeerCase {
    const char* name;
    std::vector<std::string> entitlements;
    bool served;
  };
  for (const CredentialsPeerCase& peer :
       {CredentialsPeerCase{"no entitlement", {}, false},
        CredentialsPeerCase{"the URL agent's is not enough", {"com.vexlo.private.hvx.remote-url-connection"}, false},
        CredentialsPeerCase{"the credentials entitlement", {"com.vexlo.private.hvx.remote-credentials"}, true}}) {
    SCOPED_TRACE(peer.name);
    hvx::test::TemporaryDirectory root("hvx-credentials-agent");
    hvx::test::writeEntitlementPolicyFile(
        root.path(), {{hvx::test::thisTestProgram(), hvx::test::trueEntitlementEntries(peer.entitlements)}});
    std::unique_ptr<ChildProcess> agent = credentialsAgentStarted(root.path());
    platform::RootDirectory::setCurrent(root.path());
    std::string error;
    std::unique_ptr<hvx::client::BlockingServiceConnection> client =
        hvx::client::BlockingServiceConnection::connect(kHVXRemoteCredentialDaemonAuthGrantPortName, &error);
    ASSERT_TRUE(client) << error;
    platform::IpcReply reply = client->sendWithReply(platform::IpcMessage(hvx::ValueDictionary{{"request", hvx::Value(1)}}), 10);
    if (peer.served) {
      ASSERT_TRUE(reply.message) << reply.error << agent->output();
      EXPECT_TRUE(reply.message->body().empty()) << hvx::Value(reply.message->body()).description();
      EXPECT_TRUE(agent->waitForLineEndingWith("Could forward command 0 to HVX")) << agent->output();
      // Another unknown command on the same connection: answered too; the agent stays.
      platform::IpcReply second =
          client->sendWithReply(platform::IpcMessage(hvx::ValueDictionary{{"command", hvx::Value(int64_t{19})}}), 10);
      ASSERT_TRUE(second.message) << second.error << agent->output();
      EXPECT_TRUE(second.message->body().empty());
    } else {
      EXPECT_FALSE(reply.message);
      EXPECT_TRUE(hvx::test::waitForLineContainingAll(*agent, hvx::test::entitlementRefusalOf(::getpid())))
          << agent->output();
    }
    client.reset();
    agent->deliver(peer.served ? SIGQUIT : SIGTERM);
    EXPECT_EQ(agent->waitForExitCode(), 0) << agent->output();
  }
}

TEST(CredentialsAgentProcessTest, ASecondAgentOnATakenPortExitsWith255) {
  hvx::test::TemporaryDirectory root("hvx-credentials-agent");
  std::unique_ptr<ChildProcess> first = credentialsAgentStarted(root.path());
  ChildProcess second(std::vector<std::string>{HVX_CREDENTIALS_AGENT, "--root", root.path().string()},
                      ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(second.waitForExitCode(), 255) << second.output();
  first->deliver(SIGTERM);
  EXPECT_EQ(first->waitForExitCode(), 0);
}
