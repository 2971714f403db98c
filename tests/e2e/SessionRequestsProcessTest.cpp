// Sessions driven by clients of two real daemons (TwoDeviceHarness.h, accounts on
// "com.vexlo.qvt"): A's client sets up a session asking not to initiate and gets an outgoing
// one all the same; its invitation reaches B's client, whose decline reaches A's client; a
// second invitation cancelled by A reaches B's client as a cancel, a third one ended with data
// as an end; a session ID no session has
// is only warned about. A client holding only the session entitlement is refused the
// data-carrying end and the session message (nothing reaches B, the session stays), and B's
// accept of its invitation reaches it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/value/Value.h"
#include "tests/e2e/EntitlementPolicyFile.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tests/support/StoredAccountRoot.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::ServiceClient;
using hvx::e2e::TwoDeviceHarness;

constexpr const char* kSessionReqE2EService = "com.vexlo.qvt";
constexpr const char* kSessionReqE2EInvitation =
    "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:";

TwoDeviceHarness::Options sessionReqE2EOptions() {
  TwoDeviceHarness::Options options;
  options.service = kSessionReqE2EService;
  options.sessionEntitlement = true;
  options.prepareRoot = [](TwoDeviceHarness::Device& device) {
    return hvx::test::storeAccountToken(device.root, device.login, device.account, "Pellux");
  };
  return options;
}

// Whether the client heard `selector` with `sessionID` at argument `position`.
bool sessionReqE2EHeard(ServiceClient& client, const char* selector, const std::string& sessionID, size_t position) {
  client.drain();
  for (const Value::Array& arguments : client.named(selector)) {
    if (arguments.size() > position && arguments[position].stringValue() &&
        *arguments[position].stringValue() == sessionID)
      return true;
  }
  return false;
}

bool sessionReqE2EWait(TwoDeviceHarness::Device& device, ServiceClient& client, const char* selector,
                       const std::string& sessionID, size_t position) {
  const auto heard = [&] { return sessionReqE2EHeard(client, selector, sessionID, position); };
  for (int round = 0; round < 8 && !heard(); ++round) device.daemon->process().waitUntil(heard);
  return heard();
}

// The device's policy as the harness writes it, but with the session entitlement alone (no
// private session entitlement) for this program.
void sessionReqE2EWithoutPrivate(const std::filesystem::path& root) {
  const std::string service = std::string("<array><string>") + kSessionReqE2EService + "</string></array>";
  const std::string entries = "<key>com.vexlo.private.hvx.registration</key>" + service +
                              "<key>com.vexlo.private.hvx.messaging</key>" + service +
                              "<key>com.vexlo.private.hvx.urgent-priority-messaging</key>" + service +
                              "<key>com.vexlo.private.hvx.session</key>" + service +
                              "<key>com.vexlo.private.hvx.id-query-cache</key><true/>";
  hvx::e2e::writeEntitlementPolicyFile(
      root, {{hvx::e2e::thisTestProgram(), entries}, {std::filesystem::canonical(HVX_HVXCTL).string(), entries}});
}

class SessionRequestsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs();
    TwoDeviceHarness::useRootOf(harness_.b());
    clientB_ = ServiceClient::listen("e2e.b.session-requests", kSessionReqE2EService,
                                     kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
    TwoDeviceHarness::useRootOf(harness_.a());
    clientA_ = ServiceClient::listen("e2e.a.session-requests", kSessionReqE2EService,
                                     kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
    ASSERT_TRUE(clientA_ && clientB_);
  }
  // A's session to B's account under `sessionID`, asked not to be the initiator.
  bool setUpSession(const std::string& sessionID) {
    const ValueDictionary configuration{
        {std::string(HVXSessionAccountIDKey), Value(harness_.a().uniqueID)},
        {std::string(HVXSessionDestinationsKey), Value(Value::Array{Value(harness_.b().uri())})},
        {std::string(HVXSessionTransportTypeKey), Value(int64_t{1})},
        {std::string(HVXSessionUniqueIDKey), Value(sessionID)},
        {std::string(HVXSessionIsInitiatorKey), Value(false)},
        {std::string(HVXSessionClientID), Value("e2e.a.session-requests")}};
    return clientA_->call("setupNewSessionWithConfiguration:", {Value(configuration)}) &&
           !harness_.a().daemon->waitForLineWith("Created session (outgoing) " + sessionID).empty();
  }

  TwoDeviceHarness harness_{sessionReqE2EOptions()};
  std::unique_ptr<ServiceClient> clientA_;
  std::unique_ptr<ServiceClient> clientB_;
};

}  // namespace

