// The relay allocator on the test engine: responses and status pushes through the daemon's push
// handler, the acceptance of both sides, the default paired device's tunnel, the requests over
// scripted peer lookups and a recording delivery, and the fixed relay settings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/entry/TrexaAllocationTargetAdapter.h"
#include "HVXAgent/relay/allocator/HVXTrexaAllocator.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/QLTimeOfDay.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/messaging/UUIDData.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/Base64Data.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/HVXAgent/sessions/fakes/QuietSession.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::relay::HVXTrexaAllocateMessage;
using AllocatorImpl = hvx::relay::HVXTrexaAllocator;

// The push payload carries this ID as raw bytes under "qids", while the tables and the fake
// session controller use the text form. Tests therefore compare it as text after the allocator has
// converted it.
constexpr const char* kAllocatorSessionID = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
// The two relay IDs differ only in their last group, so a comparison that ignored the end of the
// ID would take the second allocation for a duplicate of the first.
constexpr const char* kAllocatorRelayA = "99999999-8888-4777-8666-555555555555";
constexpr const char* kAllocatorRelayB = "99999999-8888-4777-8666-444444444444";

// Keeps the two calls the allocator makes on a session apart: connecting with a session info
// dictionary, and being told which relay session was accepted. Tests can then tell a link that was
// opened from one that was also marked as accepted.
class AllocatorRecordingSession final : public hvx::sessions::testing::QuietSession {
 public:
  void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& info) override { connected.push_back(info); }
  void setAcceptedRelaySession(const std::string& relaySessionID) override { accepted.push_back(relaySessionID); }
  std::vector<hvx::ValueDictionary> connected;
  std::vector<std::string> accepted;
};

// Stands in for the delivery controller and keeps the allocate messages, so tests can inspect the
// recipients and the body without any network.
class AllocatorRecordingDelivery final : public HVXDeliveryController {
 public:
  void
  sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
      const hvx::ValueDictionary&, const std::optional<std::string>&, const std::optional<hvx::Data>&,
      const std::string&, bool, const std::optional<hvx::Date>&, bool, bool, bool, bool, int64_t, bool,
      const std::string&, const std::optional<hvx::Data>&, const std::optional<URIs>&,
      const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<HVXRegistrationProperties>&, bool, bool, AckBlock, WillSendBlock,
      SendCompletion) override {
    // Allocation requests must go through the message-object send below. Reaching this dictionary
    // variant fails the running test instead of being silently dropped.
    ADD_FAILURE() << "the allocator sends no peer messages";
  }
  void sendHVXMessageServiceTopicCompletionBlock(std::shared_ptr<HVXMessage> message,
                                                 const std::optional<std::string>&,
                                                 const std::optional<std::string>& topic,
                                                 SendCompletion completion) override {
    // A message of another type is stored as null: it still counts in the size of `sent`, but has
    // no fields to read.
    sent.push_back(std::dynamic_pointer_cast<HVXTrexaAllocateMessage>(message));
    // One topic is stored for each message, with an absent one kept as an empty string. Tests that
    // clear `sent` leave `topics` alone, so the indexes of the two match only until the first
    // clear.
    topics.push_back(topic.value_or(""));
    // The completion runs inside the send call, so tests can check the result of a request without
    // running the engine first.
    if (completion) completion(nullptr, std::nullopt, 0, std::nullopt, true);
  }
  void _sendErrorDictionaryOnServiceFromIDFromIdentityToIDToTokenTopicSendCompletionBlock(
      const hvx::ValueDictionary&, const std::string&, const std::string&, const std::optional<hvx::Data>&,
      const std::string&, const hvx::Data&, const std::optional<std::string>&, SendCompletion) override {}
  std::vector<std::shared_ptr<HVXTrexaAllocateMessage>> sent;
  std::vector<std::string> topics;
};

// Answers each peer query at once with `success` and the scripted devices.
class AllocatorScriptedPeers final : public hvx::test::RecordingPeerIDManager {
 public:
  // Completes before returning, which makes a whole request (lookup, building the message,
  // sending) run within the one call a test makes.
  bool startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      const std::vector<std::string>& uris, const hvx::Value& identity, const std::string& fromURI,
      const std::string& service, bool forSending, bool forRefresh, PeerQueryCompletion completion) override {
    // The base class gets a null completion, so the caller's own completion is called just once,
    // from this override with the scripted outcome.
    RecordingPeerIDManager::startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
        uris, identity, fromURI, service, forSending, forRefresh, nullptr);
    std::optional<hvx::Value> errors;
    // A failed lookup reports an error dictionary for each URI asked for. Its code 3 is the number
    // the "lookup failed" case later expects to reach the ready handler unchanged.
    if (!success) {
      hvx::ValueDictionary byURI;
      for (const std::string& uri : uris) {
        byURI.set(uri, HVXError("HVXPeerIDManagerErrorDomain", 3).dictionaryRepresentation());
      }
      errors = hvx::Value(std::move(byURI));
    }
    completion(fromURI, hvx::Value(hvx::ValueDictionary{}), service, success, errors, false);
    return true;
  }
  hvx::PeerSessionTokensByURI sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
      const std::vector<std::string>&, const std::string&, const std::string&, const hvx::Value&, bool,
      bool) override {
    // The URI list is ignored: the same devices come back for any query, even one with no URIs. A
    // test that expects no recipients therefore can't pass merely because nothing was scripted.
    return devices;
  }
  // Lookups succeed unless a test turns this off. `devices` starts out empty, so a test that needs
  // recipients must fill it before making the request.
  bool success = true;
  hvx::PeerSessionTokensByURI devices;
};

