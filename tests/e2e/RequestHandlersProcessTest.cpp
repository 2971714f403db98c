// A real halvixd refuses an account set-up at once with the first refusal that applies;
// removes and deregisters an account only for an entitled client, for good; refuses every request
// while a hard deregistration waits for the server, and exits 0 once it answers;
// sends a spam report to the directory server through the account holding the alias, given
// with or without the URI's prefix; answers registration control by request ID to an entitled client and refuses
// an unentitled one on the set response itself; a spam report to an alias no account holds is
// only logged; a hard deregistration from an unentitled client changes nothing, and from an
// entitled one ends the daemon with 0. On a device that supports registration control, the state
// switched off by a client keeps the next start from sending an identification SMS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

constexpr const char* kRequestHandlersService = "com.vexlo.torvik";
constexpr const char* kRequestHandlersStatus = "registrationControlStatusResponseForRequestID:requestID:withError:";
constexpr const char* kRequestHandlersAction = "registrationControlResponseForRequestID:withError:";

// `root`/conf/entitlements.plist granting this test program the registration entitlement for the
// messaging service and the boolean entitlements of these requests; no other program is named.
void requestHandlersPolicy(const fs::path& root) {
  fs::create_directories(root / "conf");
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << fs::canonical("/proc/self/exe").string()
       << "</key><dict><key>*</key><dict><key>com.vexlo.private.hvx.registration</key><array><string>"
       << kRequestHandlersService << "</string></array>";
  file << "<key>com.vexlo.private.hvx.registration-control</key><true/>"
       << "<key>com.vexlo.private.hvx.report-qalmo-spam</key><true/>"
       << "<key>com.vexlo.private.hvx.registration-reset</key><true/>";
  file << "</dict></dict></dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

// The code of an answer's error argument, -1 for none.
int64_t requestHandlersErrorCode(const Value& error) {
  return error.get<int64_t>("code").value_or(-1);
}

template <class Done>
bool requestHandlersWait(HalvixdDaemon& daemon, ServiceClient& client, Done done) {
  return hvx::e2e::waitForDaemonAndClient(daemon, client, done);
}

// Whether the set-up information a fresh client of this program gets lists the account (hvxctl,
// unentitled, is shown none). The fresh client replaces any earlier one of this process.
bool requestHandlersClientSeesAccount(HalvixdDaemon& daemon, const std::string& uniqueID) {
  std::unique_ptr<ServiceClient> viewer = ServiceClient::listen("e2e.requests.viewer", kRequestHandlersService);
  if (!viewer) return false;
  if (!requestHandlersWait(daemon, *viewer, [&] { return !viewer->named("setupCompleteWithInfo:").empty(); })) {
    ADD_FAILURE() << "no set-up information";
    return false;
  }
  const std::string info = Value(viewer->named("setupCompleteWithInfo:")[0]).description();
  return info.find(uniqueID) != std::string::npos;
}

class RequestHandlersProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    requestHandlersPolicy(scratch_.path());
  }
  // This program as an entitled client. hvxctl, which the policy file does not name, is the
  // unentitled one (a second client of this process would replace the first).
  void connect(HalvixdDaemon& daemon) {
    entitled_ = ServiceClient::listen("e2e.requests.entitled", kRequestHandlersService);
    ASSERT_TRUE(entitled_) << daemon.process().output();
  }
  std::string unentitledCall(HalvixdDaemon& daemon, const std::vector<std::string>& call) {
    std::vector<std::string> arguments{"call"};
    arguments.insert(arguments.end(), call.begin(), call.end());
    return daemon.hvxctl(arguments).output;
  }

  hvx::test::TemporaryDirectory scratch_{"hvx-e2e-requests"};
  std::unique_ptr<ServiceClient> entitled_;
};

