// The credentials agent beside one halvixd, started on demand by the service launcher on their
// root: an entitled client's request of no known command is answered at once and empty, and the
// agent stays after its replies until a quit signal; a client without the credentials
// entitlement, or holding only the URL agent's, is refused (its connection cancelled, no reply).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EntitlementPolicyFile.h"
#include "tests/support/LaunchdRoot.h"
#include "tests/support/PacketPipeRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::ChildProcess;

class CredentialsAgentBesideHalvixdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    hvx::test::writeLaunchdServices(root_.path(), {{kHVXRemoteCredentialDaemonAuthGrantPortName, HVX_CREDENTIALS_AGENT}});
    grantThisProgram({});
    platform::RootDirectory::setCurrent(root_.path());
  }

  // The policy: this program holds `entitlements` (boolean true); halvixd and the agent hold
  // what they use of each other.
  void grantThisProgram(const std::vector<std::string>& entitlements) {
    hvx::test::writeEntitlementPolicyFile(
        root_.path(), {{hvx::test::thisTestProgram(), hvx::test::trueEntitlementEntries(entitlements)},
                       {fs::canonical(HVX_HALVIXD).string(),
                        hvx::test::trueEntitlementEntries({"com.vexlo.private.hvx.remote-credentials"})}});
  }

  // One request on a new connection: the reply's body, or none when the agent gave none.
  std::optional<hvx::ValueDictionary> ask(const hvx::ValueDictionary& request) {
    std::string error;
    std::unique_ptr<hvx::client::BlockingServiceConnection> client =
        hvx::client::BlockingServiceConnection::connect(kHVXRemoteCredentialDaemonAuthGrantPortName, &error);
    EXPECT_TRUE(client) << error;
    if (!client) return std::nullopt;
    platform::IpcReply reply = client->sendWithReply(platform::IpcMessage(request), 20);
    if (!reply.message) return std::nullopt;
    return reply.message->body();
  }

  static pid_t agentPid(const ChildProcess& launcher) {
    return hvx::test::launchdLastStartedPid(launcher.lines(), kHVXRemoteCredentialDaemonAuthGrantPortName);
  }

  hvx::test::TemporaryDirectory root_{"hvx-credentials-beside"};
};

}  // namespace

TEST_F(CredentialsAgentBesideHalvixdTest, TheAgentAnswersOnceRefusesTheUnentitledAndStaysUntilQuit) {
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root_.path()).string()},
                      ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  ChildProcess launcher({HVX_LAUNCHD, "--root", root_.path().string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(launcher.waitForLine("ready")) << launcher.output();
  EXPECT_EQ(agentPid(launcher), 0) << "no agent runs before a connection";

  struct RefusedPeerCase {
    const char* name;
    std::vector<std::string> entitlements;
  };
  for (const RefusedPeerCase& peer :
       {RefusedPeerCase{"no entitlement", {}},
        RefusedPeerCase{"only the URL agent's", {"com.vexlo.private.hvx.remote-url-connection",
                                                 "com.vexlo.private.qlcore.qlremoteurlconnection"}}}) {
    SCOPED_TRACE(peer.name);
    grantThisProgram(peer.entitlements);
    const size_t before = launcher.lines().size();
    EXPECT_FALSE(ask({{"command", hvx::Value(int64_t{9})}})) << launcher.output();
    EXPECT_TRUE(hvx::test::waitForLineContainingAll(
        launcher, {"task does not have entitlement: com.vexlo.private.hvx.remote-credentials"}, before))
        << launcher.output();
  }
  ASSERT_TRUE(launcher.waitUntil([&] { return agentPid(launcher) > 0; })) << launcher.output();
  const pid_t agent = agentPid(launcher);

  grantThisProgram({"com.vexlo.private.hvx.remote-credentials"});
  for (int64_t command : {int64_t{0}, int64_t{2}, int64_t{19}}) {
    SCOPED_TRACE(command);
    std::optional<hvx::ValueDictionary> reply = ask({{"command", hvx::Value(command)}});
    ASSERT_TRUE(reply) << launcher.output();
    EXPECT_TRUE(reply->empty()) << hvx::Value(*reply).description();
  }
  // One agent served every request and is still there after its replies.
  EXPECT_EQ(agentPid(launcher), agent);
  EXPECT_EQ(::kill(agent, 0), 0);
  const std::string exited = "exited " + std::string(kHVXRemoteCredentialDaemonAuthGrantPortName) + " 0";
  EXPECT_EQ(launcher.countLinesEndingWith(exited), 0u) << launcher.output();

  ::kill(agent, SIGQUIT);
  EXPECT_TRUE(launcher.waitForLine(exited)) << launcher.output();
  launcher.deliver(SIGTERM);
  EXPECT_EQ(launcher.waitForExitCode(), 0) << launcher.output();
  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}