// The result is dereferenced without a check, so the text must be a well-formed UUID.
hvx::Data allocatorUUID(const char* text) { return *HVXGetUUIDData(text); }

// Builds a complete successful response. Whether it counts as one for the recipient or the
// initiator depends on the request ID: one the allocator issued itself makes it the initiator's.
// The initiator also needs a "qal" status list, which is left out here and added by the tests that
// want it. "txpv" is absent too, so finding it in the session info proves that the allocator put
// it there.
hvx::ValueDictionary allocatorResponse(const std::string& requestID, const std::string& sessionID,
                                       const char* relaySessionID) {
  return hvx::ValueDictionary{{"c", hvx::Value(int64_t{200})},
                              {"U", hvx::Value(*HVXGetUUIDData(requestID))},
                              {"qids", hvx::Value(*HVXGetUUIDData(sessionID))},
                              {"txip", hvx::Value(hvx::Data{127, 0, 0, 1})},
                              {"txp", hvx::Value(int64_t{3478})},
                              {"txst", hvx::Value(hvx::Data{1, 2, 3})},
                              {"txsk", hvx::Value(hvx::Data{4, 5, 6})},
                              {"txsi", hvx::Value(allocatorUUID(relaySessionID))},
                              {"qe", hvx::Value(QLTimeOfDay() * 1000.0 + 600000.0)},
                              {"qai", hvx::Value("com.vexlo.hvx.trexa")}};
}

class TrexaAllocatorResponsesTest : public ::testing::Test {
 protected:
  // The order matters. The preference store and the fakes are installed before the allocator is
  // created, so it can't meet the real controllers. The listener state is checked only after the
  // engine has run its ready work.
  void SetUp() override {
    store_ = platform::PreferenceStore::open(root_.path() / "prefs");
    // A fatal failure here ends the setup and keeps the test body from running, so no test works
    // with a null store.
    ASSERT_NE(store_, nullptr);
    platform::SharedPreferenceStore::install(store_);
    hvx::Instances::installForTesting<HVXDSessionController>(sessions_);
    hvx::Instances::installForTesting<HVXUTunController>(tunnel_);
    hvx::Instances::installForTesting<HVXDeliveryController>(delivery_);
    hvx::Instances::installForTesting<HVXPeerIDManager>(peers_);
    allocator_ = AllocatorImpl::create(std::make_shared<hvx::entry::TrexaAllocationTargetAdapter>());
    allocator_->enablePushHandler(true);
    engine_.runReady();
    ASSERT_TRUE(allocator_->isListening());
  }
  // The allocator goes first, while the store and the fakes it may use are still installed.
  // Clearing the shared store and the instances afterwards keeps one test's state from reaching
  // the next.
  void TearDown() override {
    allocator_.reset();
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Instances::resetForTesting();
  }
  // Delivers through the daemon's named push handler, as for a registered listener, then runs the
  // ready work so that its effects are visible when this returns.
  void push(const hvx::ValueDictionary& payload) {
    HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName))
        ->deliverPushForTesting(payload, "com.vexlo.hvx.trexa");
    engine_.runReady();
  }
  // Counts the records that contain the text, not its occurrences: a record that holds it twice
  // adds one.
  size_t logged(std::string_view text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : sink_->records()) count += record.text.find(text) != std::string::npos;
    return count;
  }
  // Sends a request for the session to one device and answers its request ID.
  std::string sendRequest(const std::string& sessionID, const hvx::Data& token) {
    // One destination: "t" is the push token that later identifies the device, "sT" its session
    // token and "tP" its URI.
    hvx::Value::Array destinations{hvx::Value(hvx::ValueDictionary{
        {"t", hvx::Value(token)}, {"sT", hvx::Value(hvx::Data{9})}, {"tP", hvx::Value("mailto:b@example.com")}})};
    // Dereferencing asserts that a request was really created. From then on the returned ID is a
    // key in `requestIDToSession()`, which is what makes a response with this ID an initiator
    // response.
    return *allocator_->_setupAllocationFromURISessionIDOptionsConnectReadyHandler(destinations, "mailto:a@example.com",
                                                                                sessionID, {}, nullptr);
  }
  // Registers the session with the fake controller under the given ID, where the allocator looks
  // it up, and returns the same object so the test can read what was recorded.
  std::shared_ptr<AllocatorRecordingSession> addSession(const std::string& id) {
    auto session = std::make_shared<AllocatorRecordingSession>();
    sessions_->sessions[id] = session;
    return session;
  }

  // Members are destroyed in reverse order, so the engine outlives the objects declared after it
  // and the store is released before its temporary directory. `sink_` must stay ahead of
  // `scoped_`, whose initializer uses it.
  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory root_;
  std::shared_ptr<platform::PreferenceStore> store_;
  std::shared_ptr<hvx::RecordingLogSink> sink_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{sink_};
  std::shared_ptr<hvx::sessions::testing::RecordingSessionController> sessions_ =
      std::make_shared<hvx::sessions::testing::RecordingSessionController>();
  std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> tunnel_ =
      std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  std::shared_ptr<AllocatorRecordingDelivery> delivery_ = std::make_shared<AllocatorRecordingDelivery>();
  std::shared_ptr<AllocatorScriptedPeers> peers_ = std::make_shared<AllocatorScriptedPeers>();
  std::shared_ptr<AllocatorImpl> allocator_;
};

