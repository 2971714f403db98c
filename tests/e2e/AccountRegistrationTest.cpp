// A real halvixd registers a stored Vexlo ID account, whose token its password manager holds,
// with a started hvx-directoryd over a started hvx-pushd: a client of the service watches the
// account's status go from authenticating to registered, the directory server holds the device
// with its public message-protection key, and a restarted daemon takes the registered record
// back from its registration store. A registration the device can no longer support then fails
// with error 1: the account is disabled and removed, and the client is told so. A second run
// follows the registered handles into the stored aliases and a handle linked at the directory
// into the vetted aliases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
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


// A daemon root for both servers with the stored account, its token and the entitlements.
bool prepareRoot(const fs::path& root, const hvx::test::DirectoryServerProcess& directory,
                 const hvx::test::PushServerProcess& pushes, const hvx::test::DirectoryServerProcess::Account& account) {
  if (!directory.writeRootConfiguration(root) || !pushes.writeRootConfiguration(root)) return false;
  hvx::e2e::grantClientEntitlements(root, {kService});
  // No account service to answer: the Nimbro-account repair leaves the account alone while it
  // registers (a service that says no one is signed in would sign it out).
  std::ofstream(root / "conf" / "account-service.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
  hvx::test::writeStoredAccount(root, {kService, kUniqueID, kLogin}, account.profileID);
  return hvx::test::storeAccountToken(root, kLogin, account);
}

// The stored alias entries of the account as the client's set-up information gives them:
// alias to status.
std::map<std::string, int64_t> storedAliasesOf(const ServiceClient& client) {
  std::map<std::string, int64_t> aliases;
  for (const hvx::e2e::ClientEvent& event : client.events()) {
    if (event.selector != "setupCompleteWithInfo:" || event.arguments.empty()) continue;
    const std::optional<ValueDictionary> services = event.arguments[0].get<ValueDictionary>("serviceInfo");
    const Value* accounts = services ? services->find(kService) : nullptr;
    for (const Value& info : accounts && accounts->arrayValue() ? *accounts->arrayValue() : Value::Array()) {
      if (info.get<std::string>("UniqueID") != kUniqueID) continue;
      for (const Value& entry : info.get<Value::Array>("Aliases").value_or(Value::Array())) {
        if (auto alias = entry.get<std::string>("Alias")) aliases[*alias] = entry.get<int64_t>("AliasStatus").value_or(-99);
      }
    }
  }
  return aliases;
}

// The URIs the directory server registered for the service's user, without their prefix.
std::set<std::string> registeredHandles(const hvx::test::DirectoryServerProcess& directory, const std::string& userID) {
  std::set<std::string> handles;
  for (const Value& registration : directory.registrations()) {
    for (const Value& service : registration.get<Value::Array>("services").value_or(Value::Array())) {
      if (service.get<std::string>("service") != kService) continue;
      for (const Value& user : service.get<Value::Array>("users").value_or(Value::Array())) {
        if (user.get<std::string>("user-id") != userID) continue;
        for (const Value& uri : user.get<Value::Array>("uris").value_or(Value::Array())) {
          if (auto text = uri.as<std::string>()) handles.insert(text->substr(text->find(':') + 1));
        }
      }
    }
  }
  return handles;
}

// The handles the server holds as linked for the profile (and its self handle), without prefix.
std::set<std::string> linkedHandles(const hvx::test::DirectoryServerProcess& directory, const std::string& profileID) {
  std::set<std::string> handles;
  const auto reply = directory.admin().get("/admin/accounts");
  for (const Value& account : Value(reply.body).get<Value::Array>("accounts").value_or(Value::Array())) {
    if (account.get<std::string>("profile-id") != profileID) continue;
    auto strip = [](const std::string& uri) { return uri.substr(uri.find(':') + 1); };
    if (auto self = account.get<std::string>("self-handle")) handles.insert(strip(*self));
    for (const auto& [uri, status] : account.get<ValueDictionary>("handles").value_or(ValueDictionary())) {
      if (status.int64Value() == 5051) handles.insert(strip(uri));
    }
  }
  return handles;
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
  ASSERT_TRUE(prepareRoot(root, directory, pushes, *account));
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

// The registered handles end validated among the stored aliases; a restarted daemon keeps the
// registration without asking again, and a handle linked at the server later reaches it as a
// handles-updated push: its vetted aliases become the server's linked handles and the client
// hears of them.
TEST(AccountRegistration, RegisteredHandlesAreValidatedAndAHandleLinkedLaterBecomesVetted) {
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  // The directory sends its registration pushes through that push server.
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD, {"--push-server", pushes.stateDirectory().string()});
  ASSERT_TRUE(directory.start());
  const auto account = directory.addAccount(kLogin, "secret-canary-78");
  ASSERT_TRUE(account);

  hvx::test::TemporaryDirectory scratch("hvx-e2e-aliases");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  ASSERT_TRUE(prepareRoot(root, directory, pushes, *account));

  size_t registerRequests = 0;
  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.aliases", kService);
    ASSERT_TRUE(client);
    EXPECT_TRUE(waitFor(daemon, *client, [&] { return reached(*client, 5); }))
        << ::testing::PrintToString(statusesOf(*client)) << "\n" << daemon.process().output();
    registerRequests = hvx::test::directoryRequestsWithKey(directory, "id-register");
    EXPECT_GE(registerRequests, 1u);
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  const std::set<std::string> registered = registeredHandles(directory, account->profileID);
  ASSERT_FALSE(registered.empty()) << Value(directory.registrations()).description();

  HalvixdDaemon daemon(root);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.aliases", kService);
  ASSERT_TRUE(client);
  EXPECT_TRUE(waitFor(daemon, *client, [&] { return reached(*client, 5); }))
      << ::testing::PrintToString(statusesOf(*client)) << "\n" << daemon.process().output();
  const std::map<std::string, int64_t> stored = storedAliasesOf(*client);
  for (const std::string& handle : registered) {
    const auto found = stored.find(handle);
    ASSERT_NE(found, stored.end()) << handle << " in " << ::testing::PrintToString(stored);
    EXPECT_EQ(found->second, 3) << handle;
  }

  // Linked at the server; the push reaches the registered device.
  const std::string linked = "linked-later@example.com";
  const auto link = directory.admin().post("/admin/handles", {{"profile-id", account->profileID}, {"uri", "mailto:" + linked}});
  ASSERT_TRUE(link.ok()) << Value(link.body).description();
  const std::set<std::string> expected = linkedHandles(directory, account->profileID);
  ASSERT_TRUE(expected.count(linked)) << ::testing::PrintToString(expected);
  auto vettedHeard = [&]() -> std::optional<std::set<std::string>> {
    std::optional<std::set<std::string>> last;
    for (const Value::Array& arguments : client->named("account:vettedAliasesChanged:")) {
      if (arguments.size() != 2 || arguments[0].as<std::string>() != kUniqueID) continue;
      std::set<std::string> vetted;
      for (const Value& alias : arguments[1].as<Value::Array>().value_or(Value::Array())) {
        if (auto text = alias.as<std::string>()) vetted.insert(*text);
      }
      last = vetted;
    }
    return last;
  };
  EXPECT_TRUE(waitFor(daemon, *client, [&] {
    const auto vetted = vettedHeard();
    return vetted && vetted->count(linked);
  })) << daemon.process().output();
  EXPECT_EQ(vettedHeard().value_or(std::set<std::string>()), expected);
  const std::string push = daemon.waitForLineWith("Received handles updated push for profile");
  EXPECT_FALSE(push.empty()) << daemon.process().output();
  EXPECT_EQ(daemon.process().output().find("Ignoring update - we have recent registration events"), std::string::npos);
  EXPECT_EQ(hvx::test::directoryRequestsWithKey(directory, "id-register"), registerRequests)
      << daemon.process().output();
  EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
}

}  // namespace