TEST_F(RequestHandlersProcessTest, RegistrationControlIsAnsweredByRequestIDAndRefusedOnTheSetResponse) {
  HalvixdDaemon daemon(scratch_.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  connect(daemon);

  // Before any set: state 0 with error 1.
  ASSERT_TRUE(entitled_->call("registrationControlGetRegistrationStateForRegistrationType:requestID:",
                              {Value(int64_t{0}), Value("G1")}));
  ASSERT_TRUE(requestHandlersWait(daemon, *entitled_, [&] { return entitled_->named(kRequestHandlersStatus).size() == 1; }))
      << daemon.process().output();
  auto status = entitled_->named(kRequestHandlersStatus)[0];
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].int64Value(), 0);
  EXPECT_EQ(status[1].as<std::string>(), "G1");
  EXPECT_EQ(requestHandlersErrorCode(status[2]), 1) << status[2].description();
  EXPECT_FALSE(daemon.waitForLineWith("Registration Control item was not present in the keychain").empty());

  // Set 1, then read it back.
  ASSERT_TRUE(entitled_->call("registrationControlSetRegistrationStateForRegistrationType:toState:requestID:",
                              {Value(int64_t{0}), Value(int64_t{1}), Value("S1")}));
  ASSERT_TRUE(entitled_->call("registrationControlGetRegistrationStateForRegistrationType:requestID:",
                              {Value(int64_t{0}), Value("G2")}));
  ASSERT_TRUE(requestHandlersWait(daemon, *entitled_, [&] { return entitled_->named(kRequestHandlersStatus).size() == 2; }))
      << daemon.process().output();
  const auto action = entitled_->named(kRequestHandlersAction);
  ASSERT_EQ(action.size(), 1u);
  EXPECT_EQ(action[0][0].as<std::string>(), "S1");
  EXPECT_EQ(requestHandlersErrorCode(action[0][1]), -1) << action[0][1].description();
  status = entitled_->named(kRequestHandlersStatus)[1];
  EXPECT_EQ(status[0].int64Value(), 1);
  EXPECT_EQ(requestHandlersErrorCode(status[2]), -1) << status[2].description();

  // The unentitled client hears code 3 on the set response, and the state stays 1.
  const std::string refused = unentitledCall(
      daemon, {"registrationControlSetRegistrationStateForRegistrationType:toState:requestID:", "0", "2", "S2"});
  EXPECT_NE(refused.find("event registrationControlResponseForRequestID:withError:"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"S2\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"code\": 3"), std::string::npos) << refused;
  EXPECT_EQ(refused.find(kRequestHandlersStatus), std::string::npos) << refused;
  ASSERT_TRUE(entitled_->call("registrationControlGetRegistrationStateForRegistrationType:requestID:",
                              {Value(int64_t{0}), Value("G3")}));
  ASSERT_TRUE(requestHandlersWait(daemon, *entitled_, [&] { return entitled_->named(kRequestHandlersStatus).size() == 3; }))
      << daemon.process().output();
  EXPECT_EQ(entitled_->named(kRequestHandlersStatus)[2][0].int64Value(), 1);
}

