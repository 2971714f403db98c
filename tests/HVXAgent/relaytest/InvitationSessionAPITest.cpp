// The invitation session's API over a scripted relay link: the initiate and the accept built
// from the link's invite data (external address, NAT types 132 and 257, one session ID), the
// relay parameters translated both ways, the end of a session, and what a session without a
// link does.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/relay/api/HVXRelayTestLink.h"
#include "HVXAgent/relaytest/api/HVXVQProperties.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/codecs/HVXRelayParameterKeys.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"
#include "tests/HVXAgent/relaytest/ScriptedRelayTestLink.h"

namespace {

using hvx::relaytest::HVXInvitationExternalAddressForSelfConnectionBlob;
using hvx::relaytest::HVXRelayParametersToLinkKeys;
using hvx::relaytest::HVXRelayParametersToProtocolKeys;
using hvx::relaytest::kHVXRelayParameterKeyPairs;
using hvx::relaytest::testing::ScriptedRelayTestLink;

// Plays both ends of a session's talk with its link: a test sends or accepts, the scripted link
// notes what it was asked, and the test then answers through inviteHandler. The session builds its
// message from that answer and hands it to the delivery, which holds it for the test to read. The
// order matters, as the answer can only follow a request, and the session ID and caller properties
// must be set before the accept that uses them. This blob is the link's answer in those tests and
// also the sample for the address reader.
const hvx::Data kSessionAPIBlob = {0x10, 0x04, 0x03, 0x02, 0x01, 0xaa, 0xbb};

// Reads a nested dictionary whether the message carries it as a dictionary or as binary plist
// bytes, so the tests do not depend on the form. A missing key, another type or undecodable bytes
// all give an empty dictionary, and the failure then shows in the caller's check of a value.
hvx::ValueDictionary sessionAPINested(const hvx::ValueDictionary& properties, std::string_view key) {
  const hvx::Value* value = properties.find(key);
  if (!value) return {};
  if (const hvx::ValueDictionary* dictionary = value->dictionaryValue()) return *dictionary;
  if (const hvx::Data* bytes = value->dataValue()) {
    hvx::PlistDictionaryResult decoded = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(*bytes));
    if (decoded) return *decoded.dictionary;
  }
  return {};
}

class InvitationSessionAPIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.addAccount("A1", "+15550100001");
    world_.ownPushToken = hvx::Data{0x70};
    session_ = world_.makeSession("0A0B", "A1");
    session_->setHvxLink(link_);
  }
  hvx::ValueDictionary inviteData() const {
    return hvx::ValueDictionary{{"InviteDataConnectionBlob", hvx::Value(kSessionAPIBlob)}};
  }
  // Looks at the newest held message only. Null means that nothing was sent or that the newest
  // message is of another kind, so callers assert the result before using it.
  template <typename T>
  std::shared_ptr<T> lastSent() {
    return world_.delivery->held.empty() ? nullptr : std::dynamic_pointer_cast<T>(world_.delivery->held.back());
  }

  // Declared before the session made from it, so it is destroyed after that session.
  hvx::relaytest::testing::RelayTestSessionsWorld world_;
  std::shared_ptr<ScriptedRelayTestLink> link_ = std::make_shared<ScriptedRelayTestLink>();
  std::shared_ptr<hvx::relaytest::HVXDInvitationSession> session_;
};

}  // namespace

