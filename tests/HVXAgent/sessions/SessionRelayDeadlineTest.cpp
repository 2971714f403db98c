// A session whose client talks to the relay's global link directly is handed to its client before
// that link connects: its connection deadline must still end it when the allocation or the link
// never comes, and must go once the link connects. In virtual time, over the recording tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/sessions/SessionFlowFixture.h"
#include "tests/HVXAgent/sessions/SessionRelayFakes.h"

namespace {

using DeadlineSession = hvx::sessions::HVXDSession;
using namespace hvx::sessions::testing;

const hvx::Data kRelayDeadlinePeerToken{0x5A, 0x5B};

// The peer as a session names it: its push token with its URI.
std::string relayDeadlinePeer() { return *HVXCopyIDForTokenWithURI(kRelayDeadlinePeerToken, "mailto:c@example.com"); }

class SessionRelayDeadlineFixture : public SessionRelayFixtureBase {
 protected:
  enum class Link { never, beforeAccept, tenSecondsAfter };

  void SetUp() override {
    SessionRelayFixtureBase::SetUp();
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    accounts_->pairedDestinations = {std::string(HVXDefaultPairedDevice)};
  }

  // The peer's ACCEPT: a relay session's has no blob, a tunnel session's has one.
  static hvx::ValueDictionary acceptFromPeer(const std::string& sessionID, bool withBlob = false) {
    hvx::ValueDictionary accept{{std::string(HVXDSessionMessageSessionID), hvx::Value(sessionID)},
                                {std::string(HVXDSessionMessageVersion), hvx::Value(int64_t{1})},
                                {std::string(HVXDSessionMessageParticipantID), hvx::Value("PEER-P")}};
    if (withBlob) accept.set(std::string(HVXDSessionMessageBlob), hvx::Value(hvx::Data{4, 5}));
    return accept;
  }
  // A session on the service's account (made on first use) with the one destination.
  std::shared_ptr<DeadlineSession> sessionWith(const char* service, bool initiator, const std::string& destination,
                                               const hvx::ValueDictionary& extra) {
    const std::string accountID = "ACC-" + std::string(service);
    if (!accounts_->accountWithUniqueID(accountID)) addAccount(accountID, services_->add(service), {});
    hvx::ValueDictionary options = outgoingOptions("5E55-DEAD", {destination}, accountID);
    options.set(std::string(HVXSessionIsInitiatorKey), hvx::Value(initiator));
    for (const auto& [key, value] : extra) options.set(key, value);
    return DeadlineSession::initWithAccountDestinationsOptions(accountID, {destination}, options);
  }
  // What the allocator does once an allocation is there: the global link is asked to connect.
  hvx::tunnel::testing::RecordingUTunController::Connect& connectLink(DeadlineSession& session) {
    session.connectToTXServerWithSessionInfo({{"txsi", hvx::Value(std::string("relay-1"))}});
    EXPECT_FALSE(relayTunnel_->connects.empty());
    return relayTunnel_->connects.back();
  }

  std::shared_ptr<FlowRecordingSendSide> sendSide_ = std::make_shared<FlowRecordingSendSide>();
};

}  // namespace