// A device that supports registration control; with `carrierURL`, also one that identifies its
// number by SMS through the telephony simulator and that carrier.
void requestHandlersDevice(const fs::path& root, const std::string& carrierURL) {
  fs::create_directories(root / "conf");
  std::ofstream device(root / "conf" / "device.plist");
  device << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>supportsRegistrationControl</key><true/>";
  if (!carrierURL.empty()) device << "<key>supportsSMSIdentification</key><true/><key>SIMInserted</key><true/>";
  device << "</dict></plist>";
  if (carrierURL.empty()) return;
  std::ofstream(root / "conf" / "telephony.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PhoneNumber</key><string>+15550107777</string>"
         "<key>SignalGrade</key><integer>4</integer><key>CarrierURL</key><string>"
      << carrierURL << "</string></dict></plist>";
}

TEST_F(RequestHandlersProcessTest, OnADeviceThatSupportsItRegistrationSwitchedOffSendsNoSMS) {
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  hvx::test::DirectoryServerProcess carrier(HVX_DIRECTORYD);
  ASSERT_TRUE(carrier.start());
  ASSERT_TRUE(pushes.writeRootConfiguration(scratch_.path()));
  requestHandlersDevice(scratch_.path(), "");
  {
    HalvixdDaemon daemon(scratch_.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    connect(daemon);
    ASSERT_TRUE(entitled_->call("registrationControlGetRegistrationStateForRegistrationType:requestID:",
                                {Value(int64_t{0}), Value("G1")}));
    ASSERT_TRUE(requestHandlersWait(daemon, *entitled_, [&] { return entitled_->named(kRequestHandlersStatus).size() == 1; }))
        << daemon.process().output();
    EXPECT_EQ(entitled_->named(kRequestHandlersStatus)[0][0].int64Value(), 0);
    EXPECT_EQ(requestHandlersErrorCode(entitled_->named(kRequestHandlersStatus)[0][2]), 1);
    EXPECT_FALSE(daemon.waitForLineWith("Registration Control item was not present in the keychain").empty());
    ASSERT_TRUE(entitled_->call("registrationControlSetRegistrationStateForRegistrationType:toState:requestID:",
                                {Value(int64_t{0}), Value(int64_t{1}), Value("S1")}));
    ASSERT_TRUE(entitled_->call("registrationControlGetRegistrationStateForRegistrationType:requestID:",
                                {Value(int64_t{0}), Value("G2")}));
    ASSERT_TRUE(requestHandlersWait(daemon, *entitled_, [&] { return entitled_->named(kRequestHandlersStatus).size() == 2; }))
        << daemon.process().output();
    EXPECT_EQ(entitled_->named(kRequestHandlersStatus)[1][0].int64Value(), 1);
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }

  // The same root, now a device with a SIM that identifies its number by SMS: the switched-off
  // state is read and the telephony simulator is asked for no SMS.
  requestHandlersDevice(scratch_.path(), carrier.url("carrier/sms"));
  const std::vector<std::string> environment = hvx::test::environmentWith("HALVIX_TEST_HOOKS=1");
  HalvixdDaemon daemon(scratch_.path(), &environment);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  EXPECT_FALSE(daemon.waitForLineWith("Phone Number Validation has been disabled by the user").empty())
      << daemon.process().output();
  const hvx::test::HvxctlRun state = daemon.hvxctl({"telephony", "state"});
  EXPECT_EQ(state.exitCode, 0) << state.output;
  EXPECT_NE(state.output.find("requests: 0\n"), std::string::npos) << state.output;
  EXPECT_EQ(daemon.countLinesWith("Registration request successfully delivered"), 0u);
}

TEST_F(RequestHandlersProcessTest, ASpamReportToAnUnknownAliasIsOnlyLogged) {
  HalvixdDaemon daemon(scratch_.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  connect(daemon);
  ASSERT_TRUE(entitled_->call("reportQalmoSpam:toURI:",
                              {Value(Value::Array{Value(hvx::ValueDictionary{{"guid", Value("M1")}})}),
                               Value("mailto:Nobody@Example.com")}));
  EXPECT_FALSE(daemon.waitForLineWith("Couldn't find Qalmo account with alias mailto:nobody@example.com").empty())
      << daemon.process().output();
  unentitledCall(daemon, {"reportQalmoSpam:toURI:", "[]", "nobody@example.com"});
  EXPECT_FALSE(daemon.waitForLineWith("Process not entitled to report Qalmo spam").empty()) << daemon.process().output();
}

TEST_F(RequestHandlersProcessTest, HardDeregistrationNeedsTheResetEntitlementAndEndsTheDaemonWithZero) {
  HalvixdDaemon daemon(scratch_.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  connect(daemon);

  // Unentitled: refused, and the daemon still answers the entitled client.
  unentitledCall(daemon, {"hardDeregister"});
  EXPECT_FALSE(daemon.waitForLineWith("hard deregister localObject").empty()) << daemon.process().output();
  ASSERT_TRUE(entitled_->call("registrationControlGetRegistrationStateForRegistrationType:requestID:",
                              {Value(int64_t{0}), Value("G")}));
  ASSERT_TRUE(requestHandlersWait(daemon, *entitled_, [&] { return entitled_->named(kRequestHandlersStatus).size() == 1; }))
      << daemon.process().output();

  // Entitled: the daemon deregisters the device and exits with 0 however that ends (here the
  // deregistration fails at once: no push token).
  ASSERT_TRUE(entitled_->call("hardDeregister", {}));
  EXPECT_EQ(daemon.waitForOwnExit(), 0) << daemon.process().output();
  EXPECT_GT(daemon.countLinesWith("Hard deregister complete, shutting down daemon"), 0u) << daemon.process().output();
}

TEST_F(RequestHandlersProcessTest, AccountSetupRefusalsAreAnsweredAtOnce) {
  HalvixdDaemon daemon(scratch_.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  connect(daemon);
  struct Case {
    const char* name;
    const char* login;
    const char* service;
    int64_t type;
    int64_t code;
  };
  // The client is entitled to the messaging service only.
  const Case cases[] = {
      {"another service", "someone@example.com", "com.vexlo.qvt", 1, 103},
      {"no login, another service", "", "com.vexlo.qvt", 1, 103},
      {"no login", "", kRequestHandlersService, 1, 102},
      {"an invalid account type", "someone@example.com", kRequestHandlersService, 9, 105},
  };
  constexpr const char* kSetupAnswer = "setupCompleteForAccount:transactionID:setupError:";
  size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(entitled_->call(
        "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:",
        {Value(c.login), Value(c.service), Value(c.type), Value(hvx::ValueDictionary()), Value(), Value(), Value("T")}));
    ASSERT_TRUE(requestHandlersWait(daemon, *entitled_, [&] { return entitled_->named(kSetupAnswer).size() > answered; }))
        << daemon.process().output();
    const auto answer = entitled_->named(kSetupAnswer)[answered++];
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(requestHandlersErrorCode(answer[2]), c.code) << answer[2].description();
  }
  // No account was made.
  const std::string setup = daemon.hvxctl({"setup", kRequestHandlersService}).output;
  EXPECT_EQ(setup.find("someone@example.com"), std::string::npos) << setup;
}

TEST(RequestHandlersRegisteredProcessTest, ASpamReportReachesTheDirectoryThroughTheAccountHoldingTheAlias) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount("someone@example.com", "secret-canary-31");
  ASSERT_TRUE(account);
  hvx::test::TemporaryDirectory scratch("hvx-e2e-requests-registered");
  ASSERT_FALSE(scratch.path().empty());
  requestHandlersPolicy(scratch.path());
  ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(
      scratch.path(), directory, pushes,
      {kRequestHandlersService, "E2E-REPORTS", "someone@example.com", {"mailto:someone@example.com"}}, *account));

  HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.requests.reports", kRequestHandlersService);
  ASSERT_TRUE(client);
  ASSERT_TRUE(requestHandlersWait(daemon, *client, [&] {
    return hvx::e2e::reachedStatus(*client, kRequestHandlersService, "E2E-REPORTS", 5);
  })) << daemon.process().output();

  const Value messages(Value::Array{Value(hvx::ValueDictionary{{"guid", Value("M1")}})});
  ASSERT_TRUE(client->call("reportQalmoSpam:toURI:", {messages, Value("someone@example.com")}));
  ASSERT_TRUE(client->call("reportQalmoSpam:toURI:", {messages, Value("mailto:Someone@Example.com")}));
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return hvx::test::directoryRequestsWithKey(directory, "id-report-spam") == 2; }))
      << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("Couldn't find Qalmo account with alias"), 0u);
}