// The tokens of two different devices. Tests compare them whole to tell which device a relay
// session belongs to.
const hvx::Data kAllocatorTokenB{0xB0, 0xB1};
const hvx::Data kAllocatorTokenC{0xC0, 0xC1};

}  // namespace

// The request ID in this payload was never issued by the allocator, so the response is handled as
// the recipient's. It must be held back until the local side accepts the session.
TEST_F(TrexaAllocatorResponsesTest, RecipientResponseWaitsForAcceptanceAndASecondIsADuplicate) {
  std::shared_ptr<AllocatorRecordingSession> session = addSession(kAllocatorSessionID);
  const hvx::ValueDictionary payload = allocatorResponse("11111111-2222-4333-8444-555555555555", kAllocatorSessionID,
                                                         kAllocatorRelayA);
  push(payload);
  EXPECT_EQ(logged("is for recipient."), 1u);
  EXPECT_EQ(logged("recipient waits for session acceptance"), 1u);
  // The session is already registered, so an empty list here means the allocator waited, not that
  // it failed to find the session.
  EXPECT_TRUE(session->connected.empty());
  push(payload);
  EXPECT_EQ(logged("detected duplicate response. Ignore it."), 1u);

  // Acceptance releases the stored response. The duplicate push before it must not add a second
  // connection, hence exactly one.
  allocator_->requestAllocationForRecipient(std::string(kAllocatorSessionID));
  ASSERT_EQ(session->connected.size(), 1u);
  const hvx::ValueDictionary& info = session->connected.front();
  EXPECT_EQ(info.find("IsInitiator")->boolValue(), false);
  // The relay session ID arrives as raw bytes but is handed to the session as text.
  EXPECT_EQ(*info.find("txsi")->stringValue(), kAllocatorRelayA);
  EXPECT_EQ(info.find("txp")->int64Value(), 3478);
  // The stored response carries the relay protocol version: a link refuses a session without it.
  ASSERT_NE(info.find("txpv"), nullptr);
  EXPECT_EQ(info.find("txpv")->int64Value(), 1);

  // Once accepted, a further allocation connects at once.
  push(allocatorResponse("22222222-2222-4333-8444-555555555555", kAllocatorSessionID, kAllocatorRelayB));
  // A new request ID and a new relay session make this a fresh allocation and not a duplicate. The
  // session is already accepted, so the count goes from 1 to 2 with no further call.
  ASSERT_EQ(session->connected.size(), 2u);
  ASSERT_NE(session->connected.back().find("txpv"), nullptr);
  EXPECT_EQ(session->connected.back().find("txpv")->int64Value(), 1);
}

// The reverse order of the previous test: acceptance comes first and finds nothing to connect, but
// is remembered, so the response that follows connects without waiting.
TEST_F(TrexaAllocatorResponsesTest, AcceptanceWithoutStoredResponseOnlyMarksTheSession) {
  std::shared_ptr<AllocatorRecordingSession> session = addSession(kAllocatorSessionID);
  allocator_->requestAllocationForRecipient(std::string(kAllocatorSessionID));
  EXPECT_EQ(logged("there's no pending TX allocation"), 1u);
  push(allocatorResponse("11111111-2222-4333-8444-555555555555", kAllocatorSessionID, kAllocatorRelayA));
  EXPECT_EQ(session->connected.size(), 1u);
}

