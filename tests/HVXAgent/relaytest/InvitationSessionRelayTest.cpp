// The relay control messages: what each carries from the relay parameters, whom it addresses,
// the conference-ID check skipped for a mapped token, and the relay cancel held back while a
// relay initiate of any session is in flight (at most 50 tries, on the test clock).
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"

namespace {

// Reads as hex, so a message for this conference is expected to carry the session token 0a 0b 0c
// without any token being mapped.
const std::string kRelayTestConference = "0A0B0C";
const std::string kRelayTestPerson = "peer@example.com";
const hvx::Data kRelayTestPeerToken = {0xb1, 0xb2};

// Each test calls a relay operation on session_, which puts its message in world_.delivery->held,
// and then inspects the newest entry there. The world also supplies the account, the push token,
// the peer map, the log and the clock that drives the retries.
class InvitationSessionRelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.addAccount("A1", "+15550100001");
    world_.ownPushToken = hvx::Data{0x70};
    session_ = world_.makeSession(kRelayTestConference, "A1");
    // Peers are stored by account and conference. The canonical ID is the mailto form of
    // kRelayTestPerson, which is how a send to that bare address arrives at PEER-1 and its push
    // token.
    world_.registry->peerMaps().setPeerInfoPeersConferenceID(
        "A1",
        hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("PEER-1")},
                                                          {"push-token", hvx::Value(kRelayTestPeerToken)},
                                                          {"canonical-id", hvx::Value("mailto:peer@example.com")}})},
        kRelayTestConference);
  }
  // Gives null both when nothing is held and when the newest message is of another class, so one
  // check covers whether a message went out and whether it has the right type.
  template <typename T>
  std::shared_ptr<T> lastSent() {
    return world_.delivery->held.empty() ? nullptr : std::dynamic_pointer_cast<T>(world_.delivery->held.back());
  }
  static bool hasSendDate(const HVXBaseMessage& message) {
    return message.userInfo() && message.userInfo()->count("sendDate") != 0;
  }

  // Declared before session_ so that it is destroyed after it: members are torn down in reverse
  // order.
  hvx::relaytest::testing::RelayTestSessionsWorld world_;
  std::shared_ptr<hvx::relaytest::HVXDInvitationSession> session_;
};

}  // namespace

