// The messages an invitation session sends: each operation's class, setters, addressing and
// bookkeeping, the body decoded as the recipient's push (the service forwards the sender's keys
// and drops its addressing), each check chain stopping at each of its checks, the cancel's
// look-up under the server's name and its bounded retry, the generic message's types and the
// time-out override.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"

namespace {

using SendTestSession = hvx::relaytest::HVXDInvitationSession;

const hvx::Data kSendTestOwnToken = {0x70, 0x71};
const hvx::Data kSendTestPeerToken = {0xb1, 0xb2};
// The second device of the same person. Its token differs from the first one's, so a test can tell
// which device a message addresses.
const hvx::Data kSendTestOtherToken = {0xc1};
const std::string kSendTestConference = "0A0B0C";
// The bytes that kSendTestConference gives when read as hex, expected wherever a message takes its
// session token from the conference ID.
const hvx::Data kSendTestConferenceToken = {0x0a, 0x0b, 0x0c};
const std::string kSendTestPerson = "peer@example.com";

// Packs a dictionary as binary plist bytes, the form in which the conference and response data sit
// inside the outer properties. A dictionary that can't be encoded is not handled, so pass plist
// types.
hvx::Value sendTestPlist(const hvx::ValueDictionary& dictionary) {
  return hvx::Value(*hvx::BinaryPlistWriter::encode(hvx::Value(dictionary)).bytes);
}

// What the invitation service pushes to a recipient: the sender's keys with the command, its
// own addressing left out.
hvx::ValueDictionary sendTestPushed(const HVXInvitationMessage& message) {
  // Starts empty and copies key by key, so a new sender key reaches the decoders without a change
  // here, while a new addressing key has to be added to the skip list below.
  hvx::ValueDictionary pushed;
  const hvx::ValueDictionary body = *message.messageBody();
  for (const auto& [key, value] : body) {
    if (key == "peers" || key == "target-id" || key == "target-token" || key == "region" || key == "peer-media") continue;
    pushed.set(key, value);
  }
  // The command is taken from the message object and set last, so it wins over any "c" the body
  // might hold.
  pushed.set("c", hvx::Value(message.command()));
  return pushed;
}

template <typename T>
std::any sendTestInfo(const HVXBaseMessage& message, const std::string& key) {
  // A missing dictionary and a missing key both give an empty any. Callers can test has_value()
  // for presence, while an any_cast on an empty result throws and fails the test.
  if (!message.userInfo()) return {};
  auto found = message.userInfo()->find(key);
  return found == message.userInfo()->end() ? std::any() : found->second;
}

// The tests call an operation on session_ and read the result from sent(), the delivery's list of
// held messages. Many then turn that message into a push with sendTestPushed and run the matching
// decoder on it, so that sender and recipient are checked against each other. Tests that send
// several times clear the list between sends, because last() looks only at the newest entry.
class InvitationSessionSendFixture : public ::testing::Test {
 public:
  void SetUp() override {
    account_ = world_.addAccount("A1", "+15550100001");
    world_.ownPushToken = kSendTestOwnToken;
    // The session runs under "SESSION" while the peers below are filed under kSendTestConference.
    // Tests therefore pass the conference explicitly, or map a token to link the two names.
    session_ = world_.makeSession("SESSION", "A1");
    // Two devices share one canonical ID, that of kSendTestPerson. A cancel is expected to reach
    // both, an answer just one of them.
    world_.registry->peerMaps().setPeerInfoPeersConferenceID(
        "A1",
        hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("PEER-1")},
                                                          {"push-token", hvx::Value(kSendTestPeerToken)},
                                                          {"canonical-id", hvx::Value("mailto:peer@example.com")}}),
                          hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("PEER-2")},
                                                          {"push-token", hvx::Value(kSendTestOtherToken)},
                                                          {"canonical-id", hvx::Value("mailto:peer@example.com")}})},
        kSendTestConference);
  }
  // Makes the account one of type 1 whose caller identity passes (or not) the alias check.
  void makeAccountBased(bool withCert, std::vector<std::string> uris = {"mailto:me@example.com"}) {
    // Type 1 is what brings the certificate and the caller URI into the checks: with type 0 the
    // sends pass although no registration record is set.
    account_->accountTypeValue = 1;
    account_->loginIDValue = "me@example.com";
    account_->aliasesValue = {"me@example.com"};
    account_->primaryRegistrationValue = HVXVexloRegistration::init();
    // An empty list leaves the account without a caller URI, which is how a test makes the alias
    // check fail while the certificate is in place.
    account_->primaryRegistrationValue->setUris(uris);
    // Cleared explicitly when no certificate is wanted, so a record left by an earlier call can't
    // satisfy the check.
    world_.registrations->record = withCert ? HVXVexloRegistration::init() : nullptr;
    if (withCert) world_.registrations->record->setRegistrationCert(hvx::Data{0xce});
  }
  // Returned by reference, so that sent().clear() empties the delivery's own list.
  std::vector<std::shared_ptr<HVXBaseMessage>>& sent() { return world_.delivery->held; }
  template <typename T>
  std::shared_ptr<T> last() {
    // Null for an empty list and for a newest message of another class. A test that expects a
    // refusal can therefore compare with null once the list has been cleared.
    return sent().empty() ? nullptr : std::dynamic_pointer_cast<T>(sent().back());
  }
  hvx::ValueDictionary initiateProperties(std::optional<bool> audio = std::nullopt) {
    // These keys go inside the encoded conference data, whereas the audio flag is added outside
    // it, next to the plist.
    hvx::ValueDictionary conference{{std::string(HVXVQPropertyICEData), hvx::Value(hvx::Data{0xb0})},
                                    {std::string(HVXVQPropertyNATType), hvx::Value(3)},
                                    {std::string(HVXVQPropertyNATIP), hvx::Value(hvx::Data{10, 0, 0, 1})},
                                    {std::string(HVXVQPropertySKEData), hvx::Value(hvx::Data{0x5e})},
                                    {std::string(HVXVQPropertySessionID), hvx::Value(42)},
                                    {std::string(HVXVQPropertyInviteesList),
                                     hvx::Value(hvx::Value::Array{hvx::Value("Peer@Example.com"),
                                                                  hvx::Value("mailto:peer@example.com"),
                                                                  hvx::Value("+15550100009")})}};
    hvx::ValueDictionary properties{{std::string(HVXVQPropertyConferenceData), sendTestPlist(conference)}};
    // Left out entirely when no value is given, so that a missing flag and an explicit NO can be
    // tested apart.
    if (audio) properties.set(std::string(HVXVQPropertyAudioOnly), hvx::Value(*audio));
    return properties;
  }
  hvx::ValueDictionary respondProperties(std::optional<int64_t> response) {
    // The values differ from those of the initiate, for example NAT type 2 instead of 3 and
    // session ID 7 instead of 42, so a mix-up of the two kinds of data shows.
    hvx::ValueDictionary answer{{std::string(HVXVQPropertyICEData), hvx::Value(hvx::Data{0xa0})},
                                {std::string(HVXVQPropertyNATType), hvx::Value(2)},
                                {std::string(HVXVQPropertySessionID), hvx::Value(7)},
                                {std::string(HVXVQPropertySKEData), hvx::Value(hvx::Data{0x5f})},
                                {std::string(HVXVQPropertyPeerICEData), hvx::Value(hvx::Data{0xb0})}};
    hvx::ValueDictionary properties{{std::string(HVXVQPropertyResponseData), sendTestPlist(answer)},
                                    {std::string(HVXVQPropertyHasReinitiateCapability), hvx::Value(1)}};
    // No response key at all is a case of its own, and is expected to count as an accept.
    if (response) properties.set(std::string(HVXVQPropertyResponse), hvx::Value(*response));
    return properties;
  }

  hvx::relaytest::testing::RelayTestSessionsWorld world_;
  std::shared_ptr<hvx::testing::FakeAccount> account_;  // the session's
  std::shared_ptr<SendTestSession> session_;
};

}  // namespace

