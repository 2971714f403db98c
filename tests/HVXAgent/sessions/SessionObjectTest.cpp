// The session object: creation from options and the per-service policy, the identity checks,
// the network availability request and the global-link error map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"

namespace {

using SessionImpl = hvx::sessions::HVXDSession;

// Makes sessions straight from options, without an invitation or a peer, so that each test sees
// what the creation alone decides.
class SessionObjectTest : public hvx::sessions::testing::SessionsFixture {
 protected:
  // The account ID is passed on unchecked, which lets the policy test name an account that does
  // not exist.
  std::shared_ptr<SessionImpl> make(hvx::ValueDictionary options,
                                    SessionImpl::Destinations destinations = {"mailto:c@example.com"},
                                    const std::string& accountID = hvx::sessions::testing::kSessionsAccountID) {
    return SessionImpl::initWithAccountDestinationsOptions(accountID, destinations, options);
  }
  std::shared_ptr<SessionImpl> makeOnService(const std::string& serviceID, hvx::ValueDictionary options = {}) {
    const std::string accountID = "ACC-" + serviceID;
    // Adds the service and its account the first time a service is used and finds them again
    // afterwards; the policy table relies on this, as it names one service twice.
    if (!accounts_->accountWithUniqueID(accountID)) addAccount(accountID, services_->add(serviceID), {});
    return make(std::move(options), {"mailto:c@example.com"}, accountID);
  }
};

}  // namespace

TEST_F(SessionObjectTest, RoleStateAndIdentityFromTheOptions) {
  // Without options the session is an initiator in the new outgoing state, speaks the current
  // protocol version and hints at 2 connections.
  std::shared_ptr<SessionImpl> absent = make({});
  EXPECT_TRUE(absent->isInitiator());
  EXPECT_EQ(absent->state(), SessionImpl::kStateNewOutgoing);
  // 36 characters are the text form of a GUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(absent->uniqueID().size(), 36u) << "an empty unique ID gets a fresh GUID";
  EXPECT_NE(absent->uniqueID(), make({})->uniqueID());
  EXPECT_EQ(absent->peerProtocolVersion(), HVXSessionProtocolVersionNumber());
  EXPECT_EQ(absent->connectionCountHint(), 2u);

  engine_.advance(10);
  // Each option here departs from the default or tests a doubtful value: a hint of 0 falls back to
  // 2, the integer 1 counts as true for the Wi-Fi ban, and a malformed client UUID is dropped
  // without making the creation fail.
  std::shared_ptr<SessionImpl> receiver =
      make({{std::string(HVXSessionIsInitiatorKey), hvx::Value(false)},
            {std::string(HVXSessionUniqueIDKey), hvx::Value("U1")},
            {std::string(HVXSessionPeerProtocolVersionKey), hvx::Value(int64_t{9})},
            {std::string(HVXSessionConnectionCountHintKey), hvx::Value(int64_t{0})},
            {std::string(HVXSessionTransportTypeKey), hvx::Value(int64_t{1})},
            {std::string(HVXSessionDisallowWifiInterfaceKey), hvx::Value(int64_t{1})},
            {std::string(HVXSessionClientUUIDKey), hvx::Value("not-a-uuid")}});
  EXPECT_FALSE(receiver->isInitiator());
  EXPECT_EQ(receiver->state(), SessionImpl::kStateNewIncoming);
  EXPECT_GT(receiver->inviteRecvTime(), 0);
  EXPECT_EQ(receiver->uniqueID(), "U1");
  EXPECT_EQ(receiver->peerProtocolVersion(), 9u);
  EXPECT_EQ(receiver->connectionCountHint(), 2u) << "0 counts as absent";
  EXPECT_TRUE(receiver->disallowWifiInterface());
  EXPECT_EQ(receiver->clientUUID(), std::nullopt);
  // Transport type 1 is described as Reliable, an absent one as Unreliable.
  EXPECT_NE(receiver->description().find("transportType: Reliable"), std::string::npos);
  EXPECT_NE(absent->description().find("transportType: Unreliable"), std::string::npos);
}