TEST_F(InvitationSessionRelayFixture, EachMessageCarriesItsParametersAndAddressesThePeer) {
  // The values differ from one another, so a body key filled from the wrong parameter fails its
  // comparison. The four addresses, for instance, differ in their last byte.
  const hvx::ValueDictionary parameters{{"VZRelayType", hvx::Value(1)},
                                        {"VZRelayParameter_ConnectionID", hvx::Value(hvx::Data(8, 1))},
                                        {"VZRelayParameter_TransactionID", hvx::Value(hvx::Data(12, 2))},
                                        {"VZRelayParameter_Token", hvx::Value(hvx::Data(20, 3))},
                                        {"VZRelayParameter_SelfRelayIP", hvx::Value(hvx::Data{127, 0, 0, 1})},
                                        {"VZRelayParameter_SelfRelayPort", hvx::Value(3478)},
                                        {"VZRelayParameter_SelfRelayNatIP", hvx::Value(hvx::Data{127, 0, 0, 2})},
                                        {"VZRelayParameter_SelfRelayNatPort", hvx::Value(4000)},
                                        {"VZRelayParameter_PeerRelayIP", hvx::Value(hvx::Data{127, 0, 0, 3})},
                                        {"VZRelayParameter_PeerRelayNatIP", hvx::Value(hvx::Data{127, 0, 0, 4})},
                                        {"VZRelayParameter_PeerRelayPort", hvx::Value(5000)},
                                        {"VZRelayParameter_RemotePrimaryId", hvx::Value(hvx::Data{0x01, 0x02})}};

  session_->relaySendUpdateToPerson(kRelayTestConference, parameters, kRelayTestPerson);
  auto update = lastSent<HVXRelayUpdateMessage>();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->peerID(), "PEER-1");
  EXPECT_EQ(update->peerPushToken(), kRelayTestPeerToken);
  EXPECT_EQ(update->sessionToken(), (hvx::Data{0x0a, 0x0b, 0x0c}));
  const hvx::ValueDictionary updateBody = *update->messageBody();
  EXPECT_EQ(hvx::Value(updateBody).get<hvx::Data>("U"), (hvx::Data{127, 0, 0, 2}));
  EXPECT_EQ(hvx::Value(updateBody).get<int64_t>("V"), 4000);
  EXPECT_EQ(hvx::Value(updateBody).get<hvx::Data>("r"), hvx::Data(20, 3));
  ASSERT_TRUE(update->clientInfo());
  // The remote primary ID travels in the client info as base64 text: the bytes 01 02 become
  // "AQI=".
  EXPECT_EQ(hvx::Value(*update->clientInfo()).get<std::string>("remotePrimaryIdentifier"), "AQI=");
  EXPECT_TRUE(hasSendDate(*update));

  session_->relaySendCancelToPerson(kRelayTestConference, parameters, kRelayTestPerson);
  auto cancel = lastSent<HVXRelayCancelMessage>();
  ASSERT_TRUE(cancel);
  const hvx::ValueDictionary cancelBody = *cancel->messageBody();
  EXPECT_EQ(hvx::Value(cancelBody).get<hvx::Data>("H"), (hvx::Data{127, 0, 0, 4})) << "the NAT address goes first";
  // No NAT port is given for the peer's relay, and the plain peer port 5000 is expected even
  // beside the NAT address.
  EXPECT_EQ(hvx::Value(cancelBody).get<int64_t>("O"), 5000);
  EXPECT_EQ(hvx::Value(cancelBody).get<hvx::Data>("h"), (hvx::Data{127, 0, 0, 1}));
  EXPECT_EQ(cancel->reason(), 0);
  EXPECT_FALSE(cancel->selfPushToken());
  // The same parameters gave the update a client info, so the remote primary ID being present is
  // not enough to put one on a cancel.
  EXPECT_FALSE(cancel->clientInfo());
  EXPECT_FALSE(hasSendDate(*cancel));

  // Without the peer's NAT address, "H" must fall back to the plain peer relay address, 127.0.0.3.
  // The remote primary ID is removed as well, for the initiate further down.
  hvx::ValueDictionary withoutNat = parameters;
  withoutNat.erase("VZRelayParameter_PeerRelayNatIP");
  withoutNat.erase("VZRelayParameter_RemotePrimaryId");
  session_->relaySendCancelToPerson(kRelayTestConference, withoutNat, kRelayTestPerson);
  EXPECT_EQ(hvx::Value(*lastSent<HVXRelayCancelMessage>()->messageBody()).get<hvx::Data>("H"),
            (hvx::Data{127, 0, 0, 3}));

  session_->relaySendInitateRequestToPerson(kRelayTestConference, withoutNat, kRelayTestPerson);
  auto initiate = lastSent<HVXRelayInitiateMessage>();
  ASSERT_TRUE(initiate);
  // An initiate gets no client info when the remote primary ID is missing, but unlike the cancel
  // it carries this device's push token and a send date.
  EXPECT_FALSE(initiate->clientInfo());
  EXPECT_EQ(initiate->selfPushToken(), (hvx::Data{0x70}));
  EXPECT_TRUE(hasSendDate(*initiate));
}

// The relay initiate's NAT values reach its body: its own as "N" and "A", the peer's under
// "peer-media" for the service; without them the body has neither.
TEST_F(InvitationSessionRelayFixture, RelayInitiateSendsBothSidesNATValues) {
  const hvx::ValueDictionary parameters{{"VZRelayParameter_SelfNatType", hvx::Value(132)},
                                        {"VZRelayParameter_SelfNatIP", hvx::Value(hvx::Data{1, 2, 3, 4})},
                                        {"VZRelayParameter_PeerNatType", hvx::Value(257)},
                                        {"VZRelayParameter_PeerNatIP", hvx::Value(hvx::Data{5, 6, 7, 8})}};
  session_->relaySendInitateRequestToPerson(kRelayTestConference, parameters, kRelayTestPerson);
  auto initiate = lastSent<HVXRelayInitiateMessage>();
  ASSERT_TRUE(initiate);
  const hvx::Value body(*initiate->messageBody());
  EXPECT_EQ(body.get<int64_t>("N"), 132);
  EXPECT_EQ(body.get<hvx::Data>("A"), (hvx::Data{1, 2, 3, 4}));
  const std::optional<hvx::ValueDictionary> peer = body.get<hvx::ValueDictionary>("peer-media");
  ASSERT_TRUE(peer);
  EXPECT_EQ(hvx::Value(*peer).get<int64_t>("N"), 257);
  EXPECT_EQ(hvx::Value(*peer).get<hvx::Data>("A"), (hvx::Data{5, 6, 7, 8}));
  EXPECT_FALSE(body.get<hvx::Data>("B"));

  session_->relaySendInitateRequestToPerson(kRelayTestConference, {}, kRelayTestPerson);
  // A copy, so the dictionary outlives the temporary message pointer it is read from.
  const hvx::ValueDictionary bare = *lastSent<HVXRelayInitiateMessage>()->messageBody();
  for (const char* key : {"N", "A", "peer-media"}) EXPECT_EQ(bare.find(key), nullptr) << key;
}