TEST_F(InvitationSessionSendFixture, AnInitiateDecodesAsTheRecipientsInitiate) {
  // An account of type 1 with a certificate and a URI is needed here, because the test checks both
  // the certificate on the message and the caller URI the recipient sees.
  makeAccountBased(true);
  session_->requestVCWithPersonPropertiesConference(kSendTestPerson, initiateProperties(true), "SESSION");
  auto initiate = last<HVXInitiateMessage>();
  ASSERT_NE(initiate, nullptr);
  EXPECT_EQ(initiate->command(), 1);
  EXPECT_EQ(initiate->topic(), "com.vexlo.private.kq") << "audio only: call type 1";
  EXPECT_EQ(initiate->sessionToken(), std::nullopt) << "a fresh initiate carries no token";
  EXPECT_EQ(initiate->idCertificate(), hvx::Data{0xce});
  EXPECT_EQ(initiate->peers(), (hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"raw-id", hvx::Value("mailto:peer@example.com")}}),
                                                  hvx::Value(hvx::ValueDictionary{{"raw-id", hvx::Value("tel:+15550100009")}})}))
      << "the same person twice is one entry";
  // The user info keeps the person as the caller wrote it, without the prefix that the peers entry
  // has.
  EXPECT_EQ(std::any_cast<std::string>(sendTestInfo<std::string>(*initiate, "ID")), kSendTestPerson);
  EXPECT_EQ(std::any_cast<int64_t>(sendTestInfo<int64_t>(*initiate, "sessionID")), 42);
  EXPECT_TRUE(sendTestInfo<double>(*initiate, "sendDate").has_value());

  hvx::ValueDictionary pushed = sendTestPushed(*initiate);
  // Set by the test in the recipient's place. The decoder must hand it back unchanged as myID.
  pushed.set("i", hvx::Value("P:+15550100009"));
  HVXInvitationInitiateArguments a;
  // The decoder returns an optional error, so nullopt means success. The arguments are read only
  // after that.
  ASSERT_EQ(hvx::relaytest::decodeInvitationInitiate(pushed, "com.vexlo.private.kq", a), std::nullopt);
  EXPECT_EQ(a.myID, hvx::Value("P:+15550100009"));
  EXPECT_EQ(a.peerID, hvx::Value("mailto:me@example.com")) << "the sender's caller URI";
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerPushToken), kSendTestOwnToken);
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerBlob), hvx::Data{0xb0});
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerNatIP), (hvx::Data{10, 0, 0, 1}));
  EXPECT_EQ(a.peerNATType, 3);
  EXPECT_EQ(HVXInvitationClientInfoGetSessionID(a.clientInfo).value, 42u);
  // The audio flag was given outside the plist and the session ID inside it. Both must end up in
  // the one client info.
  EXPECT_EQ(HVXInvitationClientInfoGetAudioOnly(a.clientInfo).value, 1u);
  // The initiate's properties don't mention this capability, so the sending side adds it by
  // itself.
  EXPECT_TRUE(HVXInvitationClientInfoGetHasReinitiateCapability(a.clientInfo).value);
  EXPECT_FALSE(HVXInvitationClientInfoGetIsReinitiate(a.clientInfo).value);
  // The key exchange data is the SKE data from the conference plist, moved to the client info.
  EXPECT_EQ(HVXInvitationClientInfoGetKeyExchangeData(a.clientInfo).value, hvx::Value(hvx::Data{0x5e}));
}

