#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths/RootDirectory.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdTestClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::test::ChildProcess;

constexpr ChildProcess::Options kBothOutputs{.readErrors = true};
constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";

// The value hvxctl prints for one key of the setup information, or empty.
std::string printedValue(const std::string& output, const std::string& key) {
  const std::string prefix = key + ": ";
  size_t at = output.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  return output.substr(at, output.find('\n', at) - at);
}

// The device identifier a client receives in its setup information from the real daemon.
std::string setupDeviceIdentifier(const std::filesystem::path& root) {
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root).string()}, kBothOutputs);
  if (!daemon.started() || !daemon.waitForLineEndingWith(kSetupComplete)) {
    ADD_FAILURE() << daemon.output();
    return {};
  }
  ChildProcess ctl({HVX_HVXCTL, "--root", root.string(), "setup"}, kBothOutputs);
  EXPECT_TRUE(ctl.started());
  EXPECT_EQ(ctl.waitForExitCode(), 0) << ctl.output() << daemon.output();
  // The registry admitted the client and removed it when it went.
  EXPECT_TRUE(daemon.waitForLineEndingWith("granted: YES")) << daemon.output();
  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
  return printedValue(ctl.output(), "deviceIdentifier");
}

// A client of the real halvixd sets up through its endpoint and receives the device identifier
// kept in the credential store: the same one after a restart of the daemon.
TEST(HalvixdClient, SetsUpAndReceivesTheStoredDeviceIdentifierAcrossRestarts) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-client");
  ASSERT_FALSE(root.path().empty());
  const std::string first = setupDeviceIdentifier(root.path());
  EXPECT_EQ(first.size(), 36u) << first;
  EXPECT_EQ(setupDeviceIdentifier(root.path()), first);
}

// A client's own update request travels through the real endpoint to the client registry: the
// command it adds reaches the daemon's push commands, and leaves them when the client goes.
TEST(HalvixdClient, AClientsCommandsJoinThePushCommandsWhileItIsConnected) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-call");
  ASSERT_FALSE(root.path().empty());
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, kBothOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith(kSetupComplete)) << daemon.output();

  ChildProcess ctl({HVX_HVXCTL, "--root", root.path().string(), "call", "setListenerServices:commands:capabilities:",
                    "[]", "[100]", "0"},
                   kBothOutputs);
  ASSERT_TRUE(ctl.started());
  EXPECT_EQ(ctl.waitForExitCode(), 0) << ctl.output();
  EXPECT_TRUE(daemon.waitForLineEndingWith("Updating push handling with commands (100)")) << daemon.output();
  EXPECT_TRUE(daemon.waitForLineEndingWith("Updating push handling with commands ()")) << daemon.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

// Grants hvxctl the messaging entitlement for `service`.
void grantMessaging(const std::filesystem::path& root, const std::string& service) {
  hvx::test::grantMessagingEntitlement(root, HVX_HVXCTL, "<string>" + service + "</string>");
}

// The setup information of a client entitled to a service lists the service's enabled account
// that the daemon loaded from its stored preferences.
TEST(HalvixdClient, TheSetupInformationListsTheStoredEnabledAccountOfTheService) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-accounts");
  ASSERT_FALSE(root.path().empty());
  grantMessaging(root.path(), "com.vexlo.torvik");
  hvx::test::storeAccount(root.path(), "com.vexlo.torvik", "STORED-ACCOUNT");
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, kBothOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith(kSetupComplete)) << daemon.output();

  ChildProcess ctl({HVX_HVXCTL, "--root", root.path().string(), "setup", "com.vexlo.torvik"}, kBothOutputs);
  ASSERT_TRUE(ctl.started());
  ASSERT_EQ(ctl.waitForExitCode(), 0) << ctl.output() << daemon.output();
  EXPECT_EQ(printedValue(ctl.output(), "enabledAccountsInfo"), "{\"com.vexlo.torvik\": [\"STORED-ACCOUNT\"]}")
      << ctl.output() << daemon.output();
  EXPECT_NE(printedValue(ctl.output(), "serviceInfo").find("STORED-ACCOUNT"), std::string::npos) << ctl.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

hvx::Value list(std::initializer_list<const char*> items) {
  hvx::Value::Array out;
  for (const char* item : items) out.emplace_back(item);
  return hvx::Value(std::move(out));
}

// A client's two updates of itself, sent at every priority a message may name, run where they
// may touch the push topics and the broadcast queues: the daemon keeps running, each new set of
// services reaches the push handling with the topics of its registered accounts, each
// notification request is performed before the client's next update, and the daemon serves the
// next set-up.
TEST(HalvixdClient, AClientsUpdatesAtEveryPriorityTakeEffectAndTheDaemonKeepsServing) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-priorities");
  ASSERT_FALSE(root.path().empty());
  hvx::test::grantMessagingEntitlement(root.path(), "/proc/self/exe",
                                       "<string>com.vexlo.torvik</string><string>com.vexlo.qvt</string>");
  // Not enabled, so not activated: the stored status 5 stays (an activation would derive it
  // from a registered record, and there is none in the registration store).
  hvx::test::storeAccount(root.path(), "com.vexlo.torvik", "TORVIK-ACCOUNT", 5, false);
  hvx::test::storeAccount(root.path(), "com.vexlo.qvt", "QVT-ACCOUNT", 5, false);
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, kBothOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith(kSetupComplete)) << daemon.output();

  platform::RootDirectory::setCurrent(root.path());
  std::unique_ptr<hvx::test::HalvixdTestClient> client =
      hvx::test::HalvixdTestClient::setUp("process-test.priorities", {{"processName", hvx::Value("process-test")}});
  ASSERT_TRUE(client) << daemon.output();

  struct UpdateStep {
    int64_t priority;
    hvx::Value services;
    std::string pushHandling;  // the line the daemon writes when it gives the push handler the topics
  };
  const std::string torvik = "Updating push handling with services (com.vexlo.torvik)  topics: (com.vexlo.torvik)";
  const std::vector<UpdateStep> steps = {
      {0, list({"com.vexlo.torvik"}), torvik},
      {100, list({"com.vexlo.qvt"}), "Updating push handling with services (com.vexlo.qvt)  topics: (com.vexlo.qvt)"},
      {200, list({"com.vexlo.qvt", "com.vexlo.torvik"}),
       "Updating push handling with services (com.vexlo.qvt, com.vexlo.torvik)  topics: (com.vexlo.qvt, "
       "com.vexlo.torvik)"},
      {300, list({"com.vexlo.torvik"}), torvik},
      // Without priority, after the last notification request: that one has run once this has.
      {0, list({}), "Updating push handling with services ()  topics: ()"},
  };
  const hvx::Value none{hvx::Value::Array{}};
  for (const UpdateStep& step : steps) {
    SCOPED_TRACE(step.priority);
    const size_t before = daemon.countLinesEndingWith(step.pushHandling);
    ASSERT_TRUE(client->call("setListenerServices:commands:capabilities:", {step.services, none, hvx::Value(0)},
                             step.priority));
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.countLinesEndingWith(step.pushHandling) > before; }))
        << daemon.output();
    ASSERT_TRUE(client->call("registerForNotificationsOnServices:", {step.services}, step.priority));
  }
  EXPECT_TRUE(client->isConnected());

  hvx::test::HvxctlRun next = hvx::test::runHvxctl(HVX_HVXCTL, root.path(), {"setup"});
  EXPECT_EQ(next.exitCode, 0) << next.output << daemon.output();
  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

}  // namespace
