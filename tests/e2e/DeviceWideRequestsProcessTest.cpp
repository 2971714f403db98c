// A real halvixd with hvx-directoryd and hvx-pushd makes an account of a login made at the server
// on every Nimbro-based service for a client holding the sign-in entitlement, and removes them at
// its sign-out, and they register at the server with the sign-in's token; the support plan's
// sign-in makes them under "D:" and the bare KSID and is answered once they have registered, its
// sign-out is answered at once; a final deregistration deregisters the registered account at the server, and
// a second one changes nothing. hvxctl, holding none of these entitlements, changes nothing and hears nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

constexpr const char* kDeviceWideMessaging = "com.vexlo.torvik";
constexpr const char* kDeviceWideLogin = "someone@example.com";
constexpr const char* kDeviceWideSupportAnswer = "vexlocareResponseForRequestID:withError:";

// The built-in Nimbro-based services that are not ad hoc: a sign-in makes an account on each.
const std::vector<std::string>& deviceWideNimbroServices() {
  static const std::vector<std::string> services{
      "com.vexlo.torvik",
      "com.vexlo.qvt",
      "com.vexlo.private.kq",
      "com.vexlo.private.ferrix.multiplex1",
      "com.vexlo.private.ferrix.nimbropairing",
      "com.vexlo.private.ferrix.screensharing",
      "com.vexlo.private.ferrix.tamrix",
      "com.vexlo.private.ferrix.stridemates.nimbro",
  };
  return services;
}

// `root`/conf/entitlements.plist: this test program may see every Nimbro-based service's
// accounts and holds the sign-in and reset entitlements (and, with `supportPlan`, the support
// plan's); hvxctl may only see the accounts. A client holding the support plan's entitlement
// signs the accounts out when it goes, so such a case views them through hvxctl.
void deviceWidePolicy(const fs::path& root, bool supportPlan) {
  fs::create_directories(root / "conf");
  std::string registration = "<key>com.vexlo.private.hvx.registration</key><array>";
  for (const std::string& service : deviceWideNimbroServices()) registration += "<string>" + service + "</string>";
  registration += "</array>";
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << fs::canonical("/proc/self/exe").string()
       << "</key><dict><key>*</key><dict>" << registration
       << "<key>com.vexlo.private.hvx.nimbro-sign-in</key><true/>"
       << "<key>com.vexlo.private.hvx.registration-reset</key><true/>";
  if (supportPlan) file << "<key>com.vexlo.private.hvx.vexlo-care-services</key><true/>";
  file << "</dict></dict><key>" << fs::canonical(HVX_HVXCTL).string() << "</key><dict><key>*</key><dict>"
       << registration << "</dict></dict></dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

template <class Done>
bool deviceWideWait(HalvixdDaemon& daemon, ServiceClient& client, Done done) {
  return hvx::e2e::waitForDaemonAndClient(daemon, client, done);
}

// The accounts of each service a fresh client of this program is shown, by service. The fresh
// client replaces any earlier one of this process.
std::map<std::string, std::vector<hvx::ValueDictionary>> deviceWideAccounts(HalvixdDaemon& daemon) {
  std::map<std::string, std::vector<hvx::ValueDictionary>> byService;
  std::unique_ptr<ServiceClient> viewer = ServiceClient::listen("e2e.device-wide.viewer", kDeviceWideMessaging);
  if (!viewer) return byService;
  if (!deviceWideWait(daemon, *viewer, [&] { return !viewer->named("setupCompleteWithInfo:").empty(); })) {
    ADD_FAILURE() << "no set-up information";
    return byService;
  }
  const std::optional<hvx::ValueDictionary> services =
      viewer->named("setupCompleteWithInfo:")[0][0].get<hvx::ValueDictionary>("serviceInfo");
  if (!services) return byService;
  for (const std::string& service : deviceWideNimbroServices()) {
    const Value* accounts = services->find(service);
    if (!accounts || !accounts->arrayValue()) continue;
    for (const Value& account : *accounts->arrayValue()) {
      if (const hvx::ValueDictionary* info = account.dictionaryValue()) byService[service].push_back(*info);
    }
  }
  return byService;
}

// How often `text` appears in what `hvxctl setup` of every Nimbro-based service prints (for a
// case whose own client must stay).
size_t deviceWideHvxctlSetupCount(HalvixdDaemon& daemon, const std::string& text) {
  std::vector<std::string> arguments{"setup"};
  arguments.insert(arguments.end(), deviceWideNimbroServices().begin(), deviceWideNimbroServices().end());
  const std::string output = daemon.hvxctl(arguments).output;
  size_t count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
  return count;
}

// Whether every Nimbro-based service shows one account of the login.
bool deviceWideSignedInEverywhere(HalvixdDaemon& daemon) {
  auto byService = deviceWideAccounts(daemon);
  for (const std::string& service : deviceWideNimbroServices()) {
    const auto found = byService.find(service);
    if (found == byService.end() || found->second.size() != 1) return false;
    if (Value(found->second[0]).get<std::string>("LoginAs") != kDeviceWideLogin) return false;
  }
  return true;
}

size_t deviceWideAccountCount(HalvixdDaemon& daemon) {
  size_t count = 0;
  for (const auto& entry : deviceWideAccounts(daemon)) count += entry.second.size();
  return count;
}

// Re-checks the daemon's state through fresh clients, each round after a few arrivals of the
// daemon's output (or quiet spells), for up to 30 s: the checks' own calls make the daemon log,
// so a round can end at once, and a count of rounds alone could run out on a loaded machine.
template <class Done>
bool deviceWideEventually(HalvixdDaemon& daemon, Done done) {
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 300 && std::chrono::steady_clock::now() < giveUpAt; ++round) {
    if (done()) return true;
    int checks = 0;
    daemon.process().waitUntil([&] { return ++checks > 4; });
  }
  return done();
}