TEST_F(SessionRequestsProcessTest, InvitationsReachTheOtherClientAndTheirDeclineCancelAndEndCross) {
  const std::string declined = "5E55E2E0-0000-4000-8000-0000000000D1";
  ASSERT_TRUE(setUpSession(declined)) << harness_.logs();
  ASSERT_TRUE(clientA_->call("sendInvitation:withOptions:", {Value(declined), Value(ValueDictionary{})}));
  ASSERT_TRUE(sessionReqE2EWait(harness_.b(), *clientB_, kSessionReqE2EInvitation, declined, 2)) << harness_.logs();
  ASSERT_TRUE(clientB_->call("declineInvitation:", {Value(declined)}));
  EXPECT_TRUE(sessionReqE2EWait(harness_.a(), *clientA_, "sessionDeclineReceived:fromID:withData:", declined, 0))
      << harness_.logs();

  const std::string cancelled = "5E55E2E0-0000-4000-8000-0000000000C1";
  ASSERT_TRUE(setUpSession(cancelled)) << harness_.logs();
  ASSERT_TRUE(clientA_->call("sendInvitation:withOptions:", {Value(cancelled), Value(ValueDictionary{})}));
  ASSERT_TRUE(sessionReqE2EWait(harness_.b(), *clientB_, kSessionReqE2EInvitation, cancelled, 2)) << harness_.logs();
  ASSERT_TRUE(clientA_->call("cancelInvitation:", {Value(cancelled)}));
  EXPECT_TRUE(sessionReqE2EWait(harness_.b(), *clientB_, "sessionCancelReceived:fromID:withData:", cancelled, 0))
      << harness_.logs();

  // The end with data goes to B as an END.
  const std::string ended = "5E55E2E0-0000-4000-8000-0000000000E1";
  ASSERT_TRUE(setUpSession(ended)) << harness_.logs();
  ASSERT_TRUE(clientA_->call("sendInvitation:withOptions:", {Value(ended), Value(ValueDictionary{})}));
  ASSERT_TRUE(sessionReqE2EWait(harness_.b(), *clientB_, kSessionReqE2EInvitation, ended, 2)) << harness_.logs();
  ASSERT_TRUE(clientA_->call("endSession:withData:", {Value(ended), Value(hvx::Data{9, 9})}));
  EXPECT_TRUE(sessionReqE2EWait(harness_.b(), *clientB_, "sessionEndReceived:fromID:withData:", ended, 0))
      << harness_.logs();

  // A session ID A's daemon has no session under.
  ASSERT_TRUE(clientA_->call("endSession:", {Value("5E55E2E0-0000-4000-8000-0000000000FF")}));
  EXPECT_FALSE(harness_.a()
                   .daemon->waitForLineWith("Could not find session with uniqueID 5E55E2E0-0000-4000-8000-0000000000FF")
                   .empty())
      << harness_.logs();
}

// The data-carrying end and the session message need the private session entitlement: refused
// (the not-found warning) to a client holding the session entitlement alone, nothing reaches B
// and the session stays, so that B's accept still reaches A's client.
TEST_F(SessionRequestsProcessTest, ASessionOnlyClientIsRefusedTheDataCarryingRequestsAndTheAcceptComesBack) {
  // A's client holds the session entitlement only (a new connection is admitted under it).
  sessionReqE2EWithoutPrivate(harness_.a().root);
  TwoDeviceHarness::useRootOf(harness_.a());
  clientA_ = ServiceClient::listen("e2e.a.session-requests", kSessionReqE2EService,
                                   kHVXListenerCapConsumesLaunchOnDemandSessionMessages);
  ASSERT_TRUE(clientA_);

  const std::string accepted = "5E55E2E0-0000-4000-8000-0000000000A1";
  ASSERT_TRUE(setUpSession(accepted)) << harness_.logs();
  ASSERT_TRUE(clientA_->call("sendInvitation:withOptions:", {Value(accepted), Value(ValueDictionary{})}));
  ASSERT_TRUE(sessionReqE2EWait(harness_.b(), *clientB_, kSessionReqE2EInvitation, accepted, 2)) << harness_.logs();

  ASSERT_TRUE(clientA_->call("endSession:withData:", {Value(accepted), Value(hvx::Data{1, 2})}));
  EXPECT_FALSE(harness_.a()
                   .daemon->waitForLineWith("Could not find session with uniqueID " + accepted + " to end session with data")
                   .empty())
      << harness_.logs();
  ASSERT_TRUE(clientA_->call("sendSessionMessage:toSession:", {Value(hvx::Data{3, 4}), Value(accepted)}));
  EXPECT_FALSE(harness_.a()
                   .daemon->waitForLineWith("Could not find session with uniqueID " + accepted + " to send message to")
                   .empty())
      << harness_.logs();

  ASSERT_TRUE(clientB_->call("acceptInvitation:", {Value(accepted)}));
  EXPECT_TRUE(sessionReqE2EWait(harness_.a(), *clientA_, "sessionAcceptReceived:fromID:withData:", accepted, 0))
      << harness_.logs();
  for (const char* selector : {"sessionEndReceived:fromID:withData:", "sessionMessageReceived:fromID:withData:"}) {
    EXPECT_FALSE(sessionReqE2EHeard(*clientB_, selector, accepted, 0)) << selector;
  }
}
