// A real halvixd takes a paired device's Bluetooth identifier from an entitled client: every
// listening client hears of the change and the proximity radio clients are reset five seconds
// later; the same identifier in other letter case changes nothing and resets nothing. The
// reunion sync notices are answered by request ID, a refused one with the local-pairing error
// 3; the initial notices are not answered. With hvx-directoryd and a registered multiplex
// account, the accessory relay token requests are answered with what the server issued; without
// the account each is answered with the send error 2 and nothing reaches the server; an admin
// answer without a token gives an empty result. An identifier set under the first lock is
// followed, after the unlock, by the dependent devices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

constexpr const char* kCompanionProcessService = "com.vexlo.torvik";
constexpr const char* kCompanionSetBTUUID = "setBTUUID:onDeviceWithUniqueID:forService:";
constexpr const char* kCompanionBTUUIDChanged = "device:btuuidChanged:";
constexpr const char* kCompanionRadioState = "velithDidUpdateState:";
constexpr const char* kCompanionPairingAnswer = "localPairingResponseForRequestID:withError:";
constexpr int64_t kCompanionRadioResetting = 1;

// `root`/conf/entitlements.plist granting this test program the device-identifier entitlement
// for the messaging service, the proximity entitlement and the local-pairing one (not the
// infrastructure Wi-Fi one), and the registration entitlement for the messaging service, whose
// clients hear the device events.
void companionProcessPolicy(const fs::path& root) {
  fs::create_directories(root / "conf");
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << fs::canonical("/proc/self/exe").string()
       << "</key><dict><key>*</key><dict><key>" << kHVXDeviceUUIDEntitlement << "</key><array><string>"
       << kCompanionProcessService << "</string></array><key>" << kHVXVelithEntitlement << "</key><true/><key>"
       << kHVXLocalPairingEntitlement << "</key><true/><key>" << kHVXRegistrationEntitlement << "</key><array><string>"
       << kCompanionProcessService << "</string></array></dict></dict></dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

size_t companionResets(const ServiceClient& client) {
  size_t resets = 0;
  for (const Value::Array& arguments : client.named(kCompanionRadioState)) {
    if (!arguments.empty() && arguments[0].int64Value() == kCompanionRadioResetting) ++resets;
  }
  return resets;
}

// The state events heard after the last Resetting one (the reset's second half).
bool companionResetFinished(const ServiceClient& client, size_t resets) {
  const std::vector<Value::Array> states = client.named(kCompanionRadioState);
  return companionResets(client) == resets && !states.empty() && !states.back().empty() &&
         states.back()[0].int64Value() != kCompanionRadioResetting;
}

// The identifiers announced for the paired device, in order (a device whose properties the
// registry drops is announced without one; those are left out).
std::vector<std::string> companionAnnounced(const ServiceClient& client) {
  std::vector<std::string> announced;
  for (const Value::Array& arguments : client.named(kCompanionBTUUIDChanged)) {
    if (arguments.size() == 2 && arguments[1].stringValue()) announced.push_back(*arguments[1].stringValue());
  }
  return announced;
}

std::string companionEventsText(const ServiceClient& client) {
  std::string text;
  for (const hvx::e2e::ClientEvent& event : client.events()) {
    text += event.selector + " " + Value(event.arguments).description() + "\n";
  }
  return text;
}

constexpr const char* kCompanionMultiplex = "com.vexlo.private.ferrix.multiplex1";
constexpr const char* kCompanionMultiplexAccount = "E2E-MULTIPLEX";

// `root`/conf/entitlements.plist granting this test program the registration and the accessory
// token entitlements for the multiplex service.
void companionDomovaPolicy(const fs::path& root) {
  fs::create_directories(root / "conf");
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << fs::canonical("/proc/self/exe").string()
       << "</key><dict><key>*</key><dict><key>" << kHVXRegistrationEntitlement << "</key><array><string>"
       << kCompanionMultiplex << "</string></array><key>" << kHVXDomovaAccessoryTokensEntitlement
       << "</key><array><string>" << kCompanionMultiplex << "</string></array></dict></dict></dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

// The four token requests, each with its answer event.
struct CompanionDomovaRequest {
  const char* selector;
  Value::Array arguments;
  const char* answer;
  const char* serverKey;
};

std::vector<CompanionDomovaRequest> companionDomovaRequests() {
  return {
      {"domovaGetServiceUserIDs", {}, "serviceUserIDs:error:", "id-get-service-user-id"},
      {"domovaGetAdminAccessTokensWithServiceUserID:accessoryID:pairingToken:",
       {Value("SU:1"), Value("accessory-1"), Value(hvx::Data{'p', 't'})}, "adminAccessTokens:error:",
       "id-get-admin-token"},
      {"domovaGetConsentTokensWithServiceUserID:accessoryIDs:adminID:",
       {Value("SU:1"), Value(Value::Array{Value("a1"), Value("a2")}), Value("admin-1")}, "consentTokens:error:",
       "id-get-consent-token"},
      {"domovaGetUserAccessTokensWithServiceUserID:userID:userHandle:accessoryRequests:",
       {Value("SU:1"), Value("user-1"), Value("handle-1"), Value(Value::Array{Value(hvx::ValueDictionary{{"a", "b"}})})},
       "userAccessTokens:error:", "id-get-user-token"},
  };
}

class CompanionRequestsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    companionProcessPolicy(root_.path());
    daemon_ = std::make_unique<HalvixdDaemon>(root_.path());
    ASSERT_TRUE(daemon_->ready()) << daemon_->process().output();
    client_ = ServiceClient::listen("e2e.companion-requests", kCompanionProcessService);
    ASSERT_NE(client_, nullptr);
  }
  template <class Done>
  bool waitFor(Done done) {
    return hvx::e2e::waitForDaemonAndClient(*daemon_, *client_, done);
  }

  hvx::test::TemporaryDirectory root_{"hvx-e2e-companion"};
  std::unique_ptr<HalvixdDaemon> daemon_;
  std::unique_ptr<ServiceClient> client_;
};

}  // namespace