TEST(RequestHandlersRegisteredProcessTest, RemoveAndDeregisterActsOnlyForAnEntitledClientAndSurvivesARestart) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount("someone@example.com", "secret-canary-32");
  ASSERT_TRUE(account);
  hvx::test::TemporaryDirectory scratch("hvx-e2e-requests-removal");
  ASSERT_FALSE(scratch.path().empty());
  requestHandlersPolicy(scratch.path());
  ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(scratch.path(), directory, pushes,
                                                 {kRequestHandlersService, "E2E-REMOVAL", "someone@example.com"},
                                                 *account));
  {
    HalvixdDaemon daemon(scratch.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.requests.removal", kRequestHandlersService);
    ASSERT_TRUE(client);
    ASSERT_TRUE(requestHandlersWait(daemon, *client, [&] {
      return hvx::e2e::reachedStatus(*client, kRequestHandlersService, "E2E-REMOVAL", 5);
    })) << daemon.process().output();

    // hvxctl holds no registration entitlement: nothing changes.
    daemon.hvxctl({"call", "_removeAndDeregisterAccount:", "E2E-REMOVAL"});
    EXPECT_TRUE(requestHandlersClientSeesAccount(daemon, "E2E-REMOVAL")) << daemon.process().output();

    const size_t registrations = hvx::test::directoryRequestsWithKey(directory, "id-register");
    // The viewer replaced the first client: the request goes through a fresh one.
    std::unique_ptr<ServiceClient> remover = ServiceClient::listen("e2e.requests.remover", kRequestHandlersService);
    ASSERT_TRUE(remover);
    ASSERT_TRUE(remover->call("_removeAndDeregisterAccount:", {Value("E2E-REMOVAL")}));
    EXPECT_TRUE(daemon.process().waitUntil(
        [&] { return hvx::test::directoryRequestsWithKey(directory, "id-register") > registrations; }))
        << daemon.process().output();
    EXPECT_FALSE(requestHandlersClientSeesAccount(daemon, "E2E-REMOVAL")) << daemon.process().output();
  }
  HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  EXPECT_FALSE(requestHandlersClientSeesAccount(daemon, "E2E-REMOVAL")) << daemon.process().output();
}

