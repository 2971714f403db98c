// How a session ends and what it tells its clients: each end path with the tunnel and global-link
// requests it makes and the one stop notice, the phone-Velith peer's removal later, the
// durations, the client's preferences and link protocol, the service's link preferences reset
// and conference errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/entry/SessionDeliveryPeersAdapter.h"
#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/sessions/SessionFlowFixture.h"
#include "tests/HVXAgent/sessions/SessionRelayFakes.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace {

using TeardownSession = hvx::sessions::HVXDSession;
using namespace hvx::sessions::testing;

class TeardownChannelManager final : public ::HVXClientChannelManager {
 public:
  bool registerClientChannelDestinationConnectHandler(const std::string&, ConnectHandler) override { return true; }
  bool registerClientChannelDestinationOwnerConnectHandler(const std::string&, const HVXClientChannelOwner&,
                                                           ConnectHandler) override {
    return true;
  }
  bool unregisterClientChannelDestination(const std::string& destination) override {
    unregistered.push_back(destination);
    return true;
  }
  bool addClient(const HVXClientChannelUUID&) override { return false; }
  void removeClient(const HVXClientChannelUUID&) override {}
  bool connectTransportThreadForClient(const std::shared_ptr<HVXClientChannel>&) override { return false; }
  bool connectProtocolHandlerForClient(const std::shared_ptr<HVXClientChannel>&) override { return false; }
  std::shared_ptr<HVXClientChannel> newClientChannel() override { return nullptr; }
  std::vector<std::string> unregistered;
};

class TeardownLinkPreferences final : public ::HVXLinkPreferencesManager {
 public:
  void resetPreferencesForAllServices() override {}
  void updateServiceWithPreferences(const std::string& service, const hvx::ValueDictionary& preferences) override {
    updates.emplace_back(service, preferences);
  }
  std::optional<hvx::ValueDictionary> preferencesForService(const std::string&) override { return std::nullopt; }
  hvx::ValueDictionary accumulativePreferencesForAllServices() override { return {}; }
  std::vector<std::pair<std::string, hvx::ValueDictionary>> updates;
};

class TeardownDelivery final : public hvx::test::FakeUTunDeliveryController {
 public:
  void removeUTunPeerWithSessionIDReason(const std::string& sessionID, int64_t reason) override {
    calls.push_back("remove " + sessionID + " " + std::to_string(reason));
  }
  void unlockVelithPeer(const std::string& id) override { calls.push_back("unlock " + id); }
  std::vector<std::string> calls;
};

// Counts the critical-reliability recomputations the sessions ask for.
class SessionTeardownFixture : public SessionRelayFixtureBase {
 protected:
  void SetUp() override {
    SessionRelayFixtureBase::SetUp();
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXClientChannelManager>(channels_);
    hvx::Instances::installForTesting<::HVXLinkPreferencesManager>(linkPreferences_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(delivery_);
    // The daemon's adapter carries the session's word up to the fake above.
    hvx::Instances::installForTesting<::HVXSessionDeliveryPeers>(std::make_shared<hvx::entry::SessionDeliveryPeersAdapter>());
    hvx::Instances::installForTesting<::HVXDSessionController>(counting_);
  }
  // The reasons of the sessionEnded:withReason:error: events sent.
  std::vector<uint32_t> endedReasons() const {
    std::vector<uint32_t> reasons;
    for (const auto& event : eventsNamed("sessionEnded:withReason:error:")) {
      const hvx::Value::Array& arguments = *event.message.find(hvx::kCallArgumentsKey)->arrayValue();
      reasons.push_back(static_cast<uint32_t>(arguments[1].as<int64_t>().value_or(-1)));
    }
    return reasons;
  }

  std::shared_ptr<FlowRecordingSendSide> sendSide_ = std::make_shared<FlowRecordingSendSide>();
  std::shared_ptr<TeardownChannelManager> channels_ = std::make_shared<TeardownChannelManager>();
  std::shared_ptr<TeardownLinkPreferences> linkPreferences_ = std::make_shared<TeardownLinkPreferences>();
  std::shared_ptr<TeardownDelivery> delivery_ = std::make_shared<TeardownDelivery>();
  std::shared_ptr<hvx::sessions::testing::RecordingSessionController> counting_ = std::make_shared<hvx::sessions::testing::RecordingSessionController>();
};

}  // namespace