TEST(InvitationRelayParameterKeys, EveryKeyTranslatesBothWays) {
  // The loop checks only the pairs it finds, so this count is what notices a pair gone from the
  // table.
  ASSERT_EQ(std::size(kHVXRelayParameterKeyPairs), 21u);
  for (const auto& [protocolKey, linkKey] : kHVXRelayParameterKeyPairs) {
    SCOPED_TRACE(std::string(protocolKey));
    const hvx::Value value(std::string(protocolKey) + " value");
    // One key at a time, so that a wrong translation cannot hide behind another pair's correct
    // one.
    const hvx::ValueDictionary onlyThis{{std::string(protocolKey), value}};
    const hvx::ValueDictionary toLink = HVXRelayParametersToLinkKeys(onlyThis);
    ASSERT_EQ(toLink.size(), 1u);
    ASSERT_TRUE(toLink.find(linkKey));
    EXPECT_EQ(*toLink.find(linkKey), value);
    const hvx::ValueDictionary back = HVXRelayParametersToProtocolKeys(toLink);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(*back.find(protocolKey), value);
  }
  // A key outside the table is dropped either way.
  EXPECT_EQ(HVXRelayParametersToLinkKeys(hvx::ValueDictionary{{"other", hvx::Value(1)}}).size(), 0u);
  // VZRelayType is a protocol key, and this direction looks for link keys, so even a known name is
  // dropped when it comes from the wrong side.
  EXPECT_EQ(HVXRelayParametersToProtocolKeys(hvx::ValueDictionary{{"VZRelayType", hvx::Value(1)}}).size(), 0u);
}

// The address is the four bytes after the first one, in reverse: 10 04 03 02 01 gives 1, 2, 3, 4.
// Five bytes are enough and later ones are ignored, while four bytes or no blob give no address.
TEST(InvitationRelayParameterKeys, ExternalAddressOfAConnectionBlob) {
  struct Case {
    std::optional<hvx::Data> blob;
    std::optional<hvx::Data> address;
  };
  const std::vector<Case> cases = {
      {kSessionAPIBlob, hvx::Data{1, 2, 3, 4}},
      {hvx::Data{0x10, 0x04, 0x03, 0x02, 0x01}, hvx::Data{1, 2, 3, 4}},
      {hvx::Data{0x10, 0x04, 0x03, 0x02}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVXInvitationExternalAddressForSelfConnectionBlob(c.blob), c.address);
  }
}

TEST_F(InvitationSessionAPIFixture, SendInvitationInitiatesWithTheLinksDataAndOneSessionID) {
  session_->sendInvitation(hvx::ValueDictionary{{"HVXInvitationRemoteParty", hvx::Value("+15550100002")}});
  ASSERT_EQ(link_->participants, std::vector<std::string>{"+15550100002"});
  ASSERT_EQ(link_->callIDs.size(), 1u);
  EXPECT_EQ(link_->callIDs[0], session_->sessionID()) << "the session ID is stored before the link is asked";
  // Nothing has gone out yet, because the initiate needs the blob that comes with the link's
  // answer.
  EXPECT_TRUE(world_.delivery->held.empty());

  // The initiate is built and held within this call; no engine run is needed before reading it.
  link_->inviteHandler(inviteData(), std::nullopt);
  auto initiate = lastSent<HVXInitiateMessage>();
  ASSERT_TRUE(initiate);
  EXPECT_EQ(initiate->selfNATType(), 132);
  EXPECT_EQ(initiate->selfBlob(), kSessionAPIBlob);
  EXPECT_EQ(initiate->selfNatIP(), (hvx::Data{1, 2, 3, 4}));
  ASSERT_TRUE(initiate->userInfo());
  // Both steps throw on a mismatch: at() when "properties" is missing, any_cast when it holds
  // another type. Either one fails the test here, before the checks below.
  const auto properties = std::any_cast<hvx::ValueDictionary>(initiate->userInfo()->at("properties"));
  const hvx::ValueDictionary conference = sessionAPINested(properties, HVXVQPropertyConferenceData);
  // The session ID stands twice in the properties, inside the conference data and at the top
  // level, and both must match the session's own.
  EXPECT_EQ(hvx::Value(conference).get<int64_t>(HVXVQPropertySessionID), session_->sessionID());
  EXPECT_EQ(hvx::Value(properties).get<int64_t>(HVXVQPropertySessionID), session_->sessionID());
  EXPECT_EQ(hvx::Value(properties).get<bool>(HVXVQPropertyAudioOnly), false);
  // It carries the session's delivery-completion block.
  EXPECT_TRUE(initiate->completionBlock());
}