TEST_F(InvitationSessionSendFixture, InitiateCallTypesSessionTokensAndReinitiates) {
  // The flag reinitiate is both input and expectation: it decides whether the marker is set and
  // what the recipient must read.
  struct Case {
    const char* name;
    std::optional<bool> audio;
    std::optional<std::string> ongoing;
    bool reinitiate;
    std::string topic;
    std::optional<hvx::Data> token;
  };
  const std::vector<Case> cases = {
      {"no audio flag", std::nullopt, std::nullopt, false, "com.vexlo.qvt", std::nullopt},
      {"audio NO", false, std::nullopt, false, "com.vexlo.qvt", std::nullopt},
      {"an ongoing conference: its token", std::nullopt, "0A0B", true, "com.vexlo.qvt", hvx::Data{0x0a, 0x0b}},
      {"an ongoing conference that is not hex: no token", true, "ConferenceID:X", false, "com.vexlo.private.kq",
       std::nullopt},
  };
  for (const Case& c : cases) {
    hvx::ValueDictionary properties = initiateProperties(c.audio);
    // The initiate takes its token from this property and not from the "SESSION" argument: "0A0B"
    // gives the bytes 0a 0b, while "ConferenceID:X" can't be read as hex and gives none.
    if (c.ongoing) properties.set(std::string(HVXVQPropertyOngoingConferenceID), hvx::Value(*c.ongoing));
    // The marker's value is false on purpose. A sender that read the value instead of testing for
    // the key would fail the third case.
    if (c.reinitiate) properties.set(std::string(HVXVQPropertyCallIsReinitiate), hvx::Value(false));
    session_->requestVCWithPersonPropertiesConference(kSendTestPerson, properties, "SESSION");
    auto initiate = last<HVXInitiateMessage>();
    ASSERT_NE(initiate, nullptr) << c.name;
    EXPECT_EQ(initiate->topic(), c.topic) << c.name;
    EXPECT_EQ(initiate->sessionToken(), c.token) << c.name;
    EXPECT_EQ(HVXInvitationClientInfoGetIsReinitiate(hvx::Value(*initiate->clientInfo())).value, c.reinitiate)
        << c.name << ": only the marker's presence counts";
    // Without this, a case that sent nothing would be judged by the message of the case before it.
    sent().clear();
  }
}

