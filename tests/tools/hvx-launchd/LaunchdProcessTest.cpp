// hvx-launchd on a root of its own with the URL-connection agent: a client's connection starts
// the agent, which serves it on the socket handed down; after the agent's exit the next
// connection starts it again; SIGTERM to the launcher stops the agent and ends the launcher
// with 0; a command line it cannot use ends it with 2, a root without its file with 1; beside
// the real halvixd it starts both agents on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EntitlementPolicyFile.h"
#include "tests/support/LaunchdRoot.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/PacketPipeRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::ChildProcess;

class LaunchdProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    hvx::test::writeLaunchdServices(root_.path(),
                                    {{kHVXRemoteURLConnectionDaemonAuthGrantPortName, HVX_REMOTE_URL_CONNECTION_AGENT}});
    hvx::test::writeEntitlementPolicyFile(
        root_.path(), {{hvx::test::thisTestProgram(),
                        hvx::test::trueEntitlementEntries({"com.vexlo.private.hvx.remote-url-connection"})}});
    platform::RootDirectory::setCurrent(root_.path());
  }

  // One request to the agent's port: true when answered.
  bool launchdRequestAnswered() {
    std::string error;
    std::unique_ptr<hvx::client::BlockingServiceConnection> client =
        hvx::client::BlockingServiceConnection::connect(kHVXRemoteURLConnectionDaemonAuthGrantPortName, &error);
    if (!client) return false;
    return client->sendWithReply(platform::IpcMessage(hvx::ValueDictionary{}), 20).message.has_value();
  }

  // The pid of the last "started PORT PID" line; 0 when none.
  static pid_t launchdStartedPid(const ChildProcess& launcher) {
    return hvx::test::launchdLastStartedPid(launcher.lines(), kHVXRemoteURLConnectionDaemonAuthGrantPortName);
  }

  hvx::test::TemporaryDirectory root_{"hvx-launchd"};
};

}  // namespace

TEST_F(LaunchdProcessTest, AConnectionStartsTheAgentAgainAfterEachExitAndSIGTERMStopsBoth) {
  ChildProcess launcher({HVX_LAUNCHD, "--root", root_.path().string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(launcher.waitForLine("ready")) << launcher.output();
  EXPECT_EQ(launcher.countLinesEndingWith("listening " + std::string(kHVXRemoteURLConnectionDaemonAuthGrantPortName)), 1u);
  EXPECT_EQ(launchdStartedPid(launcher), 0) << "nothing runs before a connection";

  EXPECT_TRUE(launchdRequestAnswered()) << launcher.output();
  ASSERT_TRUE(launcher.waitUntil([&] { return launchdStartedPid(launcher) > 0; }));
  const pid_t first = launchdStartedPid(launcher);

  ::kill(first, SIGTERM);
  const std::string exited = "exited " + std::string(kHVXRemoteURLConnectionDaemonAuthGrantPortName) + " 0";
  ASSERT_TRUE(launcher.waitForLine(exited)) << launcher.output();
  EXPECT_TRUE(launchdRequestAnswered()) << launcher.output();
  ASSERT_TRUE(launcher.waitUntil([&] { return launchdStartedPid(launcher) != first; }));
  const pid_t second = launchdStartedPid(launcher);
  EXPECT_GT(second, 0);

  launcher.deliver(SIGTERM);
  EXPECT_EQ(launcher.waitForExitCode(), 0) << launcher.output();
  EXPECT_EQ(launcher.countLinesEndingWith(exited), 2u) << launcher.output();
  EXPECT_EQ(::kill(second, 0), -1) << "the agent is gone";
}

TEST_F(LaunchdProcessTest, ALineItCannotUseEndsItWith2AndARootWithoutItsFileWith1) {
  ChildProcess refused({HVX_LAUNCHD, "--bogus"}, ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(refused.waitForExitCode(), 2);
  fs::remove(root_.path() / "conf" / "launchd.plist");
  ChildProcess missing({HVX_LAUNCHD, "--root", root_.path().string()}, ChildProcess::Options{.readErrors = true});
  EXPECT_EQ(missing.waitForExitCode(), 1) << missing.output();
}

#ifdef HVX_HALVIXD
// Beside the real halvixd on one root, the launcher starts each agent at its first connection:
// the URL agent loads the loopback responder the root's setting allows, the credentials agent
// answers its entitled client; SIGTERM to the launcher stops both agents and ends it with 0.
TEST_F(LaunchdProcessTest, BesideHalvixdBothAgentsStartOnDemandAndTheURLAgentLoads) {
  hvx::test::LoopbackResponder responder;
  ASSERT_TRUE(responder.started());
  responder.answer("page", {200, "through the launcher", {}, false, 0, false});
  hvx::test::writeLaunchdServices(root_.path(),
                                  {{kHVXRemoteURLConnectionDaemonAuthGrantPortName, HVX_REMOTE_URL_CONNECTION_AGENT},
                                   {kHVXRemoteCredentialDaemonAuthGrantPortName, HVX_CREDENTIALS_AGENT}});
  hvx::test::writeEntitlementPolicyFile(
      root_.path(), {{hvx::test::thisTestProgram(),
                      hvx::test::trueEntitlementEntries({"com.vexlo.private.hvx.remote-url-connection",
                                                         "com.vexlo.private.hvx.remote-credentials"})}});
  std::ofstream(root_.path() / "conf" / "remote-url.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AllowedAddresses</key><array>"
         "<string>127.0.0.1</string></array></dict></plist>";

  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root_.path()).string()},
                      ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  ChildProcess launcher({HVX_LAUNCHD, "--root", root_.path().string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(launcher.waitForLine("ready")) << launcher.output();

  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> urlClient =
      hvx::client::BlockingServiceConnection::connect(kHVXRemoteURLConnectionDaemonAuthGrantPortName, &error);
  ASSERT_TRUE(urlClient) << error;
  platform::IpcReply loaded = urlClient->sendWithReply(
      platform::IpcMessage(hvx::ValueDictionary{
          {"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value(responder.url("page"))}})}}),
      20);
  ASSERT_TRUE(loaded.message) << loaded.error << launcher.output();
  const hvx::Value body(loaded.message->body());
  ASSERT_TRUE(body.find("resultData") && body.find("resultData")->dataValue()) << body.description();
  EXPECT_EQ(std::string(body.find("resultData")->dataValue()->begin(), body.find("resultData")->dataValue()->end()),
            "through the launcher");
  EXPECT_EQ(body.find("statusCode")->int64Value(), 200);
  EXPECT_TRUE(body.find("response"));

  std::unique_ptr<hvx::client::BlockingServiceConnection> credentialsClient =
      hvx::client::BlockingServiceConnection::connect(kHVXRemoteCredentialDaemonAuthGrantPortName, &error);
  ASSERT_TRUE(credentialsClient) << error;
  platform::IpcReply answered = credentialsClient->sendWithReply(platform::IpcMessage(hvx::ValueDictionary{}), 20);
  ASSERT_TRUE(answered.message) << answered.error << launcher.output();
  // One start of each agent.
  EXPECT_TRUE(launcher.waitUntil([&] { return hvx::test::launchdStartCount(launcher.lines()) == 2; }))
      << launcher.output();

  urlClient.reset();
  credentialsClient.reset();
  launcher.deliver(SIGTERM);
  EXPECT_EQ(launcher.waitForExitCode(), 0) << launcher.output();
  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}
#endif