// The initiator's path: a sent request, then the peer's acceptance with its push token, then the
// response. The relay session is marked as accepted because the token in "qal" equals the accepted
// one.
TEST_F(TrexaAllocatorResponsesTest, InitiatorResponseConnectsAndMarksTheAcceptedRelaySession) {
  std::shared_ptr<AllocatorRecordingSession> session = addSession(kAllocatorSessionID);
  const std::string requestID = sendRequest(kAllocatorSessionID, kAllocatorTokenB);
  EXPECT_EQ(allocator_->requestIDToSession().at(requestID), kAllocatorSessionID);
  // Set before the response arrives, so the allocator must remember the token and match it once
  // the relay session is known.
  allocator_->setInitiatorsAcceptedTokenPushToken(std::string(kAllocatorSessionID), kAllocatorTokenB);

  hvx::ValueDictionary payload = allocatorResponse(requestID, kAllocatorSessionID, kAllocatorRelayA);
  payload.set("qal", hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(kAllocatorTokenB)}})}));
  push(payload);
  ASSERT_EQ(session->connected.size(), 1u);
  EXPECT_EQ(session->connected.front().find("IsInitiator")->boolValue(), true);
  EXPECT_EQ(session->accepted, std::vector<std::string>{kAllocatorRelayA});
  // A handled response uses up its request entry, while the link between push token and relay
  // session stays available for later lookups.
  EXPECT_FALSE(allocator_->requestIDToSession().count(requestID));
  EXPECT_EQ(allocator_->getRelaySessionIDForHVXSessionIDPushToken(kAllocatorSessionID, kAllocatorTokenB),
            kAllocatorRelayA);

  // A second relay session for another device: connects, unmarked.
  hvx::ValueDictionary other = allocatorResponse(requestID, kAllocatorSessionID, kAllocatorRelayB);
  // Token C is not the accepted token B. The link is still opened, taking `connected` to 2, but
  // `accepted` stays at 1.
  other.set("qal", hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(kAllocatorTokenC)}})}));
  push(other);
  EXPECT_EQ(session->connected.size(), 2u);
  EXPECT_EQ(session->accepted.size(), 1u);
}

// Without "qal" the initiator can't tell which device the allocation is for, so no link is opened.
// The second push shows that the response was kept all the same: it is reported as a duplicate.
TEST_F(TrexaAllocatorResponsesTest, InitiatorResponseWithoutStatusListIsStoredButNotConnected) {
  std::shared_ptr<AllocatorRecordingSession> session = addSession(kAllocatorSessionID);
  const std::string requestID = sendRequest(kAllocatorSessionID, kAllocatorTokenB);
  const hvx::ValueDictionary payload = allocatorResponse(requestID, kAllocatorSessionID, kAllocatorRelayA);
  push(payload);
  EXPECT_EQ(logged("missing allocation status result for initiator"), 1u);
  EXPECT_TRUE(session->connected.empty());
  push(payload);
  EXPECT_EQ(logged("detected duplicate response. Ignore it."), 1u);
}

// No session is registered for the paired device's ID: its response goes to the tunnel controller
// instead of a session, with the option that forces the relay.
TEST_F(TrexaAllocatorResponsesTest, DefaultPairedDeviceResponseGoesToTheTunnelWithForcedRelay) {
  const std::string paired(kHVXDefaultPairedDeviceID);
  const std::string requestID = sendRequest(paired, kAllocatorTokenB);
  hvx::ValueDictionary payload = allocatorResponse(requestID, paired, kAllocatorRelayA);
  payload.set("qal", hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(kAllocatorTokenB)}})}));
  push(payload);
  EXPECT_EQ(logged("bring up GlobalLink link for cloud messaging"), 1u);
  ASSERT_EQ(tunnel_->defaultGlobalLinkConnects.size(), 1u);
  EXPECT_EQ(tunnel_->defaultGlobalLinkConnects.front().find("HVXGlobalLinkOptionForceRelay")->boolValue(), true);
  EXPECT_FALSE(allocator_->requestIDToSession().count(requestID));
  push(payload);
  EXPECT_EQ(logged("detected duplicate response. Ignore it."), 1u);
  // The repeated response must not bring the link up twice, so the count stays at 1.
  EXPECT_EQ(tunnel_->defaultGlobalLinkConnects.size(), 1u);
}