TEST_F(CompanionRequestsProcessTest, ANewDeviceIdentifierIsAnnouncedAndResetsTheRadioClientsButTheSameOneDoesNot) {
  ASSERT_TRUE(client_->call("velithClientInstanceCreated", {}));
  ASSERT_TRUE(waitFor([&] { return !client_->named(kCompanionRadioState).empty(); })) << daemon_->process().output();

  ASSERT_TRUE(client_->call(kCompanionSetBTUUID, {Value("AB-1"), Value("paired-device"), Value(kCompanionProcessService)}));
  ASSERT_TRUE(waitFor([&] { return !client_->named(kCompanionBTUUIDChanged).empty(); })) << daemon_->process().output();
  EXPECT_EQ(client_->named(kCompanionBTUUIDChanged)[0], (Value::Array{Value("paired-device"), Value("AB-1")}));
  EXPECT_EQ(companionResets(*client_), 0u) << "the reset comes five seconds later";
  ASSERT_TRUE(waitFor([&] { return companionResetFinished(*client_, 1); })) << daemon_->process().output();

  // The same identifier in other letter case, then a new one: only the new one is announced and
  // resets; a reset of the first would have come before the second's.
  ASSERT_TRUE(client_->call(kCompanionSetBTUUID, {Value("ab-1"), Value("paired-device"), Value(kCompanionProcessService)}));
  ASSERT_TRUE(client_->call(kCompanionSetBTUUID, {Value("CD-2"), Value("paired-device"), Value(kCompanionProcessService)}));
  ASSERT_TRUE(waitFor([&] { return companionAnnounced(*client_).size() >= 2; })) << daemon_->process().output();
  ASSERT_TRUE(waitFor([&] { return companionResets(*client_) >= 2 && companionResetFinished(*client_, 2); }))
      << daemon_->process().output();
  EXPECT_EQ(companionAnnounced(*client_), (std::vector<std::string>{"AB-1", "CD-2"})) << companionEventsText(*client_);

  // Another service's identifier is refused: nothing is announced.
  ASSERT_TRUE(client_->call(kCompanionSetBTUUID, {Value("EF-3"), Value("paired-device"), Value("com.vexlo.other")}));
  ASSERT_TRUE(client_->call("reunionSyncStartedForServices:requestID:", {Value(Value::Array{}), Value("marker")}));
  ASSERT_TRUE(waitFor([&] { return !client_->named(kCompanionPairingAnswer).empty(); })) << daemon_->process().output();
  EXPECT_EQ(companionAnnounced(*client_), (std::vector<std::string>{"AB-1", "CD-2"})) << companionEventsText(*client_);
}