// A link that answers with an error and no data ends the send and the accept alike: no initiate,
// no accept, and no cancel or decline in their place.
TEST_F(InvitationSessionAPIFixture, NoInviteDataSendsNothing) {
  session_->sendInvitation(hvx::ValueDictionary{{"HVXInvitationRemoteParty", hvx::Value("+15550100002")}});
  link_->inviteHandler(std::nullopt, HVXError("Link", 1));
  session_->acceptInvitation();
  link_->inviteHandler(std::nullopt, HVXError("Link", 1));
  EXPECT_TRUE(world_.delivery->held.empty());
}

TEST_F(InvitationSessionAPIFixture, AcceptKeepsTheCallersPropertiesAndAnswersWith257) {
  // The accept takes no arguments, so the party it asks the link for has to come from state that
  // is set up beforehand.
  world_.setPreference("HVXInvitationRemoteParty", hvx::Value("+15550100002"));
  // Filed under the account and key that SetUp gave the session, A1 and 0A0B. A change to either
  // there has to be made here too.
  world_.registry->peerMaps().setPeerInfoPeersConferenceID(
      "A1",
      hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("P:+15550100002")},
                                                        {"push-token", hvx::Value(hvx::Data{0xb1})},
                                                        {"canonical-id", hvx::Value("tel:+15550100002")}})},
      "0A0B");
  // These are the caller's blob, NAT type and address. In the accept they return as the peer's
  // values, while the self values come from the link's answer.
  const hvx::ValueDictionary callerConference{{std::string(HVXVQPropertyICEData), hvx::Value(hvx::Data{0xc0})},
                                              {std::string(HVXVQPropertyNATType), hvx::Value(132)},
                                              {std::string(HVXVQPropertyNATIP), hvx::Value(hvx::Data{9, 9, 9, 9})}};
  session_->setSessionID(77);
  session_->setCallerProperties(hvx::ValueDictionary{{std::string(HVXVQPropertyConferenceData), hvx::Value(callerConference)},
                                                     {"caller-extra", hvx::Value("kept")},
                                                     {std::string(HVXVQPropertyAudioOnly), hvx::Value(true)}});
  session_->acceptInvitation();
  ASSERT_EQ(link_->participants, std::vector<std::string>{"+15550100002"});
  link_->inviteHandler(inviteData(), std::nullopt);
  auto accept = lastSent<HVXAcceptMessage>();
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->selfNATType(), 257);
  EXPECT_EQ(accept->peerNATType(), 132);
  EXPECT_EQ(accept->peerBlob(), (hvx::Data{0xc0}));
  const auto properties = std::any_cast<hvx::ValueDictionary>(accept->userInfo()->at("properties"));
  // The caller's properties are the base, and the accept writes its own values over them: the
  // extra key stays, while audio-only goes from true to false.
  EXPECT_EQ(hvx::Value(properties).get<std::string>("caller-extra"), "kept");
  EXPECT_EQ(hvx::Value(properties).get<bool>(HVXVQPropertyAudioOnly), false);
  // Still the ID set before the accept, which makes no new one.
  EXPECT_EQ(hvx::Value(properties).get<int64_t>(HVXVQPropertySessionID), 77);
  EXPECT_EQ(hvx::Value(properties).get<int64_t>(HVXVQPropertyResponse), 0);
  const hvx::ValueDictionary response = sessionAPINested(properties, HVXVQPropertyResponseData);
  EXPECT_EQ(hvx::Value(response).get<hvx::Data>(HVXVQPropertyPeerNATIP), (hvx::Data{9, 9, 9, 9}));
  EXPECT_EQ(hvx::Value(response).get<hvx::Data>(HVXVQPropertyNATIP), (hvx::Data{1, 2, 3, 4}));
}