TEST(RequestHandlersRegisteredProcessTest, WhileAHardDeregistrationWaitsEveryRequestIsRefusedAndTheAnswerEndsTheDaemon) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount("someone@example.com", "secret-canary-33");
  ASSERT_TRUE(account);
  hvx::test::TemporaryDirectory scratch("hvx-e2e-requests-hard-reset");
  ASSERT_FALSE(scratch.path().empty());
  requestHandlersPolicy(scratch.path());
  ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(scratch.path(), directory, pushes,
                                                 {kRequestHandlersService, "E2E-HARD", "someone@example.com"},
                                                 *account));
  HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.requests.hard", kRequestHandlersService);
  ASSERT_TRUE(client);
  ASSERT_TRUE(requestHandlersWait(daemon, *client, [&] {
    return hvx::e2e::reachedStatus(*client, kRequestHandlersService, "E2E-HARD", 5);
  })) << daemon.process().output();

  // Before: hvxctl's get is answered (refused, code 3).
  const std::vector<std::string> get{"call", "registrationControlGetRegistrationStateForRegistrationType:requestID:",
                                     "0", "G"};
  const std::string before = daemon.hvxctl(get).output;
  EXPECT_NE(before.find(kRequestHandlersStatus), std::string::npos) << before;

  ASSERT_TRUE(directory.setFault({{"key", "id-register"}, {"hold", true}}));
  const size_t registrations = hvx::test::directoryRequestsWithKey(directory, "id-register");
  ASSERT_TRUE(client->call("hardDeregister", {}));
  ASSERT_TRUE(daemon.process().waitUntil(
      [&] { return hvx::test::directoryRequestsWithKey(directory, "id-register") > registrations; }))
      << daemon.process().output();
  // Meanwhile: nothing is answered.
  const std::string during = daemon.hvxctl(get).output;
  EXPECT_EQ(during.find(kRequestHandlersStatus), std::string::npos) << during;

  ASSERT_TRUE(directory.clearFaults());
  directory.releaseHeld();
  EXPECT_EQ(daemon.waitForOwnExit(), 0) << daemon.process().output();
}

}  // namespace
