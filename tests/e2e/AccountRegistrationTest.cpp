// A real halvixd registers a stored Vexlo ID account, whose token its password manager holds,
// with a started hvx-directoryd over a started hvx-pushd: a client of the service watches the
// account's status go from authenticating to registered, the directory server holds the device
// with its public message-protection key, and a restarted daemon takes the registered record
// back from its registration store. A registration the device can no longer support then fails
// with error 1: the account is disabled and removed, and the client is told so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/strings/HexData.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/DirectoryRegistrations.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "E2E-ACCOUNT";
constexpr const char* kLogin = "someone@example.com";
constexpr const char* kFailed = "registrationFailedForAccount:needsDeletion:";

std::vector<int64_t> statusesOf(const ServiceClient& client) {
  return hvx::e2e::statusesOf(client, kService, kUniqueID);
}
bool reached(const ServiceClient& client, int64_t status) {
  return hvx::e2e::reachedStatus(client, kService, kUniqueID, status);
}
template <class Done>
bool waitFor(HalvixdDaemon& daemon, ServiceClient& client, Done done) {
  return hvx::e2e::waitForDaemonAndClient(daemon, client, done);
}

// The token the push server gave the daemon (its one connected device).
std::optional<hvx::Data> daemonPushToken(const hvx::test::PushServerProcess& pushes) {
  std::optional<hvx::Data> token;
  for (const Value& device : pushes.devices()) {
    if (device.get<bool>("connected") != true) continue;
    if (auto hex = device.get<std::string>("token")) token = PXDataFromHexString(*hex);
  }
  return token;
}

// The client data the directory server holds for the service's user of the registration.
std::optional<ValueDictionary> registeredClientData(const hvx::test::DirectoryServerProcess& directory,
                                                    const std::string& userID) {
  const std::optional<hvx::e2e::DirectoryRegistration> registration =
      hvx::e2e::directoryRegistrationOf(directory, kService, userID);
  return registration ? registration->user.get<ValueDictionary>("client-data") : std::nullopt;
}

std::string setupOutput(HalvixdDaemon& daemon) { return daemon.hvxctl({"setup", kService}).output; }

bool injectReregister(const hvx::test::PushServerProcess& pushes) {
  const std::optional<hvx::Data> token = daemonPushToken(pushes);
  return token && pushes.inject(*token, "com.vexlo.private.halvix.registration",
                                ValueDictionary{{"c", int64_t{32}}, {"o", int64_t{2}}});
}

TEST(AccountRegistration, AStoredAccountRegistersComesBackAfterARestartAndIsRemovedAfterErrorOne) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount(kLogin, "secret-canary-77");
  ASSERT_TRUE(account);

  hvx::test::TemporaryDirectory scratch("hvx-e2e-registration");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  ASSERT_TRUE(directory.writeRootConfiguration(root));
  ASSERT_TRUE(pushes.writeRootConfiguration(root));
  hvx::e2e::grantClientEntitlements(root, {kService});
  // No account service to answer: the Nimbro-account repair leaves the account alone while it
  // registers (a service that says no one is signed in would sign it out).
  std::ofstream(root / "conf" / "account-service.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
  hvx::test::writeStoredAccount(root, {kService, kUniqueID, kLogin}, account->profileID);
  ASSERT_TRUE(hvx::test::storeAccountToken(root, kLogin, *account));
  // Down at first: the account waits for its push token until the client listens.
  EXPECT_EQ(pushes.terminate(), 0);

  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Asked to register, but haven't received push token yet").empty())
        << daemon.process().output();
    std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.registration", kService);
    ASSERT_TRUE(client);

    // The register request waits, and meanwhile the server asks for a registration again,
    // which finds the record registering.
    ASSERT_TRUE(directory.setFault({{"key", "id-register"}, {"hold", true}}));
    ASSERT_TRUE(pushes.restartOnSamePorts());
    EXPECT_TRUE(waitFor(daemon, *client,
                        [&] { return hvx::test::directoryRequestsWithKey(directory, "id-register") == 1; }))
        << ::testing::PrintToString(statusesOf(*client)) << "\n" << daemon.process().output();
    ASSERT_TRUE(injectReregister(pushes)) << Value(pushes.devices()).description();
    EXPECT_TRUE(waitFor(daemon, *client, [&] { return reached(*client, 4); }))
        << ::testing::PrintToString(statusesOf(*client)) << "\n" << daemon.process().output();
    ASSERT_TRUE(directory.clearFaults());
    directory.releaseHeld();
    EXPECT_TRUE(waitFor(daemon, *client, [&] { return reached(*client, 5); }))
        << ::testing::PrintToString(statusesOf(*client)) << "\n" << daemon.process().output();
    // From authenticating to registered, never back; an authenticated record (3) is reported
    // only when something asks for its status while it is one, which this flow need not do.
    const std::vector<int64_t> statuses = statusesOf(*client);
    EXPECT_EQ(statuses.front(), 2) << ::testing::PrintToString(statuses);
    EXPECT_EQ(statuses.back(), 5) << ::testing::PrintToString(statuses);
    EXPECT_TRUE(std::adjacent_find(statuses.begin(), statuses.end(), std::greater_equal<int64_t>()) == statuses.end())
        << ::testing::PrintToString(statuses);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 4), statuses.end()) << ::testing::PrintToString(statuses);

    const std::optional<ValueDictionary> clientData = registeredClientData(directory, account->profileID);
    ASSERT_TRUE(clientData) << Value(directory.registrations()).description();
    const std::optional<std::string> publicKey = Value(*clientData).get<std::string>("public-message-identity-key");
    EXPECT_TRUE(publicKey && !publicKey->empty()) << Value(*clientData).description();
    const std::string setup = setupOutput(daemon);
    EXPECT_NE(setup.find("\"HasEverRegistered\": true"), std::string::npos) << setup;
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }

  // The same record, registered, comes back from the registration store.
  HalvixdDaemon daemon(root);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  const std::string activation = daemon.waitForLineWith("*** Activating registration: " + std::string(kUniqueID));
  EXPECT_NE(activation.find("[Registered: YES]"), std::string::npos) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.registration", kService);
  ASSERT_TRUE(client);
  EXPECT_TRUE(waitFor(daemon, *client, [&] { return reached(*client, 5); }))
      << ::testing::PrintToString(statusesOf(*client)) << "\n" << daemon.process().output();

  // The device no longer supports registration, and the server asks it to register again.
  std::ofstream(root / "conf" / "device.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>registrationSupported</key><false/></dict></plist>";
  const hvx::test::HvxctlRun reload = daemon.hvxctl({"reload-device-facts"});
  EXPECT_EQ(reload.exitCode, 0) << reload.output;
  ASSERT_TRUE(injectReregister(pushes)) << Value(pushes.devices()).description();
  EXPECT_TRUE(waitFor(daemon, *client, [&] { return !client->named(kFailed).empty(); })) << daemon.process().output();
  const std::vector<Value::Array> failures = client->named(kFailed);
  ASSERT_EQ(failures.size(), 1u);
  ASSERT_EQ(failures[0].size(), 2u);
  EXPECT_EQ(failures[0][0].as<std::string>(), kUniqueID);
  EXPECT_EQ(failures[0][1].as<bool>(), true);
  EXPECT_FALSE(daemon.waitForLineWith("Deleting account ID: " + std::string(kUniqueID)).empty())
      << daemon.process().output();
  const std::string afterwards = setupOutput(daemon);
  EXPECT_EQ(afterwards.find(kUniqueID), std::string::npos) << afterwards;
}

}  // namespace