struct DeviceWideServers {
  hvx::test::DirectoryServerProcess directory{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes{HVX_PUSHD};
  std::optional<hvx::test::DirectoryServerProcess::Account> account;
  hvx::test::TemporaryDirectory scratch{"hvx-e2e-device-wide"};

  bool start(bool supportPlan = false) {
    if (!directory.start() || !pushes.start() || scratch.path().empty()) return false;
    account = directory.addAccount(kDeviceWideLogin, "secret-canary-51");
    if (!account) return false;
    deviceWidePolicy(scratch.path(), supportPlan);
    return hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes);
  }
  Value accountInfo() const {
    return Value(hvx::ValueDictionary{{"AuthorizationID", Value(account->profileID)},
                                      {"SelfHandle", Value(account->selfHandle)}});
  }
};

constexpr const char* kDeviceWideSignIn = "nimbroSignInWithUserName:authToken:password:accountInfo:accountStatus:handles:";

}  // namespace

TEST(DeviceWideRequestsProcessTest, ASignInMakesAnAccountOnEachNimbroServiceAndTheSignOutRemovesThem) {
  DeviceWideServers servers;
  ASSERT_TRUE(servers.start());
  HalvixdDaemon daemon(servers.scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  // hvxctl lacks the sign-in entitlement: nothing is made.
  daemon.hvxctl({"call", kDeviceWideSignIn, kDeviceWideLogin, servers.account->authToken, "", "{}", "0", "[]"});
  EXPECT_EQ(deviceWideAccountCount(daemon), 0u);

  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.device-wide.sign-in", kDeviceWideMessaging);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->call(kDeviceWideSignIn, {Value(kDeviceWideLogin), Value(servers.account->authToken), Value(),
                                              servers.accountInfo(), Value(int64_t{0}), Value(Value::Array{})}));
  // Taken in before a viewer of this process replaces the client (hvxctl's was the first).
  ASSERT_TRUE(daemon.process().waitUntil([&] { return daemon.countLinesWith("nimbroSignInWithUserName") == 2; }));
  EXPECT_TRUE(deviceWideEventually(daemon, [&] { return deviceWideSignedInEverywhere(daemon); }))
      << daemon.process().output();
  for (const auto& entry : deviceWideAccounts(daemon)) {
    for (const hvx::ValueDictionary& info : entry.second) {
      EXPECT_EQ(Value(info).get<int64_t>("AccountType"), 1) << entry.first;
      EXPECT_EQ(Value(info).get<std::string>("AuthorizationID"), servers.account->profileID) << entry.first;
    }
  }
  EXPECT_EQ(daemon.countLinesWith(servers.account->authToken), 0u);
  // The sign-in's account-wide token serves the accounts' registrations: they reach the server.
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return hvx::test::directoryRequestsWithKey(servers.directory, "id-register") > 0; }))
      << daemon.process().output();

  // hvxctl cannot sign out either.
  daemon.hvxctl({"call", "nimbroSignOut"});
  EXPECT_TRUE(deviceWideSignedInEverywhere(daemon));

  std::unique_ptr<ServiceClient> signOut = ServiceClient::listen("e2e.device-wide.sign-out", kDeviceWideMessaging);
  ASSERT_TRUE(signOut);
  ASSERT_TRUE(signOut->call("nimbroSignOut", {}));
  ASSERT_TRUE(daemon.process().waitUntil([&] { return daemon.countLinesWith("nimbroSignOut") == 2; }));
  EXPECT_TRUE(deviceWideEventually(daemon, [&] { return deviceWideAccountCount(daemon) == 0; }))
      << daemon.process().output();
}