// Each way a session ends: the reason kept, the stop notice (once, the paths that mark the
// session ended first included), the END sent, the sockets closed for the session and for the
// paired device, the relay link disconnected and stopped or the UDP link stopped.
TEST_F(SessionTeardownFixture, EndPaths) {
  const std::string relayLink = "disconnectGlobalLink 5E55-10N";
  const std::string udpStop = "stopUDPGlobalLink 5E55-10N";
  const std::string sessionClose = "close 5E55-10N @5E55-10N";
  const std::string pairedClose = "close 5E55-10N @" + std::string(kHVXDefaultPairedDeviceID);
  struct EndCase {
    const char* name;
    const char* service;
    bool initiator;
    std::function<void(TeardownSession&)> end;
    uint32_t reason;
    std::vector<uint32_t> told;
    bool sendsEnd;
    std::vector<std::string> calls;  // the tunnel requests, in order
    bool unregisters;
  };
  const std::vector<EndCase> cases = {
      {"initiator ends", kSessionsTopic, true, [](TeardownSession& s) { s.endSession(); }, 11, {11}, false,
       {sessionClose, pairedClose, sessionClose, relayLink}, false},
      {"receiver ends", kSessionsTopic, false, [](TeardownSession& s) { s.endSession(); }, 12, {12}, false,
       {sessionClose, pairedClose, sessionClose, relayLink}, false},
      {"a reason from a timer or the peer", kSessionsTopic, true, [](TeardownSession& s) { s._endSessionWithReason(5); },
       5, {5}, false, {sessionClose, pairedClose, sessionClose, relayLink}, false},
      {"without the relay", kSessionRelayPhoneVelithService, true, [](TeardownSession& s) { s.endSession(); }, 11, {11},
       false, {sessionClose, pairedClose, udpStop}, false},
      {"client's END", kSessionsTopic, true, [](TeardownSession& s) { s.endSessionWithData(hvx::Data{1}); }, 0, {}, true,
       {}, false},
      {"legacy client's END", kSessionRelayLegacyService, true,
       [](TeardownSession& s) { s.endSessionWithData(std::nullopt); }, 11, {11}, true,
       {"close 5E55-10N @5E55-10N", relayLink}, false},
      {"controller's clean-up", kSessionsTopic, true, [](TeardownSession& s) { s.cleanupSession(); }, 11, {11}, false,
       {sessionClose, pairedClose, sessionClose, relayLink}, true},
      {"receiver's clean-up", kSessionsTopic, false, [](TeardownSession& s) { s.cleanupSession(); }, 12, {12}, false,
       {sessionClose, pairedClose, sessionClose, relayLink}, true},
      {"clean-up after an end", kSessionsTopic, true,
       [](TeardownSession& s) {
         s._endSessionWithReason(6);
         s.cleanupSession();
       },
       6, {6}, false, {sessionClose, pairedClose, sessionClose, relayLink, sessionClose, pairedClose, sessionClose,
                       relayLink},
       true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->clear();
    relayTunnel_->calls.clear();
    sendSide_->sends.clear();
    channels_->unregistered.clear();
    counting_->criticalReliabilityUpdates = 0;
    auto session =
        makeSession(c.service, c.initiator, {{std::string(HVXSessionConnectionCountHintKey), hvx::Value(int64_t{1})}});
    c.end(*session);
    EXPECT_EQ(session->state(), TeardownSession::kStateEnded);
    EXPECT_EQ(session->reason(), c.reason);
    EXPECT_EQ(endedReasons(), c.told);
    EXPECT_EQ(sendSide_->commands(), c.sendsEnd ? std::vector<int64_t>{TeardownSession::kCommandEnd} : std::vector<int64_t>{});
    EXPECT_EQ(relayTunnel_->calls, c.calls);
    EXPECT_EQ(channels_->unregistered,
              c.unregisters ? std::vector<std::string>{"session:5E55-10N"} : std::vector<std::string>{});
    if (!c.calls.empty()) EXPECT_GE(counting_->criticalReliabilityUpdates, 1);
  }
}

// A client's END marks the session ended at once; its clients hear the end when it comes: the
// end-session time-out's (11 on the initiator, 12 on the receiver), or the peer's END or the
// clean-up if one comes first, once either way.
TEST_F(SessionTeardownFixture, AClientsEndIsToldWhenItsEndComes) {
  struct EndCase {
    const char* name;
    bool initiator;
    std::function<void(TeardownSession&)> within;  // 1 s after the END
    std::vector<uint32_t> toldAtOnce;              // after `within`
    uint32_t reason;                               // at 3 s
  };
  const std::string peer = flowDestination(kFlowPeerToken);
  const hvx::ValueDictionary peersEnd{{std::string(HVXDSessionMessageSessionID), hvx::Value("5E55-10N")}};
  const std::vector<EndCase> cases = {
      {"initiator, nothing comes back", true, [](TeardownSession&) {}, {}, 11},
      {"receiver, nothing comes back", false, [](TeardownSession&) {}, {}, 12},
      {"the peer's END comes first", true,
       [&](TeardownSession& s) { s.receivedEndMessageFromID(peersEnd, peer); }, {7}, 7},
      {"the client cleans up first", true, [](TeardownSession& s) { s.cleanupSession(); }, {11}, 11},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->clear();
    hvx::ValueDictionary options = outgoingOptions("5E55-10N", {peer}, kSessionsAccountID);
    options.set(std::string(HVXSessionIsInitiatorKey), hvx::Value(c.initiator));
    auto session = TeardownSession::initWithAccountDestinationsOptions(kSessionsAccountID, {peer}, options);
    session->setState(TeardownSession::kStateStarted);
    session->endSessionWithData(hvx::Data{1});
    engine_.runReady();
    EXPECT_EQ(session->state(), TeardownSession::kStateEnded);
    EXPECT_TRUE(endedReasons().empty()) << "the END has its time to arrive";
    engine_.advance(1);
    c.within(*session);
    engine_.runReady();
    EXPECT_EQ(endedReasons(), c.toldAtOnce);
    engine_.advance(2);
    EXPECT_EQ(session->reason(), c.reason);
    EXPECT_EQ(endedReasons(), std::vector<uint32_t>{c.reason}) << "told once, with its reason";
  }
}

// The relay link is stopped once its disconnect answers, failed or not.
TEST_F(SessionTeardownFixture, RelayLinkStopsWhenItsDisconnectAnswers) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    relayTunnel_->calls.clear();
    relayTunnel_->disconnects.clear();
    auto session = makeSession();
    session->endSession();
    ASSERT_EQ(relayTunnel_->disconnects.size(), 1u);
    EXPECT_EQ(relayTunnel_->calls.back(), "disconnectGlobalLink 5E55-10N");
    relayTunnel_->disconnects[0](fails ? std::optional<HVXError>(HVXError("GlobalLink", 3)) : std::nullopt);
    EXPECT_EQ(relayTunnel_->calls.back(), "stopGlobalLink 5E55-10N");
  }
}