TEST_F(CompanionRequestsProcessTest, ReunionNoticesAreAnsweredByRequestIDAndARefusedOneWithError3) {
  ASSERT_TRUE(client_->call("initialLocalSyncStartedForServices:", {Value(Value::Array{})}));
  // Naming services needs the infrastructure Wi-Fi entitlement too, which this client lacks.
  ASSERT_TRUE(client_->call("reunionSyncStartedForServices:requestID:",
                            {Value(Value::Array{Value(kCompanionProcessService)}), Value("refused")}));
  ASSERT_TRUE(client_->call("reunionSyncCompletedForServices:requestID:", {Value(Value::Array{}), Value("done")}));
  ASSERT_TRUE(waitFor([&] { return client_->named(kCompanionPairingAnswer).size() >= 2; }))
      << daemon_->process().output();
  const std::vector<Value::Array> answers = client_->named(kCompanionPairingAnswer);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0].size(), 2u);
  EXPECT_EQ(answers[0][0], Value("refused"));
  EXPECT_EQ(answers[0][1].get<std::string>("domain"), std::optional<std::string>(std::string(HVXLocalPairingErrorDomain)));
  EXPECT_EQ(answers[0][1].get<int64_t>("code"), std::optional<int64_t>(3));
  ASSERT_EQ(answers[1].size(), 2u);
  EXPECT_EQ(answers[1][0], Value("done"));
  EXPECT_TRUE(answers[1][1].isNull()) << "no error";
}

TEST(CompanionDomovaProcessTest, TheTokenRequestsAreAnsweredWithWhatTheServerIssuedOrWithTheSendErrorWithoutAnAccount) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount("someone@example.com", "secret-canary-81");
  ASSERT_TRUE(account);

  // Without the account: answered at once with the send error, nothing sent.
  {
    hvx::test::TemporaryDirectory scratch("hvx-e2e-domova-none");
    ASSERT_FALSE(scratch.path().empty());
    ASSERT_TRUE(hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes));
    companionDomovaPolicy(scratch.path());
    HalvixdDaemon daemon(scratch.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.domova.none", kCompanionMultiplex);
    ASSERT_NE(client, nullptr);
    for (const CompanionDomovaRequest& request : companionDomovaRequests()) {
      SCOPED_TRACE(request.selector);
      ASSERT_TRUE(client->call(request.selector, request.arguments));
      ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] { return !client->named(request.answer).empty(); }))
          << daemon.process().output();
      const Value::Array answer = client->named(request.answer)[0];
      ASSERT_EQ(answer.size(), 2u);
      EXPECT_TRUE(answer[0].isNull());
      EXPECT_EQ(answer[1].get<std::string>("domain"), std::optional<std::string>(std::string(HVXSendErrorDomain)));
      EXPECT_EQ(answer[1].get<int64_t>("code"), std::optional<int64_t>(2));
      EXPECT_EQ(hvx::test::directoryRequestsWithKey(directory, request.serverKey), 0u);
    }
  }

  // With the registered account: each answer carries what the server issued.
  hvx::test::TemporaryDirectory scratch("hvx-e2e-domova");
  ASSERT_FALSE(scratch.path().empty());
  // The account's token is stored under its service's own name: the service has no registration
  // type of its own.
  ASSERT_TRUE(hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes));
  hvx::test::writeStoredAccount(scratch.path(), {kCompanionMultiplex, kCompanionMultiplexAccount, "someone@example.com"},
                                account->profileID);
  ASSERT_TRUE(hvx::test::storeAccountToken(scratch.path(), "someone@example.com", *account, kCompanionMultiplex));
  companionDomovaPolicy(scratch.path());
  HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.domova", kCompanionMultiplex);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] {
    return hvx::e2e::reachedStatus(*client, kCompanionMultiplex, kCompanionMultiplexAccount,
                                   hvx::e2e::kRegistrationStatusRegistered);
  })) << daemon.process().output();
  for (const CompanionDomovaRequest& request : companionDomovaRequests()) {
    SCOPED_TRACE(request.selector);
    ASSERT_TRUE(client->call(request.selector, request.arguments));
    ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] { return !client->named(request.answer).empty(); }))
        << daemon.process().output();
    EXPECT_EQ(hvx::test::directoryRequestsWithKey(directory, request.serverKey), 1u);
    const Value::Array answer = client->named(request.answer)[0];
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_TRUE(answer[1].isNull()) << answer[1].description();
    ASSERT_NE(answer[0].arrayValue(), nullptr) << answer[0].description() << Value(directory.requests()).description();
    const Value::Array& result = *answer[0].arrayValue();
    ASSERT_FALSE(result.empty());
    const std::string selector = request.selector;
    if (selector == "domovaGetServiceUserIDs") {
      const std::optional<std::string> id = result[0].get<std::string>("service-user-id");
      EXPECT_TRUE(id && id->rfind("SU:", 0) == 0) << answer[0].description();
    } else if (selector.rfind("domovaGetAdmin", 0) == 0) {
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(result[0].get<std::string>("accessory-id"), std::optional<std::string>("accessory-1"));
      EXPECT_TRUE(result[0].get<hvx::Data>("access-token"));
      EXPECT_TRUE(result[0].get<int64_t>("expiry"));
    } else if (selector.rfind("domovaGetConsent", 0) == 0) {
      EXPECT_EQ(result.size(), 2u);
    } else {
      EXPECT_EQ(result.size(), 1u);
    }
  }

  // An admin answer without a token (the server answers with no body) gives an empty result.
  ASSERT_TRUE(directory.setFault({{"key", "id-get-admin-token"}, {"empty-body", true}}));
  const CompanionDomovaRequest admin = companionDomovaRequests()[1];
  ASSERT_TRUE(client->call(admin.selector, admin.arguments));
  ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] { return client->named(admin.answer).size() >= 2; }))
      << daemon.process().output();
  const Value::Array faulted = client->named(admin.answer)[1];
  ASSERT_EQ(faulted.size(), 2u);
  ASSERT_NE(faulted[0].arrayValue(), nullptr) << faulted[0].description();
  EXPECT_TRUE(faulted[0].arrayValue()->empty()) << faulted[0].description();
}