TEST_F(InvitationSessionSendFixture, RespondAcceptsDeclinesOrAnswersBusy) {
  struct Case {
    std::optional<int64_t> response;
    int64_t command;
    std::optional<int64_t> reason;
  };
  // A missing response and 0 both give command 2, the accept, with no reason. Any other response
  // tried gives command 3, the reject, with that response as its reason, so 2 becomes reason 2.
  const std::vector<Case> cases = {{std::nullopt, 2, std::nullopt}, {0, 2, std::nullopt}, {1, 3, 1}, {2, 3, 2}};
  for (const Case& c : cases) {
    session_->respondToVCInvitationWithPersonPropertiesConference(kSendTestPerson, respondProperties(c.response),
                                                                  kSendTestConference);
    // The list was cleared after the previous case, so the count also proves that an answer goes
    // to one device and not to both.
    ASSERT_EQ(sent().size(), 1u) << c.response.value_or(-1);
    // Cast to the common base class, because the class sent depends on the case.
    auto message = std::dynamic_pointer_cast<HVXInvitationMessage>(sent().back());
    EXPECT_EQ(message->command(), c.command);
    EXPECT_EQ(message->reason(), c.reason);
    EXPECT_EQ(message->sessionToken(), kSendTestConferenceToken) << "the conference read as hex";
    EXPECT_EQ(message->peerID(), "PEER-2") << "one of the peers of the person";
    EXPECT_EQ(message->peerPushToken(), kSendTestOtherToken);
    EXPECT_EQ(message->selfPushToken(), kSendTestOwnToken);
    // 7 comes from the response plist, which shows that the nested data was decoded and not just
    // passed on.
    EXPECT_EQ(HVXInvitationClientInfoGetSessionID(hvx::Value(*message->clientInfo())).value, 7u);
    EXPECT_TRUE(HVXInvitationClientInfoGetHasReinitiateCapability(hvx::Value(*message->clientInfo())).value);
    sent().clear();
  }
}

TEST_F(InvitationSessionSendFixture, AnAcceptAndARejectDecodeAsTheRecipientsPushes) {
  session_->respondToVCInvitationWithPersonPropertiesConference(kSendTestPerson, respondProperties(0),
                                                                kSendTestConference);
  auto accept = last<HVXAcceptMessage>();
  ASSERT_NE(accept, nullptr);
  // The target token is checked on the message itself, because sendTestPushed drops it as the
  // service does.
  EXPECT_EQ(hvx::Value(*accept->messageBody()).get<hvx::Data>("target-token"), kSendTestOtherToken);
  HVXInvitationAcceptArguments a;
  ASSERT_EQ(hvx::relaytest::decodeInvitationAccept(sendTestPushed(*accept), "com.vexlo.qvt", a), std::nullopt);
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.sessionToken), kSendTestConferenceToken);
  // Seen from the recipient, the sender's own push token is the peer's token, so the two sides
  // swap names here.
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerPushToken), kSendTestOwnToken);
  EXPECT_EQ(*hvx::relaytest::invitationBytes(a.peerBlob), hvx::Data{0xa0});
  EXPECT_EQ(a.peerNATType, 2);
  EXPECT_EQ(HVXInvitationClientInfoGetKeyExchangeData(a.clientInfo).value, hvx::Value(hvx::Data{0x5f}));

  // Calls the plain reject directly, with its token and call type given. Call type 1 must select
  // the private topic, as it does for an audio-only initiate.
  session_->_sendRejectToPeerIDPeerTokenSessionTokenCallTypeReasonClientInfo("PEER-1", kSendTestPeerToken,
                                                                             kSendTestConferenceToken, 1, 2, std::nullopt);
  auto reject = last<HVXRejectMessage>();
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->topic(), "com.vexlo.private.kq");
  // No client info and no person were passed, so the send date is the one entry there should be.
  EXPECT_EQ(reject->userInfo()->size(), 1u) << "only sendDate";
  HVXInvitationRejectArguments r;
  ASSERT_EQ(hvx::relaytest::decodeInvitationReject(sendTestPushed(*reject), "com.vexlo.private.kq", r), std::nullopt);
  EXPECT_EQ(r.reason, 2);
  EXPECT_EQ(*hvx::relaytest::invitationBytes(r.peerPushToken), kSendTestOwnToken);
}