// The caller (ACCEPT received) and the answerer (accepted) of a client-channel relay session:
// the hand-over comes at once either way; what ends the session, or not, is the link.
TEST_F(SessionRelayDeadlineFixture, TheConnectionDeadlineHoldsUntilTheGlobalLinkConnects) {
  struct DeadlineCase {
    const char* name;
    const char* service;
    hvx::ValueDictionary extra;  // session options
    bool initiator;
    Link link;
    std::optional<int64_t> linkError;  // the ready handler's answer when the link answers
    uint32_t reason;                   // after 40 s; 0: still started
    double endsAt;                     // seconds after the accept (6 and link errors)
  };
  const hvx::ValueDictionary directMode{{std::string(HVXSessionSingleChannelDirectModeKey), hvx::Value(true)}};
  const DeadlineCase cases[] = {
      {"caller, no allocation: 6 at 30 s", kSessionRelayCallingService, {}, true, Link::never, std::nullopt, 6, 30},
      {"caller, link connects at 10 s", kSessionRelayCallingService, {}, true, Link::tenSecondsAfter, std::nullopt, 0,
       0},
      {"caller, link connected before the ACCEPT", kSessionRelayCallingService, {}, true, Link::beforeAccept,
       std::nullopt, 0, 0},
      {"caller, link error at 10 s: its mapped reason", kSessionRelayCallingService, {}, true, Link::tenSecondsAfter,
       10, 25, 10},
      {"caller on a direct-mode stream: 6 at 30 s", kSessionRelayStreamService, directMode, true, Link::never,
       std::nullopt, 6, 30},
      {"answerer, no allocation: 6 at 30 s", kSessionRelayCallingService, {}, false, Link::never, std::nullopt, 6, 30},
      {"answerer, link connects at 10 s", kSessionRelayCallingService, {}, false, Link::tenSecondsAfter, std::nullopt,
       0, 0},
      {"answerer, link error at 10 s: its mapped reason", kSessionRelayCallingService, {}, false,
       Link::tenSecondsAfter, 6, 13, 10},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    relayTunnel_->connects.clear();
    sink_->clear();
    auto session = sessionWith(c.service, c.initiator, relayDeadlinePeer(), c.extra);
    hvx::tunnel::testing::RecordingUTunController::Connect* connect = nullptr;
    if (c.link == Link::beforeAccept) {
      connectLink(*session).handler(std::nullopt);
      engine_.runReady();
    }
    if (c.initiator) {
      session->setState(DeadlineSession::kStateInvited);
      session->receivedAcceptMessageFromID(acceptFromPeer(session->uniqueID()), relayDeadlinePeer(), false);
    } else {
      session->acceptInvitation();
    }
    if (c.link == Link::tenSecondsAfter) connect = &connectLink(*session);
    engine_.runReady();
    EXPECT_EQ(session->state(), DeadlineSession::kStateStarted) << "handed to the client at once";
    EXPECT_EQ(session->sessionStartedCalled(), true);
    EXPECT_EQ(session->hasPacketLossTimer(), std::string(c.service) == kSessionRelayCallingService)
        << "the packet watch of a call that can reinitiate, as before";
    EXPECT_EQ(session->hasConnectionTimer(), c.link != Link::beforeAccept);

    engine_.advance(10);
    if (connect) {
      std::optional<HVXError> error;
      if (c.linkError) error = HVXError("GlobalLink", *c.linkError);
      connect->handler(error);
      engine_.runReady();
    }
    if (c.endsAt > 10) {
      engine_.advance(c.endsAt - 10 - 0.1);
      EXPECT_EQ(session->state(), DeadlineSession::kStateStarted);
      EXPECT_EQ(session->reason(), 0u);
      engine_.advance(0.2);
    }
    EXPECT_EQ(session->reason(), c.reason);
    engine_.advance(40 - std::max(c.endsAt, 10.0));
    EXPECT_EQ(session->reason(), c.reason) << "nothing ends it again or later";
    EXPECT_EQ(session->state() == DeadlineSession::kStateEnded, c.reason != 0);
    EXPECT_EQ(logged("Session connection timed out after"), c.reason == 6 ? 1u : 0u);
    EXPECT_FALSE(session->hasConnectionTimer());
    if (!c.initiator && c.reason == 0) {
      EXPECT_TRUE(relayTunnel_->opens.empty()) << "no tunnel socket on this path";
    }
    session->cleanupSession();
    engine_.runReady();
  }
}

// Sessions whose start proves the connection clear the deadline at once, as before: an ACCEPT
// that came through the paired device, and a caller whose session has no relay (phone-Velith
// client channel in direct mode).
TEST_F(SessionRelayDeadlineFixture, AStartThatNeedsNoRelayLinkClearsTheDeadlineAtOnce) {
  struct ClearedCase {
    const char* name;
    const char* service;
    bool pairedDevice;
    hvx::ValueDictionary extra;
  };
  const ClearedCase cases[] = {
      {"ACCEPT through the paired device", kSessionRelayCallingService, true, {}},
      {"no relay: direct-mode phone-Velith", kSessionRelayPhoneVelithService, false,
       {{std::string(HVXSessionSingleChannelDirectModeKey), hvx::Value(true)}}},
  };
  for (const ClearedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = c.pairedDevice ? std::string(HVXDefaultPairedDevice) : relayDeadlinePeer();
    auto session = sessionWith(c.service, true, destination, c.extra);
    session->setState(DeadlineSession::kStateInvited);
    session->receivedAcceptMessageFromID(acceptFromPeer(session->uniqueID(), !c.pairedDevice), destination,
                                         c.pairedDevice);
    engine_.runReady();
    ASSERT_EQ(session->state(), DeadlineSession::kStateStarted);
    EXPECT_FALSE(session->hasConnectionTimer());
    engine_.advance(40);
    EXPECT_EQ(session->state(), DeadlineSession::kStateStarted);
    session->cleanupSession();
    engine_.runReady();
  }
}