// Pins down what the service name and the single channel option decide together. The paired rows
// show that capitals can matter: "pellux.audio" has client type 1 and goes direct, while
// "Pellux.audio" has type 0 and does not.
TEST_F(SessionObjectTest, PolicyPerService) {
  struct Case {
    const char* service;
    bool singleChannel;
    bool trexa;
    bool legacy;
    int64_t clientType;
    // The same value is expected of shouldAssertRealTimeMode, so the two answers must go together
    // in each row.
    bool txDirectly;
    uint32_t loggingFlags;
    double connectionTimeout;
    uint64_t hint;
  };
  // The single channel option turns direct use on for the qvt service but not for the legacy
  // ScreenSharing one. The legacy rows log with 8703, which is 511 plus 8192, one more bit than
  // the others. PhoneVelith alone has a timeout of 5 and a hint of 1.
  const std::vector<Case> cases = {
      {"com.vexlo.private.ferrix.PhoneVelith", false, false, false, 4, false, 511, 5, 1},
      {"com.vexlo.private.ferrix.pellux.audio", false, true, false, 1, true, 511, 30, 2},
      {"com.vexlo.private.ferrix.pellux.video", false, true, false, 1, true, 511, 30, 2},
      {"com.vexlo.private.ferrix.Pellux.audio", false, true, false, 0, false, 511, 30, 2},
      {"com.vexlo.private.ferrix.screensharing", false, true, true, 0, false, 8703, 30, 2},
      {"com.vexlo.private.ferrix.ScreenSharing", true, true, true, 0, false, 8703, 30, 2},
      {"com.vexlo.private.ferrix.tamrix.stream", false, true, false, 2, false, 511, 30, 2},
      {"com.vexlo.private.ferrix.guardlens", false, true, false, 3, false, 511, 30, 2},
      {"com.vexlo.qvt", false, true, false, 0, false, 511, 30, 2},
      {"com.vexlo.qvt", true, true, false, 0, true, 511, 30, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + (c.singleChannel ? " single channel" : ""));
    std::shared_ptr<SessionImpl> session =
        makeOnService(c.service, {{std::string(HVXSessionSingleChannelDirectModeKey), hvx::Value(c.singleChannel)}});
    EXPECT_EQ(session->enableTrexa(), c.trexa);
    EXPECT_EQ(session->isLegacy(), c.legacy);
    EXPECT_EQ(session->clientType(), c.clientType);
    EXPECT_EQ(session->useTXDirectly(), c.txDirectly);
    EXPECT_EQ(session->shouldAssertRealTimeMode(), c.txDirectly);
    EXPECT_EQ(session->_loggingFlags(), c.loggingFlags);
    EXPECT_EQ(session->connectionTimeout(), c.connectionTimeout);
    EXPECT_EQ(session->inviteTimeout(), 30);
    EXPECT_EQ(session->connectionCountHint(), c.hint);
  }
  // An account that names no account: the policy of any other service.
  std::shared_ptr<SessionImpl> orphan = make({}, {"mailto:c@example.com"}, "NO-SUCH-ACCOUNT");
  // With no account there is no service name to go by, and the creation must still succeed with
  // the general policy.
  EXPECT_TRUE(orphan->enableTrexa());
  EXPECT_FALSE(orphan->isLegacy());
  EXPECT_EQ(orphan->clientType(), 0);
}

TEST_F(SessionObjectTest, RelaylessSessionStartsTheUDPGlobalLinkOnlyForAnotherDevice) {
  // Set before the sessions are made, since whether to start the link is decided during creation.
  accounts_->pairedDestinations = {"device:PAIRED"};
  std::shared_ptr<::HVXDService> velith = services_->add("com.vexlo.private.ferrix.phonevelith");
  addAccount("VELITH", velith, {});
  std::shared_ptr<SessionImpl> paired = make({{std::string(HVXSessionUniqueIDKey), hvx::Value("P")}},
                                             {"device:PAIRED"}, "VELITH");
  // The only destination is the paired device, so no link is started.
  EXPECT_TRUE(tunnel_->started.empty());
  // One destination beyond the paired device is enough to start the link, and it is started under
  // the session's unique ID.
  std::shared_ptr<SessionImpl> remote = make({{std::string(HVXSessionUniqueIDKey), hvx::Value("R")}},
                                             {"device:PAIRED", "mailto:c@example.com"}, "VELITH");
  EXPECT_EQ(tunnel_->started, std::vector<std::string>{"R"});
  // Ending quietly must also stop the link that the creation started, or it would outlive its
  // session.
  remote->_endQuietly();
  EXPECT_EQ(tunnel_->stopped, std::vector<std::string>{"R"});
  EXPECT_EQ(remote->state(), SessionImpl::kStateEnded);
}