// Each row arranges one account state and then runs all the operations under it. The four flags
// say which of them may send, and the plain reject is expected to send in every row.
TEST_F(InvitationSessionSendFixture, EachChainStopsAtEachOfItsChecks) {
  struct Case {
    const char* name;
    // Takes the fixture as a parameter, so the table can be built first and each row's change
    // applied after the reset in the loop.
    std::function<void(InvitationSessionSendFixture&)> arrange;
    bool initiate, cancel, respond, message;
  };
  const std::vector<Case> cases = {
      {"all pass", [](InvitationSessionSendFixture&) {}, true, true, true, true},
      {"not registered", [](InvitationSessionSendFixture& f) { f.account_->registrationStatusValue = 1; }, false, false,
       false, false},
      {"account-based without certificate", [](InvitationSessionSendFixture& f) { f.makeAccountBased(false); }, false,
       false, false, false},
      {"account-based without caller URI", [](InvitationSessionSendFixture& f) { f.makeAccountBased(true, {}); },
       false, false, false, false},
      {"account-based with both", [](InvitationSessionSendFixture& f) { f.makeAccountBased(true); }, true, true, true,
       true},
  };
  for (const Case& c : cases) {
    // Back to a passing state before each row: the changes of the previous row stay on the shared
    // account otherwise. With type 0, the missing registration record set here does no harm.
    account_->accountTypeValue = 0;
    // Status 5 passes the registration check, and the 1 used by the second row fails it.
    account_->registrationStatusValue = 5;
    world_.registrations->record = nullptr;
    c.arrange(*this);
    sent().clear();
    session_->requestVCWithPersonPropertiesConference(kSendTestPerson, initiateProperties(), "SESSION");
    EXPECT_EQ(last<HVXInitiateMessage>() != nullptr, c.initiate) << c.name;
    sent().clear();
    session_->cancelVCRequestWithPersonPropertiesConference(kSendTestPerson, std::nullopt, kSendTestConference);
    EXPECT_EQ(last<HVXCancelMessage>() != nullptr, c.cancel) << c.name;
    sent().clear();
    session_->respondToVCInvitationWithPersonPropertiesConference(kSendTestPerson, respondProperties(0),
                                                                  kSendTestConference);
    EXPECT_EQ(last<HVXAcceptMessage>() != nullptr, c.respond) << c.name;
    sent().clear();
    session_->sendAVMessageToPersonSessionIDTypeUserInfoConference(kSendTestPerson, 1, 1000, std::nullopt,
                                                                   kSendTestConference);
    EXPECT_EQ(last<HVXSendMessage>() != nullptr, c.message) << c.name;
    sent().clear();
    // Even the unregistered row must send this. The checks belong to the operations that lead to a
    // reject, not to the function that builds and sends it.
    session_->_sendRejectToPeerIDPeerTokenSessionTokenCallTypeReasonClientInfo("PEER-1", kSendTestPeerToken,
                                                                               std::nullopt, 0, 1, std::nullopt);
    EXPECT_NE(last<HVXRejectMessage>(), nullptr) << c.name << ": the plain reject runs no check";
  }
  // The log is not cleared between rows, so both refusals can be looked up once the loop is done.
  EXPECT_TRUE(world_.log->containsText("Device is not registered, failing"));
  EXPECT_TRUE(world_.log->containsText("This conference invitation has bogus alias info!"));
}