// A second end stores the newer reason and tells the clients nothing again; the tunnel requests
// are repeated.
TEST_F(SessionTeardownFixture, SecondEndKeepsTheNewerReasonAndTellsNothing) {
  auto session = makeSession();
  session->_endSessionWithReason(10);
  relayTunnel_->calls.clear();
  session->_endSessionWithReason(19);
  EXPECT_EQ(session->reason(), 19u);
  EXPECT_EQ(endedReasons(), std::vector<uint32_t>{10});
  EXPECT_FALSE(relayTunnel_->calls.empty());
}

// A phone-Velith session's tunnel peer is removed and unlocked 5 s after the teardown.
TEST_F(SessionTeardownFixture, PhoneVelithPeerIsRemovedAndUnlockedFiveSecondsLater) {
  auto session = makeSession(kSessionRelayPhoneVelithService);
  ASSERT_EQ(session->clientType(), TeardownSession::kClientTypePhoneVelith);
  session->endSession();
  engine_.advance(4.9);
  EXPECT_TRUE(delivery_->calls.empty());
  engine_.advance(0.2);
  EXPECT_EQ(delivery_->calls, (std::vector<std::string>{"remove 5E55-10N 0", "unlock 5E55-10N"}));
}

// The durations: 0 before the start (or before connecting), then the time since, frozen at the end.
TEST_F(SessionTeardownFixture, DurationsRunFromTheStartAndStopAtTheEnd) {
  auto session = makeSession(kSessionRelayCallingService);
  EXPECT_EQ(session->currentSessionDuration(), 0);
  EXPECT_EQ(session->currentConnectDuration(), 0);
  session->setStartConnectingDate(platform::Clock::now());
  engine_.advance(2);
  EXPECT_DOUBLE_EQ(session->currentConnectDuration(), 2);
  session->openSocketToDevice(session->uniqueID());  // a calling client starts without a socket
  engine_.advance(5);
  EXPECT_DOUBLE_EQ(session->currentSessionDuration(), 5);
  EXPECT_DOUBLE_EQ(session->currentConnectDuration(), 2);
  session->endSession();
  engine_.advance(7);
  EXPECT_DOUBLE_EQ(session->currentSessionDuration(), 5);
  EXPECT_DOUBLE_EQ(session->sessionDuration(), 5) << "the completed report's value";
}