// A device identifier set while the device is still under its first lock: once unlocked, the
// daemon re-announces the enabled accounts' dependent devices to their clients.
TEST(CompanionFirstUnlockProcessTest, AnIdentifierSetBeforeTheFirstUnlockIsFollowedByTheDependentDevices) {
  hvx::test::TemporaryDirectory scratch("hvx-e2e-companion-lock");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  companionProcessPolicy(root);
  std::ofstream(root / "conf" / "system-monitor.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>unlockedSinceBoot</key><false/>"
         "<key>locked</key><true/></dict></plist>";
  // No account service: the start-up repair would otherwise sign the stored account out as a
  // Nimbro account nobody signed in to, racing the deferred update the unlock schedules.
  std::ofstream(root / "conf" / "account-service.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
  hvx::test::writeStoredAccount(root, {kCompanionProcessService, "E2E-LOCKED", "someone@example.com"}, "D:1");
  HalvixdDaemon daemon(root);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.companion-lock", kCompanionProcessService);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->call(kCompanionSetBTUUID, {Value("AB-1"), Value("paired-device"), Value(kCompanionProcessService)}));
  ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] {
    return !client->named(kCompanionBTUUIDChanged).empty();
  })) << daemon.process().output();
  EXPECT_TRUE(client->named("account:dependentDevicesUpdated:").empty());

  const hvx::test::HvxctlRun unlock = hvx::test::runHvxctl(HVX_HVXCTL, root, {"unlock"});
  EXPECT_EQ(unlock.exitCode, 0) << unlock.output;
  EXPECT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] {
    return !client->named("account:dependentDevicesUpdated:").empty();
  })) << daemon.process().output();
  EXPECT_NE(daemon.process().output().find("we did! let's update accounts"), std::string::npos)
      << "the update follows the pairing noted before the unlock";
}