TEST_F(InvitationSessionSendFixture, BogusConferencesAndBadPeerIDsStopOnlyTheirChains) {
  sent().clear();
  // A provisional ID is not hex, so an answer could have no session token. It is refused before
  // anything is sent.
  session_->respondToVCInvitationWithPersonPropertiesConference(kSendTestPerson, respondProperties(0),
                                                                "ConferenceID:1234");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(world_.log->containsText("Conference ID is bogus: "));
  // The conference is valid this time, so the chain gets as far as the peer look-up and stops
  // there.
  session_->respondToVCInvitationWithPersonPropertiesConference("nobody@example.com", respondProperties(0),
                                                                kSendTestConference);
  EXPECT_TRUE(sent().empty()) << "no peer mapped for the person";
  EXPECT_TRUE(world_.log->containsText("Bad peer ID supplied for person ID: "));
  // An initiate needs no mapped peer, but the ID must have something left after its prefix: "tel:"
  // leaves an empty string.
  session_->requestVCWithPersonPropertiesConference("tel:", initiateProperties(), "SESSION");
  EXPECT_TRUE(sent().empty()) << "a prefix alone is an empty peer ID";
  // The cancel ends here for want of peers. As no initiate is being sent, no retry is started
  // either.
  session_->cancelVCRequestWithPersonPropertiesConference(kSendTestPerson, std::nullopt, "ConferenceID:1234");
  EXPECT_TRUE(sent().empty()) << "no peers under a provisional key, none in flight";
}

TEST_F(InvitationSessionSendFixture, TheRelayChainChecksAProvisionalConferenceOnlyWithoutAMappedToken) {
  struct Case {
    const char* name;
    std::string conference;
    bool mapToken;
    std::optional<std::string> peerID;
    int64_t status;
    bool passes;
  };
  // The second and third rows differ in the mapped token, and each has its own provisional name,
  // so a mapping made for one can't help the other.
  const std::vector<Case> cases = {
      {"a server conference", kSendTestConference, false, "PEER-1", 5, true},
      {"a provisional one without token", "ConferenceID:A", false, "PEER-1", 5, false},
      {"a provisional one with a token mapped", "ConferenceID:B", true, "PEER-1", 5, true},
      {"no peer ID", kSendTestConference, false, std::nullopt, 5, false},
      {"a prefix alone", kSendTestConference, false, "mailto:", 5, false},
      {"not registered", kSendTestConference, false, "PEER-1", 1, false},
  };
  for (const Case& c : cases) {
    account_->registrationStatusValue = c.status;
    // Mapped before the checks run, since the token is what lets a provisional conference through.
    if (c.mapToken) session_->_setConferenceIDMapForToken(c.conference, kSendTestConferenceToken);
    // The outcome must not depend on the action: for each row, all three give the same result.
    for (int64_t action : {7, 8, 9}) {
      // The check function is called directly, so a false result comes from the chain itself and
      // not from a later step of sending.
      EXPECT_EQ(session_->relayControlChecksPassActionCallTypeConferenceIDWithPersonPropertiesPeerID(
                    action, 0, c.conference, kSendTestPerson, std::nullopt, c.peerID),
                c.passes)
          << c.name << " " << action;
    }
  }
}

TEST_F(InvitationSessionSendFixture, CancelsReachThePeersAndCarryTheReasonOnlyWithSkippedPairs) {
  // The session ID is the one property given, and it must reach the recipient through the client
  // info as 9.
  session_->cancelVCRequestWithPersonPropertiesConference(
      kSendTestPerson, hvx::ValueDictionary{{std::string(HVXVQPropertySessionID), hvx::Value(9)}}, kSendTestConference);
  auto cancel = last<HVXCancelMessage>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->reason(), 0);
  // A cancel goes to both devices of the person in one message, with a peer list instead of a
  // single peer.
  EXPECT_EQ(cancel->peers()->size(), 2u);
  EXPECT_EQ(cancel->selfPushToken(), std::nullopt);
  EXPECT_EQ(cancel->sessionToken(), kSendTestConferenceToken);
  HVXInvitationCancelArguments a;
  ASSERT_EQ(hvx::relaytest::decodeInvitationCancel(sendTestPushed(*cancel), "com.vexlo.qvt", a), std::nullopt);
  EXPECT_EQ(HVXInvitationClientInfoGetSessionID(a.clientInfo).value, 9u);

  // One pair of peer ID and push token, in the same form as a message's peer list. It names the
  // device that must not receive the cancel.
  const hvx::Value::Array answered = HVXInvitationPeerPairList(hvx::Value("PEER-2"), kSendTestOtherToken);
  session_->_cancelOtherInvitesForPeerIDSkipPairsPropertiesConferenceReason("PEER-2", answered, std::nullopt,
                                                                            kSendTestConference, 8);
  cancel = last<HVXCancelMessage>();
  ASSERT_NE(cancel, nullptr);
  // This path passes its reason 8 on, while the ordinary cancel above carried 0.
  EXPECT_EQ(cancel->reason(), 8);
  EXPECT_EQ(cancel->peers(), HVXInvitationPeerPairList(hvx::Value("PEER-1"), kSendTestPeerToken))
      << "the device that answered is skipped";
}