// Pushes that change nothing: each logs its one line.
TEST_F(TrexaAllocatorResponsesTest, StatusUnexpectedAndIncompletePushesOnlyLog) {
  // `line` is the text expected in exactly one log record for that payload.
  struct Case {
    hvx::ValueDictionary payload;
    const char* line;
  };
  hvx::ValueDictionary withoutU = allocatorResponse("11111111-2222-4333-8444-555555555555", kAllocatorSessionID,
                                                    kAllocatorRelayA);
  withoutU.erase("U");
  // Starts from the copy that lacks "U" and puts a 16-byte value back, so the only thing wrong is
  // "qids" with 8 bytes, where a UUID needs 16. This separates a malformed session ID from a
  // missing request ID.
  hvx::ValueDictionary shortQids = withoutU;
  shortQids.set("U", hvx::Value(hvx::Data(16, 1)));
  shortQids.set("qids", hvx::Value(hvx::Data(8, 1)));
  const std::vector<Case> cases = {
      {{{"c", hvx::Value(int64_t{255})},
        {"s", hvx::Value(int64_t{5041})},
        {"p", hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(hvx::Data(32, 0xAB))}})}},
       "Failed to allocate TX for recipient with token"},
      {{{"c", hvx::Value(int64_t{201})}}, "received an unexpected message"},
      {withoutU, "failed to compose a TX sessionInfo dict"},
      {shortQids, "failed to compose a TX sessionInfo dict"},
  };
  for (const Case& c : cases) {
    // Two cases expect the same line, so the records of the case before must be gone for the count
    // of one to mean anything.
    sink_->clear();
    // The 201 push is handed straight to the allocator as listener, followed by the same engine
    // run that `push` does. The other payloads take the usual route.
    if (c.payload.find("c")->int64Value() == 201) {
      HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName))
          ->deliverPushToListenerForTesting(allocator_.get(), c.payload, "com.vexlo.hvx.trexa");
      engine_.runReady();
    } else {
      push(c.payload);
    }
    EXPECT_EQ(logged(c.line), 1u) << c.line;
    // None of these pushes may leave an allocation entry behind, even where the payload names the
    // session.
    EXPECT_FALSE(allocator_->_findAllocationListForSessionID(kAllocatorSessionID)) << c.line;
  }
  // The status line shows the token only truncated.
  EXPECT_EQ(logged(PXStringFromBaseData(hvx::Data(32, 0xAB))), 0u);
}

// A failed status is logged with its number and the allocator's name for it.
TEST_F(TrexaAllocatorResponsesTest, StatusPushesAreLoggedByName) {
  // 5002 lies between known codes and -1 is outside them; both must fall back to the unknown name
  // instead of borrowing a neighbour's.
  const std::vector<std::pair<int64_t, const char*>> statuses = {
      {5001, "ServerInternalError"}, {5003, "BadRequest"},         {5004, "ServerBusy"},
      {5008, "MissingRequiredKey"},  {5041, "BadSessionToken"},    {5042, "ExpiredSessionToken"},
      {5002, "Unknown status"},      {-1, "Unknown status"},
  };
  for (const auto& [status, name] : statuses) {
    SCOPED_TRACE(name);
    sink_->clear();
    push({{"c", hvx::Value(int64_t{255})},
          {"s", hvx::Value(status)},
          {"p", hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(hvx::Data(32, 0xAB))}})}});
    // The number is logged as unsigned, so the expected text needs the same cast: 5041 stays 5041,
    // but -1 becomes 18446744073709551615.
    EXPECT_EQ(logged(std::string("with error ") + std::to_string(static_cast<uint64_t>(status)) + " (" + name + ")"), 1u);
  }
  // Success is no failure: nothing is logged of it.
  sink_->clear();
  push({{"c", hvx::Value(int64_t{255})}, {"s", hvx::Value(int64_t{0})}, {"p", hvx::Value(hvx::ValueDictionary{})}});
  EXPECT_EQ(logged("Failed to allocate TX"), 0u);
}

// Invalidation is deferred: the entry is still there right after the call and goes only when the
// engine runs. Callers must not count on the tables being empty when `invalidateSession` returns.
TEST_F(TrexaAllocatorResponsesTest, InvalidateSessionClearsTablesOnALaterTurn) {
  const std::string requestID = sendRequest(kAllocatorSessionID, kAllocatorTokenB);
  allocator_->invalidateSession(kAllocatorSessionID);
  EXPECT_TRUE(allocator_->_findAllocationListForSessionID(kAllocatorSessionID));
  engine_.runReady();
  EXPECT_FALSE(allocator_->_findAllocationListForSessionID(kAllocatorSessionID));
  EXPECT_FALSE(allocator_->requestIDToSession().count(requestID));
  // The record's own pass later finds nothing to do.
  engine_.advance(120);
  EXPECT_FALSE(allocator_->_findAllocationListForSessionID(kAllocatorSessionID));
}

// With no response, the entry is removed by a timed pass. Advancing by 121 goes just beyond the
// 120 that the invalidation test uses for the same pass.
TEST_F(TrexaAllocatorResponsesTest, RequestWithoutResponseIsForgottenAfterItsPurge) {
  sendRequest(kAllocatorSessionID, kAllocatorTokenB);
  engine_.advance(121);
  EXPECT_FALSE(allocator_->_findAllocationListForSessionID(kAllocatorSessionID));
}

