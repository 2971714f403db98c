// The relay allocator in one process on the test engine, over the real delivery controller,
// peer-ID manager and push connection (DeliveryServersFixture), against a started
// hvx-directoryd, hvx-pushd with its relay service and hvx-relayd: what one request makes at the
// servers, the session info a recording session receives and a session global link binding
// with it at the relay, the destinations the directory's devices give, and the errors.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/entry/GlobalLinkSubLinksAdapter.h"
#include "HVXAgent/entry/TrexaAllocationTargetAdapter.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/foundation/HVXTrexaConstants.h"
#include "platform/interfaces/StaticNetworkConfigurationStore.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/TransportThread.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/HVXAgent/delivery/DeliveryServersFixture.h"
#include "tests/HVXAgent/globallink/LoopbackAsWiFi.h"
#include "tests/HVXAgent/sessions/fakes/QuietSession.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"
#include "tests/support/RelayServerProcess.h"

namespace {

using delivery_test::FakeDevice;
using hvx::Value;
using hvx::ValueDictionary;
using TrexaServersAllocator = hvx::relay::HVXTrexaAllocator;
using TrexaServersGlobalLink = hvx::globallink::HVXGlobalLink;

constexpr const char* kTrexaServersSessionID = "0F1E2D3C-4B5A-4697-8877-665544332211";
constexpr const char* kTrexaServersBob = "mailto:bob@example.com";
constexpr const char* kTrexaServersBobPhone = "tel:+15550100";

class TrexaServersRecordingSession final : public hvx::sessions::testing::QuietSession {
 public:
  void connectToTXServerWithSessionInfo(const ValueDictionary& info) override { connected.push_back(info); }
  void setAcceptedRelaySession(const std::string& relaySessionID) override { accepted.push_back(relaySessionID); }
  std::vector<ValueDictionary> connected;
  std::vector<std::string> accepted;
};

class TrexaServersLinkDelegate final : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer*,
                                                    const OptionalID&, const OptionalID&) override {
    return true;
  }
};

// Runs `step` on the transport thread, where the global link lives, and waits for it.
template <typename Step>
void trexaServersOnTransport(Step step) {
  HVXTransportThreadAddSyncBlock([&step](bool cancelled) {
    if (!cancelled) step();
  });
}

// Holds hvx-relayd ahead of the fixture, whose hvx-pushd is given the relay's state directory.
struct TrexaServersRelayHolder {
  hvx::test::RelayServerProcess relay_{HVX_RELAYD};
};

class TrexaAllocatorServersTest : protected TrexaServersRelayHolder, public delivery_test::DeliveryServersFixture {
 protected:
  TrexaAllocatorServersTest()
      : DeliveryServersFixture("hvx-trexa-allocator-servers", {"--relay", relay_.stateDirectory().string()}) {}

  void SetUp() override {
    ASSERT_TRUE(relay_.start()) << "hvx-relayd did not come up";
    ASSERT_NO_FATAL_FAILURE(DeliveryServersFixture::SetUp());
    controller_ = hvx::delivery::HVXDeliveryController::create();
    hvx::Instances::installForTesting<::HVXDeliveryController>(controller_);
    hvx::Instances::installForTesting<HVXDSessionController>(sessions_);
    allocator_ = TrexaServersAllocator::create(std::make_shared<hvx::entry::TrexaAllocationTargetAdapter>());
    allocator_->enablePushHandler(true);
    engine_.runReady();
    ASSERT_TRUE(allocator_->isListening());
  }
  void TearDown() override {
    if (link_) {
      trexaServersOnTransport([this] { link_->invalidate(); });
      link_.reset();
    }
    allocator_.reset();
    controller_.reset();
    DeliveryServersFixture::TearDown();
  }