TEST_F(InvitationSessionSendFixture, ACancelFindsPeersKnownOnlyUnderTheServersName) {
  // Links the two names: the token 0a 0b 0c written as hex is "0A0B0C", the key under which the
  // fixture filed the peers. The look-up under "SESSION" alone finds none.
  session_->_setConferenceIDMapForToken("SESSION", kSendTestConferenceToken);
  session_->cancelVCRequestWithPersonPropertiesConference(kSendTestPerson, std::nullopt, "SESSION");
  auto cancel = last<HVXCancelMessage>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->peers()->size(), 2u);
  EXPECT_EQ(cancel->sessionToken(), kSendTestConferenceToken) << "the mapped token";
}

TEST_F(InvitationSessionSendFixture, ACancelWithoutPeersRetriesWhileAnInitiateIsInFlightAndGivesUpAfterFifty) {
  // A conference whose peers the server has not named yet.
  world_.delivery->sending = std::make_shared<HVXInitiateMessage>();
  // The person has no peers yet, but an initiate is being sent that may still bring them, so the
  // cancel is kept and tried again.
  session_->cancelVCRequestWithPersonPropertiesConference("later@example.com", std::nullopt, "0D0E");
  EXPECT_TRUE(sent().empty());
  // Room for five retries at 0.2 s. None of them may send, because there is nobody to address.
  world_.engine.advance(1.0);
  EXPECT_TRUE(sent().empty());
  // The peers turn up while the cancel waits. Each try has to look them up afresh, since a list
  // fixed at the first call would stay empty.
  world_.registry->peerMaps().setPeerInfoPeersConferenceID(
      "A1",
      hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("L")},
                                                        {"push-token", hvx::Value(hvx::Data{0x11})},
                                                        {"canonical-id", hvx::Value("mailto:later@example.com")}})},
      "0D0E");
  world_.engine.advance(0.2);
  ASSERT_EQ(sent().size(), 1u) << "sent once the peers are known";
  // Well past the time of a 50th try: a successful send must end the retries and not be repeated.
  world_.engine.advance(20);
  EXPECT_EQ(sent().size(), 1u);

  sent().clear();
  session_->cancelVCRequestWithPersonPropertiesConference("never@example.com", std::nullopt, "0F0F");
  // The initiate is still being sent, so a new cancel starts its own count. Its 50th try is due at
  // 49 x 0.2 = 9.8 s, just after this point.
  world_.engine.advance(9.7);
  EXPECT_FALSE(world_.log->containsText("giving up the cancel"));
  world_.engine.advance(0.5);
  EXPECT_TRUE(world_.log->containsText("giving up the cancel to <17 chars: neve...> after 50 tries"));
  // Comparing the number of lines catches a further try that logs anything, whatever its text.
  const size_t lines = world_.log->records().size();
  world_.engine.advance(10);
  EXPECT_EQ(world_.log->records().size(), lines) << "no retry after the last";

  world_.delivery->sending = nullptr;
  // The earlier "giving up" line has to go, or the check for its absence below would fail.
  world_.log->clear();
  session_->cancelVCRequestWithPersonPropertiesConference("never@example.com", std::nullopt, "0F0F");
  world_.engine.advance(1);
  EXPECT_TRUE(world_.log->containsText("No peers to send cancel invitation to, ignoring"));
  EXPECT_FALSE(world_.log->containsText("giving up")) << "without an initiate in flight it is dropped at once";
}