// The link-protocol preference: TCP or TLS to the relay with a port; anything else stays 2.
TEST_F(SessionTeardownFixture, LinkProtocolTexts) {
  struct ProtocolCase {
    std::vector<std::string> texts;  // applied in order
    int64_t protocol;
    uint16_t port;
  };
  const ProtocolCase cases[] = {
      {{"TCPSSL:443"}, 4, 443},
      {{"tcp:8080"}, 3, 8080},
      {{"tcp"}, 2, 0},
      {{"tcp:443", "tcp"}, 3, 443},
      {{"tcp:0"}, 2, 0},
      {{"tcp:70000"}, 2, 0},
      {{"tcp:12x"}, 2, 0},
      {{"udp"}, 2, 0},
      {{"tcpssl:443", "udp"}, 2, 443},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.texts.back());
    auto session = makeSession();
    for (const std::string& text : c.texts) session->setPreferences({{"link-protocol", hvx::Value(text)}});
    EXPECT_EQ(session->linkProtocol(), c.protocol);
    EXPECT_EQ(session->relayPort(), c.port);
    hvx::ValueDictionary info;
    session->setLinkProtocolSessionInfo(info);
    EXPECT_EQ(info.find("link-protocol")->as<int64_t>(), std::optional<int64_t>(c.protocol));
    EXPECT_EQ(info.contains("txp"), c.protocol != 2);
    if (c.protocol != 2) EXPECT_EQ(info.find("txp")->as<int64_t>(), std::optional<int64_t>(c.port));
  }
}

// Every call sets the three interface flags (absent is NO); the link protocol and the client UUID
// change only when named.
TEST_F(SessionTeardownFixture, PreferencesSetTheFlagsAndKeepWhatIsNotNamed) {
  auto session = makeSession();
  const std::string uuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  session->setPreferences({{"link-protocol", hvx::Value(std::string("tcp:443"))},
                           {std::string(HVXSessionDisallowWifiInterfaceKey), hvx::Value(true)},
                           {std::string(HVXSessionDisallowCellularInterfaceKey), hvx::Value(true)},
                           {std::string(HVXSessionPreferCellularForCallSetupKey), hvx::Value(true)},
                           {std::string(HVXSessionClientUUIDKey), hvx::Value(uuid)}});
  EXPECT_TRUE(session->disallowWifiInterface() && session->disallowCellularInterface() &&
              session->preferCellularForCallSetup());
  session->setPreferences({});
  EXPECT_FALSE(session->disallowWifiInterface() || session->disallowCellularInterface() ||
               session->preferCellularForCallSetup());
  EXPECT_EQ(session->linkProtocol(), 3);
  EXPECT_EQ(session->clientUUID(), std::optional<std::string>(uuid));
  session->setInviteTimeout(45);
  EXPECT_EQ(session->inviteTimeout(), 45);
}

// The service's link preferences are zeroed when a session goes; the delivery controller hears
// of it on the main queue afterwards.
TEST_F(SessionTeardownFixture, SessionGoneResetsItsServicesLinkPreferences) {
  makeSession().reset();
  ASSERT_EQ(linkPreferences_->updates.size(), 1u);
  EXPECT_EQ(linkPreferences_->updates[0].first, kSessionsTopic);
  const hvx::ValueDictionary& zeros = linkPreferences_->updates[0].second;
  for (const char* key : {"PacketsPerSecond", "InputBytesPerSecond", "OutputBytesPerSecond"}) {
    EXPECT_EQ(zeros.find(key) ? zeros.find(key)->as<int64_t>() : std::nullopt, std::optional<int64_t>(0)) << key;
  }
  EXPECT_FALSE(zeros.contains("Intent"));
  EXPECT_TRUE(delivery_->linkPreferenceServices().empty());
  engine_.runReady();
  EXPECT_EQ(delivery_->linkPreferenceServices(), std::vector<std::string>{kSessionsTopic});
}

// A conference error is kept except while the session is new (0) or a new incoming one (2).
TEST_F(SessionTeardownFixture, ConferenceErrorsAreKeptOnlyOnceTheSessionIsUnderWay) {
  struct ErrorCase {
    uint32_t state;
    bool kept;
  };
  for (const ErrorCase& c : {ErrorCase{0, false}, ErrorCase{2, false}, ErrorCase{1, true}, ErrorCase{5, true}}) {
    SCOPED_TRACE(c.state);
    auto session = makeSession();
    session->setState(c.state);
    session->_handleConfluoError(HVXError("Confluo", 4));
    EXPECT_EQ(session->error().has_value(), c.kept);
    if (c.kept) {
      session->_handleConfluoError(std::nullopt);
      EXPECT_FALSE(session->error()) << "none clears it";
    }
  }
}