  // A device on both servers (as the fixture's) listed under every URI of `uris`, with one
  // push token.
  FakeDevice addDeviceUnderURIs(const std::vector<std::string>& uris) {
    FakeDevice device{uris.front(), {}, CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr)};
    std::optional<hvx::Data> token = push_.registerToken();
    EXPECT_TRUE(token) << "hvx-pushd registered no token";
    if (!token || !device.identity) return device;
    device.token = *token;
    std::vector<uint8_t> publicData;
    EXPECT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(device.identity, nullptr), publicData, nullptr));
    const ValueDictionary clientData{
        {std::string(HVXIdentityClientInfoNameString()), Value(hvx::Data(publicData))},
        {std::string(HVXRegistrationPropertyPublicMessageIdentityVersion), Value(int64_t{2})}};
    Value::Array listed;
    for (const std::string& uri : uris) listed.push_back(Value(uri));
    EXPECT_TRUE(directory_.addDevice({{"push-token", Value(hvx::crypto::hexString(device.token))},
                                      {"user-id", Value("D:" + uris.front())},
                                      {"service", Value(delivery_test::kMessaging)},
                                      {"uris", Value(std::move(listed))},
                                      {"client-data", Value(clientData)}}))
        << "the directory refused the device";
    return device;
  }

  std::shared_ptr<TrexaServersRecordingSession> addSession() {
    auto session = std::make_shared<TrexaServersRecordingSession>();
    sessions_->sessions[kTrexaServersSessionID] = session;
    return session;
  }

  // Asks for an allocation from the registered account; errors the handler heard go to `errors`.
  void request(const std::vector<std::string>& uris, const std::optional<ValueDictionary>& options,
               std::vector<std::optional<HVXError>>& errors) {
    allocator_->setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
        uris, std::string(kTrexaServersSessionID), record_->registrationCert(), selfURI(), delivery_test::kMessaging,
        options, [&errors](const std::optional<HVXError>& error) { errors.push_back(error); });
  }

  // The allocate requests this device's connection sent on the relay topic.
  std::vector<ValueDictionary> allocateSends() const {
    std::vector<ValueDictionary> sends;
    for (ValueDictionary& send : sendFramesOfCommand(200)) {
      if (Value(send).get<std::string>("topic") == kHVXTrexaPushTopic) sends.push_back(std::move(send));
    }
    return sends;
  }
  // The tokens of the request's "dtl", as hvx-pushd received it.
  static std::vector<hvx::Data> destinationTokens(const ValueDictionary& send) {
    std::vector<hvx::Data> tokens;
    const Value* body = send.find("body");
    const Value* list = body ? body->find("dtl") : nullptr;
    if (!list || !list->arrayValue()) return tokens;
    for (const Value& entry : *list->arrayValue()) {
      if (std::optional<hvx::Data> token = entry.get<hvx::Data>("t")) tokens.push_back(*token);
    }
    return tokens;
  }
  // Relay messages hvx-pushd stored for the device (its own response, as a recipient).
  size_t relayPushesFor(const FakeDevice& device) const {
    size_t count = 0;
    for (const Value& entry : push_.storedMessages(device.token)) {
      count += entry.get<std::string>("topic") == kHVXTrexaPushTopic;
    }
    return count;
  }
  size_t relaySessions() const {
    const hvx::relayd::RelaydAdminClient::Reply reply = relay_.admin().get("/admin/sessions");
    const Value* sessions = reply.body.find("sessions");
    return sessions && sessions->arrayValue() ? sessions->arrayValue()->size() : 0;
  }

  // Binds a session global link at hvx-relayd with `info` over loopback, on virtual time moved
  // on in 0.1-s steps for the resends; true once its candidate pair has bound.
  bool bindsAtRelay(const ValueDictionary& info) {
    hvx::globallink_test::installLoopbackAsWiFi(provider_, store_);
    link_ = TrexaServersGlobalLink::create(std::nullopt, kTrexaServersSessionID, hvx::entry::makeGlobalLinkSubLinks);
    if (!link_) return false;
    link_->setDelegate(linkDelegate_);
    trexaServersOnTransport([&] {
      link_->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, Value(uint64_t{0})},
                               {HVXGlobalLinkOptionPreferredAddressFamilyKey, Value(uint64_t{1})}});
      link_->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler({info, {}}, nullptr, nullptr,
                                                                                nullptr);
    });
    auto bound = [this] {
      return !link_->candidatePairs().empty() &&
             link_->candidatePairs().front().second->state() >= HVXStunCandidatePair::kStateSucceeded;
    };
    for (double passed = 0; passed <= 5; passed += 0.1) {
      if (engine_.runUntil(bound, 0.1)) return true;
      engine_.advance(0.1);
    }
    return bound();
  }

  std::shared_ptr<hvx::delivery::HVXDeliveryController> controller_;
  std::shared_ptr<hvx::sessions::testing::RecordingSessionController> sessions_ =
      std::make_shared<hvx::sessions::testing::RecordingSessionController>();
  std::shared_ptr<TrexaServersAllocator> allocator_;
  std::shared_ptr<platform::FakeInterfaceProvider> provider_ = std::make_shared<platform::FakeInterfaceProvider>();
  std::shared_ptr<platform::StaticNetworkConfigurationStore> store_ =
      std::make_shared<platform::StaticNetworkConfigurationStore>();
  std::shared_ptr<TrexaServersLinkDelegate> linkDelegate_ = std::make_shared<TrexaServersLinkDelegate>();
  std::shared_ptr<TrexaServersGlobalLink> link_;
};

}  // namespace

