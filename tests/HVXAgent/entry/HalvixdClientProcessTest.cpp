#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "platform/value/Value.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/TemporaryDirectory.h"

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
  ChildProcess daemon({HVX_HALVIXD, "--root", root.string()}, kBothOutputs);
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
  ChildProcess daemon({HVX_HALVIXD, "--root", root.path().string()}, kBothOutputs);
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

// One stored, enabled Vexlo ID account of `service`, as the account registry saves it; with a
// registration status when one is given (5: registered).
void storeAccount(const std::filesystem::path& root, const std::string& service, const std::string& uniqueID,
                  std::optional<int> registrationStatus = std::nullopt) {
  std::filesystem::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const std::filesystem::path file = root / "prefs" / ("com.vexlo.hvx.service." + service + ".plist");
  const std::string registration =
      registrationStatus ? "<key>RegistrationInfo</key><dict><key>Status</key><integer>" +
                               std::to_string(*registrationStatus) + "</integer></dict>"
                         : std::string();
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      << "<key>Accounts</key><dict><key>" << uniqueID << "</key><dict>"
                      << "<key>AccountType</key><integer>1</integer>" << registration
                      << "<key>LoginAs</key><string>someone@example.com</string></dict></dict>"
                      << "<key>EnabledAccounts</key><array><string>" << uniqueID << "</string></array>"
                      << "</dict></plist>";
  ::chmod(file.c_str(), 0600);
}

// The setup information of a client entitled to a service lists the service's enabled account
// that the daemon loaded from its stored preferences.
TEST(HalvixdClient, TheSetupInformationListsTheStoredEnabledAccountOfTheService) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-accounts");
  ASSERT_FALSE(root.path().empty());
  grantMessaging(root.path(), "com.vexlo.torvik");
  storeAccount(root.path(), "com.vexlo.torvik", "STORED-ACCOUNT");
  ChildProcess daemon({HVX_HALVIXD, "--root", root.path().string()}, kBothOutputs);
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

// A client of the daemon in this test process, over the client library: set up, then calls.
class InProcessClient {
 public:
  // Connects to the client endpoint of the current root and sets up; null when the daemon did
  // not send the setup dictionary.
  static std::unique_ptr<InProcessClient> setUp(const std::string& listenerID) {
    std::string error;
    std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
        hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
    if (!connection) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    hvx::ValueDictionary setupInfo;
    setupInfo.set("processName", hvx::Value("process-test"));
    hvx::ValueDictionary request;
    request.set("setup-request", hvx::Value(true));
    request.set("portName", hvx::Value(listenerID));
    request.set("setupInfo", hvx::Value(std::move(setupInfo)));
    if (!connection->sendWithReply(platform::IpcMessage(std::move(request)), kSeconds).message) return nullptr;
    while (std::optional<platform::IpcMessage> event = connection->nextEvent(kSeconds)) {
      if (hvx::Value(event->body()).get<std::string>(hvx::kCallSelectorKey) == "setupCompleteWithInfo:") {
        return std::unique_ptr<InProcessClient>(new InProcessClient(std::move(connection)));
      }
    }
    return nullptr;
  }

  // Sends one call with "priority" (none for 0).
  bool call(const std::string& selector, hvx::Value::Array arguments, int64_t priority) {
    hvx::ValueDictionary message;
    message.set(hvx::kCallSelectorKey, hvx::Value(selector));
    message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(arguments)));
    if (priority != 0) message.set(hvx::kCallPriorityKey, hvx::Value(priority));
    return connection_->send(platform::IpcMessage(std::move(message)));
  }

  bool isConnected() const { return connection_->isConnected(); }

 private:
  static constexpr double kSeconds = 5;
  explicit InProcessClient(std::unique_ptr<hvx::client::BlockingServiceConnection> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection_;
};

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
  storeAccount(root.path(), "com.vexlo.torvik", "TORVIK-ACCOUNT", 5);
  storeAccount(root.path(), "com.vexlo.qvt", "QVT-ACCOUNT", 5);
  ChildProcess daemon({HVX_HALVIXD, "--root", root.path().string()}, kBothOutputs);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith(kSetupComplete)) << daemon.output();

  platform::RootDirectory::setCurrent(root.path());
  std::unique_ptr<InProcessClient> client = InProcessClient::setUp("process-test.priorities");
  ASSERT_TRUE(client) << daemon.output();

  struct Step {
    int64_t priority;
    hvx::Value services;
    std::string pushHandling;  // the line the daemon writes when it gives the push handler the topics
  };
  const std::string torvik = "Updating push handling with services (com.vexlo.torvik)  topics: (com.vexlo.torvik)";
  const std::vector<Step> steps = {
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
  for (const Step& step : steps) {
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