TEST_F(SessionObjectTest, DestinationChecksAndTheAcceptedDevice) {
  const hvx::Data token{0x10, 0x20};
  // Joins the token and the URI into one destination text. The checks below take it apart again
  // and compare the token.
  const std::string tokenDestination = *HVXCopyIDForTokenWithURI(token, "mailto:c@example.com");
  accounts_->deviceIDsByToken[token] = "DEVICE-C";
  std::shared_ptr<SessionImpl> session = make({}, {"device:ABC", tokenDestination});
  struct Case {
    std::string sender;
    bool valid;
  };
  // The placeholder for the paired device passes though it is not among the destinations. A device
  // ID is compared without regard to case. For a destination with a token the token decides: the
  // right one with another URI passes, a wrong one with the right URI does not, and a bare URI is
  // refused.
  const std::vector<Case> cases = {
      {std::string(HVXDefaultPairedDevice), true},
      {"DEVICE:abc", true},
      {"device:other", false},
      {*HVXCopyIDForTokenWithURI(token, "mailto:someone@example.com"), true},
      {*HVXCopyIDForTokenWithURI(hvx::Data{0x99}, "mailto:c@example.com"), false},
      {"mailto:c@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(session->_isValidDestination(c.sender), c.valid);
  }
  // The first destination has no token, so the answer comes from the second; the device ID is then
  // found through that token in the accounts.
  EXPECT_EQ(session->_acceptedDeviceToken(), token);
  EXPECT_EQ(session->_acceptedDeviceUniqueID(), std::string("DEVICE-C"));
  std::shared_ptr<SessionImpl> tokenless = make({}, {"device:ABC"});
  EXPECT_EQ(tokenless->_acceptedDeviceToken(), std::nullopt);
  EXPECT_EQ(tokenless->_acceptedDeviceUniqueID(), std::nullopt);
}

// Flag 1 stands for Wi-Fi and 2 for cellular, so both give 3 and neither gives 0. The whole wait
// is 60 for an initiator and 30 for a receiver. Without cellular the Wi-Fi wait is half of that,
// 30 or 15; with cellular to fall back on it is 7 or 2.
TEST_F(SessionObjectTest, AvailabilityRequestRows) {
  struct Case {
    const char* name;
    bool initiator;
    const char* service;
    bool noWifi;
    bool noCellular;
    uint64_t flags;
    // Receivers have 5 in both rows; an initiator has 0 with cellular and 2 without it.
    uint64_t options;
    double wifiTimeout;
    double timeout;
  };
  const std::vector<Case> cases = {
      {"initiator with cellular", true, "com.vexlo.qvt", false, false, 3, 0, 7, 60},
      {"initiator without cellular", true, "com.vexlo.qvt", false, true, 1, 2, 30, 60},
      {"receiver with cellular", false, "com.vexlo.qvt", false, false, 3, 5, 2, 30},
      {"receiver without relay", false, "com.vexlo.private.ferrix.phonevelith", false, false, 1, 5, 15, 30},
      {"nothing allowed", true, "com.vexlo.private.ferrix.phonevelith", true, false, 0, 2, 30, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SessionImpl> session =
        makeOnService(c.service, {{std::string(HVXSessionIsInitiatorKey), hvx::Value(c.initiator)},
                                  {std::string(HVXSessionDisallowWifiInterfaceKey), hvx::Value(c.noWifi)},
                                  {std::string(HVXSessionDisallowCellularInterfaceKey), hvx::Value(c.noCellular)}});
    const SessionImpl::AvailabilityRequest request = session->_availabilityRequest();
    EXPECT_FALSE(request.bypass);
    EXPECT_EQ(request.flags, c.flags);
    EXPECT_EQ(request.options, c.options);
    EXPECT_EQ(request.wifiTimeout, c.wifiTimeout);
    EXPECT_EQ(request.timeout, c.timeout);
  }
}

// Each request comes from a newly made session, so the change is due to the time since the screen
// was lit: 2 seconds when dark, 1 after one second of light, and 0 after five, not below. The
// whole timeout stays at 30.
TEST_F(SessionObjectTest, ScreenLitShortensTheWiFiTimeoutOnly) {
  const hvx::ValueDictionary receiver{{std::string(HVXSessionIsInitiatorKey), hvx::Value(false)}};
  EXPECT_EQ(make(receiver)->_availabilityRequest().wifiTimeout, 2) << "screen dark";
  monitor_->setScreenLit(true);
  engine_.advance(1);
  EXPECT_EQ(make(receiver)->_availabilityRequest().wifiTimeout, 1);
  engine_.advance(4);
  const SessionImpl::AvailabilityRequest late = make(receiver)->_availabilityRequest();
  EXPECT_EQ(late.wifiTimeout, 0);
  EXPECT_EQ(late.timeout, 30);
}

TEST_F(SessionObjectTest, BypassForAReceiverWithThePairedDeviceOrAFixedInterface) {
  accounts_->pairedDestinations = {"device:PAIRED"};
  std::shared_ptr<SessionImpl> receiver =
      make({{std::string(HVXSessionIsInitiatorKey), hvx::Value(false)}}, {"device:PAIRED"});
  bool answer = false;
  // The block runs before the call returns, without the engine being run; in a bypass there is
  // nothing to wait for.
  receiver->runNetworkAvailabilityCheckWithCompletionBlock([&answer](bool ok) { answer = ok; });
  EXPECT_TRUE(answer);
  // A bypass answers true but does not count as a completed check, and no Wi-Fi is recorded as
  // available.
  EXPECT_FALSE(receiver->hasCompletedNetworkAvailabilityCheck());
  EXPECT_FALSE(receiver->_wifiAvailable());
  EXPECT_FALSE(make({}, {"device:PAIRED"})->_availabilityRequest().bypass) << "the initiator runs the check";

  // The fixed destination is remembered by the class, so it must be forgotten each time the
  // preferences change, or the next session would go by the earlier answer.
  SessionImpl::resetFixedDestinationForTesting();
  prefs_->setValueForKey(platform::kDaemonPreferencesDomain, "FixedInterface", hvx::Value(true));
  EXPECT_FALSE(make({})->_availabilityRequest().bypass) << "FixedInterface without a destination";
  SessionImpl::resetFixedDestinationForTesting();
  prefs_->setValueForKey(platform::kDaemonPreferencesDomain, "FixedInterfaceDestination", hvx::Value("en0"));
  // Both preferences are set by now, so the service is what keeps this session from the bypass;
  // the next line makes a session of the default service with the same preferences.
  EXPECT_FALSE(makeOnService("com.vexlo.private.ferrix.screensharing")->_availabilityRequest().bypass)
      << "a legacy session does not read the preferences";
  EXPECT_TRUE(make({})->_availabilityRequest().bypass);
}

TEST_F(SessionObjectTest, AvailabilityCheckStoresTheFlagsAndAnswersOnMain) {
  writeFacts(true, 2, 2);
  // Written facts take effect with the reload, so it has to come before the check.
  facts_->reload();
  std::shared_ptr<SessionImpl> session = make({});
  std::optional<bool> answer;
  session->runNetworkAvailabilityCheckWithCompletionBlock([&answer](bool ok) { answer = ok; });
  // Nothing may be answered inside the call, even though the network is already there; the block
  // runs when the engine does.
  EXPECT_EQ(answer, std::nullopt);
  engine_.runReady();
  EXPECT_EQ(answer, true);
  EXPECT_EQ(session->networkAvailabilityFlags(), 3u);
  EXPECT_TRUE(session->_cellularAvailable());

  writeFacts(false, 0, 0);
  facts_->reload();
  // Cleared so that the true of the first check cannot pass for an answer to the second.
  answer.reset();
  session->runNetworkAvailabilityCheckWithCompletionBlock([&answer](bool ok) { answer = ok; });
  // An initiator waits 60 seconds: at 59 there is no answer yet, and at 61 it is false.
  engine_.advance(59);
  EXPECT_EQ(answer, std::nullopt);
  engine_.advance(2);
  EXPECT_EQ(answer, false);
  // The second check replaces the flags 3 of the first one; old flags would make a lost network
  // look available.
  EXPECT_EQ(session->networkAvailabilityFlags(), 0u);
}

// 0 is no error and stays 0. Several codes share a reason, as 1, 5, 12 and 14 all give 24. Codes
// the map does not know, among them 15, -1 and the lowest int64_t, give 6, so any input has to be
// handled without using it as an index.
TEST_F(SessionObjectTest, GlobalLinkErrorMap) {
  const std::vector<std::pair<int64_t, uint32_t>> cases = {
      {0, 0},   {1, 24},  {5, 24},  {6, 13},  {7, 26},  {8, 27},  {9, 28},
      {10, 25}, {11, 21}, {12, 24}, {14, 24}, {15, 6},  {-1, 6}, {INT64_MIN, 6}};
  for (const auto& [code, reason] : cases) {
    EXPECT_EQ(SessionImpl::globalLinkErrorToSessionEndReason(code), reason) << code;
  }
}

// The same two destinations give opposite answers depending on their order, and an empty list
// gives false rather than a read of a last element that is not there.
TEST_F(SessionObjectTest, DefaultPairedDeviceIsJudgedByTheLastDestination) {
  accounts_->pairedDestinations = {"device:PAIRED"};
  EXPECT_TRUE(make({}, {"mailto:c@example.com", "device:PAIRED"})->isWithDefaultPairedDevice());
  EXPECT_FALSE(make({}, {"device:PAIRED", "mailto:c@example.com"})->isWithDefaultPairedDevice());
  EXPECT_FALSE(make({}, {})->isWithDefaultPairedDevice());
}