TEST_F(InvitationSessionSendFixture, OnlyThreeGenericMessageTypesAreSent) {
  // 1002 and 1499 lie next to accepted values and between 1001 and 1500, so a sender that tested
  // for a range would fail here.
  for (uint32_t type : {1000u, 1001u, 1500u, 1002u, 1499u}) {
    sent().clear();
    session_->sendAVMessageToPersonSessionIDTypeUserInfoConference(
        kSendTestPerson, 5, type, hvx::ValueDictionary{{"k", hvx::Value("v")}}, kSendTestConference);
    const bool expected = type == 1000 || type == 1001 || type == 1500;
    ASSERT_EQ(sent().size(), expected ? 1u : 0u) << type;
    if (!expected) continue;
    auto message = last<HVXSendMessage>();
    // The message type travels as the reason. The recipient's decoder gives it back as the message
    // type.
    EXPECT_EQ(message->reason(), static_cast<int64_t>(type));
    // The user info exists but has no send date, unlike that of an initiate or a reject.
    EXPECT_EQ(message->userInfo()->count("sendDate"), 0u);
    HVXInvitationSendMessageArguments a;
    ASSERT_EQ(hvx::relaytest::decodeInvitationSendMessage(sendTestPushed(*message), "com.vexlo.qvt", a), std::nullopt);
    EXPECT_EQ(a.messageType, static_cast<int32_t>(type));
    // The caller's dictionary is wrapped under "info" and not merged into the client info, so its
    // keys can't collide with those of the session.
    EXPECT_EQ(a.clientInfo->get<hvx::ValueDictionary>("info"), (hvx::ValueDictionary{{"k", hvx::Value("v")}}));
  }
  EXPECT_TRUE(world_.log->containsText(" => Not sending, not supported message type: 1002"));
}

TEST_F(InvitationSessionSendFixture, TheTimeOutOverride) {
  HVXCancelMessage message;
  // The fraction shows how the time-out is converted: 12.9 is expected back as 12, so it is cut
  // off and not rounded.
  message.setTimeout(12.9);
  // A missing, zero or negative setting leaves the message's own time-out in force. Only the
  // positive 5 replaces it. That row must stay last, because the send after the loop relies on its
  // setting.
  const std::vector<std::pair<std::optional<int64_t>, double>> cases = {
      {std::nullopt, 12}, {0, 12}, {-1, 12}, {5, 5}};
  for (const auto& [setting, expected] : cases) {
    // No value removes the key, so the first row really runs without a setting.
    ASSERT_TRUE(QLSetDomainValueForKey("com.vexlo.conference", "MessageDeliveryTimeout",
                                       setting ? std::optional<hvx::Value>(hvx::Value(*setting)) : std::nullopt));
    EXPECT_EQ(session_->_messageTimeoutTimeForMessage(message), expected) << setting.value_or(-99);
  }
  session_->sendAVMessageToPersonSessionIDTypeUserInfoConference(kSendTestPerson, 5, 1000, std::nullopt,
                                                                 kSendTestConference);
  ASSERT_NE(last<HVXSendMessage>(), nullptr);
  // The override has to reach the message that is sent, not just the result of the helper
  // function.
  EXPECT_EQ(last<HVXSendMessage>()->timeout(), 5);
  EXPECT_TRUE(world_.log->containsText("Using override timeout for message delivery of 5 seconds"));
}

TEST_F(InvitationSessionSendFixture, AfterGoingInactiveMessagesCarryNoCompletion) {
  int completions = 0;
  // Takes arguments of any kind, because the test only counts calls and doesn't look at what is
  // passed.
  session_->setDeliveryCompletionBlock([&completions](auto&&...) { ++completions; });
  session_->sendAVMessageToPersonSessionIDTypeUserInfoConference(kSendTestPerson, 5, 1000, std::nullopt,
                                                                 kSendTestConference);
  ASSERT_NE(last<HVXSendMessage>(), nullptr);
  // Checked before the session ends, so the missing block further down is due to endSession and
  // not to a block that was never attached.
  EXPECT_TRUE(static_cast<bool>(last<HVXSendMessage>()->completionBlock()));
  session_->endSession();
  // The send still goes through after the end of the session. If it didn't, last() would return
  // the first message, whose block is set, and the next check would fail.
  session_->sendAVMessageToPersonSessionIDTypeUserInfoConference(kSendTestPerson, 5, 1000, std::nullopt,
                                                                 kSendTestConference);
  EXPECT_FALSE(static_cast<bool>(last<HVXSendMessage>()->completionBlock()));
  // Attaching the block, ending the session and queuing a message must not call it.
  EXPECT_EQ(completions, 0);
}