// Removal also takes effect after an engine run. The delivery then returns 0, as the allocator no
// longer listens for the push.
TEST_F(TrexaAllocatorResponsesTest, DisableRemovesTheListener) {
  allocator_->enablePushHandler(false);
  engine_.runReady();
  EXPECT_FALSE(allocator_->isListening());
  EXPECT_EQ(HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName))
                ->deliverPushForTesting(allocatorResponse("11111111-2222-4333-8444-555555555555",
                                                          kAllocatorSessionID, kAllocatorRelayA),
                                        "com.vexlo.hvx.trexa"),
            0u);
}

// ---- requests ----

namespace {

using TrexaAllocatorRequestsTest = TrexaAllocatorResponsesTest;

// Collects every call of the ready handler, including one without an error, which is stored as an
// empty optional. An empty `errors` therefore means the handler was not called at all.
struct AllocatorOutcome {
  std::vector<std::optional<HVXError>> errors;
  // The handler captures `this`, so the outcome object must stay alive, and stay where it is, for
  // as long as the allocator may call it.
  HVXTrexaAllocator::ConnectReadyHandler handler() {
    return [this](const std::optional<HVXError>& error) { errors.push_back(error); };
  }
};

}  // namespace

// The scripted devices hold tokens B and C under the first URI and B again under the second. Of
// the three entries one is skipped, which leaves two recipients in a single message.
TEST_F(TrexaAllocatorRequestsTest, SameTokenUnderTwoURIsGivesOneDestination) {
  peers_->devices["mailto:b@example.com"] = {{hvx::Data{1}, hvx::Data{2}}, {kAllocatorTokenB, kAllocatorTokenC}, {}, {}};
  peers_->devices["tel:+15550001"] = {{hvx::Data{3}}, {kAllocatorTokenB}, {}, {}};
  allocator_->setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      {"mailto:b@example.com", "tel:+15550001"}, std::string(kAllocatorSessionID), hvx::Data{0xCE},
      std::string("mailto:a@example.com"), "com.vexlo.svc", std::nullopt, nullptr);
  // Checked without running the engine, because the scripted lookup and the recording delivery
  // both complete inside the call.
  ASSERT_EQ(delivery_->sent.size(), 1u);
  EXPECT_EQ(logged("Skipping duplicate token"), 1u);
  const std::shared_ptr<HVXTrexaAllocateMessage>& sent = delivery_->sent.front();
  ASSERT_TRUE(sent->recipients);
  EXPECT_EQ(sent->recipients->size(), 2u);
  EXPECT_EQ(delivery_->topics.front(), "com.vexlo.hvx.trexa");
  EXPECT_EQ(QJUUIDStringFromData(*sent->HVXSessionID), kAllocatorSessionID);
  const hvx::ValueDictionary body = *sent->messageBody();
  EXPECT_EQ(body.size(), 7u);
  EXPECT_TRUE(sent->hasRequiredKeys(nullptr));
  // The request is already registered when the message goes out, so a response can be matched
  // however soon it arrives.
  EXPECT_EQ(allocator_->requestIDToSession().at(*sent->requestIDStr), kAllocatorSessionID);
}

// The "t" option narrows the devices found to one expected push token. Cases that end without a
// recipient report 7001, while a failed lookup passes on its own code.
TEST_F(TrexaAllocatorRequestsTest, ExpectedTokenFiltersAndErrorsReachTheHandler) {
  peers_->devices["mailto:b@example.com"] = {{hvx::Data{1}, hvx::Data{2}}, {kAllocatorTokenB, kAllocatorTokenC}, {}, {}};
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    hvx::Data expected;
    bool lookupSucceeds;
    size_t sends;
    // No code means that the handler must stay silent: sending the request is not yet a ready
    // connection.
    std::optional<int64_t> code;
  };
  const std::vector<Case> cases = {
      {"expected token kept", {"mailto:b@example.com"}, kAllocatorTokenC, true, 1, std::nullopt},
      {"expected token unknown", {"mailto:b@example.com"}, hvx::Data{0xEE}, true, 0, 7001},
      {"no recipients", {}, kAllocatorTokenC, true, 0, 7001},
      {"lookup failed", {"mailto:b@example.com"}, kAllocatorTokenC, false, 0, 3},
  };
  for (const Case& c : cases) {
    // The fixture is shared by all cases, so earlier sends must be dropped and the lookup outcome
    // set again for each.
    delivery_->sent.clear();
    peers_->success = c.lookupSucceeds;
    AllocatorOutcome outcome;
    allocator_->setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
        c.uris, std::string(kAllocatorSessionID), hvx::Data{0xCE}, std::string("mailto:a@example.com"),
        "com.vexlo.svc", hvx::ValueDictionary{{"t", hvx::Value(c.expected)}}, outcome.handler());
    ASSERT_EQ(delivery_->sent.size(), c.sends) << c.name;
    if (c.sends) {
      ASSERT_EQ(delivery_->sent.front()->recipients->size(), 1u);
      // The null check comes first in the condition, so a missing token fails the expectation
      // without being dereferenced.
      EXPECT_EQ(delivery_->sent.front()->recipients->front().find("t")->dataValue() != nullptr &&
                    *delivery_->sent.front()->recipients->front().find("t")->dataValue() == c.expected,
                true)
          << c.name;
    }
    if (c.code) {
      ASSERT_EQ(outcome.errors.size(), 1u) << c.name;
      ASSERT_TRUE(outcome.errors.front()) << c.name;
      EXPECT_EQ(outcome.errors.front()->code(), *c.code) << c.name;
    } else {
      EXPECT_TRUE(outcome.errors.empty()) << c.name;
    }
  }
}