TEST_F(InvitationSessionRelayFixture, ProvisionalRelayIDIsRefusedUnlessATokenIsMapped) {
  auto provisional = world_.makeSession(std::nullopt, "A1");
  const std::string relayID = provisional->conferenceID();
  provisional->relaySendUpdateToPerson(relayID, {}, kRelayTestPerson);
  EXPECT_TRUE(world_.delivery->held.empty());
  // The fixture filed its peer under kRelayTestConference, so the provisional ID needs a peer
  // entry of its own before a message can be addressed.
  world_.registry->peerMaps().setPeerInfoPeersConferenceID(
      "A1",
      hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("PEER-1")},
                                                        {"push-token", hvx::Value(kRelayTestPeerToken)},
                                                        {"canonical-id", hvx::Value("mailto:peer@example.com")}})},
      relayID);
  provisional->_setConferenceIDMapForToken(relayID, hvx::Data{0x0d});
  provisional->relaySendUpdateToPerson(relayID, {}, kRelayTestPerson);
  auto update = lastSent<HVXRelayUpdateMessage>();
  ASSERT_TRUE(update);
  // The mapped token is used as it stands, since a provisional ID is not hex that could be read as
  // one.
  EXPECT_EQ(update->sessionToken(), (hvx::Data{0x0d}));
}

TEST_F(InvitationSessionRelayFixture, CancelWaitsForAnotherSessionsRelayInitiate) {
  // The initiate is put straight into the delivery and belongs to no session, which shows that the
  // wait looks at all held messages and not just those session_ sent.
  auto other = std::make_shared<HVXRelayInitiateMessage>();
  world_.delivery->held.push_back(other);
  session_->relaySendCancelToPerson(kRelayTestConference, {}, kRelayTestPerson);
  world_.engine.advance(1.0);
  // The newest held message is still the foreign initiate, so the cast to a cancel gives null.
  EXPECT_FALSE(lastSent<HVXRelayCancelMessage>());
  world_.delivery->held.clear();
  // One retry interval is enough: the next try finds no initiate and sends.
  world_.engine.advance(0.2);
  EXPECT_TRUE(lastSent<HVXRelayCancelMessage>());
  // Exactly one message: the tries made during the wait must not have queued cancels of their own.
  EXPECT_EQ(world_.delivery->held.size(), 1u);
}

TEST_F(InvitationSessionRelayFixture, HeldCancelIsDroppedAfterItsFiftiethTry) {
  // Here the initiate is the message being sent rather than one held in the queue, and it blocks
  // the cancel in the same way.
  world_.delivery->sending = std::make_shared<HVXRelayInitiateMessage>();
  session_->relaySendCancelToPerson(kRelayTestConference, {}, kRelayTestPerson);
  world_.engine.advance(9.7);  // the first try and 48 more, 0.2 s apart
  EXPECT_FALSE(world_.log->containsText("giving up the relay cancel"));
  // The 50th try falls at 49 x 0.2 = 9.8 s, between the 9.7 s already passed and the 9.9 s reached
  // here.
  world_.engine.advance(0.2);
  EXPECT_TRUE(world_.log->containsText("giving up the relay cancel to"));
  // Nothing is tried any more once the initiate leaves.
  world_.delivery->sending.reset();
  // Five seconds would have room for 25 more tries, so a retry timer left running would send the
  // cancel now.
  world_.engine.advance(5);
  EXPECT_TRUE(world_.delivery->held.empty());
}