TEST(DeviceWideRequestsProcessTest, TheSupportPlanSignsInUnderTheBareKSIDAndItsSignOutIsAnsweredAtOnce) {
  DeviceWideServers servers;
  ASSERT_TRUE(servers.start(/*supportPlan=*/true));
  HalvixdDaemon daemon(servers.scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  ASSERT_EQ(servers.account->profileID.rfind("D:", 0), 0u) << servers.account->profileID;
  const std::string bareKSID = servers.account->profileID.substr(2);
  const std::string loginEntry = std::string("\"LoginAs\": \"") + kDeviceWideLogin + "\"";
  const std::string authorizationEntry = "\"AuthorizationID\": \"D:" + bareKSID + "\"";
  constexpr const char* kSupportSignIn = "vexloCareSignInUserName:KSID:authToken:requestID:";

  // Unentitled: neither performed nor answered.
  const std::string refused =
      daemon.hvxctl({"call", kSupportSignIn, kDeviceWideLogin, bareKSID, servers.account->authToken, "R0"}).output;
  EXPECT_EQ(refused.find(kDeviceWideSupportAnswer), std::string::npos) << refused;
  EXPECT_EQ(deviceWideHvxctlSetupCount(daemon, loginEntry), 0u);

  // The KSID given with its prefix or without, the accounts carry "D:" and the bare KSID. (This
  // client stays: one holding the support plan's entitlement signs out when it goes.)
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.device-wide.support", kDeviceWideMessaging);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->call(kSupportSignIn, {Value(kDeviceWideLogin), Value(servers.account->profileID),
                                           Value(servers.account->authToken), Value("R1")}));
  const size_t services = deviceWideNimbroServices().size();
  EXPECT_TRUE(deviceWideEventually(daemon, [&] { return deviceWideHvxctlSetupCount(daemon, loginEntry) == services; }))
      << daemon.process().output();
  EXPECT_EQ(deviceWideHvxctlSetupCount(daemon, authorizationEntry), services)
      << daemon.hvxctl({"setup", kDeviceWideMessaging}).output;
  // Once the accounts have registered the sign-in is answered, without an error.
  ASSERT_TRUE(deviceWideWait(daemon, *client, [&] {
    for (const Value::Array& answer : client->named(kDeviceWideSupportAnswer)) {
      if (answer.size() == 2 && answer[0].as<std::string>() == "R1") return true;
    }
    return false;
  })) << daemon.process().output();
  EXPECT_GT(hvx::test::directoryRequestsWithKey(servers.directory, "id-register"), 0u);
  for (const Value::Array& answer : client->named(kDeviceWideSupportAnswer)) {
    if (answer[0].as<std::string>() == "R1") {
      EXPECT_TRUE(answer[1].isNull()) << answer[1].description();
    }
  }

  // The sign-out is answered at once, and the accounts go.
  ASSERT_TRUE(client->call("vexloCareSignOutUserWithRequestID:", {Value("R2")}));
  ASSERT_TRUE(deviceWideWait(daemon, *client, [&] {
    for (const Value::Array& answer : client->named(kDeviceWideSupportAnswer)) {
      if (answer.size() == 2 && answer[0].as<std::string>() == "R2") return true;
    }
    return false;
  })) << daemon.process().output();
  for (const Value::Array& answer : client->named(kDeviceWideSupportAnswer)) {
    if (answer[0].as<std::string>() == "R2") {
      EXPECT_TRUE(answer[1].isNull()) << answer[1].description();
    }
  }
  EXPECT_TRUE(deviceWideEventually(daemon, [&] { return deviceWideHvxctlSetupCount(daemon, loginEntry) == 0; }))
      << daemon.process().output();
}