// One request reaches hvx-pushd, which makes one relay session for Bob's device: the recording
// session is handed the initiator's session info, with the relay's address and UDP port, the
// session the relay lists, and the accepted relay session is not set (the peer has not
// accepted); a session global link binds at the relay with that info.
TEST_F(TrexaAllocatorServersTest, OneRequestGivesSessionInfoWithWhichAGlobalLinkBindsAtTheRelay) {
  const FakeDevice bob = addDevice(kTrexaServersBob);
  std::shared_ptr<TrexaServersRecordingSession> session = addSession();
  std::vector<std::optional<HVXError>> errors;
  request({kTrexaServersBob}, std::nullopt, errors);
  ASSERT_TRUE(until([&] { return !session->connected.empty(); })) << "no session info arrived";
  settle();
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(allocateSends().size(), 1u);
  EXPECT_EQ(destinationTokens(allocateSends().front()), std::vector<hvx::Data>{bob.token});
  ASSERT_EQ(session->connected.size(), 1u);
  EXPECT_TRUE(session->accepted.empty());
  EXPECT_EQ(relayPushesFor(bob), 1u) << "Bob is pushed his own side";

  const ValueDictionary& info = session->connected.front();
  EXPECT_EQ(Value(info).get<bool>("IsInitiator"), true);
  EXPECT_EQ(Value(info).get<std::string>("qids"), std::string(kTrexaServersSessionID));
  EXPECT_EQ(Value(info).get<int64_t>("txp"), static_cast<int64_t>(relay_.ports().udp));
  EXPECT_EQ(Value(info).get<hvx::Data>("txip"), (hvx::Data{127, 0, 0, 1}));
  EXPECT_EQ(Value(info).get<std::string>("qai"), std::string(kHVXTrexaPushTopic));
  const std::optional<std::string> relaySessionID = Value(info).get<std::string>("txsi");
  ASSERT_TRUE(relaySessionID);
  EXPECT_FALSE(relay_.session(*relaySessionID).empty()) << "hvx-relayd lists the session";
  EXPECT_EQ(relaySessions(), 1u);
  EXPECT_EQ(allocator_->getRelaySessionIDForHVXSessionIDPushToken(kTrexaServersSessionID, bob.token), relaySessionID);

  EXPECT_TRUE(bindsAtRelay(info)) << "the link did not bind at hvx-relayd with the session info";
}