// The first call has no identity, the second no session ID. Both end before the lookup, as the
// empty query list shows, and the handler gets neither an error nor a success.
TEST_F(TrexaAllocatorRequestsTest, UnregisteredAccountOrMissingSessionSendsNothingAndCallsNoHandler) {
  AllocatorOutcome outcome;
  allocator_->setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      {"mailto:b@example.com"}, std::string(kAllocatorSessionID), std::nullopt, std::string("mailto:a@example.com"),
      "com.vexlo.svc", std::nullopt, outcome.handler());
  allocator_->setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      {"mailto:b@example.com"}, std::nullopt, hvx::Data{1}, std::string("mailto:a@example.com"), "com.vexlo.svc",
      std::nullopt, outcome.handler());
  EXPECT_TRUE(delivery_->sent.empty());
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_TRUE(peers_->queries.empty());
}

// The fixture sets up no default paired device, so the request ends at once with its own code,
// distinct from the 7001 for missing recipients.
TEST_F(TrexaAllocatorRequestsTest, NoDefaultPairedDeviceAnswers7002) {
  AllocatorOutcome outcome;
  allocator_->setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(std::nullopt, outcome.handler());
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors.front()->code(), 7002);
  EXPECT_TRUE(delivery_->sent.empty());
}

// The existing relay is described in the body only if address, token and key are all given. The
// key itself is never sent: an HMAC made from it and the token goes out under "txs".
TEST_F(TrexaAllocatorRequestsTest, ProviderAndExistingRelayOptionsShapeTheBody) {
  hvx::Value::Array destinations{hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(kAllocatorTokenB)}})};
  struct Case {
    int64_t provider;
    hvx::ValueDictionary options;
    std::optional<int64_t> sentProvider;
    bool existing;
  };
  const hvx::ValueDictionary withKey{{"txip", hvx::Value(hvx::Data{1, 2, 3, 4})},
                                     {"txst", hvx::Value(hvx::Data{5})},
                                     {"txsk", hvx::Value(hvx::Data{6})}};
  hvx::ValueDictionary withoutKey = withKey;
  // Address and token alone are not enough. Without the key there is nothing to compute "txs"
  // from, so none of the relay fields may appear as a group.
  withoutKey.erase("txsk");
  const std::vector<Case> cases = {{3, withKey, std::nullopt, true}, {2, withoutKey, 2, false}};
  for (const Case& c : cases) {
    // The provider is read from the preferences when the request is built, so it has to be written
    // before the call. In these cases 2 is sent as "txpr" and 3 leaves the field out.
    ASSERT_TRUE(QLSetAppIntForKey("TrexaServerProvider", c.provider));
    delivery_->sent.clear();
    allocator_->_setupAllocationFromURISessionIDOptionsConnectReadyHandler(destinations, "mailto:a@example.com",
                                                                          kAllocatorSessionID, c.options, nullptr);
    ASSERT_EQ(delivery_->sent.size(), 1u);
    const hvx::ValueDictionary body = *delivery_->sent.front()->messageBody();
    EXPECT_EQ(body.find("txpr") ? body.find("txpr")->int64Value() : std::nullopt, c.sentProvider);
    EXPECT_EQ(body.contains("txip") && body.contains("txst") && body.contains("txs"), c.existing);
    EXPECT_FALSE(body.contains("txsk"));
    if (c.existing) {
      // Worked value: the key is the single byte 6 and the token the single byte 5, so the body
      // must hold the HMAC-SHA256 of exactly these two.
      EXPECT_EQ(*body.find("txs")->dataValue(), *hvx::crypto::hmacSHA256(hvx::Data{6}, hvx::Data{5}));
    }
  }
}