TEST(DeviceWideRequestsProcessTest, AFinalDeregistrationDeregistersTheRegisteredAccountOnce) {
  DeviceWideServers servers;
  ASSERT_TRUE(servers.start());
  hvx::test::writeStoredAccount(servers.scratch.path(), {kDeviceWideMessaging, "E2E-FINAL", kDeviceWideLogin},
                                servers.account->profileID);
  ASSERT_TRUE(hvx::test::storeAccountToken(servers.scratch.path(), kDeviceWideLogin, *servers.account));

  HalvixdDaemon daemon(servers.scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.device-wide.final", kDeviceWideMessaging);
  ASSERT_TRUE(client);
  ASSERT_TRUE(deviceWideWait(daemon, *client, [&] {
    return hvx::e2e::reachedStatus(*client, kDeviceWideMessaging, "E2E-FINAL", 5);
  })) << daemon.process().output();

  // hvxctl lacks the reset entitlement: the account stays.
  daemon.hvxctl({"call", "triggerFinalDeregister"});
  EXPECT_EQ(deviceWideAccounts(daemon)[kDeviceWideMessaging].size(), 1u) << daemon.process().output();

  const size_t registrations = hvx::test::directoryRequestsWithKey(servers.directory, "id-register");
  std::unique_ptr<ServiceClient> resetter = ServiceClient::listen("e2e.device-wide.reset", kDeviceWideMessaging);
  ASSERT_TRUE(resetter);
  ASSERT_TRUE(resetter->call("triggerFinalDeregister", {}));
  EXPECT_TRUE(daemon.process().waitUntil([&] {
    return hvx::test::directoryRequestsWithKey(servers.directory, "id-register") > registrations;
  })) << daemon.process().output();
  EXPECT_TRUE(deviceWideAccounts(daemon)[kDeviceWideMessaging].empty());

  // A second request changes nothing: nothing more reaches the server.
  const size_t after = hvx::test::directoryRequestsWithKey(servers.directory, "id-register");
  std::unique_ptr<ServiceClient> again = ServiceClient::listen("e2e.device-wide.reset-again", kDeviceWideMessaging);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->call("triggerFinalDeregister", {}));
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return daemon.countLinesWith("Trigger final deregister localObject") == 3; }));
  EXPECT_TRUE(deviceWideAccounts(daemon)[kDeviceWideMessaging].empty());
  EXPECT_EQ(hvx::test::directoryRequestsWithKey(servers.directory, "id-register"), after);
}