TEST_F(InvitationSessionAPIFixture, InlineRelayReachesTheLinkUnderItsKeysAndUpdatesGoLater) {
  session_->processInlineRelayInitiateFromPerson(
      hvx::ValueDictionary{{"VZRelayParameter_SelfNatIP", hvx::Value(hvx::Data{1, 2, 3, 4})}},
      HVXInvitationPersonWithID("peer"));
  // The inline relay reaches the link during the call itself, unlike the update further down,
  // which waits for the engine.
  ASSERT_EQ(link_->relayParameters.size(), 1u);
  EXPECT_EQ(link_->relayParameters[0].size(), 1u);
  // SelfNatIP turns into SelfExternalAddr, so translating takes the key table; swapping the prefix
  // would not do.
  EXPECT_TRUE(link_->relayParameters[0].find("LDXRelayParameter_SelfExternalAddr"));

  session_->processRelayUpdateFromPerson(hvx::ValueDictionary{{"VZRelayParameter_PeerRelayPort", hvx::Value(9)}},
                                         HVXInvitationPersonWithID("peer"));
  EXPECT_TRUE(link_->updates.empty()) << "handed over after the call returns";
  world_.engine.runReady();
  ASSERT_EQ(link_->updates.size(), 1u);
  EXPECT_TRUE(link_->updates[0].find("LDXRelayParameter_PeerRelayPort"));
}

TEST_F(InvitationSessionAPIFixture, EndStopsTheLinkAndLaterMessagesCarryNoCompletion) {
  session_->endSession();
  EXPECT_EQ(link_->stops, 1);
  EXPECT_FALSE(session_->deliveryCompletionBlock());
  session_->cancelInvitation();
  session_->declineInviation();
  EXPECT_TRUE(world_.delivery->held.empty());
  // An ended session can still ask its link and send an initiate. What it has lost is the
  // completion block, which endSession cleared.
  session_->sendInvitation(hvx::ValueDictionary{{"HVXInvitationRemoteParty", hvx::Value("+15550100002")}});
  link_->inviteHandler(inviteData(), std::nullopt);
  auto initiate = lastSent<HVXInitiateMessage>();
  ASSERT_TRUE(initiate);
  EXPECT_FALSE(initiate->completionBlock());
}

TEST_F(InvitationSessionAPIFixture, WithoutALinkNothingIsAsked) {
  // The fixture keeps its own reference to the link, so the test can look at it afterwards and see
  // that no call got through. Each of the calls has to cope with the null link.
  session_->setHvxLink(nullptr);
  session_->sendInvitation(hvx::ValueDictionary{{"HVXInvitationRemoteParty", hvx::Value("+15550100002")}});
  session_->acceptInvitation();
  session_->endSession();
  EXPECT_TRUE(link_->participants.empty());
  EXPECT_EQ(link_->stops, 0);
  EXPECT_TRUE(world_.delivery->held.empty());
}

TEST_F(InvitationSessionAPIFixture, CalledSidesLinkGoesToTheNextIncomingInitiatesSession) {
  ASSERT_TRUE(world_.setPreference("HVXInvitationRemoteParty", hvx::Value("+15550100002")));
  auto waiting = std::make_shared<ScriptedRelayTestLink>();
  // The registry keeps one waiting link and gives it to the session that the next incoming
  // initiate creates.
  world_.registry->setCalleeLink(waiting);
  // Stands in for the push handler by calling the registry's listener method directly. The new
  // session's key is the token in upper-case hex: bytes 0c 0d become "0C0D".
  auto initiate = [this](const hvx::Data& token) {
    HVXInvitationInitiateArguments a;
    a.sessionToken = hvx::Value(token);
    a.topic = "com.vexlo.qvt";
    a.myID = hvx::Value("P:+15550100001");
    a.peerID = hvx::Value("peer-device");
    a.peerDisplayID = hvx::Value("tel:+15550100002");  // the remote party
    (void)world_.registry->handlerSessionInitated(nullptr, a);
  };
  initiate(hvx::Data{0x0c, 0x0d});
  auto first = world_.registry->sessionForKey("0C0D");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->hvxLink(), waiting);
  // At the hand-over the link also takes the session's key as its conference ID.
  EXPECT_EQ(waiting->conferenceID, "0C0D");
  // The slot is emptied by the hand-over; otherwise the second session would share the first one's
  // link.
  EXPECT_FALSE(world_.registry->calleeLink());
  // A later initiate's session gets none.
  initiate(hvx::Data{0x0e});
  auto second = world_.registry->sessionForKey("0E");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->hvxLink());
}
