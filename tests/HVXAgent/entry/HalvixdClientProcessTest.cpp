#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// One stored, enabled Vexlo ID account of `service`, as the account registry saves it.
void storeAccount(const std::filesystem::path& root, const std::string& service, const std::string& uniqueID) {
  std::filesystem::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const std::filesystem::path file = root / "prefs" / ("com.vexlo.hvx.service." + service + ".plist");
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      << "<key>Accounts</key><dict><key>" << uniqueID << "</key><dict>"
                      << "<key>AccountType</key><integer>1</integer>"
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

}  // namespace