// The directory's devices shape the one request: a token the directory lists under two of the
// URIs asked is one destination, and an expected token "t" keeps only that device; each
// destination gets one relay session and one push of its own.
TEST_F(TrexaAllocatorServersTest, DestinationsAreOnePerTokenAndTheExpectedTokenFilters) {
  const FakeDevice both = addDeviceUnderURIs({kTrexaServersBob, kTrexaServersBobPhone});
  const FakeDevice other = addDevice(kTrexaServersBob);
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    std::optional<hvx::Data> expected;
    std::vector<hvx::Data> destinations;
  };
  const std::vector<Case> cases = {
      {"one token under two URIs", {kTrexaServersBob, kTrexaServersBobPhone}, std::nullopt, {both.token, other.token}},
      {"the expected token only", {kTrexaServersBob}, other.token, {other.token}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TrexaServersRecordingSession> session = addSession();
    const size_t sendsBefore = allocateSends().size();
    const size_t relayBefore = relaySessions();
    std::optional<ValueDictionary> options;
    if (c.expected) options = ValueDictionary{{"t", Value(*c.expected)}};
    std::vector<std::optional<HVXError>> errors;
    request(c.uris, options, errors);
    ASSERT_TRUE(until([&] { return session->connected.size() >= c.destinations.size(); }))
        << "sessions connected " << session->connected.size() << ", requests " << allocateSends().size() - sendsBefore
        << ", errors " << errors.size() << " " << (errors.empty() || !errors[0] ? std::string() : errors[0]->description());
    settle();
    EXPECT_TRUE(errors.empty());
    const std::vector<ValueDictionary> sends = allocateSends();
    ASSERT_EQ(sends.size(), sendsBefore + 1) << "one request";
    std::vector<hvx::Data> sent = destinationTokens(sends.back());
    std::vector<hvx::Data> wanted = c.destinations;
    std::sort(sent.begin(), sent.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(sent, wanted);
    EXPECT_EQ(session->connected.size(), c.destinations.size()) << "one response per destination";
    EXPECT_EQ(relaySessions(), relayBefore + c.destinations.size());
    allocator_->invalidateSession(kTrexaServersSessionID);
    engine_.runReady();
  }
  EXPECT_EQ(relayPushesFor(both), 1u) << "filtered out the second time";
  EXPECT_EQ(relayPushesFor(other), 2u);
}

// Requests that cannot be made answer the handler once and send nothing to hvx-pushd: no
// recipient URIs or an expected token none of the directory's devices has (7001), no default
// paired device (7002), and a URI the directory knows no device of (the lookup's error).
TEST_F(TrexaAllocatorServersTest, RequestsWithoutARecipientOrPairedDeviceAnswer7001And7002) {
  addDevice(kTrexaServersBob);
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    std::optional<ValueDictionary> options;
    bool toPairedDevice;
    std::string domain;
    int64_t code;
  };
  const std::string ours = HVXTrexaAllocatorErrorDomain;
  const std::vector<Case> cases = {
      {"no recipient URIs", {}, std::nullopt, false, ours, 7001},
      {"expected token unknown", {kTrexaServersBob}, ValueDictionary{{"t", Value(hvx::Data(32, 0xEE))}}, false, ours,
       7001},
      {"no default paired device", {}, std::nullopt, true, ours, 7002},
      // The lookup's own error for the last URI is passed on as it is.
      {"no device at the directory", {"mailto:nobody@example.com"}, std::nullopt, false, "HVXPeerIDManagerErrorDomain",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<HVXError>> errors;
    if (c.toPairedDevice) {
      allocator_->setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(
          c.options, [&errors](const std::optional<HVXError>& error) { errors.push_back(error); });
    } else {
      request(c.uris, c.options, errors);
    }
    ASSERT_TRUE(until([&] { return !errors.empty(); })) << "the handler was not called";
    settle();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors.front());
    EXPECT_EQ(errors.front()->domain(), c.domain);
    EXPECT_EQ(errors.front()->code(), c.code);
  }
  EXPECT_TRUE(allocateSends().empty());
  EXPECT_EQ(relaySessions(), 0u);
}