TEST_F(TrexaAllocatorRequestsTest, ExtraAllocationClonesTheFirstRequestOrAnswersNone) {
  // There is no earlier request to copy from yet, so the answer is empty.
  EXPECT_FALSE(allocator_->getAdditionalAllocationForAddressSelfAddressRelaySessionID(kAllocatorSessionID, 0,
                                                                                       std::nullopt));
  std::shared_ptr<AllocatorRecordingSession> session = addSession(kAllocatorSessionID);
  const std::string requestID = sendRequest(kAllocatorSessionID, kAllocatorTokenB);
  hvx::ValueDictionary payload = allocatorResponse(requestID, kAllocatorSessionID, kAllocatorRelayA);
  payload.set("qal", hvx::Value(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(kAllocatorTokenB)}})}));
  push(payload);

  // The session has a request by now, but relay B is not one of its relay sessions, so naming it
  // gives no extra allocation either.
  EXPECT_FALSE(allocator_->getAdditionalAllocationForAddressSelfAddressRelaySessionID(kAllocatorSessionID, 0,
                                                                                       std::string(kAllocatorRelayB)));
  std::optional<std::string> extra = allocator_->getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      kAllocatorSessionID, 0x0100007f, std::string(kAllocatorRelayA));
  ASSERT_TRUE(extra);
  const std::shared_ptr<HVXTrexaAllocateMessage>& sent = delivery_->sent.back();
  // The returned ID is the new request's own, not that of the request it was copied from. The
  // single recipient comes from the first request.
  EXPECT_EQ(sent->requestIDStr, extra);
  EXPECT_EQ(sent->senderExternalIP, (hvx::Data{0x7f, 0, 0, 1}));
  EXPECT_EQ(sent->recipients->size(), 1u);

  // Its response is an auxiliary connection that carries the own address.
  hvx::ValueDictionary auxiliary = allocatorResponse(*extra, kAllocatorSessionID, kAllocatorRelayB);
  // Reuses the first response's status list, so the extra allocation is reported for the same
  // device, token B.
  auxiliary.set("qal", payload.find("qal") ? *payload.find("qal") : hvx::Value());
  push(auxiliary);
  ASSERT_EQ(session->connected.size(), 2u);
  // The own address given with the extra request comes back under "qsi" in the session info,
  // although the response itself doesn't contain it. The allocator must therefore keep it with the
  // request.
  EXPECT_EQ(*session->connected.back().find("qsi")->dataValue(), (hvx::Data{0x7f, 0, 0, 1}));
}

// The fixed relay needs an ID, a token, a key and an address with a usable port. With none of them
// set, parsing gives nothing.
TEST_F(TrexaAllocatorRequestsTest, FixedSettingsParseOnlyWhenComplete) {
  EXPECT_FALSE(AllocatorImpl::_parseTrexaDefaults());
  ASSERT_TRUE(QLSetAppValueForKey("FixedTrexaSessionID", hvx::Value("mZmZmYiIR3eGZlVVVVVVVQ==")));
  ASSERT_TRUE(QLSetAppValueForKey("FixedTrexaSessionToken", hvx::Value("AQID")));
  ASSERT_TRUE(QLSetAppValueForKey("FixedTrexaSessionKey", hvx::Value("BAUG")));
  struct Case {
    const char* address;
    bool parses;
    size_t missingLines;
  };
  // Only port 0 logs the missing-settings line; an address without a port and a host that can't be
  // used give up without it. The valid address must stay last, because the rest of the test relies
  // on the preference it leaves behind.
  const std::vector<Case> cases = {
      {"127.0.0.1", false, 0}, {"127.0.0.1:0", false, 1}, {"nowhere:3478", false, 0}, {"127.0.0.1:3478", true, 0}};
  for (const Case& c : cases) {
    sink_->clear();
    ASSERT_TRUE(QLSetAppValueForKey("FixedTrexaServerAddress", hvx::Value(c.address)));
    std::optional<hvx::ValueDictionary> fixed = AllocatorImpl::_parseTrexaDefaults();
    EXPECT_EQ(fixed.has_value(), c.parses) << c.address;
    EXPECT_EQ(logged("Missing a defaults for hardcoded TX session info"), c.missingLines) << c.address;
    if (fixed) {
      EXPECT_EQ(*fixed->find("txip")->dataValue(), (hvx::Data{127, 0, 0, 1}));
      EXPECT_EQ(fixed->find("txp")->int64Value(), 3478);
      EXPECT_EQ(*fixed->find("txsi")->stringValue(), kAllocatorRelayA);
    }
  }
  // With fixed settings a session connects at once and nothing is sent.
  std::shared_ptr<AllocatorRecordingSession> session = addSession(kAllocatorSessionID);
  // Uses the fixed settings in place of a request: the session connects within this call, as
  // initiator, with no peer devices scripted and no engine run.
  allocator_->setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      {"mailto:b@example.com"}, std::string(kAllocatorSessionID), hvx::Data{1}, std::string("mailto:a@example.com"),
      "com.vexlo.svc", std::nullopt, nullptr);
  EXPECT_TRUE(delivery_->sent.empty());
  ASSERT_EQ(session->connected.size(), 1u);
  EXPECT_EQ(session->connected.front().find("IsInitiator")->boolValue(), true);
}
